"""The stream firmware on the host, end to end through tools/stream."""

from __future__ import annotations

import math
import re
import random
import tempfile
import unittest

from test_bad_input import console_of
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


class SeriesKinds(unittest.TestCase):
    """The learner on series whose best forecast is known: every line finite,
    and never worse than "next = last" where nothing can be learned."""

    @staticmethod
    def random_walk(seed: int) -> list[float]:
        rng, x, values = random.Random(seed), 0.0, []
        for _ in range(2000):
            x += rng.gauss(0.0, 1.0)
            values.append(round(x, 6))
        return values

    def test_every_kind(self):
        rows = [  # (series, values, largest model/naive or None where naive is 0)
            ("constant", [5.0] * 200, None),
            # The jump opens an event; on a series where "next = last" does as
            # well as the models, a level reached is where it stays: the value
            # after the jump, still there, makes the event the new normal.
            ("constant, then a jump of 1e15", [3.0] * 100 + [1e15 + 3.0] * 100, 2.01),
            ("a pure sine", [math.sin(0.2 * k) for k in range(400)], 0.1),
        ] + [(f"a random walk (seed {seed})", self.random_walk(seed), 1.02) for seed in range(3)]
        for name, values, bound in rows:
            with self.subTest(name):
                lines = console_of(b"".join(b"%r\n" % v for v in values))
                printed = b"\n".join(lines)
                self.assertNotRegex(printed, rb"nan|inf")
                if "jump" in name:
                    self.assertRegex(printed, rb"\n#101  x=1e\+15  [^\n]* out  anomaly\nevent 1 from sample 101\n#102  ")
                    flagged = [n for n in range(101, 201) if re.search(rb"\n#%d  [^\n]*  anomaly\n" % n, printed)]
                    self.assertEqual(flagged, [101])
                    self.assertIn(b"\nevent 1 is the new normal at sample 102: 1 samples learned\n", printed)
                ratio = [line for line in lines if line.startswith(b"model/naive")][-1]
                if bound is None:
                    self.assertEqual(ratio, b"model/naive - (the series never changed: nothing to beat)")
                else:
                    self.assertLessEqual(float(ratio.split()[1]), bound, printed[-400:])
                print(f"{name}: {ratio.decode()}")


if __name__ == "__main__":
    unittest.main()
