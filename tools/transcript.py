"""The firmware's console transcript, read strictly.

What the firmware prints, every line ending in CR LF:

    GRU online-training demo on RP2350
    <empty line>
    Epoch     0  loss=15.168992          one line every 1024 epochs ...
    Epoch 11549  loss=0.000100           ... and one for the converging epoch
    <empty line>
    Test:
    t= 0  x=+0.000  true=+0.199  pred=+0.198     24 rows, t = 0..23

and then nothing more, for ever.  A panic prints

    <empty line>
    *** PANIC ***
    <empty line>
    <message>
    <empty line>

and halts.  Training stops at the first epoch whose loss is below 0.0001, or
after the epoch limit of 20000 epochs (the last logged one is 19456).

`Parser` takes the bytes as they arrive (the runner feeds it chunk by chunk)
and `parse` takes a whole saved transcript; both give a `Transcript`.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

BANNER = "GRU online-training demo on RP2350"
REPORT_HEADER = "Test:"
PANIC_HEADER = "*** PANIC ***"

LOSS_THRESHOLD = 0.0001
LOG_PERIOD = 1024
MAX_EPOCHS = 20000
LAST_LOGGED_EPOCH = (MAX_EPOCHS - 1) // LOG_PERIOD * LOG_PERIOD  # 19456
REPORT_ROWS = 24

# The loss as printf("%.6f") shows it; a diverged run prints nan or inf.
_LOSS = r"(?:[0-9]+\.[0-9]{6}|-?nan|-?inf)"
# A report value as printf("%+.3f") shows it.
_VALUE = r"(?:[+-][0-9]+\.[0-9]{3}|[+-]?nan|[+-]?inf)"

_LOG_LINE = re.compile(r"Epoch (?P<field> *(?P<epoch>[0-9]+))  loss=(?P<loss>" + _LOSS + r")")
_REPORT_LINE = re.compile(
    r"t=(?P<field> *(?P<t>[0-9]+))  x=(?P<x>" + _VALUE + r")  true=(?P<true>" + _VALUE + r")"
    r"  pred=(?P<pred>" + _VALUE + r")"
)

# What a transcript ended with.
CONVERGED = "converged"
EPOCH_LIMIT = "epoch-limit"
TRUNCATED = "truncated"
PANIC = "panic"


@dataclass(frozen=True)
class LogEntry:
    epoch: int
    loss: float
    text: str  # the loss as printed, e.g. "0.000100"
    line: int  # 1-based line number in the transcript


@dataclass(frozen=True)
class ReportRow:
    t: int
    x: float
    true: float
    pred: float


@dataclass(frozen=True)
class Unexpected:
    line: int  # 1-based line number in the transcript
    text: str
    reason: str

    def __str__(self) -> str:
        return f"line {self.line}: {self.reason}: {self.text!r}"


def _printed_below_threshold(text: str) -> bool:
    """True when the loss as printed proves the epoch's loss was below the threshold.

    The value has six decimals, so "0.000099" is below 0.0001 for certain, while
    "0.000100" may stand for anything from 0.0000995 up: it proves nothing.
    """
    try:
        return float(text) < LOSS_THRESHOLD
    except ValueError:
        return False


def _printed_at_most_threshold(text: str) -> bool:
    """True when the loss as printed is compatible with being below the threshold."""
    try:
        return float(text) <= LOSS_THRESHOLD
    except ValueError:
        return False


@dataclass
class Transcript:
    banner: bool = False
    log: list[LogEntry] = field(default_factory=list)
    report_started: bool = False  # "Test:" seen: training is over
    report: list[ReportRow] = field(default_factory=list)
    panic: bool = False
    panic_lines: list[str] = field(default_factory=list)  # what came after the header
    unexpected: list[Unexpected] = field(default_factory=list)
    partial_line: str | None = None  # text after the last line end, if any
    lines: int = 0

    # -- training -------------------------------------------------------------

    @property
    def training_end(self) -> tuple[str, int] | None:
        """(CONVERGED, epoch) or (EPOCH_LIMIT, epoch), or None while it is not known."""
        if not self.log:
            return None
        last = self.log[-1]
        # Only the converging epoch is logged off the 1024 grid, and a printed
        # loss below the threshold is proof enough on its own.
        if last.epoch % LOG_PERIOD != 0 or _printed_below_threshold(last.text):
            return (CONVERGED, last.epoch)
        if not self.report_started:
            return None  # training may still be going on
        if last.epoch >= LAST_LOGGED_EPOCH:
            return (EPOCH_LIMIT, last.epoch)
        # The report came after a grid epoch before the limit: that epoch converged.
        return (CONVERGED, last.epoch)

    @property
    def converged_epoch(self) -> int | None:
        end = self.training_end
        return end[1] if end and end[0] == CONVERGED else None

    # -- the report -----------------------------------------------------------

    @property
    def complete(self) -> bool:
        return len(self.report) == REPORT_ROWS

    # -- panic ----------------------------------------------------------------

    @property
    def panic_message(self) -> str | None:
        if not self.panic:
            return None
        lines = list(self.panic_lines)
        while lines and lines[0] == "":
            lines.pop(0)
        while lines and lines[-1] == "":
            lines.pop()
        return "\n".join(lines)

    @property
    def panic_complete(self) -> bool:
        """The whole panic text is in: header, empty line, message, empty line."""
        return self.panic and len(self.panic_lines) >= 3

    # -- the whole --------------------------------------------------------------

    @property
    def outcome(self) -> str:
        if self.panic:
            return PANIC
        end = self.training_end
        if end is None or not self.complete:
            return TRUNCATED
        return end[0]

    def describe_training(self) -> str:
        end = self.training_end
        if end is None:
            if not self.log:
                return "no training log"
            return f"training cut off after epoch {self.log[-1].epoch}"
        if end[0] == CONVERGED:
            return f"converged at epoch {end[1]}"
        return "stopped at the epoch limit"

    def describe(self) -> str:
        """One line saying how the run went, e.g. "converged at epoch 11549"."""
        if self.panic:
            message = self.panic_message
            return f"panic: {message}" if message else "panic"
        training = self.describe_training()
        if self.complete:
            return training
        if self.report_started:
            return f"{training}; truncated: report has {len(self.report)} of {REPORT_ROWS} rows"
        return f"truncated: {training}, no report"


class Parser:
    """Reads the console incrementally; `feed` returns the new unexpected lines."""

    def __init__(self) -> None:
        self.transcript = Transcript()
        self._pending = b""
        self._phase = "start"  # start, training, report, done, panic

    def feed(self, data: bytes) -> list[Unexpected]:
        before = len(self.transcript.unexpected)
        self._pending += data
        while True:
            end = self._pending.find(b"\n")
            if end < 0:
                break
            raw, self._pending = self._pending[:end], self._pending[end + 1 :]
            if raw.endswith(b"\r"):
                raw = raw[:-1]
            self._line(raw.decode("utf-8", errors="replace"))
        return self.transcript.unexpected[before:]

    def finish(self) -> Transcript:
        """The transcript so far; text after the last line end is kept as partial."""
        if self._pending:
            text = self._pending.rstrip(b"\r").decode("utf-8", errors="replace")
            self.transcript.partial_line = text
            if self._phase == "panic":
                self.transcript.panic_lines.append(text)
        else:
            self.transcript.partial_line = None
        return self.transcript

    # -- one line ---------------------------------------------------------------

    def _reject(self, text: str, reason: str) -> None:
        self.transcript.unexpected.append(Unexpected(self.transcript.lines, text, reason))

    def _line(self, text: str) -> None:
        tr = self.transcript
        tr.lines += 1
        if self._phase == "panic":
            tr.panic_lines.append(text)
            return
        if text == PANIC_HEADER:
            tr.panic = True
            self._phase = "panic"
            return
        if text == "":
            if self._phase == "done":
                self._reject(text, "after the report")
            return
        if self._phase == "done":
            self._reject(text, "after the report")
            return
        if text == BANNER:
            if self._phase == "start" and not tr.banner and not tr.log:
                tr.banner = True
            else:
                self._reject(text, "banner out of place")
            return
        log = _LOG_LINE.fullmatch(text)
        if log:
            self._log_line(text, log)
            return
        if text == REPORT_HEADER:
            if self._phase in ("start", "training"):
                tr.report_started = True
                self._phase = "report"
            else:
                self._reject(text, "second report header")
            return
        row = _REPORT_LINE.fullmatch(text)
        if row:
            self._report_line(text, row)
            return
        self._reject(text, "not a console line")

    def _log_line(self, text: str, m: re.Match) -> None:
        tr = self.transcript
        epoch = int(m["epoch"])
        if len(m["field"]) != max(5, len(m["epoch"])) or m["epoch"] != str(epoch):
            self._reject(text, "log line not in the firmware's format")
            return
        if self._phase not in ("start", "training"):
            self._reject(text, "log line after the training")
            return
        if tr.log:
            previous = tr.log[-1]
            if epoch <= previous.epoch:
                self._reject(text, f"epoch does not follow epoch {previous.epoch}")
                return
            if previous.epoch % LOG_PERIOD != 0:
                self._reject(text, f"log line after the converging epoch {previous.epoch}")
                return
        if epoch >= MAX_EPOCHS:
            self._reject(text, f"epoch beyond the limit of {MAX_EPOCHS}")
            return
        if epoch % LOG_PERIOD != 0 and not _printed_at_most_threshold(m["loss"]):
            self._reject(text, "off-grid epoch whose loss is not below the threshold")
            return
        tr.log.append(LogEntry(epoch, float(m["loss"]), m["loss"], tr.lines))
        self._phase = "training"

    def _report_line(self, text: str, m: re.Match) -> None:
        tr = self.transcript
        if self._phase != "report":
            self._reject(text, "report row before the report header")
            return
        t = int(m["t"])
        if len(m["field"]) != max(2, len(m["t"])) or m["t"] != str(t):
            self._reject(text, "report row not in the firmware's format")
            return
        if t != len(tr.report):
            self._reject(text, f"report row t={t} where t={len(tr.report)} was due")
            return
        tr.report.append(ReportRow(t, float(m["x"]), float(m["true"]), float(m["pred"])))
        if tr.complete:
            self._phase = "done"


def parse(data: bytes | str) -> Transcript:
    """Parses a whole transcript."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    parser = Parser()
    parser.feed(data)
    return parser.finish()


def finite(value: float) -> bool:
    return not (math.isnan(value) or math.isinf(value))
