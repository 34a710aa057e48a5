"""Drives the stream firmware for the checkpoint tests: starts it on the host
or the emulated board with a flash image, sends a series one line at a time,
each after the answer to the one before, and can cut it short (a power cut by
the flash model, or a kill) at a chosen point.

The console contract it relies on: "ready: N samples learned, next line K"
after start-up; one answer per data line ("#N ..." or "line K rejected: ...");
"end" gives a summary ending with "model/naive ...".
"""

from __future__ import annotations

import os
import re
import select
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MPS2_RUN = ROOT / "tools" / "mps2-run"
sys.path.insert(0, str(ROOT / "tools"))

import stream_state  # noqa: E402  (tools/stream_state.py: the state's bytes)

# A line counts once its line end (CR LF) is in: a kill or a power cut may
# land mid-line, or between the CR and the LF, and a cut line is no answer.
READY = re.compile(rb"ready: (\d+) samples learned, next line (\d+)\r\n")
ANSWER = re.compile(rb"^(?:#\d+  x=|line \d+ rejected: )[^\r\n]*\r\n", re.M)
SAMPLE_LINE = re.compile(rb"^#(\d+)  [^\r\n]*(?=\r\n)", re.M)
SUMMARY_END = re.compile(rb"(?:^|\n)model/naive [^\r]*\r\n")  # with several channels, after theirs
RESUMED = re.compile(rb"resumed at sample (\d+) \(line (\d+)\) from slot ([AB])\r\n")
POWER_CUT_STATUS = 86
SECTOR = stream_state.SECTOR
HEADER = stream_state.HEADER


@dataclass
class Run:
    output: bytes = b""
    status: int | None = None  # the process's exit status, None while it ran on
    sent_from: int = 1         # the first data line it was sent
    finished: bool = False     # the summary came

    @property
    def sample_lines(self) -> dict[int, bytes]:
        """Each whole sample line printed, without its line end, by sample number."""
        return {int(m.group(1)): m.group(0) for m in SAMPLE_LINE.finditer(self.output)}

    @property
    def summary(self) -> bytes:
        start = self.output.rfind(b"summary after line")
        return self.output[start:] if start >= 0 else b""


@dataclass
class Firmware:
    target: str  # "host" or "mps2"
    path: Path
    extra_env: dict = field(default_factory=dict)

    def command(self) -> list[str]:
        return [str(self.path)] if self.target == "host" else [str(MPS2_RUN), str(self.path)]

    def run(self, lines: list[str], flash: Path, cut_after: int | None = None,
            kill_after_answers: int | None = None, commands: tuple = (), timeout: float = 600) -> Run:
        """Runs until the summary, a power cut, or a kill after so many answers.
        commands: (line, what its answer ends with) pairs, sent first."""
        env = dict(os.environ, LARKSPUR_FLASH=str(flash), **self.extra_env)
        env.pop("LARKSPUR_FLASH_CUT_AFTER", None)
        if cut_after is not None:
            env["LARKSPUR_FLASH_CUT_AFTER"] = str(cut_after)
        process = subprocess.Popen(self.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        run = Run()
        deadline = time.monotonic() + timeout
        try:
            ready = self._wait(process, run, READY, deadline)
            if ready is None:
                return run
            for command, answer in commands:
                if not send(process, command):
                    return run
                if self._wait(process, run, re.compile(re.escape(answer.encode())), deadline,
                              after=len(run.output)) is None:
                    return run
                ready = list(READY.finditer(run.output))[-1]
            run.sent_from = int(ready.group(2))
            answers = 0
            for line in lines[run.sent_from - 1:]:
                if kill_after_answers is not None and answers >= kill_after_answers:
                    os.killpg(process.pid, signal.SIGKILL)
                    return run
                seen = len(ANSWER.findall(run.output))
                if not send(process, line) or not self._wait_answers(process, run, seen + 1, deadline):
                    return run
                answers += 1
            if send(process, "end"):
                run.finished = self._wait(process, run, SUMMARY_END, deadline, after=len(run.output)) is not None
            return run
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            run.status = run.status if run.status is not None else process.returncode
            run.output += process.stdout.read()
            process.stdout.close()
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass

    def _read(self, process, run: Run, deadline: float) -> bool:
        """Reads what came; False once the process has ended."""
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if time.monotonic() > deadline:
            raise AssertionError(f"no answer in time; output so far:\n{run.output[-2000:].decode(errors='replace')}")
        if not ready:
            return True
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            run.status = process.wait()
            return False
        run.output += chunk
        return True

    def _wait(self, process, run: Run, pattern, deadline: float, after: int = 0):
        while True:
            found = pattern.search(run.output, after)
            if found:
                return found
            if not self._read(process, run, deadline):
                return None

    def _wait_answers(self, process, run: Run, count: int, deadline: float) -> bool:
        while len(ANSWER.findall(run.output)) < count:
            if not self._read(process, run, deadline):
                return False
        return True


def send(process, line: str) -> bool:
    """Writes one line; False when the firmware is no longer there to read it."""
    try:
        process.stdin.write(line.encode() + b"\n")
        process.stdin.flush()
        return True
    except BrokenPipeError:
        return False


# ---- the flash image's two slots: tools/stream_state.py reads and writes them ----

slots = stream_state.slots
newest = stream_state.newest
Slot = stream_state.Slot


def slot_size(image: bytes) -> int:
    return stream_state.slot_bytes(newest(image).header)


def rewrite_header(image: bytearray, slot: Slot, **changes) -> None:
    """Changes header fields and writes a CRC that fits again: a slot made by
    another build, intact."""
    stream_state.write_slot(image, slot, dict(slot.header, **changes))


def rewrite_state(image: bytearray, slot: Slot, **changes) -> None:
    """Changes fields of a slot's state and writes a CRC that fits again: a
    crafted state, intact."""
    state = dict(slot.state(image))
    state.update(changes)
    stream_state.write_slot(image, slot, slot.header, state)
