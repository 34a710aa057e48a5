"""A console cut short (a kill, a reset, a power cut) may end anywhere, in the
middle of a line or between its CR and its LF: every reader of it takes the
last line without its line end as cut, never as a sample, a report row or an
answer, and the lines before it as they were."""

import os
import sys
import unittest

import support
import stream_console
import transcript

sys.path.insert(0, os.path.join(support.REPO, "tests", "stream"))
import stream_driver  # noqa: E402  (the checkpoint tests' reader of the console)

STREAM_CONSOLE = (
    b"larkspur-stream: learns your series as it arrives, one value a line\r\n"
    b"window 48, 2 epochs a sample, rate 0.002, hidden units 16, interval 90%\r\n"
    b"ready: 0 samples learned, next line 1\r\n"
    b"#1  x=5  forecast=none\r\n"
    b'line 2 rejected: not a number: "abc"\r\n'
    b"#2  x=11  forecast=5  error=+6  interval=none\r\n"
    b"#3  x=2  forecast=1.58511  error=+0.414888  interval=-3.1..9.2 in\r\n"
)
LAST = b"#3  x=2  forecast=1.58511  error=+0.414888  interval=-3.1..9.2 in\r\n"


def cuts(console: bytes, last: bytes):
    """(the console cut after k bytes of its last line, the text kept of it),
    for every k from 1 to all of it but the LF."""
    head = console[:-len(last)]
    for k in range(1, len(last)):
        yield head + last[:k], last[:k]


class StreamConsoleCut(unittest.TestCase):
    def readers(self, data: bytes) -> dict:
        """What each reader makes of a console: the samples it took whole, and
        the partial line where it keeps one."""
        whole = stream_console.parse(data)
        parser = stream_console.Parser()
        for k in range(len(data)):  # as it arrives, a byte at a time
            parser.feed(data[k:k + 1])
        fed = parser.finish()
        self.assertEqual((whole.unexpected, fed.unexpected), ([], []))
        return {
            "parse": ([s.n for s in whole.samples], whole.partial_line),
            "Parser, a byte at a time": ([s.n for s in fed.samples], fed.partial_line),
            "the checkpoint tests' Run": (sorted(stream_driver.Run(output=data).sample_lines), None),
        }

    def test_whole_console(self):
        for reader, (samples, partial) in self.readers(STREAM_CONSOLE).items():
            with self.subTest(reader):
                self.assertEqual((samples, partial), ([1, 2, 3], None))
        self.assertEqual(stream_driver.Run(output=STREAM_CONSOLE).sample_lines[3], LAST[:-2])
        self.assertEqual(len(stream_driver.ANSWER.findall(STREAM_CONSOLE)), 4)

    def test_cut_anywhere_in_the_last_line(self):
        for data, kept in cuts(STREAM_CONSOLE, LAST):
            for reader, (samples, partial) in self.readers(data).items():
                with self.subTest(reader, kept=kept):
                    self.assertEqual(samples, [1, 2], "the cut line is no sample, the others are")
                    if reader != "the checkpoint tests' Run":
                        self.assertEqual(partial, kept.rstrip(b"\r").decode())
            with self.subTest("the checkpoint tests' answer count", kept=kept):
                self.assertEqual(len(stream_driver.ANSWER.findall(data)), 3, "the cut line is no answer")


class DemoConsoleCut(unittest.TestCase):
    def test_a_report_row_cut_is_no_row(self):
        rows = [b"t=%2d  x=+0.000  true=+0.199  pred=+0.198\r\n" % t for t in range(3)]
        console = (b"GRU online-training demo on RP2350\r\n\r\nEpoch     0  loss=15.168992\r\n"
                   b"Epoch  1024  loss=0.000099\r\n\r\nTest:\r\n" + b"".join(rows))
        self.assertEqual(len(transcript.parse(console).report), 3)
        for data, kept in cuts(console, rows[-1]):
            with self.subTest(kept=kept):
                t = transcript.parse(data)
                self.assertEqual(len(t.report), 2)
                self.assertEqual(t.partial_line, kept.rstrip(b"\r").decode())
                self.assertEqual(t.unexpected, [])
                self.assertEqual(t.outcome, transcript.TRUNCATED)


if __name__ == "__main__":
    unittest.main()
