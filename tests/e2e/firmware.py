"""Running the firmware end to end for the tests, and checking a transcript."""

from __future__ import annotations

import math
import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import transcript  # noqa: E402  (tools/transcript.py)

RUNNER = ROOT / "tools" / "run"
HOST_FIRMWARE = Path(os.environ.get("LARKSPUR_HOST_FIRMWARE", ROOT / "build/host/demo/larkspur"))
MPS2_FIRMWARE = Path(os.environ.get("LARKSPUR_MPS2_FIRMWARE", ROOT / "build/mps2/demo/larkspur.elf"))
# Where a run's transcript is kept for the comparison between targets.
TRANSCRIPTS = Path(os.environ.get("LARKSPUR_TRANSCRIPTS", ROOT / "build/transcripts"))

BANNER_BYTES = f"{transcript.BANNER}\r\n\r\n".encode()
LOG_LINE = re.compile(rb"Epoch [ 0-9]{5}  loss=[0-9]+\.[0-9]{6}")
REPORT_LINE = re.compile(rb"t=[ 0-9][0-9]  x=[+-][0-9]\.[0-9]{3}  true=[+-][0-9]\.[0-9]{3}  pred=[+-][0-9]\.[0-9]{3}")


def run_with_runner(target: str, firmware: Path, timeout: int = 900) -> bytes:
    """Runs the firmware through the runner, which stops it after the report."""
    result = subprocess.run(
        [sys.executable, str(RUNNER), "--target", target, "--firmware", str(firmware)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False)
    if result.returncode != 0:
        raise AssertionError(f"runner exited {result.returncode}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def grid_epochs_below(end: int) -> list[int]:
    """The epochs logged on the grid before epoch `end`: 0, 1024, 2048, ..."""
    return list(range(0, end, transcript.LOG_PERIOD))


def keep(name: str, data: bytes) -> None:
    TRANSCRIPTS.mkdir(parents=True, exist_ok=True)
    (TRANSCRIPTS / name).write_bytes(data)


class TranscriptChecks(unittest.TestCase):
    """What every complete run's console shows, on any target."""

    def check_whole_run(self, target: str, firmware: Path) -> bytes:
        """Runs the firmware twice: a valid transcript, the same bytes both times."""
        started = time.monotonic()
        data = run_with_runner(target, firmware)
        seconds = time.monotonic() - started
        keep(f"{target}.txt", data)
        parsed = self.check_transcript(data)
        print(f"{target}: {parsed.describe()}; last log line: Epoch {parsed.log[-1].epoch} "
              f"loss={parsed.log[-1].text}; {seconds:.1f} s")
        self.assertEqual(run_with_runner(target, firmware), data, "two runs, one transcript")
        return data

    def check_transcript(self, data: bytes) -> transcript.Transcript:
        self.assertTrue(data.startswith(BANNER_BYTES), data[:80])
        self.assertTrue(data.endswith(b"\r\n"))
        lines = data[:-2].split(b"\r\n")
        for line in lines:
            self.assertNotIn(b"\n", line, "every line ends in CR LF")
            self.assertNotIn(b"\r", line)

        # banner, empty, log lines, empty, "Test:", the report's rows
        rows = transcript.REPORT_ROWS
        log = lines[2:-rows - 2]
        self.assertEqual(lines[-rows - 2:-rows], [b"", transcript.REPORT_HEADER.encode()])
        self.assertTrue(log, "at least the line of epoch 0")
        for line in log:
            self.assertRegex(line, LOG_LINE)
        self.assertEqual(log[0][:12], b"Epoch     0 ")
        report = lines[-rows:]
        for t, line in enumerate(report):
            self.assertRegex(line, REPORT_LINE)
            self.assertTrue(line.startswith(b"t=%2d  " % t), line)

        parsed = transcript.parse(data)
        self.assertEqual(parsed.unexpected, [])
        self.assertTrue(parsed.complete)
        epochs = [entry.epoch for entry in parsed.log]
        if parsed.outcome == transcript.CONVERGED:
            self.assertLess(parsed.log[-1].loss, transcript.LOSS_THRESHOLD + 5e-7)  # printed with 6 decimals
            self.assertEqual(epochs[:-1], grid_epochs_below(epochs[-1]))
            self.assertLess(epochs[-1], transcript.MAX_EPOCHS)
        else:
            self.assertEqual(parsed.outcome, transcript.EPOCH_LIMIT)
            self.assertEqual(epochs, grid_epochs_below(transcript.MAX_EPOCHS))

        report_rows = parsed.report
        self.assertEqual([row.t for row in report_rows], list(range(rows)))
        self.assertEqual(report_rows[0].x, 0.0)
        self.assertTrue(report[0].startswith(b"t= 0  x=+0.000"))
        for before, after in zip(report_rows, report_rows[1:]):
            self.assertEqual(after.x, before.true)
        # The series is sin(0.2 k): check the printed true values against it.
        for row in report_rows:
            self.assertAlmostEqual(row.true, math.sin(0.2 * (row.t + 1)), delta=0.0006)
        self.assertEqual(report[7].split(b"true=")[1][:6], b"+1.000")
        return parsed
