"""The console of a build of three channels that forecasts three samples ahead:
a sample is three comma-separated values, a cell may be empty; every sample
line carries every channel; events, the fans and the summary say whose they
are; lines that are not samples of three channels are rejected with their
reason; its state goes on bit for bit after an import and is refused by a
build of one channel, saying why."""

from __future__ import annotations

import math
import os
import re
import unittest
from pathlib import Path

from test_bad_input import console_of

CHANNELS_FIRMWARE = Path(os.environ.get("LARKSPUR_STREAM_CHANNELS_FIRMWARE", "/nonexistent"))
SAMPLE = re.compile(rb"^#(\d+)  (1: .*)$")
PART = re.compile(rb"^(\d): x=(\S+)  forecast=(\S+)(?:  error=\S+  interval=(?:none|\S+ (?:in|out)(?:  anomaly)?))?$")
RATIO = re.compile(rb"^channel (\d): model/naive (\S+)$")
MEAN = re.compile(rb"^model/naive (\S+) \(the geometric mean over 3 channels\)$")


def rows(n: int, gap: int = 0, jump_at: int = -1) -> list[tuple[str, str, str]]:
    """A cycle, the same cycle a sample later at another scale (with an empty
    cell every `gap` samples) and a slow line; a jump in the first at `jump_at`."""
    out = []
    for t in range(n):
        a = 20 + 5 * math.sin(0.3 * t) + (t % 3) * 0.05 + (40 if t == jump_at else 0)
        b = 1000 + 0.3 * math.sin(0.3 * (t - 1))
        c = 100 + 0.25 * t + (t % 4) * 0.1
        out.append((f"{a:.5f}", "" if gap and t and t % gap == 0 else f"{b:.6f}", f"{c:.3f}"))
    return out


def lines_of(samples: list[tuple[str, str, str]]) -> bytes:
    return b"".join((",".join(s) + "\n").encode() for s in samples)


def parts_of(line: bytes) -> list[re.Match]:
    m = SAMPLE.match(line)
    assert m, line
    parts = [PART.match(p) for p in m.group(2).split(b"  |  ")]
    assert all(parts), line
    return parts


@unittest.skipUnless(CHANNELS_FIRMWARE.exists(), "the build of three channels is not built")
class ThreeChannels(unittest.TestCase):
    def test_every_sample_line_carries_every_channel_and_a_missing_cell_its_forecast(self):
        samples = rows(120, gap=10, jump_at=90)
        lines = console_of(b"ahead\n" + lines_of(samples) + b"ahead\n", firmware=CHANNELS_FIRMWARE)
        self.assertIn(b"3 channels: a sample is 3 values on a line, comma-separated; an empty cell has no value", lines)
        sample_lines = [line for line in lines if line.startswith(b"#")]
        self.assertEqual(len(sample_lines), len(samples))
        for line, row in zip(sample_lines, samples):
            for part, cell in zip(parts_of(line), row):
                if cell:
                    self.assertEqual(float(part.group(2)), float(cell), line)
                else:
                    self.assertEqual(part.group(2), b"none", line)
        self.assertIn(b"ahead: no sample yet", lines)
        fans = [line for line in lines if line.startswith(b"ahead #120 channel")]
        self.assertEqual([int(f.split()[3]) for f in fans], [1, 2, 3])
        for fan in fans:
            self.assertEqual(len(re.findall(rb"  \+\d+=", fan)), 3, fan)
        events = [line for line in lines if re.search(rb"event \d+ (from|ended|is the new normal)", line)]
        self.assertTrue(all(re.match(rb"channel [123]: event \d+ ", line) for line in events), events)
        self.assertIn(b"channel 1: event 1 from sample 91", events, "the jump in channel 1")

        summary = b"\n".join(lines)
        self.assertIn(b"channel 2: model MSE", summary)
        self.assertRegex(summary, rb"channel 2: model MSE \S+, naive MSE \S+ \(next = last\), over samples 2 to 120, "
                                  rb"11 of them without a value")
        self.assertRegex(summary, rb"channel 2: ahead \+1: \S+ MSE \S+, last repeated MSE \S+, over 108 forecasts")
        ratios = [float(m.group(2)) for m in map(RATIO.match, lines) if m]
        mean = next(float(m.group(1)) for m in map(MEAN.match, lines) if m)
        self.assertEqual(len(ratios), 3)
        self.assertAlmostEqual(mean, math.exp(sum(map(math.log, ratios)) / 3), delta=2e-4)
        self.assertLess(ratios[1], 0.5, "the lagged cycle is learned")

    def test_lines_that_are_not_a_sample_of_three_are_rejected_with_their_reason(self):
        lines = console_of(b"1,,3\n1,2\n1,2,3,4\n1,x,3\n1,2,3\n,,\n , 4 ,\n" + b"1,2,3\n" * 3,
                           firmware=CHANNELS_FIRMWARE)
        for expected in (b'line 1 rejected: the first sample has a value in every channel: "1,,3"',
                         b'line 2 rejected: fewer values than channels: "1,2"',
                         b'line 3 rejected: more values than channels: "1,2,3,4"',
                         b'line 4 rejected: not a number: "1,x,3"',
                         b'line 6 rejected: no value in any channel: ",,"'):
            self.assertIn(expected, lines)
        self.assertIn(b"#1  1: x=1  forecast=none  |  2: x=2  forecast=none  |  3: x=3  forecast=none", lines)
        second = next(line for line in lines if line.startswith(b"#2  "))
        self.assertEqual([p.group(2) for p in parts_of(second)], [b"none", b"4", b"none"])
        self.assertRegex(b"\n".join(lines), rb"summary after line 10: 5 samples, 5 lines rejected")

    def test_its_state_goes_on_bit_for_bit_and_a_build_of_one_channel_refuses_it(self):
        first, rest = rows(70, gap=6)[:50], rows(70, gap=6)[50:]
        learned = console_of(lines_of(first) + b"export\n" + lines_of(rest), firmware=CHANNELS_FIRMWARE)
        exported = [line for line in learned if line.startswith(b"state ")]
        self.assertTrue(exported)
        state = b"".join(line + b"\n" for line in exported)
        resumed = console_of(state + lines_of(rest), firmware=CHANNELS_FIRMWARE)
        self.assertIn(b"imported a state at sample 50 (line 50)", resumed)
        went_on = [line for line in learned if line.startswith(b"#")][50:]
        self.assertEqual([line for line in resumed if line.startswith(b"#")], went_on)
        refused = console_of(state + b"3\n")
        self.assertIn(b"import refused, nothing changed: made for 3 channels and 3 samples ahead, "
                      b"this firmware: 1 and 1", refused)


if __name__ == "__main__":
    unittest.main()
