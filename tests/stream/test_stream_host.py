"""The stream firmware on the host, end to end through tools/stream."""

from __future__ import annotations

import tempfile
import unittest

from stream_runs import (HOST_FIRMWARE, SUNSPOTS, StreamChecks, keep, run_stream, sine_values,
                         sunspot_values, write_sine)


class HostStream(StreamChecks):
    def check_twice(self, name: str, data, column, values) -> None:
        """Two runs, one console, checked and kept (build/host/transcripts)."""
        console, seconds = run_stream("host", HOST_FIRMWARE, data, column)
        parsed = self.check_console(console, values)
        keep(f"stream-host-{name}.txt", console)
        again, _ = run_stream("host", HOST_FIRMWARE, data, column)
        self.assertEqual(again, console, "two runs, the same bytes")
        print(f"host, {name}: {parsed.describe()}; {seconds:.1f} s a run")

    def test_sine(self):
        with tempfile.TemporaryDirectory() as directory:
            self.check_twice("sine", write_sine(directory), None, sine_values())

    def test_sunspots(self):
        self.check_twice("sunspots", SUNSPOTS, "SUNACTIVITY", sunspot_values())


if __name__ == "__main__":
    unittest.main()
