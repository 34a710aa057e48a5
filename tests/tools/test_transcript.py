"""The transcript parser: figures, outcomes, and what it refuses."""

import math
import unittest

import support  # noqa: F401  (puts tools/ on the path)
import transcript as tr
from support import fixture

BANNER = ["GRU online-training demo on RP2350", ""]


def rows(count=24):
    return [
        "t=%2d  x=%+.3f  true=%+.3f  pred=%+.3f"
        % (t, math.sin(0.2 * t), math.sin(0.2 * (t + 1)), math.sin(0.2 * (t + 1)) + 0.002)
        for t in range(count)
    ]


def grid_log(last_epoch, final_loss="0.000500"):
    """Log lines every 1024 epochs up to `last_epoch`, the last with `final_loss`."""
    epochs = list(range(0, last_epoch + 1, 1024))
    lines = ["Epoch %5d  loss=%.6f" % (e, 10.0 / (1 + e)) for e in epochs[:-1]]
    lines.append("Epoch %5d  loss=%s" % (epochs[-1], final_loss))
    return lines


def text(lines, end="\r\n"):
    return "".join(line + end for line in lines)


def run_of(log_lines, report=24):
    return text(BANNER + log_lines + ["", "Test:"] + rows(report))


class RecordedTranscripts(unittest.TestCase):
    """The four recorded fixtures, read whole."""

    def test_converged(self):
        t = tr.parse(fixture("converged"))
        self.assertTrue(t.banner)
        self.assertEqual([e.epoch for e in t.log], list(range(0, 11265, 1024)) + [11549])
        self.assertEqual(t.log[0].loss, 15.168992)
        self.assertEqual(t.log[-1].text, "0.000100")
        self.assertEqual((t.outcome, t.converged_epoch), (tr.CONVERGED, 11549))
        self.assertEqual(len(t.report), 24)
        self.assertEqual(t.report[0], tr.ReportRow(0, 0.0, 0.199, 0.198))
        self.assertEqual(t.report[23], tr.ReportRow(23, -0.994, -0.996, -0.998))
        self.assertEqual((t.unexpected, t.partial_line, t.panic), ([], None, False))
        self.assertEqual(t.describe(), "converged at epoch 11549")

    def test_epoch_limit(self):
        t = tr.parse(fixture("epoch_limit"))
        self.assertEqual([e.epoch for e in t.log], [k * 1024 for k in range(20)])
        self.assertEqual(t.log[-1].loss, 0.000141)
        self.assertEqual(t.outcome, tr.EPOCH_LIMIT)
        self.assertIsNone(t.converged_epoch)
        self.assertTrue(t.complete)
        self.assertEqual(t.unexpected, [])
        self.assertEqual(t.describe(), "stopped at the epoch limit")

    def test_truncated_mid_report(self):
        t = tr.parse(fixture("truncated"))
        self.assertEqual(t.outcome, tr.TRUNCATED)
        self.assertEqual(t.training_end, (tr.CONVERGED, 11549))
        self.assertEqual([r.t for r in t.report], list(range(10)))
        self.assertEqual(t.partial_line, "t=10  x=+0.9")
        self.assertEqual(t.unexpected, [])
        self.assertIn("10 of 24", t.describe())

    def test_panic(self):
        t = tr.parse(fixture("panic"))
        self.assertTrue(t.banner)
        self.assertEqual((t.outcome, t.panic_message), (tr.PANIC, "Out of memory"))
        self.assertTrue(t.panic_complete)
        self.assertEqual((t.log, t.report, t.unexpected), ([], [], []))

    def test_fed_byte_by_byte_reads_the_same_as_whole(self):
        for name in ("converged", "epoch_limit", "truncated", "panic"):
            with self.subTest(name):
                data = fixture(name)
                parser = tr.Parser()
                for i in range(len(data)):
                    parser.feed(data[i:i + 1])
                self.assertEqual(parser.finish(), tr.parse(data))


class HowTrainingEnded(unittest.TestCase):
    # (case, transcript, outcome, converged epoch or None)
    CASES = [
        ("off-grid converging epoch", run_of(grid_log(5120) + ["Epoch  5301  loss=0.000099"]),
         tr.CONVERGED, 5301),
        # "0.000100" proves nothing by itself; the report right after a grid
        # epoch short of the limit does.
        ("grid epoch printed 0.000100, then the report", run_of(grid_log(6144, "0.000100")),
         tr.CONVERGED, 6144),
        ("last grid epoch printed below the threshold", run_of(grid_log(19456, "0.000099")),
         tr.CONVERGED, 19456),
        ("last grid epoch printed 0.000100", run_of(grid_log(19456, "0.000100")),
         tr.EPOCH_LIMIT, None),
        ("diverged: nan to the limit", run_of(grid_log(19456, "nan")), tr.EPOCH_LIMIT, None),
        ("cut during training on the grid", text(BANNER + grid_log(7168)), tr.TRUNCATED, None),
        ("cut right after the converging line",
         text(BANNER + grid_log(7168) + ["Epoch  7200  loss=0.000098"]), tr.TRUNCATED, 7200),
        ("cut before the 24th row", run_of(grid_log(19456), report=23), tr.TRUNCATED, None),
        ("nothing at all", "", tr.TRUNCATED, None),
        ("line ends without CR", run_of(grid_log(2048) + ["Epoch  2100  loss=0.000090"])
         .replace("\r\n", "\n"), tr.CONVERGED, 2100),
    ]

    def test_outcomes(self):
        for case, data, outcome, epoch in self.CASES:
            with self.subTest(case):
                t = tr.parse(data)
                self.assertEqual(t.outcome, outcome)
                self.assertEqual(t.converged_epoch, epoch)
                self.assertEqual(t.unexpected, [])

    def test_diverged_losses_are_kept_as_nan(self):
        t = tr.parse(run_of(grid_log(19456, "nan")))
        self.assertNotEqual(t.log[-1].loss, t.log[-1].loss)  # nan

    def test_console_joined_mid_run_has_no_banner_and_no_complaint(self):
        t = tr.parse(run_of(grid_log(4096))[len(text(BANNER + grid_log(2048))):])
        self.assertFalse(t.banner)
        self.assertEqual([e.epoch for e in t.log], [3072, 4096])
        self.assertEqual((t.outcome, t.unexpected), (tr.CONVERGED, []))

    def test_panic_during_training(self):
        data = text(BANNER + grid_log(3072) + ["", "*** PANIC ***", "", "gpio_init: no GPIO 99", ""])
        t = tr.parse(data)
        self.assertEqual((t.outcome, t.panic_message), (tr.PANIC, "gpio_init: no GPIO 99"))
        self.assertEqual(len(t.log), 4)
        self.assertEqual(t.unexpected, [])

    def test_panic_text_still_coming(self):
        t = tr.parse(text(BANNER + ["", "*** PANIC ***", ""]))
        self.assertTrue(t.panic)
        self.assertFalse(t.panic_complete)


class StrictParsing(unittest.TestCase):
    # (case, lines, the offending line's text, words of the reason)
    CASES = [
        ("noise", BANNER + ["Epoch     0  loss=1.000000", "boot: hello"], "boot: hello",
         "not a console line"),
        ("epoch not padded to 5", BANNER + ["Epoch 0  loss=1.000000"], "Epoch 0  loss=1.000000",
         "format"),
        ("loss with 5 decimals", BANNER + ["Epoch     0  loss=1.00000"], "Epoch     0  loss=1.00000",
         "not a console line"),
        ("epoch going back", BANNER + grid_log(2048) + ["Epoch  1024  loss=0.100000"],
         "Epoch  1024  loss=0.100000", "does not follow"),
        ("log after the converging epoch",
         BANNER + ["Epoch     0  loss=1.000000", "Epoch   700  loss=0.000090",
                   "Epoch  1024  loss=0.000080"], "Epoch  1024  loss=0.000080", "converging"),
        ("off-grid epoch far above the threshold", BANNER + ["Epoch   700  loss=0.250000"],
         "Epoch   700  loss=0.250000", "threshold"),
        ("row before the report header", BANNER + grid_log(1024) + [rows(1)[0]], rows(1)[0],
         "before the report header"),
        ("row out of order", BANNER + grid_log(1024) + ["", "Test:", rows(3)[0], rows(3)[2]],
         rows(3)[2], "t=1 was due"),
        ("log line in the report",
         BANNER + grid_log(1024) + ["", "Test:", "Epoch  2048  loss=0.100000"],
         "Epoch  2048  loss=0.100000", "after the training"),
        ("anything after the report", BANNER + grid_log(1024) + ["", "Test:"] + rows() + ["more"],
         "more", "after the report"),
        ("second banner", BANNER + grid_log(1024) + BANNER[:1], BANNER[0], "out of place"),
    ]

    def test_each_unexpected_line_is_named_once(self):
        for case, lines, offending, reason in self.CASES:
            with self.subTest(case):
                t = tr.parse(text(lines))
                self.assertEqual(len(t.unexpected), 1, t.unexpected)
                item = t.unexpected[0]
                self.assertEqual(item.text, offending)
                self.assertEqual(item.line, len(lines) - lines[::-1].index(offending))
                self.assertIn(reason, item.reason)

    def test_rejected_lines_do_not_count(self):
        t = tr.parse(text(BANNER + grid_log(1024) + ["", "Test:", rows(3)[0], rows(3)[2]]))
        self.assertEqual([r.t for r in t.report], [0])
        t = tr.parse(text(BANNER + grid_log(2048) + ["Epoch  1024  loss=0.100000"]))
        self.assertEqual([e.epoch for e in t.log], [0, 1024, 2048])

    def test_feed_returns_only_new_unexpected_lines(self):
        parser = tr.Parser()
        first = parser.feed(b"noise one\r\nGRU online")
        self.assertEqual([u.text for u in first], ["noise one"])
        self.assertEqual(parser.feed(b"-training demo on RP2350\r\n"), [])
        second = parser.feed(b"noise two\r\n\r\n")
        self.assertEqual([u.text for u in second], ["noise two"])
        self.assertEqual([u.text for u in parser.finish().unexpected], ["noise one", "noise two"])

    def test_undecodable_bytes_are_an_unexpected_line_not_an_error(self):
        t = tr.parse(b"GRU online-training demo on RP2350\r\n\xff\xfe\r\n")
        self.assertEqual(len(t.unexpected), 1)


if __name__ == "__main__":
    unittest.main()
