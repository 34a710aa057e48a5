"""Sustained events injected into a series, and how a run's flags are scored against them."""

import math
import random
import unittest

import support  # noqa: F401  (puts tools/ on the path)
import quality_faults as qf


def walk(n: int, seed: int = 5) -> list[float]:
    rng = random.Random(seed)
    values = [100.0]
    for _ in range(n - 1):
        values.append(values[-1] + rng.gauss(0, 1))
    return values


class Inject(unittest.TestCase):
    VALUES = walk(2000)

    def test_every_kind_moves_its_events_only(self):
        typical = qf.typical_change(self.VALUES)
        # (kind, samples an event, events in 2000 samples, its largest offset in typical changes)
        for kind, length, count, peak in [("step 10", 10, 5, 8), ("step 500", 500, 3, 8),
                                          ("ramp", 69, 5, 8), ("stuck long", 50, 5, None)]:
            with self.subTest(kind):
                faulty = qf.inject_events(self.VALUES, kind)
                self.assertEqual([len(e) for e in faulty.faults], [length] * count)
                self.assertGreaterEqual(faulty.faults[0][0], qf.START)
                for before, after in zip(faulty.faults, faulty.faults[1:]):
                    self.assertGreaterEqual(after[0] - before[-1] - 1, qf.EVENT_GAP)
                moved = {i for e in faulty.faults for i in e}
                self.assertTrue(all(faulty.values[i] == v for i, v in enumerate(self.VALUES) if i not in moved))
                for e in faulty.faults:
                    offsets = [(faulty.values[i] - self.VALUES[i]) / typical for i in e]
                    if peak is None:
                        self.assertEqual({faulty.values[i] for i in e}, {self.VALUES[e[0] - 1]})
                    else:
                        self.assertAlmostEqual(max(abs(o) for o in offsets), peak, places=9)
                        self.assertTrue(all(o > 0 for o in offsets) or all(o < 0 for o in offsets),
                                        "one direction an event")

    def test_the_ramp_goes_away_holds_and_comes_back(self):
        shape = qf.event_shape("ramp")
        self.assertEqual((shape[0], shape[19], shape[20], shape[49], shape[50], shape[-1]),
                         (0.4, 8.0, 8.0, 8.0, 7.6, 0.4))
        self.assertEqual(shape.count(8.0), 31, "the last step up, then 30 held")

    def test_a_series_too_short_for_one_event(self):
        room = qf.START + 500 + qf.EVENT_GAP
        self.assertIsNone(qf.inject_events(walk(room - 1), "step 500"))
        self.assertEqual(len(qf.inject_events(walk(room), "step 500").faults), 1)
        with self.assertRaises(ValueError):
            qf.inject_events(self.VALUES, "step 20")


class Score(unittest.TestCase):
    # 200 samples, one event on samples 100..109; the device's errors are 1
    # everywhere but 3 on the event and the 20 after it, 2 on sample 150 in the
    # faulty run (and 1 there in the run without the event).
    N, EVENT = 200, list(range(100, 110))

    def run_errors(self):
        errors = [None] + [1.0] * (self.N - 1)
        for i in range(100, 130):
            errors[i] = 3.0
        errors[150] = 2.0
        return errors

    def score(self, flagged, new_normal=(), flags_from=0):
        values = [float(i % 2) for i in range(self.N)]  # next = last errs by 1 every sample
        clean = [None] + [1.0] * (self.N - 1)
        return qf.score_events([self.EVENT], values, self.run_errors(), set(flagged), set(new_normal),
                               clean, flags_from)

    def test_found_share_delay_and_errors(self):
        s = self.score({103, 104, 105, 40, 120, 150})
        self.assertEqual((s.events, s.found, s.samples, s.flagged, s.delays), (1, 1, 10, 3, [3]))
        self.assertAlmostEqual(s.share, 0.3)
        self.assertAlmostEqual(s.device_to_naive, (168 + 30 * 9 + 4) / 199)
        # away: samples 130..199 (those before the event are the same in both runs)
        self.assertAlmostEqual(s.away_ratio, (69 + 4) / 70)
        # flags away from the event and the 20 after it: 40 and 150, of 170 samples
        self.assertAlmostEqual(s.away_flags, 1000 * 2 / 170)

    def test_flags_counted_from_a_sample_on(self):
        self.assertAlmostEqual(self.score({10, 150}, flags_from=31).away_flags, 1000 / 139)

    def test_not_found(self):
        s = self.score({99, 110})
        self.assertEqual((s.found, s.flagged, s.delays), (0, 0, [None]))

    def test_the_new_normal_from_the_first_sample_to_the_one_after_the_last(self):
        for at, learned in [(99, 0), (100, 1), (110, 1), (111, 0)]:
            with self.subTest(at=at):
                self.assertEqual(self.score({100}, {at}).new_normal, learned)


class Table(unittest.TestCase):
    def test_all_series_pools_the_samples_and_a_short_series_has_dashes(self):
        def score(events, found, samples, flagged, away):
            return qf.EventScore(events, found, samples, flagged, 0, 1.0, 2.0, away_ratio=away)

        rows = [qf.SeriesEvents("a", "a", 1000, 0.5, {"step 10": score(2, 2, 20, 20, 1.1)}),
                qf.SeriesEvents("b", "b", 3000, 1.5, {"step 10": score(3, 1, 180, 0, 1.3)}),
                qf.SeriesEvents("c", "c", 90, 0.0, {})]
        table = qf.events_markdown(rows, "step 10").splitlines()
        self.assertEqual(table[2], "| a | 1000 | 2/2 | 1.00 | 0/2 | 0.5 | 0.500 | 1.100 |")
        self.assertEqual(table[4], "| c | 90 | – | – | – | 0.0 | – | – |")
        self.assertEqual(table[5], "| **all series** | 4000 | 3/5 | 0.10 | 0/5 | 1.0 (mean) | "
                                   "0.500 (geometric mean) | 1.300 (largest) |")
        self.assertTrue(all(line.count("|") == 9 for line in table), "one cell a column")
        overview = qf.events_overview(rows).splitlines()
        self.assertEqual(overview[2:], ["| step 10 | 2 | 3/5 | 0.10 | 0/5 | 0.500 | 1.300 |"],
                         "a kind no series took has no row")
        self.assertTrue(math.isnan(qf.EventScore(0, 0, 0, 0, 0, 1.0, 1.0).share))


if __name__ == "__main__":
    unittest.main()
