"""Bad input through the real input path: the host program's standard input.

Every data line gets exactly one answer; a line that is not a sample is
rejected with its reason and changes nothing else.  At the end of its input
the host program prints the summary by itself.
"""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from stream_runs import HOST_FIRMWARE, READY_FRESH, sine_values

SUMMARY_END = re.compile(rb"(?:^|\n)model/naive [^\r\n]*\r\n")  # with several channels, after theirs


def console_of(data: bytes, timeout: float = 120, firmware: Path = HOST_FIRMWARE) -> list[bytes]:
    """The console's lines for `data` on standard input, up to the summary's last line."""
    with tempfile.TemporaryDirectory() as flash_dir:
        env = dict(os.environ, LARKSPUR_FLASH=os.path.join(flash_dir, "flash.bin"))
        process = subprocess.Popen([str(firmware)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=env)
        try:
            process.stdin.write(data)
            process.stdin.close()  # the end of the input: the summary follows
            out = b""
            deadline = time.monotonic() + timeout
            while not SUMMARY_END.search(out):  # the firmware idles after it
                chunk = process.stdout.read1(65536)
                if not chunk or time.monotonic() > deadline:
                    raise AssertionError(f"no summary; the console so far: {out[-400:]!r}")
                out += chunk
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
    return out.split(b"\r\n")[:-1]


def answers_and_summary(lines: list[bytes]) -> tuple[list[bytes], list[bytes]]:
    """The lines after "ready", split into the answers and the summary's lines;
    the checkpoint saved before the summary is neither."""
    start = lines.index(READY_FRESH) + 1
    lines = [line for line in lines[start:] if not line.startswith(b"checkpoint saved")]
    summary = max(k for k, line in enumerate(lines) if line.startswith(b"summary after line"))
    return lines[:summary], lines[summary:]


def rejected(line: int, reason: str, excerpt: bytes | None = None) -> bytes:
    text = b"line %d rejected: %s" % (line, reason.encode())
    return text + b': "' + excerpt + b'"' if excerpt is not None else text


def sample(n: int, x: str) -> bytes:
    """The start of sample n's line: its number and its value; the forecast follows."""
    return b"#%d  x=%s  forecast=" % (n, x.encode())


LONG = b"1" * 81
LONGEST_VALUE = b"0." + b"0" * 12 + b"1" + b"0" * 65  # 80 characters, 1e-13

# (case, the line as sent, the answer due to it as data line 3 after two good samples)
ROWS = [
    ("text", b"abc\n", rejected(3, "not a number", b"abc")),
    ("decimal comma", b"1,5\n", rejected(3, "not a number", b"1,5")),
    ("NaN", b"NaN\n", rejected(3, "not a finite number", b"NaN")),
    ("inf", b"inf\n", rejected(3, "not a finite number", b"inf")),
    ("-inf", b"-inf\n", rejected(3, "not a finite number", b"-inf")),
    ("+Infinity", b"+Infinity\n", rejected(3, "not a finite number", b"+Infinity")),
    ("NA, a word that starts as nan does", b"NA\n", rejected(3, "not a number", b"NA")),
    ("N/A", b"N/A\n", rejected(3, "not a number", b"N/A")),
    ("a word that starts as inf does", b"insert\n", rejected(3, "not a number", b"insert")),
    ("nanny", b"nanny\n", rejected(3, "not a number", b"nanny")),
    ("1e40", b"1e40\n", rejected(3, "magnitude above 1e18", b"1e40")),
    ("1e19", b"1e19\n", rejected(3, "magnitude above 1e18", b"1e19")),
    ("-1e18, the largest magnitude", b"-1e18\n", sample(3, "-1e+18")),
    ("1e-300, a magnitude too small to learn", b"1e-300\n", rejected(3, "magnitude below 1e-15 (and not 0)", b"1e-300")),
    ("-9.9e-16", b"-9.9e-16\n", rejected(3, "magnitude below 1e-15 (and not 0)", b"-9.9e-16")),
    ("-1e-15, the least magnitude", b"-1e-15\n", sample(3, "-1e-15")),
    ("0 itself", b"-0.0e-400\n", sample(3, "-0")),
    ("more digits than a float keeps", b"123456789.5\n", sample(3, "123456789.5")),
    ("81 characters", LONG + b"\n", rejected(3, "longer than 80 characters", b"1" * 21 + b"...")),
    ("80 characters", LONGEST_VALUE + b"\n", sample(3, "1e-13")),
    ("empty line", b"\n", rejected(3, "empty line")),
    ("blanks only", b"  \t \n", rejected(3, "empty line")),
    ("hexadecimal", b"0x10\n", rejected(3, "not a number", b"0x10")),
    ("blanks around a value", b" \t7 \n", sample(3, "7")),
    ("CR LF", b"0.5\r\n", sample(3, "0.5")),
    ("CR alone", b"0.5\r", sample(3, "0.5")),
    ("NUL byte", b"1\x002\n", rejected(3, "not a number", b"1?2")),
    ("no line end at the end of the input", b"0.25", sample(3, "0.25")),
]


class BadInput(unittest.TestCase):
    def test_every_line_gets_its_answer(self):
        for case, line, answer in ROWS:
            with self.subTest(case):
                at_end = not line.endswith((b"\n", b"\r"))
                answers, summary = answers_and_summary(
                    console_of(b"1\n2\n" + line + (b"" if at_end else b"4\n")))
                self.assertEqual(len(answers), 3 if at_end else 4, answers)
                self.assertTrue(answers[2] == answer or
                                (answer.endswith(b"forecast=") and answers[2].startswith(answer)),
                                f"{answers[2]!r}, not {answer!r}")
                lines = 3 if at_end else 4
                samples = lines - (0 if answer.startswith(b"#") else 1)
                self.assertEqual(summary[0], b"summary after line %d: %d samples, %d lines rejected"
                                 % (lines, samples, lines - samples))

    def test_rejected_lines_change_nothing(self):
        """The sine with every kind of bad line between its values: the same samples."""
        values = [b"%.9g" % v for v in sine_values()]
        clean = b"".join(v + b"\n" for v in values)

        bad = [(line, answer) for _, line, answer in ROWS
               if not answer.startswith(b"#") and line.endswith(b"\n")]
        dirty, expected_rejections, number = [], [], 0
        for k, value in enumerate(values):
            if k % 13 == 0:  # a bad line first, then one every 13 values
                line, answer = bad[(k // 13) % len(bad)]
                number += 1
                dirty.append(line)
                expected_rejections.append(re.sub(rb"^line 3 ", b"line %d " % number, answer))
            number += 1
            # Line ends of every kind; a lone CR only where no LF follows.
            ending = (b"\r\n", b"\n", b"\r")[k % 3] if (k + 1) % 13 else b"\r\n"
            dirty.append(value + ending)
        dirty.append(b"forty-two")  # a last line without its line end, rejected as well
        number += 1
        expected_rejections.append(rejected(number, "not a number", b"forty-two"))

        clean_answers, clean_summary = answers_and_summary(console_of(clean))
        dirty_answers, dirty_summary = answers_and_summary(console_of(b"".join(dirty)))

        self.assertEqual([a for a in dirty_answers if a.startswith(b"#")], clean_answers,
                         "the same sample lines, forecasts to the last printed digit")
        self.assertEqual([a for a in dirty_answers if not a.startswith(b"#")], expected_rejections)
        self.assertEqual(dirty_summary[0], b"summary after line %d: %d samples, %d lines rejected"
                         % (number, len(values), len(expected_rejections)))
        self.assertEqual(dirty_summary[1:], clean_summary[1:], "the same errors")


if __name__ == "__main__":
    unittest.main()
