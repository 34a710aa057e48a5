"""The stream firmware on the emulated board, end to end, and the host's: the same console, byte for byte."""

from __future__ import annotations

import tempfile
import unittest

from stream_runs import (HOST_FIRMWARE, MPS2_FIRMWARE, SUNSPOTS, StreamChecks, keep,
                         run_stream, sine_values, sunspot_values, write_sine)


class EmulatedBoardStream(StreamChecks):
    def check_against_host(self, name: str, data, column, values) -> None:
        console, seconds = run_stream("mps2", MPS2_FIRMWARE, data, column)
        parsed = self.check_console(console, values)
        keep(f"stream-mps2-{name}.txt", console)
        again, _ = run_stream("mps2", MPS2_FIRMWARE, data, column)
        self.assertEqual(again, console, "two runs, the same bytes")
        print(f"emulated board, {name}: {parsed.describe()}; {seconds:.1f} s a run")

        host, _ = run_stream("host", HOST_FIRMWARE, data, column)
        self.assert_same_bytes(name, host, console)

    def assert_same_bytes(self, name: str, host: bytes, mps2: bytes) -> None:
        """The stream firmware uses the library's own expf, tanhf and powf, so
        the host (glibc) and the board (newlib) compute the same bits and
        print the same console; the first line that differs, if any, is named."""
        host_lines, mps2_lines = host.split(b"\r\n"), mps2.split(b"\r\n")
        differing = [(n + 1, a, b) for n, (a, b) in enumerate(zip(host_lines, mps2_lines)) if a != b]
        first = f"; first at line {differing[0][0]}:\n  host: {differing[0][1]!r}\n  mps2: {differing[0][2]!r}" \
            if differing else ""
        print(f"{name}: host and emulated board differ in {len(differing)} of {len(host_lines) - 1} lines")
        self.assertEqual(len(host_lines), len(mps2_lines))
        self.assertEqual(host, mps2, f"{len(differing)} lines differ{first}")

    def test_sine(self):
        with tempfile.TemporaryDirectory() as directory:
            self.check_against_host("sine", write_sine(directory), None, sine_values())

    def test_sunspots(self):
        self.check_against_host("sunspots", SUNSPOTS, "SUNACTIVITY", sunspot_values())


if __name__ == "__main__":
    unittest.main()
