#!/usr/bin/python3
"""A stand-in for the stream firmware: answers lines as larkspur-stream does.

    fake_stream_firmware.py [--next-line K] [--quiet-start] [--log FILE] [--delay S]
                            [--panic-at K | --exit-at K | --mute-at K | --cut-at K [--cut-keep N]]
                            [--chatty] [--refuse-import REASON] [--export-flip] [--flag-beyond K]
                            [--horizon H] [--channels C]

Prints the banner, the settings and "ready: K-1 samples learned, next line K"
(as after a resume), unless --quiet-start (a board whose start-up lines are
long gone), then answers every line on its input: a value is a sample whose
forecast is the last value, anything else is rejected; "status", "forget" and
"end" as the firmware has them.  --log records the lines received, in order,
and LARKSPUR_FLASH; a line that arrives before the previous one is answered
(after --delay seconds) is recorded as "OVERRUN".  At data line K: --panic-at
panics and halts, --exit-at exits with status 3, --mute-at answers nothing
more, --cut-at dies in the middle of its answer (after N bytes of it, CR
LF included: by default half the line; -1 keeps all but the LF).  --chatty
adds a checkpoint message and an unknown line after the first sample.
--flag-beyond K flags a change beyond K times the root mean square of the
unflagged changes before it (from the 10th sample on), with an interval of
that width, and says where runs of flags begin and end as events; the
summary then has its interval and anomaly lines.  --horizon H forecasts H
samples ahead: a fan after every sample (the last value for every horizon,
intervals of width 2 from the second horizon on) and, a moment after the
summary's last line, its line for each horizon.  --channels C takes C
comma-separated values a line as a firmware of C channels does (an empty
cell: no value, its forecast the channel's last value; the same rejections),
says so in its banner, prints each channel's part of a sample's line, its
fans and its summary lines (no interval, no anomaly, and nothing of a state).

The learning state: "export" prints a state made by hand (tests/tools/
crafted_state.py; --export-flip changes a digit of it), and "state ..."
lines are an import, checked whole at its end line (tools/stream_state.py)
and answered "imported a state at sample N (line K)", a checkpoint line and
"ready", or "import refused, nothing changed: why" (--refuse-import: always).
Ends with the process that started it, or after two minutes.
"""

import argparse
import ctypes
import math
import os
import select
import signal
import sys
import time

import crafted_state  # beside this file; it puts tools/ on the path
import stream_state

LIFETIME_S = 120


def end_with_parent() -> None:
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Firmware:
    def __init__(self, args):
        self.args = args
        self.line = args.next_line - 1  # data lines taken
        self.samples = args.next_line - 1
        self.rejected = 0
        self.last = 0.0 if self.samples else None  # resumed: the last sample is known
        self.squares = [0.0, 0.0]  # model, naive
        self.log = open(args.log, "a") if args.log else None
        self.transfer: list[str] | None = None  # an import's lines so far
        self.changes: list[float] = []  # the unflagged changes (--flag-beyond)
        self.event: tuple[int, int] | None = None  # the open event's number and first sample
        self.events = self.flags = self.inside = self.intervals = 0
        channels = args.channels
        self.lasts: list[float | None] = [None] * channels  # each channel's last value (--channels)
        self.channel_squares = [[0.0, 0.0] for _ in range(channels)]
        self.missing = [0] * channels

    def say(self, text: str) -> None:
        os.write(1, text.encode() + b"\r\n")

    def record(self, text: str) -> None:
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    def start(self) -> None:
        self.record(f"LARKSPUR_FLASH={os.environ.get('LARKSPUR_FLASH')}")
        if not self.args.quiet_start:
            self.say("larkspur-stream: learns your series as it arrives, one value a line")
            self.say("window 48, 2 epochs a sample, rate 0.002, hidden units 16, interval 90%")
            if self.args.channels > 1:
                c = self.args.channels
                self.say(f"{c} channels: a sample is {c} values on a line, comma-separated; an empty cell has no value")
            self.ready()

    def ready(self) -> None:
        self.say(f"ready: {self.samples} samples learned, next line {self.line + 1}")

    def summary(self) -> None:
        self.say(f"summary after line {self.line}: {self.samples} samples, "
                 f"{self.rejected} lines rejected")
        scored = self.samples - 1
        if scored < 1:
            self.say("no forecasts scored yet: the first sample has none")
            self.say("model/naive -")
            return
        if self.args.channels > 1:
            self.channels_summary()
            return
        model, naive = (s / scored for s in self.squares)
        self.say(f"model MSE {model:.6g}, naive MSE {naive:.6g} (next = last), "
                 f"over samples 2 to {self.samples}")
        if self.args.flag_beyond and self.intervals:
            self.say(f"interval 90%: {100.0 * self.inside / self.intervals:.1f}% of {self.intervals} values "
                     "inside, mean width 2, median 1.5 (next = last's 2, median 1.5)")
            self.say(f"anomalies: {self.flags} flagged in {self.events} events, 0 changes of regime")
        self.say(f"model/naive {model / naive if naive else 0:.4f}")
        if self.args.horizon > 1:
            time.sleep(0.3)  # the horizons' lines come apart from the rest
            for h in range(1, self.args.horizon + 1):
                self.say(f"ahead +{h}: model MSE {naive:.6g}, last repeated MSE {naive:.6g}, over {scored} "
                         "forecasts; interval 90%: none")

    def channels_summary(self) -> None:
        logs = []
        for c in range(self.args.channels):
            scored = self.samples - 1 - self.missing[c]
            model, naive = (s / scored if scored else 0.0 for s in self.channel_squares[c])
            without = f", {self.missing[c]} of them without a value" if self.missing[c] else ""
            self.say(f"channel {c + 1}: model MSE {model:.6g}, naive MSE {naive:.6g} (next = last), "
                     f"over samples 2 to {self.samples}{without}")
            for h in range(1, self.args.horizon + 1) if self.args.horizon > 1 else ():
                self.say(f"channel {c + 1}: ahead +{h}: model MSE {naive:.6g}, last repeated MSE {naive:.6g}, "
                         f"over {scored} forecasts; interval 90%: none")
            if naive > 0:
                self.say(f"channel {c + 1}: model/naive {model / naive:.4f}")
                logs.append(math.log(model / naive))
            else:
                self.say(f"channel {c + 1}: model/naive - (the series never changed: nothing to beat)")
        if logs:
            mean = math.exp(sum(logs) / len(logs))
            self.say(f"model/naive {mean:.4f} (the geometric mean over {len(logs)} channels)")
        else:
            self.say("model/naive - (the series never changed: nothing to beat)")

    def reject(self, reason: str, text: str) -> None:
        self.rejected += 1
        self.say(f'line {self.line} rejected: {reason}: "{text[:24]}"')

    def channels_line(self, text: str) -> None:
        """A sample of several channels: a value a cell, comma-separated, or none."""
        cells = [cell.strip(" \t") for cell in text.split(",")]
        c = self.args.channels
        if not text.strip(" \t"):
            self.rejected += 1
            self.say(f"line {self.line} rejected: empty line")
            return
        if len(cells) != c:
            self.reject("more values than channels" if len(cells) > c else "fewer values than channels", text)
            return
        values = []
        for cell in cells:
            try:
                values.append(float(cell) if cell else None)
            except ValueError:
                self.reject("not a number", text)
                return
        if all(v is None for v in values):
            self.reject("no value in any channel", text)
            return
        if self.samples == 0 and None in values:
            self.reject("the first sample has a value in every channel", text)
            return
        self.samples += 1
        parts = []
        for k, value in enumerate(values):
            last = self.lasts[k]
            if last is None:
                parts.append(f"{k + 1}: x={value:g}  forecast=none")
            elif value is None:
                self.missing[k] += 1
                parts.append(f"{k + 1}: x=none  forecast={last:g}")
            else:
                error = value - last
                self.channel_squares[k][0] += error * error
                self.channel_squares[k][1] += error * error
                parts.append(f"{k + 1}: x={value:g}  forecast={last:g}  error={error:+g}  interval=none")
            if value is not None:
                self.lasts[k] = value
        self.say(f"#{self.samples}  " + "  |  ".join(parts))
        if self.args.horizon > 1:
            for k, last in enumerate(self.lasts):
                self.say(f"ahead #{self.samples} channel {k + 1}  " + "  ".join(
                    f"+{h}={last:g} [none]" for h in range(1, self.args.horizon + 1)))

    def data_line(self, text: str) -> None:
        self.line += 1
        a = self.args
        if a.channels > 1:
            self.channels_line(text)
            return
        if self.line == a.panic_at:
            self.say("\r\n*** PANIC ***\r\n\r\nfake: the board gave up\r\n")
            time.sleep(LIFETIME_S)
        if self.line == a.exit_at:
            sys.exit(3)
        if self.line == a.mute_at:
            time.sleep(LIFETIME_S)
        if self.line == a.cut_at:
            answer = f"#{self.samples + 1}  x={text}  forecast=none\r\n".encode()
            keep = len(answer) // 2 if a.cut_keep is None else a.cut_keep % len(answer)
            os.write(1, answer[:keep])
            os._exit(9)  # killed
        try:
            value = float(text.strip(" \t"))
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            self.rejected += 1
            reason = "empty line" if not text.strip(" \t") else "not a number"
            self.say(f'line {self.line} rejected: {reason}: "{text}"' if text else
                     f"line {self.line} rejected: {reason}")
            return
        self.samples += 1
        if self.last is None:
            self.say(f"#{self.samples}  x={value:g}  forecast=none")
        else:
            error = value - self.last
            self.squares[0] += error * error
            self.squares[1] += error * error
            interval, flagged = self.interval(error)
            self.say(f"#{self.samples}  x={value:g}  forecast={self.last:g}  error={error:+g}  "
                     f"interval={interval}")
            self.flag_events(error, flagged)
        self.last = value
        if a.horizon > 1:
            self.say(f"ahead #{self.samples}  " + "  ".join(
                f"+{h}={value:g} " + ("[none]" if h == 1 else f"[{value - 1:g}..{value + 1:g}]")
                for h in range(1, a.horizon + 1)))
        if a.chatty and self.samples == a.next_line:
            self.say("checkpoint saved at sample 1 (slot A)")
            self.say("usb: hello")

    def interval(self, error: float) -> tuple[str, bool]:
        """The interval's text on the sample line, and whether the sample is flagged."""
        if not self.args.flag_beyond or len(self.changes) < 10:
            return "none", False
        half = self.args.flag_beyond * math.sqrt(sum(c * c for c in self.changes) / len(self.changes))
        self.intervals += 1
        band = f"{self.last - half:g}..{self.last + half:g}"
        if abs(error) <= half:
            self.inside += 1
            return f"{band} in", False
        return f"{band} out  anomaly", True

    def flag_events(self, error: float, flagged: bool) -> None:
        """After the sample's line: an event's beginning or its end; learns an unflagged change."""
        if not self.args.flag_beyond:
            return
        if flagged:
            self.flags += 1
            if self.event is None:
                self.events += 1
                self.event = (self.events, self.samples)
                self.say(f"event {self.events} from sample {self.samples}")
            return
        if self.event is not None:
            number, first = self.event
            self.say(f"event {number} ended at sample {self.samples}: {self.samples - first} samples")
            self.event = None
        self.changes.append(error)

    def export(self) -> None:
        lines = crafted_state.lines()
        if self.args.export_flip:
            lines[3] = lines[3][:-1] + ("0" if lines[3][-1] != "0" else "1")
        for line in lines:
            self.say(line)

    def transfer_line(self, text: str) -> None:
        if text.startswith("state begin"):
            self.transfer = []
        if self.transfer is None:
            self.say("import refused, nothing changed: a state's line with no beginning before it")
            return
        self.transfer.append(text)
        if not text.startswith("state end"):
            return
        lines, self.transfer = self.transfer, None
        try:
            header, payload = stream_state.read_export(lines)
            if self.args.refuse_import:
                raise stream_state.StateError(self.args.refuse_import)
        except stream_state.StateError as error:
            self.say(f"import refused, nothing changed: {error}")
            return
        state = stream_state.decode_channels(header, payload)[0]
        self.line, self.samples, self.rejected = state["lines"], state["samples"], state["rejected"]
        self.last = 0.0
        self.say(f"imported a state at sample {self.samples} (line {self.line})")
        self.say(f"checkpoint saved at sample {self.samples} (slot A)")
        self.ready()

    def take(self, text: str, more_pending: bool) -> None:
        self.record(text)
        if text.startswith("state "):
            self.transfer_line(text)
            return
        time.sleep(self.args.delay)
        if more_pending or select.select([0], [], [], 0)[0]:
            self.record("OVERRUN")
        if text == "export":
            self.export()
        elif text == "end":
            self.summary()
        elif text == "status":
            self.ready()
        elif text == "forget":
            self.line = self.samples = self.rejected = 0
            self.last = None
            self.squares = [0.0, 0.0]
            self.say("forgot everything: starting fresh")
            self.ready()
        else:
            self.data_line(text)


def main() -> None:
    end_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--next-line", type=int, default=1)
    parser.add_argument("--quiet-start", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--panic-at", type=int)
    parser.add_argument("--exit-at", type=int)
    parser.add_argument("--mute-at", type=int)
    parser.add_argument("--cut-at", type=int)
    parser.add_argument("--cut-keep", type=int)
    parser.add_argument("--chatty", action="store_true")
    parser.add_argument("--refuse-import")
    parser.add_argument("--export-flip", action="store_true")
    parser.add_argument("--flag-beyond", type=float)
    parser.add_argument("--horizon", type=int, default=1)
    parser.add_argument("--channels", type=int, default=1)
    firmware = Firmware(parser.parse_args())
    firmware.start()
    pending = b""
    started = time.monotonic()
    while time.monotonic() - started < LIFETIME_S:
        if not select.select([0], [], [], 0.5)[0]:
            continue
        data = os.read(0, 4096)
        if not data:
            time.sleep(LIFETIME_S)  # the real firmware idles at the end of its input
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            firmware.take(line.decode(errors="replace"), bool(pending))


if __name__ == "__main__":
    main()
