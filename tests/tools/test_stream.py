"""tools/stream: the data file, the conversation with a stand-in firmware, the figure."""

import os
import shlex
import struct
import subprocess
import tempfile
import tty
import unittest

from support import FAKE_STREAM, PYTHON, REPO, STREAM, run_tool

import crafted_state
import stream_console
import stream_data


def fake(*options: str) -> str:
    """A --command line for tools/stream that runs the stand-in stream firmware."""
    return shlex.join([PYTHON, FAKE_STREAM, *options])


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, data: bytes, name="data.csv") -> str:
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read_log(self):
        with open(self.path("log")) as f:
            return f.read().splitlines()


SUNSPOTS_HEAD = b'"YEAR","SUNACTIVITY"\n1700,5\n1701,11\n'


class DataFile(Files):
    def test_column_and_cells(self):
        # (case, file, --column, the data lines sent)
        cases = [
            ("column by its header", SUNSPOTS_HEAD, "SUNACTIVITY", [b"5", b"11"]),
            ("column by its number", SUNSPOTS_HEAD, "2", [b"5", b"11"]),
            ("one column: no name needed", b"co2\n316.1\n\n317.3\n", None,
             [b"316.1", b"", b"317.3"]),
            ("one value a line, no header", b"1.5\n-2\n", None, [b"1.5", b"-2"]),
            ("no header, column by number", b"1700,5\n1701,11\n", "2", [b"5", b"11"]),
            ("dates beside the values", b"DATE,VALUE\nJan-1-1995,66.19\n", "VALUE", [b"66.19"]),
            ("cells as they stand", b"date,co2\n1, 7 \n2,\n3,abc\n4,nan\n", "co2",
             [b" 7 ", b"", b"abc", b"nan"]),
            ("CR LF line ends", b"a,b\r\n1,2\r\n3,4\r\n", "b", [b"2", b"4"]),
            ("any bytes", b"v\n1\xff2\n", None, [b"1\xff2"]),
        ]
        for case, data, column, cells in cases:
            with self.subTest(case):
                self.assertEqual(stream_data.read_series(self.write(data), column).cells, cells)

    def test_unusable_files(self):
        # (case, file, --column, words of the message)
        cases = [
            ("several columns, none named", SUNSPOTS_HEAD, None,
             "has 2 columns: 'YEAR', 'SUNACTIVITY'; name one with --column"),
            ("no such column", SUNSPOTS_HEAD, "sun",
             "no column 'sun'; its columns are 'YEAR', 'SUNACTIVITY'"),
            ("a name without a header", b"1,2\n", "b", "no header line"),
            ("several columns without a header", b"1,2\n", None, "2 columns and no header line"),
            ("a line break in a cell", b'v\n"1\n2"\n', None, "line 3: the cell holds a line break"),
            ("a command among the values", b"v\n1\n end\n", None,
             "line 3: the cell is 'end', one of the firmware's commands"),
            ("a short line", b"a,b\n1,2\n3\n", "b", "line 3: 1 cell(s), no column 2"),
            ("an empty file", b"", None, "is empty"),
        ]
        for case, data, column, words in cases:
            with self.subTest(case):
                with self.assertRaises(stream_data.DataError) as raised:
                    stream_data.read_series(self.write(data), column)
                self.assertIn(words, str(raised.exception))

    def test_the_tool_says_why_before_starting_anything(self):
        for args in ([self.write(SUNSPOTS_HEAD)], [self.path("absent.csv")]):
            with self.subTest(args):
                result = run_tool(STREAM, *args, "--command", fake("--log", self.path("log")))
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertEqual(result.stdout, b"")
                self.assertFalse(os.path.exists(self.path("log")), "the firmware was started")


DATA = b"value\n0.5\n1\nabc\n\n1.5\n2\n"  # data lines 1..6, two of them rejected
CONSOLE = (  # the stand-in's answers to DATA and "end"
    b"larkspur-stream: learns your series as it arrives, one value a line\r\n"
    b"window 48, 2 epochs a sample, rate 0.002, hidden units 16, interval 90%\r\n"
    b"ready: 0 samples learned, next line 1\r\n"
    b"#1  x=0.5  forecast=none\r\n"
    b"#2  x=1  forecast=0.5  error=+0.5  interval=none\r\n"
    b'line 3 rejected: not a number: "abc"\r\n'
    b"line 4 rejected: empty line\r\n"
    b"#3  x=1.5  forecast=1  error=+0.5  interval=none\r\n"
    b"#4  x=2  forecast=1.5  error=+0.5  interval=none\r\n"
    b"summary after line 6: 4 samples, 2 lines rejected\r\n"
    b"model MSE 0.25, naive MSE 0.25 (next = last), over samples 2 to 4\r\n"
    b"model/naive 1.0000\r\n"
)


class Conversation(Files):
    def stream(self, *fake_options, args=(), data=DATA):
        """Runs tools/stream on the stand-in; returns (status, stdout, stderr)."""
        command = fake("--log", self.path("log"), *fake_options)
        result = run_tool(STREAM, self.write(data), "--command", command,
                          "--flash", self.path("flash.bin"), *args)
        return result.returncode, result.stdout, result.stderr.decode()

    def test_one_line_at_a_time_and_the_console_as_it_is(self):
        status, out, err = self.stream("--delay", "0.02")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read_log(), [f"LARKSPUR_FLASH={self.path('flash.bin')}",
                                           "0.5", "1", "abc", "", "1.5", "2", "end"],
                         "each line only once the one before is answered")
        self.assertEqual(out, CONSOLE)
        self.assertIn("4 samples, 2 lines rejected", err)
        self.assertNotIn("unexpected", err)

    def test_resumes_from_the_line_the_firmware_names(self):
        # (case, the firmware's next line, the lines sent, words on standard error)
        cases = [
            ("from line 4", "4", ["", "1.5", "2", "end"], "from line 4 to 6"),
            ("all taken", "7", ["end"], "has taken all 6 data lines"),
            ("more taken than the file has", "9", ["end"], "more than the 6"),
        ]
        for case, next_line, sent, words in cases:
            with self.subTest(case):
                if os.path.exists(self.path("log")):
                    os.remove(self.path("log"))
                status, out, err = self.stream("--next-line", next_line)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.read_log()[1:], sent)
                self.assertIn(words, err)
                summary = stream_console.parse(out).summary
                self.assertEqual(summary.lines, max(6, int(next_line) - 1))

    def test_other_lines_pass_through(self):
        status, out, err = self.stream("--chatty")
        self.assertEqual(status, 0, err)
        self.assertIn(b"\r\ncheckpoint saved at sample 1 (slot A)\r\nusb: hello\r\n", out)
        self.assertEqual(err.count("usb: hello"), 1, err)
        self.assertNotIn("checkpoint", err)

    def test_flash_file(self):
        flash = self.write(b"old checkpoint", "flash.bin")
        status, _, err = self.stream()
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(flash), "kept between runs")
        status, _, err = self.stream(args=["--fresh"])
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(flash))
        self.assertIn(f"deleted {flash}", err)

        result = run_tool(STREAM, self.write(DATA), "--command", fake("--log", self.path("log")))
        self.assertEqual(result.returncode, 0, result.stderr)
        default = os.path.join(REPO, "build", "mps2", "stream-flash.bin")
        self.assertEqual(self.read_log()[-8], f"LARKSPUR_FLASH={default}")

    def test_failures(self):
        # (case, stand-in options, tool options, exit status, words on standard error)
        cases = [
            ("panic", ["--panic-at", "3"], [], 1, "panicked: fake: the board gave up"),
            ("firmware ends", ["--exit-at", "3"], [], 3,
             "exited with status 3 before answer to data line 3"),
            ("no answer", ["--mute-at", "3"], ["--timeout", "1"], 4,
             "no answer to data line 3 within the time limit of 1 s"),
            ("no ready line", ["--quiet-start"], ["--timeout", "1"], 4,
             'no "ready" line within the time limit of 1 s: the firmware printed nothing'),
        ]
        for case, options, args, code, words in cases:
            with self.subTest(case):
                status, _, err = self.stream(*options, args=args)
                self.assertEqual(status, code, err)
                self.assertIn(words, err)
                self.assertNotIn("Traceback", err)

    def test_a_line_cut_by_a_kill_is_no_sample(self):
        # The firmware killed in the middle of its answer to data line 5
        # (sample 3): half of it, or all of it but the LF of its CR LF.
        for case, keep in (("half the line", None), ("all but the LF", -1)):
            with self.subTest(case):
                options = ["--cut-at", "5"] + ([] if keep is None else ["--cut-keep", str(keep)])
                figure = self.path("cut.png")
                status, out, err = self.stream(*options, args=["--plot", figure])
                self.assertEqual(status, 3, err)
                self.assertTrue(out.startswith(CONSOLE[:CONSOLE.index(b"#3  x=1.5")] + b"#3  x=1"), out)
                self.assertIn("the output ends in the middle of a line: '#3  x=1", err)
                self.assertIn("incomplete run: 2 samples and 2 rejected lines, no summary", err)
                self.assertTrue(os.path.exists(figure), "the figure of the samples that came whole")
                os.remove(figure)

    def test_cannot_start(self):
        result = run_tool(STREAM, self.write(DATA), "--target", "host",
                          "--firmware", self.path("absent"))
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertIn(b"not found", result.stderr)

    def test_bad_arguments(self):
        data = self.write(DATA)
        for args in (["--port", "/dev/null", "--target", "host"], ["--timeout", "0"],
                     ["--plot", "figure.bmp"], ["--port", "/dev/null", "--flash", "f.bin"],
                     ["--firmware", "a", "--command", "b"]):
            with self.subTest(args):
                result = run_tool(STREAM, data, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertNotIn(b"Traceback", result.stderr)

    def test_figure_is_a_png(self):
        # (case, stand-in options, exit status)
        for case, options, code in [("whole run", [], 0), ("panicked run", ["--panic-at", "3"], 1)]:
            with self.subTest(case):
                figure = self.path("stream.png")
                status, _, err = self.stream(*options, args=["--plot", figure])
                self.assertEqual(status, code, err)
                with open(figure, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(head[12:16], b"IHDR")
                width, height = struct.unpack(">II", head[16:24])
                self.assertGreater(width, 600)
                self.assertGreater(height, 400)
                os.remove(figure)


class StateTransfer(Files):
    """--load FILE gives the firmware a state checked first; --save FILE keeps one checked."""

    def stream(self, *fake_options, args=()):
        command = fake("--log", self.path("log"), *fake_options)
        result = run_tool(STREAM, self.write(DATA), "--command", command, "--flash", self.path("flash.bin"), *args)
        return result.returncode, result.stdout, result.stderr.decode()

    def test_a_file_that_is_not_a_whole_state_is_refused_before_anything_starts(self):
        lines = crafted_state.lines()
        hex_at = lines[300].rindex(" ") + 1
        cases = [  # (case, the file, words of the message)
            ("cut at a line's end", crafted_state.text(lines[:300]), "cut short: no end line"),
            ("cut mid-line", crafted_state.text(lines[:300]) + lines[300][:hex_at + 30], "cut short: no end line"),
            ("a bad digit", crafted_state.text(lines[:2] + [lines[2][:-1] + "x"] + lines[3:]),
             "line 3: not the state's next bytes"),
            ("a changed digit", crafted_state.text(lines[:2] + [lines[2][:-1] + "f"] + lines[3:]), "CRC mismatch"),
            ("a lost byte", crafted_state.text(lines[:7] + [lines[7][:20] + lines[7][22:]] + lines[8:]),
             "line 9: bytes at 224 where 223 were due"),
            ("the old form", crafted_state.text(["state begin version 6 shape 2-16-1 window 48 epochs 2 "
                                                 "rate 0.002 bytes 17200"] + lines[1:]),
             "format version 6, this tool reads version 10"),
            ("a data file", "1\n2\n3\n", "line 1: not the first line of a state"),
        ]
        for case, text, words in cases:
            with self.subTest(case):
                state = self.write(text.encode(), "state.txt")
                status, out, err = self.stream(args=["--load", state])
                self.assertEqual(status, 2, err)
                self.assertEqual(err.strip().splitlines(), [f"stream: --load {state}: {err.split(': ', 2)[2].strip()}"])
                self.assertIn(words, err)
                self.assertEqual(out, b"")
                self.assertFalse(os.path.exists(self.path("log")), "the firmware was started")
        status, _, err = self.stream(args=["--load", self.path("absent.txt")])
        self.assertEqual(status, 2, err)
        self.assertIn("No such file", err)

    def test_a_state_loaded_then_the_data_from_the_line_it_expects(self):
        lines = crafted_state.lines()  # a state after data line 4
        state = self.write(crafted_state.text(lines, "\r\n").encode(), "state.txt")
        status, out, err = self.stream(args=["--load", state])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read_log()[1:], lines + ["1.5", "2", "end"],
                         "the state's lines as the firmware prints them, then data lines 5 and 6")
        self.assertIn(b"imported a state at sample 3 (line 4)\r\n", out)
        self.assertIn("from line 5 to 6", err)

    def test_a_state_the_firmware_refuses_stops_the_run(self):
        state = self.write(crafted_state.text(crafted_state.lines()).encode(), "state.txt")
        status, _, err = self.stream("--refuse-import", "made with window 32, 2 epochs, rate 0.002", args=["--load", state])
        self.assertEqual(status, 2, err)
        self.assertIn("the firmware refused the state in", err)
        self.assertIn("made with window 32", err)
        self.assertNotIn("1.5", self.read_log(), "no data sent")

    def test_save_writes_a_whole_state_only(self):
        saved = self.path("saved.txt")
        status, _, err = self.stream(args=["--save", saved])
        self.assertEqual(status, 0, err)
        with open(saved) as f:
            self.assertEqual(f.read(), crafted_state.text(crafted_state.lines()))
        os.remove(saved)
        status, _, err = self.stream("--export-flip", args=["--save", saved])
        self.assertEqual(status, 6, err)
        self.assertIn("the learning state the firmware gave is not whole (CRC mismatch", err)
        self.assertFalse(os.path.exists(saved))


def console(*lines: str) -> bytes:
    return "".join(line + "\r\n" for line in lines).encode()


class ConsoleReading(unittest.TestCase):
    def test_answers_out_of_order_are_named_and_still_answers(self):
        items = stream_console.Parser().feed(console(
            "ready: 0 samples learned, next line 1", "#1  x=5  forecast=none",
            "#3  x=6  forecast=5  error=+1  interval=none", 'line 4 rejected: not a number: "a"'))
        self.assertEqual([type(item).__name__ for item in items],
                         ["Ready", "Sample", "Unexpected", "Sample", "Unexpected", "Rejected"])
        self.assertIn("sample #3 where #2 was due", str(items[2]))
        self.assertIn("line 4 rejected where line 3 was due", str(items[4]))

    def test_resume_forget_and_a_summary_without_scores(self):
        t = stream_console.parse(console(
            "resumed at sample 5 (line 6) from slot B", "ready: 5 samples learned, next line 7",
            "#6  x=2  forecast=1.5  error=+0.5  interval=none", "forgot everything: starting fresh",
            "ready: 0 samples learned, next line 1", "#1  x=-1e+18  forecast=none", "end?",
            "summary after line 1: 1 samples, 0 lines rejected",
            "no forecasts scored yet: the first sample has none", "model/naive -"))
        self.assertEqual([s.n for s in t.samples], [1])
        self.assertEqual(t.samples[0].x, -1e18)
        self.assertEqual(t.notes, ["resumed at sample 5 (line 6) from slot B"])
        self.assertEqual([u.text for u in t.unexpected], ["end?"])
        self.assertEqual((t.summary.samples, t.summary.ratio, t.summary.model_mse), (1, None, None))

    def test_panic(self):
        t = stream_console.parse(console("#1  x=5  forecast=none", "", "*** PANIC ***", "",
                                         "Out of memory", ""))
        self.assertEqual(t.panic_message, "Out of memory")
        self.assertTrue(t.panic_complete)


class SerialPort(Files):
    """--port, with a pseudo-terminal standing in for a board that started long ago."""

    def board(self, *options):
        master, slave = os.openpty()
        tty.setraw(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        board = subprocess.Popen([PYTHON, FAKE_STREAM, "--quiet-start", "--log", self.path("log"),
                                  *options], stdin=master, stdout=master)
        self.addCleanup(board.wait)
        self.addCleanup(board.kill)
        return os.ttyname(slave)

    def test_status_asks_for_the_ready_line(self):
        port = self.board("--next-line", "4")
        result = run_tool(STREAM, self.write(DATA), "--port", port, "--timeout", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_log()[1:], ["status", "", "1.5", "2", "end"])

    def test_fresh_forgets_what_the_board_learned(self):
        port = self.board("--next-line", "4")
        result = run_tool(STREAM, self.write(DATA), "--port", port, "--fresh", "--timeout", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_log()[1:],
                         ["status", "forget", "0.5", "1", "abc", "", "1.5", "2", "end"])


if __name__ == "__main__":
    unittest.main()
