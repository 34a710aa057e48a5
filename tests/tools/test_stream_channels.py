"""A stream firmware of several channels on its console: each channel's part
of a sample's line (a cell without a value too), its events, fans and summary
lines, read as the firmware prints them and refused where they do not fit."""

import os
import shlex
import subprocess
import tempfile
import tty
import unittest

from support import FAKE_STREAM, PYTHON, STREAM, run_tool

import channels_data
import stream_console as sc
import stream_data
from stream_console import Ahead, Event


def console(*lines: str) -> bytes:
    return "".join(line + "\r\n" for line in lines).encode()


START = ("larkspur-stream: learns your series as it arrives, one value a line",
         "window 48, 2 epochs a sample, rate 0.002, hidden units 16, interval 90%",
         "3 channels: a sample is 3 values on a line, comma-separated; an empty cell has no value",
         "ready: 0 samples learned, next line 1")
# Three samples of three channels forecasting 2 ahead; channel 2 has no value
# at sample 2, channel 3's value there is flagged and opens its event 1.
SAMPLES = (
    "#1  1: x=5  forecast=none  |  2: x=10  forecast=none  |  3: x=-1  forecast=none",
    "ahead #1 channel 1  +1=5 [none]  +2=5 [none]",
    "ahead #1 channel 2  +1=10 [none]  +2=10 [none]",
    "ahead #1 channel 3  +1=-1 [none]  +2=-1 [none]",
    'line 2 rejected: fewer values than channels: "1,2"',
    "#2  1: x=6  forecast=5  error=+1  interval=4..6 in  |  2: x=none  forecast=10.5  |  "
    "3: x=3  forecast=-1  error=+4  interval=-2..0 out  anomaly",
    "channel 3: event 1 from sample 2",
    "ahead #2 channel 1  +1=6 [5..7]  +2=6 [none]",
    "ahead #2 channel 2  +1=10.5 [none]  +2=10 [none]",
    "ahead #2 channel 3  +1=3 [none]  +2=3 [none]",
    'line 4 rejected: longer than 72 characters: "1111111111111111111111.."',
    "#3  1: x=6  forecast=6  error=+0  interval=5..7 in  |  2: x=12  forecast=10.5  error=+1.5  interval=none  |  "
    "3: x=-1  forecast=3  error=-4  interval=-5..5 in",
    "channel 3: event 1 ended at sample 3: 1 samples",
    "channel 1: linear models reset after sample 3: their statistics overflowed",
    "ahead #3 channel 1  +1=6 [5..7]  +2=6 [4..8]",
    "ahead #3 channel 2  +1=12 [none]  +2=12 [none]",
    "ahead #3 channel 3  +1=-1 [-3..1]  +2=-1 [none]",
)


def channel_summary(c: int, scores: str, ratio: str) -> tuple[str, ...]:
    return tuple(f"channel {c}: {line}" for line in (
        scores, "alone: linear MSE 1, network MSE 2; weights now: naive 0.33, linear 0.33, network 0.33",
        "interval 90%: 100.0% of 2 values inside, mean width 2, median 2 (next = last's 2, median 2)",
        "anomalies: 0 flagged in 0 events, 0 changes of regime",
        "ahead +1: model MSE 0.5, last repeated MSE 0.5, over 2 forecasts; interval 90%: 100.0% of 1 inside, "
        "mean width 2",
        "ahead +2: model MSE 1, last repeated MSE 1, over 1 forecasts; interval 90%: none",
        f"model/naive {ratio}"))


SUMMARY = ("summary after line 5: 3 samples, 2 lines rejected",
           *channel_summary(1, "model MSE 0.5, naive MSE 0.5 (next = last), over samples 2 to 3", "1.0000"),
           *channel_summary(2, "model MSE 2.25, naive MSE 4 (next = last), over samples 2 to 3, "
                               "1 of them without a value", "0.5625"),
           *channel_summary(3, "model MSE 0, naive MSE 0 (next = last), over samples 2 to 3",
                            "- (the series never changed: nothing to beat)"),
           "model/naive 0.7500 (the geometric mean over 2 channels)")


class Console(unittest.TestCase):
    def test_three_channels_as_printed_whole_or_a_byte_at_a_time(self):
        data = console(*START, *SAMPLES, *SUMMARY)
        parser = sc.Parser()
        for k in range(len(data)):
            parser.feed(data[k:k + 1])
        for reader, t in [("parse", sc.parse(data)), ("Parser", parser.finish())]:
            with self.subTest(reader):
                self.assertEqual(t.unexpected, [])
                self.assertEqual(t.channels, 3)
                self.assertEqual([s.n for s in t.samples], [1, 2, 3])
                two = t.samples[1]
                self.assertEqual((two.x, two.anomaly, len(two.channels)), (None, True, 3))
                self.assertEqual([(p.x, p.forecast, p.error, p.inside, p.anomaly, p.missing) for p in two.channels],
                                 [(6.0, 5.0, 1.0, True, False, False), (None, 10.5, None, None, False, True),
                                  (3.0, -1.0, 4.0, False, True, False)])
                self.assertEqual(two.channels[1].text, "x=none  forecast=10.5")
                self.assertEqual([(r.line, r.reason) for r in t.rejected],
                                 [(2, "fewer values than channels"), (4, "longer than 72 characters")])
                self.assertEqual(t.events, [Event(1, 2, 3, sc.ENDED, 1, channel=3)])
                self.assertEqual([(f.n, f.channel) for f in t.fans], [(n, c) for n in (1, 2, 3) for c in (1, 2, 3)])
                s = t.summary
                self.assertEqual((s.samples, s.rejected, s.model_mse, s.ratio, s.averaged), (3, 2, None, 0.75, 2))
                self.assertEqual([(c.model_mse, c.ratio, c.without_value, len(c.ahead), c.coverage)
                                  for c in s.channels],
                                 [(0.5, 1.0, 0, 2, 100.0), (2.25, 0.5625, 1, 2, 100.0), (0.0, None, 0, 2, 100.0)])
                self.assertIn("3 channels, 1: 1.0000, 2: 0.5625, 3: -; model/naive 0.7500", t.describe())

    def test_a_channel_read_as_one_channels_console(self):
        t = sc.parse(console(*START, *SAMPLES, *SUMMARY))
        two, three = t.channel(2), t.channel(3)
        self.assertEqual([(s.n, s.x) for s in two.samples], [(1, 10.0), (2, None), (3, 12.0)])
        self.assertEqual(([e.id for e in two.events], [e.id for e in three.events]), ([], [1]))
        self.assertEqual([f.at(1) for f in three.fans], [Ahead(1, -1.0), Ahead(1, 3.0), Ahead(1, -1.0, -3.0, 1.0)])
        self.assertEqual((two.summary.without_value, three.summary.ratio_text), (1, "-"))
        self.assertEqual((t.channel(1).notes, two.notes),
                         (["linear models reset after sample 3: their statistics overflowed"], []))
        one = sc.parse(console("#1  x=5  forecast=none"))
        self.assertIs(one.channel(1), one, "one channel's console is its own")
        with self.assertRaises(ValueError):
            t.channel(4)

    def test_a_board_whose_start_up_lines_went_by_unread(self):
        t = sc.parse(console("ready: 0 samples learned, next line 1", *SAMPLES))
        self.assertEqual((t.unexpected, t.channels), ([], 3), "the first sample's line says how many")

    def test_a_summary_before_two_samples(self):
        t = sc.parse(console(*START, SAMPLES[0], "summary after line 1: 1 samples, 0 lines rejected",
                             "no forecasts scored yet: the first sample has none", "model/naive -"))
        self.assertEqual((t.unexpected, t.summary.ratio, t.summary.channels), ([], None, ()))

    def test_lines_that_do_not_fit(self):
        one_part = "#4  1: x=1  forecast=6  error=-5  interval=none  |  2: x=1  forecast=12  error=-11  interval=none"
        # (case, the lines after START and SAMPLES, the reasons named)
        cases = [
            ("a sample of two channels on a console of three", [one_part],
             ["a sample of 2 channels where 3 were due"]),
            ("a sample of one channel's form", ["#4  x=1  forecast=6  error=-5  interval=none"],
             ["a sample of one channel where 3 were due"]),
            ("channels out of turn", ["#4  1: x=1  forecast=6  error=-5  interval=none  |  "
                                      "3: x=1  forecast=1  error=+0  interval=none  |  "
                                      "2: x=1  forecast=1  error=+0  interval=none"],
             ["not a console line of the stream firmware"]),
            ("a fan of another channel than the next", ["ahead #3 channel 3  +1=-1 [-3..1]  +2=-1 [none]"],
             ["channel 3's fan where channel 1's was due"]),
            ("a fan without its channel", ["ahead #3  +1=-1 [-3..1]  +2=-1 [none]"],
             ["a fan without its channel on a console of several"]),
            ("an event of a channel the console has not", ["channel 4: event 1 from sample 3"],
             ["channel 4 of a console of 3"]),
            ("an event without its channel", ["event 2 from sample 3"],
             ["an event without its channel on a console of several"]),
            ("an event numbered before its channel's last", ["channel 3: event 1 from sample 3"],
             ["event 1 after event 1"]),
            ("the summary's channels out of turn", [SUMMARY[0], SUMMARY[8]],
             ["channel 2's scores where channel 1's were due"]),
            ("a channel's lines under another's", [*SUMMARY[:3], SUMMARY[10]],
             ["a summary line of channel 1 was due"]),
            ("a channel left out of the summary", [*SUMMARY[:15], SUMMARY[-1]],
             ["a summary of 2 channels where 3 were due"]),
            ("a mean over another count than the channels that changed",
             [*SUMMARY[:-1], "model/naive 0.7500 (the geometric mean over 3 channels)"],
             ["a mean over 3 channels where 2 changed"]),
            ("the mean line of one channel's form", [*SUMMARY[:-1], "model/naive 0.7500"],
             ["channel 4's scores or the summary's last line were due"]),
        ]
        for case, more, reasons in cases:
            with self.subTest(case):
                t = sc.parse(console(*START, *SAMPLES, *more))
                self.assertEqual([u.reason for u in t.unexpected], reasons)

    def test_the_first_sample_with_an_empty_cell_is_no_sample(self):
        t = sc.parse(console(*START, 'line 1 rejected: the first sample has a value in every channel: ",2,3"',
                             "#1  1: x=1  forecast=none  |  2: x=none  forecast=0  |  3: x=3  forecast=none"))
        self.assertEqual(t.rejected, [sc.Rejected(1, "the first sample has a value in every channel", ",2,3")])
        self.assertEqual([u.reason for u in t.unexpected], ["the first sample has a value in every channel"])


# Rivers: three columns named together, with R's NA, an empty cell, a blank line.
RIVERS = b'day,flow,"rain, mm",temp\n1,5,0.5,-1\n2,NA,,3\n\n3, 6 ,1,NA\n'


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name: str) -> str:
        return os.path.join(self.dir.name, name)

    def write(self, data: bytes, name: str = "data.csv") -> str:
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


class Columns(Files):
    def test_several_columns_go_as_one_line_a_row(self):
        # (case, file, --column, the data lines, the columns' names)
        cases = [
            ("by their headers, NA and empty cells sent empty", RIVERS, "flow,temp",
             [b"5,-1", b",3", b",", b" 6 ,"], ("flow", "temp")),
            ("by their numbers, in the order named", RIVERS, "4, 2", [b"-1,5", b"3,", b",", b", 6 "],
             ("temp", "flow")),
            ("a header holding a comma is one column", RIVERS, "rain, mm", [b"0.5", b"", b"", b"1"], ()),
            ("no header", b"1,2,3\n4,NA,6\n", "1,3", [b"1,3", b"4,6"], ("column 1", "column 3")),
            ("a cell that is no number goes as it stands", b"a,b\n1,x\n", "a,b", [b"1,x"], ("a", "b")),
        ]
        for case, data, column, cells, columns in cases:
            with self.subTest(case):
                series = channels_data.read_series(self.write(data), column)
                self.assertEqual((series.cells, getattr(series, "columns", ()), channels_data.channels(series)),
                                 (cells, columns, max(len(columns), 1)))

    def test_columns_that_cannot_go_together(self):
        # (case, file, --column, words of the message)
        cases = [
            ("a cell holding a comma", b'a,b\n1,"2,5"\n', "a,b", "line 2: the cell '2,5' holds a comma"),
            ("a column named twice", RIVERS, "flow,2", "a column named twice"),
            ("one of them unknown", RIVERS, "flow,wind", "no column 'wind'"),
            ("a row short of a column", b"a,b,c\n1,2,3\n1,2\n", "a,c", "line 3: 2 cell(s), no column 3"),
        ]
        for case, data, column, words in cases:
            with self.subTest(case):
                with self.assertRaises(stream_data.DataError) as raised:
                    channels_data.read_series(self.write(data), column)
                self.assertIn(words, str(raised.exception))


class Conversation(Files):
    def stream(self, column: str, *fake_options: str, args=()):
        """tools/stream on RIVERS and the stand-in: (the result, the lines the stand-in was sent)."""
        if os.path.exists(self.path("log")):
            os.remove(self.path("log"))
        command = shlex.join([PYTHON, FAKE_STREAM, "--log", self.path("log"), *fake_options])
        result = run_tool(STREAM, self.write(RIVERS), "--column", column, "--command", command,
                          "--flash", self.path("flash.bin"), *args)
        sent = []
        if os.path.exists(self.path("log")):
            with open(self.path("log")) as f:
                sent = f.read().splitlines()[1:]
        return result, sent

    def test_the_rows_to_a_firmware_of_as_many_channels(self):
        result, sent = self.stream("flow,3,temp", "--channels", "3", "--horizon", "2")
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 0, err)
        self.assertEqual(sent, ["5,0.5,-1", ",,3", ",,", " 6 ,1,", "end"])
        t = sc.parse(result.stdout)
        self.assertEqual(t.unexpected, [])
        self.assertEqual([[p.x for p in s.channels] for s in t.samples], [[5.0, 0.5, -1.0], [None, None, 3.0],
                                                                          [6.0, 1.0, None]])
        self.assertEqual([r.reason for r in t.rejected], ["no value in any channel"])
        self.assertEqual([c.without_value for c in t.summary.channels], [1, 1, 1])
        self.assertIn("3 channels", err)

    def test_a_firmware_of_another_count_of_channels_is_told_before_any_data(self):
        # (case, --column, the stand-in's options, words on standard error)
        cases = [
            ("three columns, two channels", "flow,3,temp", ["--channels", "2"],
             "the firmware takes 2 values a sample (its banner says so), and"),
            ("two columns, one channel", "flow,temp", [], "the firmware takes 1 value a sample (its banner says so)"),
            ("one column, two channels", "flow", ["--channels", "2"],
             "is sent as 1 column: name 2 columns with --column"),
        ]
        for case, column, options, words in cases:
            with self.subTest(case):
                result, sent = self.stream(column, *options)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertIn(words, " ".join(err.split()))
                self.assertEqual(sent, [], "no data line sent")

    def test_a_board_whose_banner_went_by_unread_is_told_by_its_first_answer(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        board = subprocess.Popen([PYTHON, FAKE_STREAM, "--quiet-start", "--channels", "2", "--log", self.path("log")],
                                 stdin=master, stdout=master)
        self.addCleanup(board.wait)
        self.addCleanup(board.kill)
        result = run_tool(STREAM, self.write(RIVERS), "--column", "flow,3,temp", "--port", os.ttyname(slave),
                          "--timeout", "10")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("rejected data line 1: more values than channels", result.stderr.decode())
        with open(self.path("log")) as f:
            self.assertEqual(f.read().splitlines()[1:], ["status", "5,0.5,-1"], "stopped at the first answer")

    def test_no_figure_of_several_columns(self):
        result, sent = self.stream("flow,temp", "--channels", "2", args=["--plot", self.path("s.png")])
        self.assertEqual(result.returncode, 2)
        self.assertIn("--plot draws one series", result.stderr.decode())
        self.assertEqual(sent, [], "the firmware was not started")


if __name__ == "__main__":
    unittest.main()
