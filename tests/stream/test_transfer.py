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
SINE_HEADER = ROOT / "examples" / "stream_infer" / "sine" / "stream_state.h"
SAMPLE = re.compile(rb"^#\d+  [^\r\n]*(?=\r\n)", re.M)  # whole lines only: a cut one is not a sample's
SETTINGS_FIRMWARE = Path(os.environ.get("LARKSPUR_STREAM_SETTINGS_FIRMWARE",
                                        ROOT / "build/host/tests/stream/larkspur-stream-settings"))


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
        self.assertTrue(all(len(line) <= 80 for line in exported), "every line within the console's limit")
        header, body, end = exported[0], exported[1:-1], exported[-1]

        def flipped(line: bytes) -> bytes:  # one hex digit changed
            return line[:-1] + (b"0" if line[-1:] != b"0" else b"1")

        def hidden_units(units: int) -> bytes:  # the header's hidden field, bytes 20..23 of the first line's
            hex_start = len(b"state 0 ")
            return body[0][:hex_start + 40] + b"%02x000000" % units + body[0][hex_start + 48:]

        def wrapped(lines: list[bytes], columns: int) -> list[bytes]:  # as a mail or an editor wraps them
            return [line[k:k + columns] for line in lines for k in range(0, len(line), columns)]

        old_header = b"state begin version 6 shape 2-16-1 window 48 epochs 2 rate 0.002 bytes 17200"
        rows = [  # (case, the lines sent, the reason given)
            ("a flipped character", [header, body[0], flipped(body[1])] + body[2:] + [end],
             b"CRC mismatch (a changed or lost character)"),
            ("a missing line", [header] + body[:5] + body[6:] + [end], b"bytes at 192 where 160 were due"),
            ("another shape", [header, hidden_units(24)] + body[1:] + [end],
             b"made for a network of 2-24-1, this firmware's is 2-16-1"),
            ("another version", [re.sub(rb"version \d+", b"version 1", header)] + body + [end],
             b"format version 1, this firmware reads version 10"),
            ("an older firmware's export", [old_header] + body + [end],
             b"format version 6, this firmware reads version 10"),
            ("a line too long", [header, body[0] + b"00" * 20] + body[1:] + [end],
             b"a line that is not the state's came before its end"),
            ("a value among its lines", [header] + body[:3] + [b"7"] + body[3:] + [end],
             b"a line that is not the state's came before its end"),
            ("wrapped at 72 columns", wrapped([header] + body + [end], 72),
             b"a line of bytes that is not pairs of hex digits"),
            ("cut short, then a command", [header] + body[:100] + [b"status"],
             b"a command came before its end"),
        ]
        after = b"3\n4\n5\nend\n"
        untouched = SAMPLE.findall(b"\r\n".join(console_of(after)))
        for case, lines, reason in rows:
            with self.subTest(case):
                console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in lines) + after))
                self.assertIn(b"import refused, nothing changed: " + reason, console)
                self.assertEqual(console.count(b"import refused"), 1, "said once")
                self.assertNotIn(b" rejected: ", console, "no line of the transfer taken as data")
                self.assertEqual(SAMPLE.findall(console), untouched, "the stream as if nothing had come")
        with self.subTest("a second beginning refuses the first and starts again"):
            console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in [header] + body[:10] + exported)))
            self.assertIn(b"import refused, nothing changed: a second beginning before its end", console)
            self.assertIn(b"imported a state at sample 80", console)

    def test_an_import_with_a_count_past_its_bound_is_refused_with_its_reason(self):
        """The counts another count bounds, each one past its bound in a state
        whose CRC holds: refused as a slot would be, nothing learned from it."""
        sys.path.insert(0, str(ROOT / "tools"))
        import stream_state  # noqa: E402  (tools/stream_state.py)
        learned = b"".join(b"%d\n" % (k % 17) for k in range(3))
        exported = [line.decode() for line in console_of(learned + b"export\n") if line.startswith(b"state ")]
        header, payload = stream_state.read_export(exported)
        state = stream_state.decode_state(header, payload)
        self.assertEqual((state["samples"], state["anomalies"]), (3, 0))
        rows = [  # (field, value, the reason)
            # an open event longer than what was flagged: once SIGSEGV, window[-1]
            ("event_length", 4, "event_length 4 is more than the anomalies of an open event (0)"),
            ("settle", 1, "settle 1 is more than the samples after the changes of regime (0)"),
            ("imported_at", 4, "imported_at 4 is more than the samples (3)"),
            ("repeat_run", 3, "repeat_run 3 is more than the forecasts scored (2)"),
            # a training round from a sample still to come, and a carried state no gate makes
            ("round_start", 4, "a round from sample 4 of 0 steps with 0 units done, after 3 samples"),
            ("live_hidden", [2.0] + [0.0] * (header["hidden"] - 1),
             "live_hidden[0] 2 is not a state the network could carry"),
        ]
        after = b"3\n4\nend\n"
        untouched = SAMPLE.findall(b"\r\n".join(console_of(after)))
        for field, value, reason in rows:
            with self.subTest(field):
                crafted = dict(state, **{field: value}, **({"event_start": 1} if field == "event_length" else {}))
                self.assertEqual(stream_state.state_problem(header, crafted), reason, "the tool's reason")
                lines = stream_state.export_lines(header, stream_state.encode_state(header, crafted))
                console = b"\r\n".join(console_of("".join(line + "\n" for line in lines).encode() + after))
                self.assertIn(b"import refused, nothing changed: its state is impossible: " + reason.encode(), console)
                self.assertEqual(SAMPLE.findall(console), untouched)

    def test_lines_of_a_transfer_left_open_are_not_learned(self):
        """A state cut short (no end line) keeps the lines after it as its own up to a command."""
        learned = b"".join(b"%d\n" % (k % 17) for k in range(80))
        exported = [line for line in console_of(learned + b"export\n") if line.startswith(b"state ")]
        console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in exported[:50]) + b"3\n4\n5\nend\n"))
        self.assertEqual(console.count(b"import refused, nothing changed: a line that is not the state's came before "
                                       b"its end"), 1)
        self.assertEqual(SAMPLE.findall(console), [], "the values were the transfer's")
        self.assertIn(b"summary after line 0: 0 samples, 0 lines rejected", console)

    def test_a_stray_state_line_is_answered_every_time(self):
        console = b"\r\n".join(console_of(b"1\nstate 32 00\n2\nstate 64 00ff\nstate end crc 00000000\n3\nend\n"))
        self.assertEqual(console.count(b"import refused, nothing changed: a state's line with no beginning before it"),
                         3)
        self.assertEqual(len(SAMPLE.findall(console)), 3)

    @unittest.skipUnless(SETTINGS_FIRMWARE.exists(), "the build with other settings is not built")
    def test_a_build_with_other_settings_takes_its_own_export(self):
        """A rate that 6 digits do not keep, and a longer window: the export
        carries them bit for bit, within the line limit, and goes back in."""
        values = b"".join(b"%d\n" % (k % 13) for k in range(150))
        exported = [line for line in console_of(values + b"export\n", firmware=SETTINGS_FIRMWARE)
                    if line.startswith(b"state ")]
        self.assertTrue(all(len(line) <= 80 for line in exported))
        console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in exported) + b"1\nend\n",
                                           firmware=SETTINGS_FIRMWARE))
        self.assertIn(b"imported a state at sample 150 (line 150)", console)
        self.assertIn(b"#151  x=1  forecast=", console)
        console = b"\r\n".join(console_of(b"".join(line + b"\n" for line in exported)))
        self.assertRegex(console, rb"import refused, nothing changed: a state of \d+ bytes, this firmware's has \d+")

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
        reasons = {"a changed digit": "CRC mismatch", "a line missing": "a line lost or out of order",
                   "no end": "cut short: no end line"}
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
