"""Running the stream firmware for the tests, and checking what its console shows."""

from __future__ import annotations

import math
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import stream_console  # noqa: E402  (tools/stream_console.py)

RUNNER = ROOT / "tools" / "stream"
HOST_FIRMWARE = Path(os.environ.get("LARKSPUR_STREAM_HOST_FIRMWARE",
                                    ROOT / "build/host/stream/larkspur-stream"))
MPS2_FIRMWARE = Path(os.environ.get("LARKSPUR_STREAM_MPS2_FIRMWARE",
                                    ROOT / "build/mps2/stream/larkspur-stream.elf"))
# The firmware on both cores (larkspur-stream-two-cores): on the host the
# second is a thread; the emulated board has one, and runs the one-core
# schedule with the same training time a value.
HOST_TWO_CORES = Path(os.environ.get("LARKSPUR_STREAM_HOST_TWO_CORES",
                                     ROOT / "build/host/stream/larkspur-stream-two-cores"))
MPS2_TWO_CORES = Path(os.environ.get("LARKSPUR_STREAM_MPS2_TWO_CORES",
                                     ROOT / "build/mps2/stream/larkspur-stream-two-cores.elf"))
# Where a run's console is kept for the comparison between targets.
TRANSCRIPTS = Path(os.environ.get("LARKSPUR_TRANSCRIPTS", ROOT / "build/transcripts"))

DATASETS = Path("/usr/lib/python3/dist-packages/statsmodels/datasets")
SUNSPOTS = DATASETS / "sunspots" / "sunspots.csv"  # python3-statsmodels

START = (b"larkspur-stream: learns your series as it arrives, one value a line\r\n"
         b"window ")
READY_FRESH = b"ready: 0 samples learned, next line 1"
NUMBER = re.compile(rb"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:e[+-][0-9]+)?")


def sine_values() -> list[float]:
    """The demo's series continued: sin(0.2 k) for k = 25 .. 424, as sent: to 9 digits."""
    return [float(f"{math.sin(0.2 * k):.9g}") for k in range(25, 425)]


def write_sine(directory: str) -> Path:
    path = Path(directory) / "sine.txt"
    path.write_text("".join(f"{v:.9g}\n" for v in sine_values()))
    return path


def sunspot_values() -> list[float]:
    lines = SUNSPOTS.read_text().splitlines()
    column = lines[0].split(",").index('"SUNACTIVITY"')
    return [float(line.split(",")[column]) for line in lines[1:]]


def run_stream(target: str, firmware: Path, data: Path, column: str | None = None,
               timeout: int = 600) -> tuple[bytes, float]:
    """Runs the firmware through tools/stream; (console, seconds)."""
    with tempfile.TemporaryDirectory() as flash_dir:
        command = [sys.executable, str(RUNNER), str(data), "--target", target,
                   "--firmware", str(firmware), "--flash", os.path.join(flash_dir, "flash.bin")]
        if column:
            command += ["--column", column]
        started = time.monotonic()
        result = subprocess.run(command, capture_output=True, timeout=timeout, check=False)
        seconds = time.monotonic() - started
    if result.returncode != 0:
        raise AssertionError(f"tools/stream exited {result.returncode}: "
                             f"{result.stderr.decode(errors='replace')}")
    return result.stdout, seconds


def keep(name: str, data: bytes) -> None:
    TRANSCRIPTS.mkdir(parents=True, exist_ok=True)
    (TRANSCRIPTS / name).write_bytes(data)


def half_unit(text: str) -> float:
    """Half a unit in the last place of a number printed with %g: with as many
    significant digits as it shows, and at least 6 (%g drops trailing zeros)."""
    value = abs(float(text))
    if not value:
        return 0.0
    mantissa = text.lstrip("+-").split("e")[0].replace(".", "").lstrip("0")
    digits = max(len(mantissa), 6)
    return 0.5 * 10.0 ** (math.floor(math.log10(value)) - (digits - 1))


def square_bound(text: str) -> float:
    """How far the square of the printed number may be from the square of the true one."""
    v, h = abs(float(text)), half_unit(text)
    return 2 * v * h + h * h


class StreamChecks(unittest.TestCase):
    """What every whole run's console shows, on any target."""

    def check_console(self, data: bytes, values: list[float]) -> stream_console.Transcript:
        """The console of a run of `values`, fresh, then "end"; returns it parsed."""
        self.assertTrue(data.startswith(START), data[:120])
        self.assertTrue(data.endswith(b"\r\n"))
        lines = data[:-2].split(b"\r\n")
        for line in lines:
            self.assertNotIn(b"\n", line, "every line ends in CR LF")
            self.assertNotIn(b"\r", line)
        self.assertEqual(lines[3:5], [b"starting fresh: no checkpoint", READY_FRESH])
        self.assertRegex(lines[-7], rb"^checkpoint saved at sample %d \(slot A\)$" % len(values))

        parsed = stream_console.parse(data)
        self.assertEqual(parsed.unexpected, [])
        # Without a budget, the default build keeps up with 78 samples a second.
        self.assertEqual(parsed.speed, stream_console.Speed(78, 1912320, False))
        self.assertEqual(len(lines), 5 + len(values) + 7,
                         "one answer a value, then the checkpoint and the summary")
        samples = parsed.samples
        self.assertEqual([s.n for s in samples], list(range(1, len(values) + 1)))
        for sample, value in zip(samples, values):
            # printed from the value as it was sent, with 15 significant digits
            self.assertAlmostEqual(sample.x, value, delta=abs(value) * 1e-14)
        self.assertIsNone(samples[0].forecast)
        self.assertTrue(samples[0].text.endswith("forecast=none"))
        self.check_errors(samples[1:])
        self.check_intervals(samples[1:], parsed.summary)
        self.check_summary(parsed, lines[-6:], len(values))
        return parsed

    def check_errors(self, samples) -> None:
        """error = x - forecast, as far as the printed digits tell, and the
        firmware's single-precision offsets of both from an earlier value."""
        xs = [s.x for s in samples]
        offset_rounding = (max(xs) - min(xs)) * 2.0 ** -23
        for s in samples:
            x, f, e = (re.search(rf"{name}=(\S+)", s.text)[1] for name in ("x", "forecast", "error"))
            slack = half_unit(x) + half_unit(f) + half_unit(e) + offset_rounding
            self.assertLessEqual(abs(float(e) - (float(x) - float(f))), slack * 1.001, s.text)

    def check_intervals(self, samples, summary) -> None:
        """Every interval holds its forecast, "in" says whether the value is in
        it, and the summary's coverage and mean width are the lines'."""
        with_interval = [s for s in samples if s.low is not None]
        self.assertGreater(len(with_interval), len(samples) - 10, "an interval from the first few samples on")
        for s in with_interval:
            self.assertLessEqual(s.low, s.forecast, s.text)
            self.assertGreaterEqual(s.high, s.forecast, s.text)
            slack = half_unit(f"{s.x:.15g}") + 1e-6 * abs(s.x) + 1e-6 * (s.high - s.low)
            if s.inside:
                self.assertTrue(s.low - slack <= s.x <= s.high + slack, s.text)
            else:
                self.assertFalse(s.low + slack < s.x < s.high - slack, s.text)
        inside = sum(s.inside for s in with_interval)
        self.assertEqual(summary.intervals, len(with_interval))
        self.assertAlmostEqual(summary.coverage, 100.0 * inside / len(with_interval), delta=0.051)
        width = sum(s.high - s.low for s in with_interval) / len(with_interval)
        self.assertAlmostEqual(summary.mean_width, width, delta=1e-4 * width)
        self.assertEqual(summary.anomalies, sum(s.anomaly for s in samples))

    def check_summary(self, parsed: stream_console.Transcript, summary_lines: list[bytes],
                      count: int) -> None:
        """The summary's figures against the sample lines, within print precision."""
        self.assertEqual(summary_lines[0],
                         b"summary after line %d: %d samples, 0 lines rejected" % (count, count))
        scores = re.fullmatch(
            rb"model MSE (\S+), naive MSE (\S+) \(next = last\), over samples 2 to (\d+)", summary_lines[1])
        self.assertIsNotNone(scores, summary_lines[1])
        self.assertEqual(int(scores[3]), count)

        texts = [s.text for s in parsed.samples]
        errors = [re.search(r"error=(\S+)", t)[1] for t in texts[1:]]
        xs = [re.search(r"x=(\S+)", t)[1] for t in texts]
        model = sum(float(e) ** 2 for e in errors) / len(errors)
        model_bound = sum(square_bound(e) for e in errors) / len(errors)
        changes = [(float(b) - float(a), half_unit(a) + half_unit(b)) for a, b in zip(xs, xs[1:])]
        naive = sum(d * d for d, _ in changes) / len(changes)
        naive_bound = sum(2 * abs(d) * h + h * h for d, h in changes) / len(changes)
        for name, printed, recomputed, bound in (("model", scores[1], model, model_bound),
                                                 ("naive", scores[2], naive, naive_bound)):
            # and the firmware's own single-precision differences, a few parts in 10^7
            slack = bound + half_unit(printed.decode()) + 1e-6 * recomputed
            self.assertLessEqual(abs(float(printed) - recomputed), slack,
                                 f"{name} MSE {printed.decode()}, from the samples {recomputed:.7g}")

        alone = parsed.summary
        self.assertIsNotNone(alone.weights, summary_lines[2])
        self.assertAlmostEqual(sum(alone.weights), 1.0, delta=0.015, msg="the weights, to 2 decimals, sum to 1")
        for mse in (alone.linear_mse, alone.network_mse):
            self.assertGreaterEqual(mse, 0.0)

        ratio = re.fullmatch(rb"model/naive ([0-9]+\.[0-9]{4})", summary_lines[5])
        self.assertIsNotNone(ratio, summary_lines[5])
        m, n = float(scores[1]), float(scores[2])
        slack = 0.00005 + m / n * 2e-5  # 4 decimals, and the two MSEs' 6 digits
        self.assertLessEqual(abs(float(ratio[1]) - m / n), slack)
