"""The stream firmware on the emulated board, end to end, and how it compares with the host's."""

from __future__ import annotations

import tempfile
import unittest

from stream_runs import (HOST_FIRMWARE, MPS2_FIRMWARE, NUMBER, SUNSPOTS, StreamChecks, keep,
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
        self.report_differences(name, host, console)

    def report_differences(self, name: str, host: bytes, mps2: bytes) -> None:
        """Lists every line where the two targets differ.

        The two C libraries' expf, tanhf and powf may differ in the last bit,
        which moves the forecasts' last digits; the text around the numbers,
        and the number of lines, may never differ.
        """
        host_lines, mps2_lines = host.split(b"\r\n"), mps2.split(b"\r\n")
        self.assertEqual(len(host_lines), len(mps2_lines))
        differing = [(n + 1, a, b) for n, (a, b) in enumerate(zip(host_lines, mps2_lines)) if a != b]
        print(f"{name}: host and emulated board differ in {len(differing)} of "
              f"{len(host_lines) - 1} lines")
        for number, a, b in differing:
            print(f"  line {number}:\n    host: {a.decode()}\n    mps2: {b.decode()}")
            self.assertEqual(NUMBER.sub(b"#", a), NUMBER.sub(b"#", b),
                             "only numbers may differ between targets")

    def test_sine(self):
        with tempfile.TemporaryDirectory() as directory:
            self.check_against_host("sine", write_sine(directory), None, sine_values())

    def test_sunspots(self):
        self.check_against_host("sunspots", SUNSPOTS, "SUNACTIVITY", sunspot_values())


if __name__ == "__main__":
    unittest.main()
