"""tools/stream-horizon: the forecasts each forecaster makes h samples ahead,
scored over the same targets; the autoregressive models against statsmodels;
a run on the stand-in firmware."""

import json
import math
import os
import random
import shlex
import subprocess
import tempfile
import unittest
import warnings

from support import FAKE_STREAM, PYTHON, TOOLS, run_tool

import horizon_table as ht
import stream_console as sc

HORIZON_TOOL = os.path.join(TOOLS, "stream-horizon")


def installed(package: str) -> bool:
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True, check=False).stdout
    return "install ok installed" in status


# Seven samples; after each, a fan 2 ahead whose +1 forecast is the value to
# come plus 1 (its interval half a unit wide each side: the value outside)
# and whose +2 forecast is the value to come minus 2 (3 each side: inside;
# none after sample 3).  Beyond the series' end the forecasts are 0.
VALUES = [10, 12, 11, 15, 14, 18, 17]


def fan_line(n: int) -> str:
    def future(h):
        return VALUES[n + h - 1] if n + h <= len(VALUES) else 0

    one, two = future(1) + 1, future(2) - 2
    interval = "[none]" if n == 3 else f"[{two - 3:g}..{two + 3:g}]"
    return f"ahead #{n}  +1={one:g} [{one - 0.5:g}..{one + 0.5:g}]  +2={two:g} {interval}"


def transcript() -> sc.Transcript:
    lines = ["#1  x=10  forecast=none", fan_line(1)]
    for n in range(2, len(VALUES) + 1):
        lines += [f"#{n}  x={VALUES[n - 1]}  forecast=0  error={VALUES[n - 1]:+g}  interval=none", fan_line(n)]
    return sc.parse("".join(line + "\r\n" for line in lines))


class Scores(unittest.TestCase):
    def test_each_target_against_the_forecast_made_h_samples_before_it(self):
        t = transcript()
        self.assertEqual(t.unexpected, [])
        values = [s.x for s in t.samples]
        scores = ht.score(values, ht.fans_by_sample(t), [1, 2], 4, None, ht.autoregressive(values, [1, 2], 4))
        one, two = scores[1], scores[2]
        self.assertEqual((one.targets, one.device_mse, one.intervals, one.inside, one.coverage),
                         (4, 1.0, 4, 0, 0.0))
        self.assertEqual((two.targets, two.device_mse, two.intervals, two.inside, two.coverage),
                         (4, 4.0, 3, 3, 100.0), "sample 5's forecast (made after 3) had no interval")
        # next = last: the value at the origin, 1 and 2 samples before each of samples 4 to 7
        self.assertEqual((one.naive_mse, two.naive_mse), ((16 + 1 + 16 + 1) / 4, 9.0))
        self.assertEqual((one.mean_width, two.mean_width), (1.0, 6.0))
        self.assertIsNone(one.seasonal_mse)

    def test_a_target_whose_fan_is_missing(self):
        t = transcript()
        fans = ht.fans_by_sample(t)
        del fans[4]
        values = [s.x for s in t.samples]
        with self.assertRaisesRegex(ht.Missing, "no fan after sample 4 reaching 1 ahead \\(for sample 5\\)"):
            ht.score(values, fans, [1, 2], 4, None, ht.autoregressive(values, [1, 2], 4))

    def test_the_seasonal_forecast_repeats_a_known_value_one_season_before(self):
        # (target, samples ahead, season, the sample repeated)
        for target, h, season, source in [(13, 1, 12, 1), (13, 12, 12, 1), (30, 13, 12, 6), (60, 3, 52, 8),
                                          (9, 4, 4, 5)]:
            with self.subTest(target=target, h=h, season=season):
                self.assertEqual(ht.seasonal_source(target, h, season), source)
                self.assertLessEqual(source, target - h, "within the past known at the origin")

    def test_the_first_target_leaves_a_season_of_history(self):
        # (--first, season, horizons, the first target)
        for first, season, horizons, expected in [(31, None, [1, 12], 31), (31, 12, [1, 12], 31),
                                                  (31, 52, [1, 12], 53), (5, 4, [1, 6], 9)]:
            with self.subTest(first=first, season=season):
                self.assertEqual(ht.first_target(first, season, horizons), expected)

    def test_the_summary_rows(self):
        def channel(ratio: float, coverage: float | None) -> ht.Channel:
            intervals = 0 if coverage is None else 1000
            score = ht.HorizonScore(3, 10, ratio, 1.0, 2.0, None, intervals,
                                    round(coverage * 10) if coverage is not None else 0, None)
            return ht.Channel("k", "source", "column", "package", 40, 0, 31, None, {3: score})

        channels = [channel(0.5, 88.0), channel(1.02, 92.5), channel(1.03, None), channel(2.0, 90.0)]
        row, = ht.summarise(channels, [3], 90)
        self.assertEqual((row.worse, row.coverage, row.close), (2, [88.0, 92.5, 90.0], 2),
                         "worse: above 1.02 only; close: within 2 points, inclusive")
        self.assertAlmostEqual(row.device, (0.5 * 1.02 * 1.03 * 2.0) ** 0.25, places=12)
        self.assertEqual(ht.summary_markdown([row], 90).splitlines()[-1],
                         "| 3 | 4 | 1.012 | 2 | 2.000 | 0.506 | – | 88.0–92.5% (90.0%) | 2 of 3 |")


class Autoregressive(unittest.TestCase):
    @staticmethod
    def series(count: int, seed: int) -> list[float]:
        rng = random.Random(seed)
        values = [100.0, 101.0]
        while len(values) < count:
            values.append(20 + 0.6 * values[-1] + 0.2 * values[-2] + rng.gauss(0, 3))
        return values

    def test_the_forecasts_are_statsmodels_autoreg_iterated(self):
        warnings.simplefilter("ignore")
        from statsmodels.tsa.ar_model import AutoReg

        values = self.series(150, 1)
        for order in (1, 4, 12):
            paths = ht.ar_paths(values, order, 6)
            least = 3 * order + 2  # the first origin with twice as many rows as coefficients
            self.assertTrue(math.isnan(paths[least - 1, 1]) and not math.isnan(paths[least, 1]))
            for origin in (least, 80, 149):
                with self.subTest(order=order, origin=origin):
                    fitted = AutoReg(values[:origin], lags=order, trend="c").fit()
                    expected = fitted.predict(start=origin, end=origin + 5, dynamic=True)
                    for h in range(1, 7):
                        self.assertAlmostEqual(paths[origin, h], expected[h - 1], delta=1e-9 * abs(expected[h - 1]))

    def test_only_the_past_makes_a_forecast(self):
        values = self.series(120, 2)
        cut = 70
        changed = values[:cut] + [v * 3 - 50 for v in values[cut:]]
        horizons, first = [1, 3, 12], 31
        before, after = ht.autoregressive(values, horizons, first), ht.autoregressive(changed, horizons, first)
        for h in horizons:
            with self.subTest(h=h):
                known = cut + h - first + 1  # the targets whose origin is sample cut or earlier
                self.assertEqual(before.forecasts[h][:known], after.forecasts[h][:known])
                self.assertNotEqual(before.forecasts[h][known:], after.forecasts[h][known:])
                self.assertEqual(sum(before.orders[h].values()), len(values) - first + 1)


@unittest.skipUnless(installed("python3-statsmodels"), "python3-statsmodels is not installed")
class StandIn(unittest.TestCase):
    def run_horizon(self, *fake_options: str, json_path: str | None = None):
        command = shlex.join([PYTHON, FAKE_STREAM, *fake_options])
        with tempfile.TemporaryDirectory() as directory:
            args = ["--command", command, "--series", "macro.realgdp", "--data-dir", directory]
            args += ["--json", json_path] if json_path else []
            return run_tool(HORIZON_TOOL, *args, timeout=120)

    def test_a_stand_in_that_repeats_the_last_value(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "horizon.json")
            result = self.run_horizon("--horizon", "12", json_path=path)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            with open(path) as f:
                figures = json.load(f)
        table = result.stdout.decode()
        self.assertIn("| 12 | 1 | 1.000 | 0 |", table)
        twelve = figures["channels"][0]["horizons"]["12"]
        self.assertEqual((twelve["device_ratio"], twelve["targets"], figures["channels"][0]["first_target"]),
                         (1.0, 203 - 31 + 1, 31))
        self.assertIsNone(figures["channels"][0]["horizons"]["1"]["coverage"], "no interval one ahead")

    def test_a_firmware_without_fans(self):
        result = self.run_horizon()
        self.assertEqual(result.returncode, 3)
        self.assertIn("the firmware printed no fan", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
