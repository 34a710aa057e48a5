"""The learning state over the console: learned on the host, given to the
emulated board, continued there exactly as the host would have; and transfers
that are wrong, cut short or corrupt change nothing and say why."""

from __future__ import annotations

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from stream_runs import HOST_FIRMWARE, MPS2_FIRMWARE, ROOT
from test_bad_input import console_of

RUNNER = ROOT / "tools" / "stream"
INFER = {  # the inference example, built for each target
    "host": Path(os.environ.get("LARKSPUR_STREAM_INFER_HOST", ROOT / "build/host/examples/stream_infer/larkspur-stream-infer")),
    "mps2": Path(os.environ.get("LARKSPUR_STREAM_INFER_MPS2",
                                ROOT / "build/mps2/examples/stream_infer/larkspur-stream-infer.elf")),
}
SINE_HEADER = ROOT / "examples" / "stream_infer" / "stream_state.h"
SAMPLE = re.compile(rb"^#\d+  .*$", re.M)


def electrocardiogram(count: int) -> list[float]:
    """A real series that Debian ships with scipy (a dependency of statsmodels): 360 a second."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from scipy.misc import electrocardiogram as ecg
        return [float(v) for v in ecg()[:count]]


class Transfer(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="larkspur-transfer-"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def stream(self, target: str, firmware: Path, data: Path, flash: str, *options: str) -> bytes:
        result = subprocess.run([sys.executable, str(RUNNER), str(data), "--target", target, "--firmware",
                                 str(firmware), "--flash", str(self.work / flash), *options],
                                capture_output=True, timeout=900, check=False)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-1500:])
        return result.stdout

    @unittest.skipUnless(MPS2_FIRMWARE.exists(), "the emulated board's firmware is not built")
    def test_a_state_learned_on_the_host_goes_on_on_the_board_as_on_the_host(self):
        values = electrocardiogram(3400)
        whole, first = self.work / "whole.txt", self.work / "first.txt"
        whole.write_text("".join(f"{v!r}\n" for v in values))
        first.write_text("".join(f"{v!r}\n" for v in values[:3000]))
        state = self.work / "state.txt"
        self.stream("host", HOST_FIRMWARE, first, "host.bin", "--save", str(state))
        board = self.stream("mps2", MPS2_FIRMWARE, whole, "board.bin", "--load", str(state))
        uninterrupted = self.stream("host", HOST_FIRMWARE, whole, "uninterrupted.bin")
        continued = SAMPLE.findall(board)
        self.assertEqual(len(continued), 400)
        self.assertEqual(continued, SAMPLE.findall(uninterrupted)[3000:], "bit for bit, line for line")
        self.assertIn(b"imported a state at sample 3000 (line 3000)\r\n", board)
        self.assertIn(b"learned elsewhere up to sample 3000 (an imported state), here since\r\n", board)
        print(f"3000 samples on the host, 400 more on the emulated board: the same {len(continued)} lines")

    def test_a_wrong_transfer_changes_nothing_and_says_why(self):
        learned = b"".join(b"%d\n" % (k % 17) for k in range(80))
        exported = [line for line in console_of(learned + b"export\n") if line.startswith(b"state ")]
        header, body, end = exported[0], exported[1:-1], exported[-1]

        def flipped(line: bytes) -> bytes:  # one hex digit changed
            return line[:-1] + (b"0" if line[-1:] != b"0" else b"1")

        rows = [  # (case, the lines sent, the reason given)
            ("a flipped character", [header, body[0], flipped(body[1])] + body[2:] + [end],
             b"CRC mismatch (a changed or lost character)"),
            ("a missing line", [header] + body[:5] + body[6:] + [end], b"bytes at 192 where 160 were due"),
            ("cut short", [header] + body[:100], b"another line came before its end"),
            ("another shape", [header.replace(b"shape 2-16-1", b"shape 2-24-1")] + body + [end],
             b"made for a network of 2-24-1, this firmware's is 2-16-1"),
            ("another version", [re.sub(rb"version \d+", b"version 1", header)] + body + [end],
             b"format version 1, this firmware reads version"),
            ("a line too long", [header, body[0] + b"00" * 20] + body[1:] + [end],
             b"another line came before its end"),
        ]
        after = b"3\n4\n5\nend\n"
        untouched = SAMPLE.findall(b"\r\n".join(console_of(after)))
        for case, lines, reason in rows:
            with self.subTest(case):
                console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in lines) + after))
                self.assertIn(b"import refused, nothing changed: " + reason, console)
                self.assertEqual(console.count(b"import refused"), 1, "said once")
                self.assertNotIn(b"imported a state", console)
                self.assertEqual(SAMPLE.findall(console), untouched, "the stream as if nothing had come")

    def test_the_exported_network_forecasts_as_the_firmware_does(self):
        """The example's header, made again from the firmware's state after the
        sine it was made from, is the same; the example, built from it, gets
        the network's forecast in that state bit for bit, on every target built."""
        sine = self.work / "sine.txt"
        sine.write_text("".join(f"{math.sin(0.2 * k)!r}\n" for k in range(200)))
        state = self.work / "state.txt"
        self.stream("host", HOST_FIRMWARE, sine, "sine.bin", "--save", str(state))
        made = subprocess.run([sys.executable, str(ROOT / "tools" / "state-header"), str(state)],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(made.replace("state.txt", "sine-state.txt"), SINE_HEADER.read_text(),
                         "the learner has changed: make the example's header again (tools/state-header)")
        outputs = {}
        for target, program in INFER.items():
            if not program.exists():
                continue
            command = [str(program)] if target == "host" else [str(ROOT / "tools" / "mps2-run"), str(program)]
            result = subprocess.run(command, capture_output=True, timeout=120, check=False)
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
            self.assertIn(b": the same\r\n", result.stdout)
            outputs[target] = result.stdout
        self.assertIn("host", outputs)
        self.assertEqual(len(set(outputs.values())), 1, "the same forecast on every target")
        print(outputs["host"].decode().strip())

    def test_a_state_file_that_is_not_whole_makes_no_header(self):
        values, state = self.work / "values.txt", self.work / "state.txt"
        values.write_text("".join(f"{k % 7}\n" for k in range(30)))
        self.stream("host", HOST_FIRMWARE, values, "v.bin", "--save", str(state))
        lines = state.read_text().splitlines()
        rows = {  # case: the file, the message
            "a changed digit": lines[:3] + [lines[3][:-1] + ("0" if lines[3][-1] != "0" else "1")] + lines[4:],
            "a line missing": lines[:3] + lines[4:],
            "no end": lines[:-1],
        }
        reasons = {"a changed digit": "CRC mismatch", "a line missing": "is not the state's next bytes",
                   "no end": "not a learning state"}
        for case, file in rows.items():
            with self.subTest(case):
                broken = self.work / "broken.txt"
                broken.write_text("\n".join(file) + "\n")
                result = subprocess.run([sys.executable, str(ROOT / "tools" / "state-header"), str(broken)],
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(reasons[case], result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
