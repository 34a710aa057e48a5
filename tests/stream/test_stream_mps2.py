"""The stream firmware on the emulated board, end to end, and the host's: the same console, byte for byte."""

from __future__ import annotations

import tempfile
import unittest

from stream_runs import (HOST_FIRMWARE, HOST_TWO_CORES, MPS2_FIRMWARE, MPS2_TWO_CORES, SUNSPOTS, StreamChecks,
                         keep, run_stream, sine_values, sunspot_values, write_sine)
import stream_console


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

    def test_two_cores_give_the_bits_of_one_core_with_the_same_training_time(self):
        """The build for two cores: on the host the network trains on a second
        thread, whose timing is the machine's; the emulated board has one core
        and runs the one-core schedule with the same training time a value.
        Every line but the banner's speed is the same, byte for byte."""
        with tempfile.TemporaryDirectory() as directory:
            data = write_sine(directory)
            host, _ = run_stream("host", HOST_TWO_CORES, data)
            mps2, _ = run_stream("mps2", MPS2_TWO_CORES, data)
        keep("stream-host-two-cores.txt", host)
        keep("stream-mps2-two-cores.txt", mps2)
        host_speed, mps2_speed = stream_console.parse(host).speed, stream_console.parse(mps2).speed
        self.assertTrue(host_speed.budget and mps2_speed.budget)
        self.assertIn(b"trains on the second core", host.split(b"\r\n")[2])
        self.assertIn(b"trains in slices within it", mps2.split(b"\r\n")[2])
        self.assertLess(host_speed.instructions, mps2_speed.instructions, "the first core does less")
        parsed = stream_console.parse(mps2)
        self.assertEqual(parsed.unexpected, [])
        self.assertEqual(len(parsed.samples), len(sine_values()))
        without_speed = [lines[:2] + lines[3:] for lines in (host.split(b"\r\n"), mps2.split(b"\r\n"))]
        self.assertEqual(without_speed[0], without_speed[1])

    def test_sine(self):
        with tempfile.TemporaryDirectory() as directory:
            self.check_against_host("sine", write_sine(directory), None, sine_values())

    def test_sunspots(self):
        self.check_against_host("sunspots", SUNSPOTS, "SUNACTIVITY", sunspot_values())


if __name__ == "__main__":
    unittest.main()
