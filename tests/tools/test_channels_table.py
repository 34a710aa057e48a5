"""tools/stream-channels: a channel learned together against the same learned
alone, scored over the same targets where a cell was empty before them; the
summaries; a run on the stand-in firmware."""

import json
import os
import shlex
import tempfile
import unittest

from support import FAKE_STREAM, PYTHON, TOOLS, run_tool

import channels_table as ct
import horizon_table as ht
import stream_console as sc

CHANNELS_TOOL = os.path.join(TOOLS, "stream-channels")

# A channel of 9 samples, its cell empty at sample 6.  Together: after each
# sample a fan 2 ahead forecasting the value to come plus 1 (interval 1 wide
# around it: the value outside) and plus 2 (5 wide: inside).  Alone, where
# sample 6 is not one: forecasts of its own samples to come minus 3, no
# interval one ahead, minus 4 two ahead (interval 10 wide around it: inside).
VALUES = [10.0, 12.0, 11.0, 15.0, 14.0, None, 18.0, 17.0, 20.0]
ALONE = [v for v in VALUES if v is not None]


def fans(values: list[float], offsets: tuple[float, float], widths: tuple[float | None, float | None]) -> dict:
    out = {}
    for n in range(1, len(values) + 1):
        ahead = []
        for h, (offset, width) in enumerate(zip(offsets, widths), start=1):
            future = (values[n + h - 1] if n + h <= len(values) and values[n + h - 1] is not None else 0.0) + offset
            low, high = (future - width / 2, future + width / 2) if width is not None else (None, None)
            ahead.append(sc.Ahead(h, future, low, high))
        out[n] = sc.Fan(n, tuple(ahead), "")
    return out


def runs(**changes) -> ct.ChannelRuns:
    r = ct.ChannelRuns(values=list(VALUES), rows=list(range(1, 10)),
                       fans=fans(VALUES, (1.0, 2.0), (1.0, 5.0)),
                       alone_values=list(ALONE), alone_rows=[1, 2, 3, 4, 5, 7, 8, 9],
                       alone_fans=fans(ALONE, (-3.0, -4.0), (None, 10.0)))
    for name, value in changes.items():
        setattr(r, name, value)
    return r


class Scores(unittest.TestCase):
    def test_the_same_targets_where_a_cell_was_empty_before_them(self):
        one, two = (ct.score(runs(), [1, 2], 5, None)[h] for h in (1, 2))
        # targets 5, 7, 8, 9 (6 has no value); the device's forecasts are the values plus 1 and 2
        self.assertEqual((one.targets, two.targets), (4, 4))
        self.assertEqual((one.device_mse, two.device_mse), (1.0, 4.0))
        # next = last: the latest value at or before the origin; sample 7's one ahead is sample 5's
        self.assertEqual(one.naive_mse, (1 + 16 + 1 + 9) / 4)
        self.assertEqual(two.naive_mse, (9 + 16 + 9 + 4) / 4, "sample 8's two ahead: sample 6 empty, so 5's")
        # alone, sample 6 is none of its samples: sample 7 two ahead (from 5) is one step ahead
        # alone, its +1 forecast (minus 3), the others +2 (minus 4)
        self.assertEqual(one.alone_mse, 9.0)
        self.assertEqual(two.alone_mse, (16 + 9 + 16 + 16) / 4)
        self.assertEqual((one.intervals, one.inside, two.intervals, two.inside), (4, 0, 4, 4))
        self.assertEqual((one.alone_intervals, two.alone_intervals, two.alone_inside), (0, 3, 3))

    def test_the_ar_on_the_channel_alone_as_many_of_its_samples_ahead(self):
        two = ct.score(runs(), [2], 5, None)[2]
        ar = ht.autoregressive(ALONE, [1, 2], 3)  # its forecasts of samples 3.. alone, 1 and 2 ahead
        # targets 5, 7, 8, 9 are its samples 5, 6, 7, 8, from 2, 1, 2 and 2 of them before
        errors = [ALONE[k - 1] - ar.forecasts[step][k - 3] for k, step in ((5, 2), (6, 1), (7, 2), (8, 2))]
        self.assertEqual(two.ar_mse, sum(e * e for e in errors) / 4)

    def test_a_seasonal_forecast_from_the_latest_value_within_the_known_past(self):
        one = ct.score(runs(), [1], 5, 3)[1]
        # one season (3) before samples 5, 7, 8, 9: samples 2, 4, 5, 6 (empty: 5's)
        self.assertEqual(one.seasonal_mse, (4 + 9 + 9 + 36) / 4)

    def test_runs_that_do_not_fit(self):
        other = list(ALONE)
        other[5] = 18.5
        # (case, the runs, words of the message)
        cases = [
            ("another value alone", runs(alone_values=other), "sample 7 (line 7) is 18.0 together and 18.5 alone"),
            ("a fan missing", runs(fans={n: f for n, f in fans(VALUES, (1.0, 2.0), (1.0, 5.0)).items() if n != 6}),
             "no fan after sample 6 reaching 1 ahead (for sample 7)"),
        ]
        for case, r, words in cases:
            with self.subTest(case):
                with self.assertRaises(ct.Mismatch) as raised:
                    ct.score(r, [1], 5, None)
                self.assertIn(words, str(raised.exception))

    def test_the_rows_a_run_took(self):
        t = sc.parse("".join(line + "\r\n" for line in (
            "line 1 rejected: the first sample has a value in every channel", "#1  x=1  forecast=none",
            "line 3 rejected: empty line", "line 4 rejected: empty line",
            "#2  x=2  forecast=1  error=+1  interval=none")))
        self.assertEqual(ct.accepted_rows(t), [2, 5])


def channel(source: str, column: str, ratio: float, coverage: float | None) -> ct.Channel:
    intervals = 0 if coverage is None else 1000
    score = ct.Score(1, 10, ratio, 1.0, 1.0, 1.0, None, intervals, round((coverage or 0) * 10), 1000, 900)
    return ct.Channel(f"{source}.{column}", source, source.upper(), column, 40, 0, 31, None, {1: score})


class Summaries(unittest.TestCase):
    def test_against_the_univariate_device_by_source_and_over_all(self):
        channels = [channel("a", "x", 0.5, 88.0), channel("a", "y", 1.03, 92.0), channel("b", "z", 1.02, 87.9)]
        a, b, everything = ct.versus_alone(channels, 1)
        self.assertEqual([(r.name, r.worse) for r in (a, b, everything)], [("A", 1), ("B", 0), ("all channels", 1)],
                         "worse: above 1.02 only")
        self.assertAlmostEqual(a.mean, (0.5 * 1.03) ** 0.5, places=12)
        self.assertAlmostEqual(everything.mean, (0.5 * 1.03 * 1.02) ** (1 / 3), places=12)
        row, = ct.by_horizon(channels + [channel("b", "w", 1.0, None)], [1])
        self.assertEqual((row.worse, row.within, len(row.coverage), row.alone_within), (1, 2, 3, 4),
                         "88-92% inclusive; a channel without intervals is not counted")
        self.assertIn("| **all channels** | 3 |  | 1 | 0.807 |", ct.versus_alone_markdown([everything], 1))


class StandIn(unittest.TestCase):
    def run_channels(self, channels_option: str, *more: str):
        command = shlex.join([PYTHON, FAKE_STREAM, "--channels", channels_option, "--horizon", "12"])
        with tempfile.TemporaryDirectory() as directory:
            json_path = os.path.join(directory, "channels.json")
            result = run_tool(CHANNELS_TOOL, "--command", command, "--series", "macro", "--horizons", "1,12",
                              "--data-dir", directory, "--build-dir", directory, "--json", json_path, *more,
                              timeout=240)
            figures = None
            if os.path.exists(json_path):
                with open(json_path) as f:
                    figures = json.load(f)
        return result, figures

    @unittest.skipUnless(os.path.exists("/usr/lib/python3/dist-packages/statsmodels/datasets/macrodata"),
                         "python3-statsmodels' data sets")
    def test_a_stand_in_that_repeats_the_last_value_together_and_alone(self):
        result, figures = self.run_channels("{channels}")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("| **all channels** | 6 |  | 0 | 1.000 |", result.stdout.decode())
        self.assertEqual(len(figures["channels"]), 6)
        twelve = figures["channels"][0]["horizons"]["12"]
        self.assertEqual((twelve["device_to_alone"], twelve["device_ratio"], twelve["targets"]),
                         (1.0, 1.0, 203 - 31 + 1))

    @unittest.skipUnless(os.path.exists("/usr/lib/python3/dist-packages/statsmodels/datasets/macrodata"),
                         "python3-statsmodels' data sets")
    def test_a_firmware_of_other_channels_than_the_source_is_named(self):
        result, figures = self.run_channels("3")
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 3, err)
        self.assertIn("the firmware takes 3 values a sample (its banner says so)", " ".join(err.split()))
        self.assertIsNone(figures)

    def test_bad_arguments(self):
        for args, words in [(["--series", "seattle.wind"], "no source 'seattle.wind'"),
                            (["--horizons", "1,13"], "every horizon must be 1 to 12"),
                            (["--firmware", "0=x"], "N=PATH, N the channels (1 to 16)")]:
            with self.subTest(args):
                result = run_tool(CHANNELS_TOOL, *args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(words, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
