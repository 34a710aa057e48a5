"""The stream console's events and its summary, in the firmware's newer and older words."""

import unittest

import support  # noqa: F401  (puts tools/ on the path)
import stream_console as sc
from stream_console import ENDED, NEW_NORMAL, Event


def console(*lines: str) -> bytes:
    return "".join(line + "\r\n" for line in lines).encode()


def sample(n: int, x: float, flagged: bool = False) -> str:
    return (f"#{n}  x={x:g}  forecast=1  error={x - 1:+g}  interval=0..2 "
            + ("out  anomaly" if flagged else "in"))


# A spike at 3 that ends at 4; a step from 6 on that becomes the new normal at 9.
EVENTS = console(
    "ready: 0 samples learned, next line 1", "#1  x=1  forecast=none",
    sample(2, 1), sample(3, 9, True), "event 1 from sample 3", sample(4, 1),
    "event 1 ended at sample 4: 1 samples",
    sample(5, 1), sample(6, 7, True), "event 2 from sample 6", sample(7, 7, True), sample(8, 7, True),
    sample(9, 7), "event 2 is the new normal at sample 9: 3 samples learned",
    "change of regime at sample 9: the 3 flagged before it were the series' own; learning from them",
    sample(10, 7))

SUMMARY_NEW = ("interval 90%: 88.9% of 9 values inside, mean width 2.5, median 2 (next = last's 4, median 3.5)",
               "anomalies: 4 flagged in 2 events, 1 changes of regime")
SUMMARY_OLD = ("interval 90%: 88.9% of 9 values inside, mean width 2.5 (next = last's 4)",
               "anomalies: 4 flagged, 1 changes of regime")


def summary(interval: str, anomalies: str) -> bytes:
    return console("summary after line 10: 10 samples, 0 lines rejected",
                   "model MSE 2, naive MSE 4 (next = last), over samples 2 to 10",
                   interval, anomalies, "model/naive 0.5000")


class Events(unittest.TestCase):
    def test_an_event_that_ends_and_one_that_becomes_the_new_normal(self):
        t = sc.parse(EVENTS)
        self.assertEqual(t.unexpected, [])
        self.assertEqual(t.events, [Event(1, 3, 4, ENDED, 1), Event(2, 6, 9, NEW_NORMAL, 3)])
        self.assertEqual([s.n for s in t.samples if s.anomaly], [3, 6, 7, 8])
        self.assertEqual(len(t.notes), 1, "the older change-of-regime line is still a note")

    def test_as_the_lines_arrive_an_event_lasts_until_its_end_line(self):
        parser = sc.Parser()
        lines = EVENTS.split(b"\r\n")
        cut = lines.index(b"event 2 from sample 6") + 1
        items = parser.feed(b"\r\n".join(lines[:cut]) + b"\r\n")
        self.assertEqual(items[-1], Event(2, 6))
        self.assertEqual(parser.transcript.events[-1], Event(2, 6, None, None, None))
        parser.feed(b"\r\n".join(lines[cut:]))
        self.assertEqual(parser.finish().events[-1].kind, NEW_NORMAL)

    def test_lines_that_do_not_fit(self):
        # (case, the lines after EVENTS, the events then, the reason named or None)
        cases = [
            ("an end twice", ["event 1 ended at sample 10: 1 samples"],
             [Event(1, 3, 4, ENDED, 1), Event(2, 6, 9, NEW_NORMAL, 3)], "event 1 ended at sample 4 already"),
            ("a start that is not the sample just printed", ["event 3 from sample 4"],
             [Event(3, 4)], "an event from sample 4 after the line of sample 10"),
            ("an event number used before", [sample(11, 9, True), "event 2 from sample 11"],
             [Event(2, 11)], "event 2 after event 2"),
            ("an end that is not the sample just printed",
             [sample(11, 9, True), "event 3 from sample 11", sample(12, 1), "event 3 ended at sample 13: 2 samples"],
             [Event(3, 11, 13, ENDED, 2)], "an event's end at sample 13 after the line of sample 12"),
            ("the end of an event that began before a resume",
             [sample(11, 1), "event 7 ended at sample 11: 4 samples"], [Event(7, None, 11, ENDED, 4)], None),
        ]
        for case, more, events, reason in cases:
            with self.subTest(case):
                t = sc.parse(EVENTS + console(*more))
                self.assertEqual(t.events[-len(events):], events)
                self.assertEqual([u.reason for u in t.unexpected], [reason] if reason else [])

    def test_the_samples_learned_as_the_new_normal_in_either_words(self):
        older = console(sample(1, 1), sample(2, 7, True), sample(3, 7),
                        "change of regime at sample 3: the 1 flagged before it were the series' own; "
                        "learning from them")
        # (console, samples flagged, samples where they became the new normal)
        for case, text, flags, learned in [("events", EVENTS, {3, 6, 7, 8}, {9}),
                                           ("a change of regime only", older, {2}, {3})]:
            with self.subTest(case):
                t = sc.parse(text)
                self.assertEqual((t.flagged_samples(), t.new_normal_samples()), (flags, learned))

    def test_forget_starts_the_events_again(self):
        t = sc.parse(EVENTS + console("forgot everything: starting fresh", "ready: 0 samples learned, next line 1",
                                      "#1  x=1  forecast=none"))
        self.assertEqual((t.events, t.unexpected), ([], []))


class SummaryForms(unittest.TestCase):
    def test_newer_and_older_lines(self):
        # (form, lines, (events, median width, next = last's median width))
        for form, lines, expected in [("with events and medians", SUMMARY_NEW, (2, 2.0, 3.5)),
                                      ("before them", SUMMARY_OLD, (None, None, None))]:
            with self.subTest(form):
                t = sc.parse(EVENTS + summary(*lines))
                s = t.summary
                self.assertEqual(t.unexpected, [])
                self.assertEqual((s.events, s.median_width, s.naive_median_width), expected)
                self.assertEqual((s.anomalies, s.regimes, s.coverage, s.intervals, s.mean_width,
                                  s.naive_mean_width), (4, 1, 88.9, 9, 2.5, 4.0))

    def test_a_value_below_the_least_magnitude_is_a_rejected_line(self):
        t = sc.parse(console("ready: 0 samples learned, next line 1",
                             'line 1 rejected: magnitude below 1e-15 (and not 0): "1e-16"'))
        self.assertEqual((t.unexpected, [(r.line, r.reason, r.excerpt) for r in t.rejected]),
                         ([], [(1, "magnitude below 1e-15 (and not 0)", "1e-16")]))


if __name__ == "__main__":
    unittest.main()
