"""tools/stream-quality: the summary rows, the cache of the AR errors, a run on a stand-in."""

import json
import math
import os
import random
import tempfile
import unittest

from support import FAKE_STREAM, PYTHON, TOOLS, run_tool

import quality_table as qt

QUALITY = os.path.join(TOOLS, "stream-quality")
LAGS = [2, 12]


def result(device, ar2, ar12, naive=1.0) -> qt.Result:
    return qt.Result("key", "name", "package", 31, 100, 0, naive, device, {2: ar2, 12: ar12}, {})


class SummaryRows(unittest.TestCase):
    # MSEs with a naive MSE of 1: (device, AR(2), AR(12)); device / better AR in the comment
    ROWS = [
        (0.5, 0.25, 0.5),  # 2: the better AR is the one with the smaller MSE
        (1.0, 2.0, 1.01),  # 0.990: a ratio of exactly 1.00 is not worse; 1.01 is, not above 1.02
        (2.0, 4.0, 8.0),  # 0.5
    ]

    def test_counts_and_geometric_means(self):
        results = [result(*row) for row in self.ROWS]
        s = qt.summarise(results, LAGS)
        self.assertEqual([r.better_ar for r in results], [2, 12, 2])
        self.assertEqual({c: (w[1.00], w[1.02]) for c, w in s.worse.items()},
                         {"device": (1, 1), "AR(2)": (2, 2), "AR(12)": (2, 1),
                          "device/better AR": (1, 1)})
        means = s.geometric_means
        self.assertAlmostEqual(means["device"], 1.0, places=12)  # not the arithmetic 1.17
        self.assertAlmostEqual(means["AR(2)"], 2 ** (1 / 3), places=12)
        self.assertAlmostEqual(means["device/better AR"], (1 / 1.01) ** (1 / 3), places=12)

        table = qt.markdown(results, LAGS).splitlines()
        self.assertEqual(len(table), 2 + 3 + 2)
        self.assertEqual(table[-2], "| **ratio above 1.00 (above 1.02)**, of 3 series | | | "
                                    "1 (1) | 2 (2) | 2 (1) | 1 (1) |")
        self.assertEqual(table[-1], "| **geometric mean of the ratios** | | | "
                                    "1.000 | 1.260 | 1.593 | 0.997 |")
        self.assertTrue(all(line.count("|") == 8 for line in table), "one cell a column")

    def test_a_diverged_device_is_worse_and_leaves_no_mean(self):
        results = [result(*row) for row in self.ROWS] + [result(math.nan, 0.5, 0.5)]
        s = qt.summarise(results, LAGS)
        self.assertEqual((s.worse["device"][1.00], s.worse["device"][1.02]), (2, 2))
        self.assertEqual(s.worse["device/better AR"][1.02], 2)
        self.assertTrue(math.isnan(s.geometric_means["device"]))
        self.assertEqual(s.geometric_means["AR(2)"], qt.geometric_mean([0.25, 2.0, 4.0, 0.5]))
        figures = json.loads(json.dumps(qt.as_json(results, LAGS, {}), allow_nan=False))
        self.assertEqual(figures["series"][3]["device_ratio"], "nan")
        self.assertEqual(figures["summary"]["geometric_mean"]["device"], "nan")


class Cache(unittest.TestCase):
    VALUES = [5.0, 11.0, 16.0, 23.0, 36.0, 58.0, 29.0, 20.0, 10.0, 8.0]

    def test_the_key_names_values_and_settings(self):
        key = qt.cache_key(self.VALUES, 2, 5, "0.13.5")
        self.assertEqual(qt.cache_key([int(v) for v in self.VALUES], 2, 5, "0.13.5"), key,
                         "the same numbers, however written")
        changed = self.VALUES[:]
        changed[3] += 1e-9
        # (case, key that must differ)
        for case, other in [
            ("one value", qt.cache_key(changed, 2, 5, "0.13.5")),
            ("one more value", qt.cache_key(self.VALUES + [7.0], 2, 5, "0.13.5")),
            ("the lags", qt.cache_key(self.VALUES, 3, 5, "0.13.5")),
            ("the first sample scored", qt.cache_key(self.VALUES, 2, 6, "0.13.5")),
            ("statsmodels' version", qt.cache_key(self.VALUES, 2, 5, "0.14.1")),
        ]:
            with self.subTest(case):
                self.assertNotEqual(other, key)

    def test_only_whole_entries_are_read(self):
        with tempfile.TemporaryDirectory() as cache:
            qt.cache_write(cache, "k", [0.5, -1.25, 3.0], {"lags": 2})
            self.assertEqual(qt.cache_read(cache, "k", 3), [0.5, -1.25, 3.0])
            self.assertIsNone(qt.cache_read(cache, "k", 4))
            self.assertIsNone(qt.cache_read(cache, "absent", 3))
            with open(os.path.join(cache, "k.json"), "w") as f:
                f.write('{"errors": [0.5, -1.2')
            self.assertIsNone(qt.cache_read(cache, "k", 3))
            self.assertEqual(sorted(os.listdir(cache)), ["k.json"], "no partial files left")


class Refit(unittest.TestCase):
    def test_each_forecast_is_fitted_on_the_samples_before_it_only(self):
        import numpy as np

        rng = random.Random(7)
        values = [10.0]
        for _ in range(39):
            values.append(2.0 + 0.7 * values[-1] + rng.gauss(0, 1))
        first = 8
        for lags in (1, 2):
            expected = []
            for n in range(first, len(values) + 1):
                past = values[:n - 1]  # samples 1..n-1
                rows = [[1.0] + past[t - lags:t][::-1] for t in range(lags, len(past))]
                coef = np.linalg.lstsq(np.array(rows), np.array(past[lags:]), rcond=None)[0]
                forecast = coef[0] + sum(coef[1 + k] * past[-1 - k] for k in range(lags))
                expected.append(values[n - 1] - forecast)
            with self.subTest(lags=lags):
                got = qt.autoregressive_errors(values, lags, first)
                self.assertEqual(len(got), len(values) - first + 1)
                for g, e in zip(got, expected):
                    self.assertAlmostEqual(g, e, places=9)


class Run(unittest.TestCase):
    """The whole tool on statsmodels' Nile series, with the stand-in firmware (next = last)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def quality(self, *args):
        return run_tool(QUALITY, "--series", "nile", "--command", f"{PYTHON} {FAKE_STREAM}",
                        "--cache-dir", os.path.join(self.dir.name, "cache"),
                        "--data-dir", os.path.join(self.dir.name, "data"), *args, timeout=120)

    def test_table_json_and_the_cache_on_the_second_run(self):
        figures = []
        for run, cached in ((1, "0 of 2 from the cache"), (2, "2 of 2 from the cache")):
            out = os.path.join(self.dir.name, f"run{run}.json")
            done = self.quality("--json", out)
            err = done.stderr.decode()
            self.assertEqual(done.returncode, 0, err)
            self.assertIn(cached, err)
            table = done.stdout.decode()
            self.assertIn("| Nile flow (yearly, short) | 31–100 | ", table)
            self.assertIn("| **ratio above 1.00 (above 1.02)**, of 1 series | | | 0 (0) |", table)
            with open(out) as f:
                figures.append(json.load(f))
        first, second = figures
        nile = first["series"][0]
        self.assertEqual((nile["samples"], nile["scored_from"], nile["scored"]), (100, 31, 70))
        self.assertEqual(nile["device_ratio"], 1.0, "the stand-in forecasts the last value")
        self.assertEqual(nile["ar"].keys(), {"2", "12"})
        self.assertEqual(first["summary"]["ratio_above"]["1.00"]["device"], 0)
        self.assertEqual(first["series"], second["series"], "the cache gives the same figures")

    def test_events_only_and_the_flags_found(self):
        """The stand-in flags changes beyond 4 times their root mean square: a step's
        first sample and its way back, never a ramp's gentle changes."""
        out = os.path.join(self.dir.name, "events.json")
        done = run_tool(QUALITY, "--events-only", "--series", "sunspots,nile", "--json", out,
                        "--command", f"{PYTHON} {FAKE_STREAM} --flag-beyond 4",
                        "--cache-dir", os.path.join(self.dir.name, "cache"),
                        "--data-dir", os.path.join(self.dir.name, "data"), timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        table = done.stdout.decode()
        self.assertNotIn("AR(2)", table, "no quality table")
        self.assertNotIn("spikes 5x", table, "no anomaly table")
        self.assertNotIn("Events, step 300", table, "sunspots is too short for a step of 300, and nile for any")
        self.assertIn("| step 10 | 1 | 1/1 | 0.10 | 0/1 | 1.000 | 1.000 |", table)
        self.assertIn("| Nile flow (yearly, short) | 100 | – | – | – | 0.0 | – | – |", table)
        self.assertIn("| Nile flow (yearly, short) | 100 | changepoint near 1898, to the end | 0/1 | – |", table)
        with open(out) as f:
            figures = json.load(f)
        sunspots, nile = figures["events"]
        kinds = sunspots["kinds"]
        self.assertEqual({k: (v["found"], v["delays"]) for k, v in kinds.items()},
                         {"step 10": (1, [0]), "step 30": (1, [0]), "step 100": (1, [0]),
                          "ramp": (0, [None]), "stuck long": (0, [None])})
        self.assertEqual((kinds["step 10"]["samples"], kinds["step 10"]["flagged"]), (10, 1))
        self.assertEqual(nile["kinds"], {})
        self.assertEqual([(r["key"], r["samples"], r["score"]["samples"]) for r in figures["labelled"]],
                         [("nile", 100, 73)])

    def test_the_intervals_columns_when_the_firmware_gives_them(self):
        done = self.quality("--no-faults")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("| inside the interval |", done.stdout.decode(), "the stand-in prints no interval line")
        done = run_tool(QUALITY, "--series", "nile", "--no-faults",
                        "--command", f"{PYTHON} {FAKE_STREAM} --flag-beyond 4",
                        "--cache-dir", os.path.join(self.dir.name, "cache"),
                        "--data-dir", os.path.join(self.dir.name, "data"), timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        table = done.stdout.decode().splitlines()
        head = next(line for line in table if line.startswith("| series | samples scored"))
        self.assertTrue(head.endswith("| inside the interval | median interval width (/next = last's) |"))
        row = next(line for line in table if line.startswith("| Nile flow"))
        self.assertTrue(row.endswith(" | 1.5 (1.000) |"), row)
        self.assertEqual(row.count("|"), head.count("|"))

    def test_bad_arguments(self):
        for args, words in [(["--series", "nile,nope"], "no series 'nope'"),
                            (["--jobs", "0"], "--jobs must be at least 1"),
                            (["--lags", "2,40"], "leave a fit room")]:
            with self.subTest(args):
                done = self.quality(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
