"""Forecasts further ahead in the stream console: the fans, the summary's
lines for each horizon, and the figure's fan."""

import os
import shlex
import tempfile
import unittest

from support import FAKE_STREAM, PYTHON, STREAM, run_tool

import stream_console as sc
import stream_figure
from stream_console import Ahead, AheadScore


def console(*lines: str) -> bytes:
    return "".join(line + "\r\n" for line in lines).encode()


# Three samples of a build that forecasts 3 ahead, a fan after each: the
# intervals come one horizon at a time; numbers as %g prints them.
SAMPLES = (
    "ready: 0 samples learned, next line 1",
    "ahead: no sample yet",
    "#1  x=5  forecast=none",
    "ahead #1  +1=5 [none]  +2=5 [none]  +3=5 [none]",
    "#2  x=-1.5e-05  forecast=5  error=-5.00002  interval=none",
    "ahead #2  +1=-1.5e-05 [-2.25..2.1]  +2=3.25 [none]  +3=1e+06 [-1e+06..1.5e+06]",
    'line 3 rejected: not a number: "abc"',
    "#3  x=4  forecast=0  error=+4  interval=-3..3 out  anomaly",
    "event 1 from sample 3",
    "checkpoint saved at sample 3 (slot A)",
    "ahead #3  +1=-7 [-9.5..-4.5]  +2=-6 [-10..-2]  +3=0.5 [-1..2]",
)
HEAD = ("summary after line 4: 3 samples, 1 lines rejected",
        "model MSE 20.5, naive MSE 20.5 (next = last), over samples 2 to 3",
        "alone: linear MSE 25, network MSE 25; weights now: naive 0.33, linear 0.33, network 0.33",
        "interval 90%: 0.0% of 1 values inside, mean width 6, median 6 (next = last's 8, median 8)",
        "anomalies: 1 flagged in 1 events, 0 changes of regime")
RATIO = "model/naive 1.0000"
HORIZONS = ("ahead +1: model MSE 20.5, last repeated MSE 20.5, over 2 forecasts; "
            "interval 90%: 0.0% of 1 inside, mean width 4.35",
            "ahead +2: model MSE 1, last repeated MSE 1e-10, over 1 forecasts; interval 90%: none",
            "ahead +3: model MSE nan, last repeated MSE nan, over 0 forecasts; interval 90%: none")
SCORES = (AheadScore(1, 20.5, 20.5, 2, 90, 0.0, 1, 4.35), AheadScore(2, 1.0, 1e-10, 1, 90),
          AheadScore(3, float("nan"), float("nan"), 0, 90))


def same_scores(test: unittest.TestCase, got, expected) -> None:
    test.assertEqual([repr(s) for s in got], [repr(s) for s in expected])  # nan equal to nan


class Fans(unittest.TestCase):
    def test_the_fans_as_printed_whole_or_a_byte_at_a_time(self):
        data = console(*SAMPLES)
        parser = sc.Parser()
        items = [item for k in range(len(data)) for item in parser.feed(data[k:k + 1])]
        for reader, t in [("parse", sc.parse(data)), ("Parser", parser.finish())]:
            with self.subTest(reader):
                self.assertEqual(t.unexpected, [])
                self.assertEqual([f.n for f in t.fans], [1, 2, 3])
                self.assertEqual(t.fans[1].ahead, (Ahead(1, -1.5e-05, -2.25, 2.1), Ahead(2, 3.25),
                                                   Ahead(3, 1e6, -1e6, 1.5e6)))
                self.assertEqual((t.fan.at(1), t.fan.horizon), (Ahead(1, -7.0, -9.5, -4.5), 3))
                self.assertEqual([s.n for s in t.samples], [1, 2, 3], "a fan is no sample")
        self.assertEqual([type(i).__name__ for i in items if isinstance(i, sc.Fan)], ["Fan"] * 4)
        self.assertEqual(items[1], sc.Fan(0, (), "ahead: no sample yet"))

    def test_the_summary_with_its_horizons_after_its_last_line_or_before_it(self):
        for case, lines in [("after model/naive", HEAD + (RATIO,) + HORIZONS),
                            ("before model/naive", HEAD + HORIZONS + (RATIO,))]:
            with self.subTest(case):
                t = sc.parse(console(*SAMPLES, *lines))
                self.assertEqual(t.unexpected, [])
                same_scores(self, t.summary.ahead, SCORES)
                self.assertEqual((t.summary.ratio, t.summary.coverage), (1.0, 0.0))

    def test_as_the_lines_arrive_the_horizons_come_after_the_summary(self):
        parser = sc.Parser()
        items = parser.feed(console(*SAMPLES, *HEAD, RATIO))
        self.assertEqual(items[-1].ahead, ())
        items = parser.feed(console(*HORIZONS))
        same_scores(self, items, SCORES)
        same_scores(self, parser.finish().summary.ahead, SCORES)

    def test_a_summary_without_horizons_is_as_before(self):
        t = sc.parse(console(*SAMPLES, *HEAD, RATIO, "ready: 3 samples learned, next line 5"))
        self.assertEqual((t.unexpected, t.summary.ahead), ([], ()))

    def test_lines_that_do_not_fit(self):
        # (case, the lines after SAMPLES, the reasons named)
        cases = [
            ("a fan for another sample than the last", ["ahead #2  +1=5 [none]  +2=5 [none]  +3=5 [none]"],
             ["a fan after sample 2 after the line of sample 3"]),
            ("horizons out of turn", ["ahead #3  +1=5 [none]  +3=5 [none]  +2=5 [none]"],
             ["a fan whose horizons are not 1, 2, 3 ... in turn"]),
            ("a fan further ahead than the one before", ["ahead #3  +1=5 [none]  +2=5 [none]  +3=5 [none]  "
                                                         "+4=5 [none]"],
             ["a fan 4 samples ahead after one 3 ahead"]),
            ("no sample yet after a sample", ["ahead: no sample yet"], ["no fan after sample 3"]),
            ("a horizon's line outside a summary", [HORIZONS[0]], ["a horizon's scores outside a summary"]),
            ("a horizon left out", [*HEAD, RATIO, HORIZONS[0], HORIZONS[2]], ["horizon 3 where 2 was due"]),
            ("a horizon left out before the last line", [*HEAD, HORIZONS[1], RATIO],
             ["horizon 2 where 1 was due", "not a console line of the stream firmware"]),
            ("an interval cut short", ["ahead #3  +1=5 [2..]  +2=5 [none]  +3=5 [none]"],
             ["not a console line of the stream firmware"]),
        ]
        for case, more, reasons in cases:
            with self.subTest(case):
                t = sc.parse(console(*SAMPLES, *more))
                self.assertEqual([u.reason for u in t.unexpected], reasons)

    def test_forget_starts_the_fans_again(self):
        t = sc.parse(console(*SAMPLES, "forgot everything: starting fresh", "ready: 0 samples learned, next line 1",
                             "ahead: no sample yet", "#1  x=1  forecast=none",
                             "ahead #1  +1=1 [none]  +2=1 [none]"))
        self.assertEqual((t.unexpected, [f.n for f in t.fans], t.fan.horizon), ([], [1], 2))


class Stream(unittest.TestCase):
    def test_tools_stream_waits_for_the_summarys_horizons(self):
        with tempfile.TemporaryDirectory() as directory:
            data = os.path.join(directory, "data.txt")
            with open(data, "w") as f:
                f.write("1\n2\n\n4\n")
            result = run_tool(STREAM, data, "--command", shlex.join([PYTHON, FAKE_STREAM, "--horizon", "3"]),
                              "--flash", os.path.join(directory, "flash.bin"), "--plot",
                              os.path.join(directory, "stream.png"))
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            t = sc.parse(result.stdout)
            self.assertEqual(t.unexpected, [])
            self.assertEqual([s.h for s in t.summary.ahead], [1, 2, 3], "the lines after the summary's last")
            self.assertEqual([f.n for f in t.fans], [1, 2, 3])
            self.assertEqual(t.fan.at(2), Ahead(2, 4.0, 3.0, 5.0))

    def test_a_summary_before_two_samples_has_no_horizons_to_wait_for(self):
        with tempfile.TemporaryDirectory() as directory:
            data = os.path.join(directory, "data.txt")
            with open(data, "w") as f:
                f.write("1\n")
            result = run_tool(STREAM, data, "--command", shlex.join([PYTHON, FAKE_STREAM, "--horizon", "3"]),
                              "--flash", os.path.join(directory, "flash.bin"), "--timeout", "5")
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertEqual(sc.parse(result.stdout).summary.ahead, ())


class FigureFan(unittest.TestCase):
    def draw(self, t: sc.Transcript):
        with tempfile.TemporaryDirectory() as directory:
            return stream_figure.draw(t, os.path.join(directory, "stream.png"), "host")

    def test_the_latest_fan_after_its_sample_and_close_up(self):
        fig = self.draw(sc.parse(console(*SAMPLES)))
        self.assertEqual(len(fig.axes), 3)
        for ax in (fig.axes[0], fig.axes[2]):
            fan = next(line for line in ax.get_lines() if line.get_label().startswith("forecasts 1 to 3 ahead"))
            # from the value at sample 3 on, to the forecasts of samples 4 to 6
            self.assertEqual((list(fan.get_xdata()), list(fan.get_ydata())), ([3, 4, 5, 6], [4.0, -7.0, -6.0, 0.5]))
        self.assertGreaterEqual(fig.axes[0].get_xlim()[1], 6)
        # (panel, the value axis): the samples and the forecasts; close up, the band too
        for ax, limits in [(fig.axes[0], (-8.2, 6.2)), (fig.axes[2], (-11.5, 6.5))]:
            self.assertEqual(tuple(round(x, 6) for x in ax.get_ylim()), limits)

    def test_without_fans_the_figure_has_its_two_panels(self):
        lines = [line for line in SAMPLES if not line.startswith("ahead")]
        for case, t in [("no fan line", sc.parse(console(*lines))),
                        ("only before any sample", sc.parse(console(*lines[:1], "ahead: no sample yet", *lines[1:])))]:
            with self.subTest(case):
                fig = self.draw(t)
                self.assertEqual(len(fig.axes), 2)


if __name__ == "__main__":
    unittest.main()
