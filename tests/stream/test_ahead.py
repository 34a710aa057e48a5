"""The console's forecasts further ahead: the "ahead" command on the default
build (one sample ahead), and a build that forecasts 12 samples ahead and
prints the fan after every sample, with a record per horizon in its summary;
its state is refused by a build of another horizon, saying why."""

from __future__ import annotations

import math
import os
import re
import unittest
from pathlib import Path

from test_bad_input import console_of

AHEAD_FIRMWARE = Path(os.environ.get("LARKSPUR_STREAM_AHEAD_FIRMWARE", "/nonexistent"))
FORECAST = r"(-?[0-9.e+-]+)"
ENTRY = re.compile(rb"  \+(\d+)=(\S+) \[(?:(\S+)\.\.(\S+)|none)\]")
FAN = re.compile(rb"^ahead #(\d+)((?:  \+\d+=\S+ \[[^\]]*\])+)$")
SAMPLE = re.compile(rb"^#(\d+)  x=\S+  forecast=(\S+)")
RECORD = re.compile(rb"^ahead \+(\d+): model MSE (\S+), last repeated MSE (\S+), over (\d+) forecasts; "
                    rb"interval 90%: (?:(\S+)% of (\d+) inside, mean width \S+|none)$")


def fan_of(line: bytes) -> tuple[int, list[tuple[int, bytes, bytes | None, bytes | None]]]:
    m = FAN.match(line)
    assert m, line
    return int(m.group(1)), [(int(h), f, low, high) for h, f, low, high in ENTRY.findall(m.group(2))]


def cycle(n: int) -> bytes:
    return b"".join(b"%r\n" % (50 + 20 * math.sin(2 * math.pi * t / 12) + (t % 5) * 0.3) for t in range(n))


class OneAhead(unittest.TestCase):
    def test_ahead_gives_the_next_samples_forecast_and_nothing_before_a_sample(self):
        lines = console_of(b"ahead\n" + cycle(30) + b"ahead\n" + b"51\n")
        self.assertIn(b"ahead: no sample yet", lines)
        fans = [line for line in lines if line.startswith(b"ahead #")]
        self.assertEqual(len(fans), 1)
        sample, entries = fan_of(fans[0])
        self.assertEqual(sample, 30)
        self.assertEqual([h for h, *_ in entries], [1])
        next_line = next(m for m in map(SAMPLE.match, lines) if m and m.group(1) == b"31")
        self.assertEqual(entries[0][1], next_line.group(2), "the fan's +1 is the forecast the next line scores")


@unittest.skipUnless(AHEAD_FIRMWARE.exists(), "the build that forecasts 12 samples ahead is not built")
class TwelveAhead(unittest.TestCase):
    def test_every_sample_has_its_fan_and_the_summary_a_record_a_horizon(self):
        count = 80
        lines = console_of(cycle(count), firmware=AHEAD_FIRMWARE)
        fans = [fan_of(line) for line in lines if line.startswith(b"ahead #")]
        self.assertEqual([n for n, _ in fans], list(range(1, count + 1)))
        for n, entries in fans:
            self.assertEqual([h for h, *_ in entries], list(range(1, 13)), f"sample {n}")
            for h, forecast, low, high in entries:
                if low:
                    self.assertLessEqual(float(low), float(forecast))
                    self.assertLessEqual(float(forecast), float(high))
        forecasts = {int(m.group(1)): m.group(2) for m in map(SAMPLE.match, lines) if m}
        for n, entries in fans[:-1]:
            self.assertEqual(entries[0][1], forecasts[n + 1], f"sample {n}: +1 is the next line's forecast")
        records = [RECORD.match(line) for line in lines if line.startswith(b"ahead +")]
        self.assertTrue(all(records), [line for line in lines if line.startswith(b"ahead +")])
        self.assertEqual([int(r.group(1)) for r in records], list(range(1, 13)))
        self.assertEqual([int(r.group(4)) for r in records], [count - h for h in range(1, 13)],
                         "each horizon scores a forecast once its value has come")
        summary_mse = re.search(rb"model MSE (\S+), naive MSE", b"\n".join(lines)).group(1)
        self.assertEqual(records[0].group(2), summary_mse, "horizon 1 is the learner's own record")
        at = {line: k for k, line in enumerate(lines)}
        last_record = max(k for k, line in enumerate(lines) if line.startswith(b"ahead +"))
        self.assertLess(last_record, next(k for line, k in at.items() if line.startswith(b"model/naive")))

    def test_its_state_is_refused_by_a_build_of_another_horizon(self):
        exported = [line for line in console_of(cycle(40) + b"export\n", firmware=AHEAD_FIRMWARE)
                    if line.startswith(b"state ")]
        self.assertTrue(exported)
        lines = console_of(b"".join(line + b"\n" for line in exported) + b"3\n")
        self.assertIn(b"import refused, nothing changed: made for 1 channels and 12 samples ahead, "
                      b"this firmware: 1 and 1", lines)
        self.assertIn(b"#1  x=3  forecast=none", lines, "nothing changed: the next value is the first")


if __name__ == "__main__":
    unittest.main()
