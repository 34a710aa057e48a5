"""The stream firmware's console (larkspur-stream), read strictly.

What the firmware prints, every line ending in CR LF:

    larkspur-stream: learns your series as it arrives, one value a line
    window 48, 2 epochs a sample, rate 0.002, hidden units 16
    ready: 0 samples learned, next line 1          (and again for "status")

then one answer for every data line it is sent:

    #1  x=5  forecast=none                          the first sample: no forecast
    #2  x=11  forecast=5  error=+6  interval=none   sample N, its value, the
                                                    forecast made for it, the error
    #9  x=20  forecast=28.7  error=-8.7  interval=-14.3..71.7 in
                                                    and the interval made for it
                                                    (none at first), whether the
                                                    value was in it, "  anomaly"
                                                    when it was flagged
    event 3 from sample 121                         after the line of an event's
                                                    first sample (every sample of
                                                    an event is flagged)
    event 3 ended at sample 125: 4 samples          after the line of the first
                                                    sample back in the normal band
    event 3 is the new normal at sample 170: 49 samples learned
                                                    or: it lasted long enough to
                                                    be learned as the series' own
    line 7 rejected: not a number: "abc"            data line K was not a sample

and for the command "end" the summary:

    summary after line 309: 309 samples, 0 lines rejected
    model MSE 231.5, naive MSE 270.3 (next = last), over samples 2 to 309
    alone: linear MSE 269.2, network MSE 273.1; weights now: naive 0.00, linear 0.18, network 0.82
    interval 90%: 90.1% of 302 values inside, mean width 53.4, median 49.2 (next = last's 85, median 80.1)
    anomalies: 7 flagged in 2 events, 1 changes of regime
    model/naive 0.8565

A build that forecasts further ahead (LARKSPUR_STREAM_HORIZON=H above 1) adds
to the summary a line for each horizon h = 1..H, after those above:

    ahead +3: model MSE 310, last repeated MSE 402, over 306 forecasts; interval 90%: 89.5% of 300 inside, mean width 61
    ahead +12: model MSE 512, last repeated MSE 640, over 297 forecasts; interval 90%: none
                                                    the forecasts made h samples
                                                    before their sample, against
                                                    the value at the forecast's
                                                    origin repeated, and their
                                                    intervals (none yet: "none")

and its fan, the forecasts 1..H samples ahead made after the latest sample,
after every sample's own lines (LARKSPUR_STREAM_AHEAD_EVERY=1) and as the
answer to the command "ahead":

    ahead #309  +1=5.1 [2.3..7.9]  +2=5.4 [none]  +3=-1.5e-05 [-2..2.1]
                                                    after sample 309: the forecast
                                                    of sample 310, 311, 312, each
                                                    with its interval, or none yet
    ahead: no sample yet                            before any sample

(firmwares before events print "anomalies: 7 flagged, 1 changes of regime"
and the interval line without the medians; both are read, the figures they
lack left None).
("learned elsewhere up to sample N (an imported state), here since" after
the scores when the state came from elsewhere).  "export" answers with the
learning state, "state begin ...", "state OFFSET HEX" lines and "state end
crc X"; such lines sent back are an import, answered "imported a state at
sample N (line K)" (then a checkpoint and a "ready" line) or "import refused,
nothing changed: why".

(with fewer than two samples: "no forecasts scored yet: the first sample has
none" and "model/naive -").

A build of several channels (LARKSPUR_STREAM_CHANNELS=C above 1) takes a
sample as C values on a line, comma-separated, a cell left empty where a
channel has no value, and says so after its settings:

    3 channels: a sample is 3 values on a line, comma-separated; an empty cell has no value
    #7  1: x=5  forecast=4.9  error=+0.1  interval=3..7 in  |  2: x=none  forecast=12  |  3: x=...
                                                    each channel's part as one
                                                    channel's line has it after
                                                    "#N  "; "x=none  forecast=F"
                                                    where it had no value (the
                                                    forecast made for it, nothing
                                                    scored)
    channel 2: event 3 from sample 40               a channel's events and resets,
                                                    after the sample's line
    ahead #7 channel 2  +1=F [L..U]  +2=F [none]    its fans, a line a channel
    line 9 rejected: fewer values than channels: "1,2"
                                                    (also "more values than
                                                    channels", "no value in any
                                                    channel", and for a first
                                                    sample with an empty cell "the
                                                    first sample has a value in
                                                    every channel"; a line may be
                                                    80 characters, or 24 a channel
                                                    where that is more)

and a summary of each channel's lines, "channel c: " before each, after its
first line, then the mean of their ratios:

    summary after line 309: 309 samples, 0 lines rejected
    channel 1: model MSE 2.5, naive MSE 3.1 (next = last), over samples 2 to 309, 4 of them without a value
    channel 1: alone: ...  (interval, anomalies, ahead +h as above)
    channel 1: model/naive 0.8065
    channel 2: ...
    model/naive 0.9120 (the geometric mean over 3 channels)  "forget" answers "forgot everything: starting
fresh" and a new "ready" line.  Checkpoint messages ("checkpoint ...",
"resumed at sample N (line K) from slot X", "starting fresh: ...") and the
model's recovery ("learning state not finite after sample N: ...") may come
between answers.  A panic prints an empty line, "*** PANIC ***", an empty line, the
message and an empty line, and halts.  Numbers are printf's %g (the value
with 15 significant digits, the forecast with those its offset from the
learner's origin has, the error with %+g).

`Parser` takes the bytes as they arrive and returns what each completed line
was; `parse` takes a whole saved transcript.  Both keep a `Transcript`.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field, replace

from transcript import Unexpected  # a console line that is not what was due, and why

BANNER = "larkspur-stream: learns your series as it arrives, one value a line"
FORGOT = "forgot everything: starting fresh"
NO_SCORES = "no forecasts scored yet: the first sample has none"
PANIC_HEADER = "*** PANIC ***"
REASONS = ("empty line", "not a number", "not a finite number", "magnitude above 1e18",
           "magnitude below 1e-15 (and not 0)", "longer than 80 characters")
# A line of several channels' values (its length limit is 80 characters, or 24 a channel where that is more).
CHANNEL_REASONS = ("more values than channels", "fewer values than channels", "no value in any channel",
                   "the first sample has a value in every channel")
GEOMETRIC_MEAN = "the geometric mean over"  # the several channels' last summary line says so
ENDED, NEW_NORMAL = "ended", "new normal"  # how an event ends

_G = r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:e[+-][0-9]+)?|[+-]?nan|[+-]?inf"  # printf %g
_SETTINGS = re.compile(r"window ([0-9]+), ([0-9]+) epochs a sample, rate (" + _G + r"), "
                       r"hidden units ([0-9]+), interval ([0-9]+)%")
_SPEED = re.compile(r"keeps up with ([0-9]+) samples a second at 150 MHz: at most ([0-9]+) instructions a sample"
                    r"(, the network trains (?:in slices within it|on the second core))?")
_READY = re.compile(r"ready: ([0-9]+) samples learned, next line ([0-9]+)")
# What a sample's line says of a channel's value, after "#N  " (one channel) or "c: " (several).
_PART = (r"x=(" + _G + r")  forecast=(?:none|(" + _G + r")  error=(" + _G + r")  "
         r"interval=(?:none|(" + _G + r")\.\.(" + _G + r") (in|out)(  anomaly)?))")
_SAMPLE = re.compile(r"#([0-9]+)  " + _PART)
_CHANNEL_PART = re.compile(r"([0-9]+): (?:x=none  forecast=(" + _G + r")|" + _PART + ")")
_CHANNELS_SAMPLE = re.compile(r"#([0-9]+)  (1: .*)")
_PART_SEPARATOR = "  |  "
_CHANNELS = re.compile(r"([0-9]+) channels: a sample is ([0-9]+) values on a line, comma-separated; "
                       r"an empty cell has no value")
_CHANNEL_PREFIX = re.compile(r"channel ([0-9]+): (.*)")
_REJECTED = re.compile(r"line ([0-9]+) rejected: (" + "|".join(map(re.escape, REASONS + CHANNEL_REASONS))
                       + r"|longer than [0-9]+ characters)(?:: \"(.*)\")?")
_SUMMARY = re.compile(r"summary after line ([0-9]+): ([0-9]+) samples, ([0-9]+) lines rejected")
_SCORES = re.compile(r"model MSE (" + _G + r"), naive MSE (" + _G + r") \(next = last\), "
                     r"over samples 2 to ([0-9]+)(?:, ([0-9]+) of them without a value)?")
_ALONE = re.compile(r"alone: linear MSE (" + _G + r"), network MSE (" + _G + r"); weights now: naive ([0-9.]+), "
                    r"linear ([0-9.]+), network ([0-9.]+)")
_INTERVAL = re.compile(r"interval ([0-9]+)%: (" + _G + r")% of ([0-9]+) values inside, mean width (" + _G + r")"
                       r"(?:, median (" + _G + r"))? \(next = last's (" + _G + r")(?:, median (" + _G + r"))?\)")
_ANOMALIES = re.compile(r"anomalies: ([0-9]+) flagged(?: in ([0-9]+) events)?, ([0-9]+) changes of regime")
_REGIME = re.compile(r"change of regime at sample ([0-9]+):")
_EVENT_FROM = re.compile(r"event ([0-9]+) from sample ([0-9]+)")
_EVENT_ENDED = re.compile(r"event ([0-9]+) ended at sample ([0-9]+): ([0-9]+) samples")
_EVENT_NORMAL = re.compile(r"event ([0-9]+) is the new normal at sample ([0-9]+): ([0-9]+) samples learned")
_RATIO = re.compile(r"model/naive ([0-9]+\.[0-9]{4}|nan|inf|-)(?: \(.*\))?")
_MEAN_RATIO = re.compile(r"model/naive ([0-9]+\.[0-9]{4}|nan|inf) \(" + GEOMETRIC_MEAN + r" ([0-9]+) channels\)")
_NOTE = re.compile(r"checkpoint .+|resumed at sample [0-9]+ \(line [0-9]+\) from slot [AB]|starting fresh: .+"
                   r"|learning state not finite after sample [0-9]+: .+"
                   r"|linear models reset after sample [0-9]+: .+"
                   r"|change of regime at sample [0-9]+: .+"
                   r"|imported a state at sample [0-9]+ \(line [0-9]+\)"
                   r"|import refused, nothing changed: .+")
# A channel's own notes, after "channel c: " with several channels.
_CHANNEL_NOTE = re.compile(r"linear models reset after sample [0-9]+: .+|change of regime at sample [0-9]+: .+")
# A line of an exported learning state (the "export" command's answer).
_STATE = re.compile(r"state (?:begin .+|[0-9]+ [0-9a-f]+|end crc [0-9a-f]{8})")
_IMPORTED = re.compile(r"learned elsewhere up to sample ([0-9]+) \(an imported state\), here since")
# The fan: the forecasts 1..H samples ahead made after sample N, each with its interval or none.
_FAN = re.compile(r"ahead #([0-9]+)(?: channel ([0-9]+))?"
                  r"((?:  \+[0-9]+=(?:" + _G + r") \[(?:none|(?:" + _G + r")\.\.(?:" + _G + r"))\])+)")
_FAN_FIELD = re.compile(r"  \+([0-9]+)=(" + _G + r") \[(?:none|(" + _G + r")\.\.(" + _G + r"))\]")
NO_FAN = "ahead: no sample yet"
# The summary's line for horizon h.
_AHEAD_SCORE = re.compile(r"ahead \+([0-9]+): model MSE (" + _G + r"), last repeated MSE (" + _G + r"), "
                          r"over ([0-9]+) forecasts; interval ([0-9]+)%: "
                          r"(?:none|(" + _G + r")% of ([0-9]+) inside, mean width (" + _G + r"))")


@dataclass(frozen=True)
class Speed:
    """What the banner says the build keeps up with."""
    samples_a_second: int  # at 150 MHz
    instructions: int      # the most a sample takes on a Cortex-M33
    budget: bool           # the network trains within a budget (in slices, or on the second core)


@dataclass(frozen=True)
class Settings:
    window: int
    epochs: int
    rate: str  # as printed
    hidden: int
    coverage: int  # the interval's, in percent


@dataclass(frozen=True)
class Ready:
    samples: int  # samples learned so far
    next_line: int  # the data line the firmware expects next


@dataclass(frozen=True)
class Sample:
    """A sample's line; with several channels, each channel's part of it
    (`channels`), each part a Sample of its own (its text the part)."""
    n: int  # 1-based count of accepted samples
    x: float | None  # None: no value in this channel, or a line of several channels
    forecast: float | None  # None for the first sample
    error: float | None  # None where no value came to score it
    text: str  # the line as printed
    low: float | None = None  # the interval made for it, if any
    high: float | None = None
    inside: bool | None = None
    anomaly: bool = False  # with several channels: any channel's value was flagged
    channels: tuple[Sample, ...] = ()  # channels 1..C of a line of several

    @property
    def missing(self) -> bool:
        """A channel's part without a value ("x=none  forecast=F")."""
        return self.x is None and not self.channels


@dataclass(frozen=True)
class Event:
    """A run of flagged samples, as the firmware tells it: from its first
    sample on, until it ends (the first sample back in the normal band) or is
    learned as the new normal."""
    id: int
    start: int | None  # its first sample; None when it began before this console
    end: int | None = None  # the sample it ended or became the new normal at; None while it lasts
    kind: str | None = None  # ENDED or NEW_NORMAL; None while it lasts
    samples: int | None = None  # the samples it had, as the firmware counted them
    channel: int = 1  # whose ("channel c: " before it), from 1; 1 with one channel


@dataclass(frozen=True)
class Rejected:
    line: int  # the data line's number
    reason: str
    excerpt: str | None


@dataclass(frozen=True)
class Ahead:
    """One horizon of a fan: the forecast of the sample h ahead and its interval."""
    h: int
    forecast: float
    low: float | None = None  # None while this horizon has no interval yet
    high: float | None = None


@dataclass(frozen=True)
class Fan:
    """The forecasts 1..H samples ahead made after sample n (0: before any sample, none)."""
    n: int
    ahead: tuple[Ahead, ...]
    text: str
    channel: int = 1  # whose ("ahead #N channel c ..."), from 1; 1 with one channel

    @property
    def horizon(self) -> int:
        return len(self.ahead)

    def at(self, h: int) -> Ahead:
        """The forecast h samples ahead (1-based)."""
        return self.ahead[h - 1]


@dataclass(frozen=True)
class AheadScore:
    """The summary's figures for the forecasts made h samples before their sample."""
    h: int
    model_mse: float
    naive_mse: float  # the value at the forecast's origin repeated
    forecasts: int
    level: int  # the interval's coverage asked for, in percent
    coverage: float | None = None  # the share inside, in percent; None while no interval was made
    intervals: int = 0
    mean_width: float | None = None


@dataclass(frozen=True)
class Summary:
    lines: int  # data lines taken
    samples: int
    rejected: int
    model_mse: float | None  # None while no forecast has been scored
    naive_mse: float | None
    ratio: float | None  # model/naive as printed, 4 decimals
    ratio_text: str
    # Each forecaster alone, and the weights of "next = last", the linear
    # models and the network at the end (None with no forecast scored).
    linear_mse: float | None = None
    network_mse: float | None = None
    weights: tuple[float, float, float] | None = None
    # The intervals: the share of values inside (percent), how many, their mean
    # width and "next = last"'s, their median widths; the anomalies flagged,
    # the events they made and the changes of regime.  None where the
    # firmware did not print it (medians and events are newer than the rest).
    coverage: float | None = None
    intervals: int | None = None
    mean_width: float | None = None
    naive_mean_width: float | None = None
    median_width: float | None = None
    naive_median_width: float | None = None
    anomalies: int | None = None
    events: int | None = None
    regimes: int | None = None
    imported_at: int | None = None  # the samples an imported state had learned elsewhere
    ahead: tuple[AheadScore, ...] = ()  # horizons 1..H, for a build that forecasts further ahead
    # Several channels: the summary's own figures above are None, each
    # channel's are a Summary in `channels` (its ratio its own model/naive),
    # `ratio` the geometric mean of theirs over `averaged` channels (those whose
    # series changed).  A channel's samples 2..N without a value: `without_value`.
    channels: tuple[Summary, ...] = ()
    averaged: int | None = None
    without_value: int = 0


@dataclass(frozen=True)
class Forgot:
    pass


@dataclass(frozen=True)
class Note:
    text: str  # a checkpoint message


@dataclass(frozen=True)
class StateLine:
    text: str  # a line of an exported learning state, as printed


@dataclass(frozen=True)
class Panic:
    pass


@dataclass
class Transcript:
    banner: bool = False
    channels: int = 1  # values a sample, as the banner (or the first sample's line) says
    settings: Settings | None = None
    speed: Speed | None = None
    readies: list[Ready] = field(default_factory=list)
    samples: list[Sample] = field(default_factory=list)  # since the last "forget"
    rejected: list[Rejected] = field(default_factory=list)  # since the last "forget"
    events: list[Event] = field(default_factory=list)  # since the last "forget", by their start
    fans: list[Fan] = field(default_factory=list)  # since the last "forget"
    summaries: list[Summary] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    forgotten: int = 0  # "forget" answers seen
    panic: bool = False
    panic_lines: list[str] = field(default_factory=list)  # what came after the header
    unexpected: list[Unexpected] = field(default_factory=list)
    partial_line: str | None = None  # text after the last line end, if any
    lines: int = 0

    @property
    def summary(self) -> Summary | None:
        return self.summaries[-1] if self.summaries else None

    @property
    def fan(self) -> Fan | None:
        """The latest fan (forecasts 1..H ahead), if the console has one."""
        return self.fans[-1] if self.fans else None

    @property
    def panic_message(self) -> str | None:
        if not self.panic:
            return None
        return "\n".join(self.panic_lines).strip("\n")

    @property
    def panic_complete(self) -> bool:
        """The whole panic text is in: empty line, message, empty line."""
        return self.panic and len(self.panic_lines) >= 3

    def flagged_samples(self) -> set[int]:
        """The samples flagged (by their numbers)."""
        return {s.n for s in self.samples if s.anomaly}

    def new_normal_samples(self) -> set[int]:
        """The samples at which flagged ones were learned as the series' own: an
        event that became the new normal, or a change of regime said."""
        samples = {e.end for e in self.events if e.kind == NEW_NORMAL}
        return samples | {int(m[1]) for m in map(_REGIME.match, self.notes) if m}

    def channel(self, c: int) -> Transcript:
        """Channel c's (from 1) console as one channel's would read: its part of
        each sample's line (x None where it had no value), its events, fans,
        notes and summaries; the rest as they are.  The transcript itself for
        one channel."""
        if not 1 <= c <= self.channels:
            raise ValueError(f"channel {c} of a console of {self.channels}")
        if self.channels == 1:
            return self
        prefix = f"channel {c}: "
        return replace(
            self, channels=1, readies=list(self.readies),
            samples=[s.channels[c - 1] for s in self.samples if len(s.channels) >= c],
            rejected=list(self.rejected),
            events=[e for e in self.events if e.channel == c], fans=[f for f in self.fans if f.channel == c],
            summaries=[s.channels[c - 1] for s in self.summaries if len(s.channels) >= c],
            notes=[n.removeprefix(prefix) for n in self.notes if not _CHANNEL_PREFIX.fullmatch(n)
                   or n.startswith(prefix)],
            panic_lines=list(self.panic_lines), unexpected=list(self.unexpected))

    def describe(self) -> str:
        """One line saying where the stream stands, e.g. "309 samples, 0 lines rejected; ..."."""
        if self.panic:
            message = self.panic_message
            return f"panic: {message}" if message else "panic"
        s = self.summary
        if s is None:
            return f"{len(self.samples)} samples and {len(self.rejected)} rejected lines, no summary"
        text = f"{s.samples} samples, {s.rejected} lines rejected"
        if s.channels:
            ratio = f"model/naive {s.ratio_text}" if s.averaged else "no channel's series changed"
            return (f"{text}; {len(s.channels)} channels, " + ", ".join(
                f"{k}: {c.ratio_text}" for k, c in enumerate(s.channels, start=1))
                + f"; {ratio}" + (f" (the geometric mean over {s.averaged})" if s.averaged else ""))
        if s.ratio is None:
            return f"{text}; no forecast scored"
        return (f"{text}; model MSE {s.model_mse:g}, naive MSE {s.naive_mse:g}, "
                f"model/naive {s.ratio_text}")


@dataclass
class _SummaryPart:
    """A summary's lines on one channel (channel None: a one-channel console's) so far."""
    channel: int | None
    scores: re.Match | None  # None: no forecast scored yet
    extras: dict = field(default_factory=dict)  # its lines on the forecasters, the intervals, the anomalies
    ahead: list = field(default_factory=list)  # its lines on the horizons


class Parser:
    """Reads the console incrementally; `feed` returns what each new line was."""

    def __init__(self) -> None:
        self.transcript = Transcript()
        self._pending = b""
        self._summary: re.Match | None = None  # the summary's first line, while its others come
        self._part: _SummaryPart | None = None  # the channel whose lines come now
        self._parts: list[Summary] = []  # the channels whose lines are in
        self._after_summary = False  # the line before was the summary's last, or a horizon's after it
        self._next_sample: int | None = None  # the sample number due next, once known
        self._next_line: int | None = None  # the data line due next, once known
        self._items: list = []  # what the lines fed so far were

    def feed(self, data: bytes) -> list:
        """The new lines' items: Ready, Sample, Event, Rejected, Fan, Summary, AheadScore (a horizon's
        line after the summary's last), Forgot, Note, Panic, Unexpected.

        An answer out of order comes as an Unexpected and then the answer itself:
        it is named, and it still answers the line that was sent.
        """
        self._pending += data
        self._items = []
        while True:
            end = self._pending.find(b"\n")
            if end < 0:
                return self._items
            raw, self._pending = self._pending[:end], self._pending[end + 1:]
            if raw.endswith(b"\r"):
                raw = raw[:-1]
            item = self._line(raw.decode("utf-8", errors="replace"))
            if item is not None:
                self._items.append(item)

    def finish(self) -> Transcript:
        """The transcript so far; text after the last line end is kept as partial."""
        text = self._pending.rstrip(b"\r").decode("utf-8", errors="replace")
        self.transcript.partial_line = text or None
        if text and self.transcript.panic:
            self.transcript.panic_lines.append(text)
        return self.transcript

    # -- one line ---------------------------------------------------------------

    def _unexpected(self, text: str, reason: str) -> Unexpected:
        item = Unexpected(self.transcript.lines, text, reason)
        self.transcript.unexpected.append(item)
        return item

    def _out_of_order(self, text: str, reason: str) -> None:
        self._items.append(self._unexpected(text, reason))

    def _line(self, text: str):
        after_summary, self._after_summary = self._after_summary, False
        tr = self.transcript
        tr.lines += 1
        if tr.panic:
            tr.panic_lines.append(text)
            return None
        if text == PANIC_HEADER:
            tr.panic = True
            return Panic()
        if self._summary is not None:
            return self._summary_line(text)
        if text == "":
            return None  # the panic's first line, or nothing
        if after_summary:
            m = _AHEAD_SCORE.fullmatch(text)
            if m:
                return self._ahead_after_summary(m)
        if text == BANNER:
            tr.banner = True
            return None
        for pattern, handle in ((_SAMPLE, self._sample), (_CHANNELS_SAMPLE, self._channels_sample),
                                (_EVENT_FROM, self._event_from),
                                (_EVENT_ENDED, self._event_ended), (_EVENT_NORMAL, self._event_normal),
                                (_REJECTED, self._rejected),
                                (_READY, self._ready), (_SUMMARY, self._summary_start),
                                (_SETTINGS, self._settings), (_SPEED, self._speed), (_NOTE, self._note),
                                (_STATE, self._state_line), (_FAN, self._fan), (_CHANNELS, self._channels),
                                (_CHANNEL_PREFIX, self._channel_line)):
            m = pattern.fullmatch(text)
            if m:
                return handle(m)
        if text == NO_FAN:
            if tr.samples:
                self._out_of_order(text, f"no fan after sample {tr.samples[-1].n}")
            return Fan(0, (), text)
        if _AHEAD_SCORE.fullmatch(text):
            return self._unexpected(text, "a horizon's scores outside a summary")
        if text == FORGOT:
            tr.forgotten += 1
            tr.samples.clear()
            tr.rejected.clear()
            tr.events.clear()
            tr.fans.clear()
            self._next_sample = self._next_line = None
            return Forgot()
        return self._unexpected(text, "not a console line of the stream firmware")

    def _settings(self, m: re.Match):
        self.transcript.settings = Settings(int(m[1]), int(m[2]), m[3], int(m[4]), int(m[5]))
        return None

    def _speed(self, m: re.Match):
        self.transcript.speed = Speed(int(m[1]), int(m[2]), m[3] is not None)
        return None

    def _channels(self, m: re.Match):
        if m[1] != m[2] or int(m[1]) < 2:
            return self._unexpected(m[0], "not a console line of the stream firmware")
        self.transcript.channels = int(m[1])
        return None

    def _channel_of(self, text: str, channel: int) -> bool:
        """Whether `channel` is one of the console's; named as unexpected if not."""
        count = self.transcript.channels
        if 1 <= channel <= count and count > 1:
            return True
        self._out_of_order(text, f"channel {channel} of a console of {count}")
        return False

    def _channel_line(self, m: re.Match):
        """A channel's event or note: "channel c: event ...", "channel c: linear models reset ..."."""
        channel, rest = int(m[1]), m[2]
        for pattern, handle in ((_EVENT_FROM, self._event_from), (_EVENT_ENDED, self._event_ended),
                                (_EVENT_NORMAL, self._event_normal)):
            event = pattern.fullmatch(rest)
            if event:
                self._channel_of(m[0], channel)
                return handle(event, channel, m[0])
        if _CHANNEL_NOTE.fullmatch(rest):
            self._channel_of(m[0], channel)
            self.transcript.notes.append(m[0])
            return Note(m[0])
        return self._unexpected(m[0], "not a console line of the stream firmware")

    def _state_line(self, m: re.Match) -> StateLine:
        return StateLine(m[0])

    def _note(self, m: re.Match) -> Note:
        self.transcript.notes.append(m[0])
        return Note(m[0])

    def _ready(self, m: re.Match) -> Ready:
        ready = Ready(int(m[1]), int(m[2]))
        self.transcript.readies.append(ready)
        self._next_sample, self._next_line = ready.samples + 1, ready.next_line
        return ready

    def _advance_line(self) -> None:
        if self._next_line is not None:
            self._next_line += 1

    @staticmethod
    def _value_part(n: int, m: re.Match, at: int, text: str) -> Sample:
        """A channel's value from _PART's groups, the first of them at `at`."""
        g = [m[at + k] for k in range(7)]
        forecast = float(g[1]) if g[1] is not None else None
        error = float(g[2]) if g[2] is not None else None
        low, high = (float(g[3]), float(g[4])) if g[3] is not None else (None, None)
        inside = (g[5] == "in") if g[5] is not None else None
        return Sample(n, float(g[0]), forecast, error, text, low, high, inside, g[6] is not None)

    def _take_sample(self, text: str, sample: Sample) -> Sample:
        n = sample.n
        if self._next_sample is not None and n != self._next_sample:
            self._out_of_order(text, f"sample #{n} where #{self._next_sample} was due")
        parts = sample.channels or (sample,)
        if n != 1 and any(p.forecast is None for p in parts):
            self._out_of_order(text, "only the first sample comes without a forecast")
        if any(p.missing for p in parts) and n == 1:
            self._out_of_order(text, "the first sample has a value in every channel")
        self.transcript.samples.append(sample)
        self._next_sample = n + 1
        self._advance_line()
        return sample

    def _sample(self, m: re.Match) -> Sample:
        if self.transcript.channels > 1:
            self._out_of_order(m[0], f"a sample of one channel where {self.transcript.channels} were due")
        return self._take_sample(m[0], self._value_part(int(m[1]), m, 2, m[0]))

    def _channels_sample(self, m: re.Match):
        """"#N  1: ...  |  2: ...": a part a channel, in turn."""
        n = int(m[1])
        parts = []
        for k, text in enumerate(m[2].split(_PART_SEPARATOR), start=1):
            part = _CHANNEL_PART.fullmatch(text)
            if part is None or int(part[1]) != k:
                return self._unexpected(m[0], "not a console line of the stream firmware")
            if part[2] is not None:
                parts.append(Sample(n, None, float(part[2]), None, text[len(part[1]) + 2:]))
            else:
                parts.append(self._value_part(n, part, 3, text[len(part[1]) + 2:]))
        tr = self.transcript
        if len(parts) < 2:
            return self._unexpected(m[0], "not a console line of the stream firmware")
        if tr.channels == 1 and not tr.samples:
            tr.channels = len(parts)  # its start-up lines went by unread
        elif len(parts) != tr.channels:
            self._out_of_order(m[0], f"a sample of {len(parts)} channels where {tr.channels} were due")
        sample = Sample(n, None, None, None, m[0], anomaly=any(p.anomaly for p in parts), channels=tuple(parts))
        return self._take_sample(m[0], sample)

    def _fan(self, m: re.Match):
        ahead = []
        for field_ in _FAN_FIELD.finditer(m[3]):
            low, high = (float(field_[3]), float(field_[4])) if field_[3] is not None else (None, None)
            ahead.append(Ahead(int(field_[1]), float(field_[2]), low, high))
        if [a.h for a in ahead] != list(range(1, len(ahead) + 1)):
            return self._unexpected(m[0], "a fan whose horizons are not 1, 2, 3 ... in turn")
        fans = self.transcript.fans
        if fans and fans[-1].horizon != len(ahead):
            return self._unexpected(m[0], f"a fan {len(ahead)} samples ahead after one {fans[-1].horizon} ahead")
        channel = int(m[2]) if m[2] is not None else 1
        if m[2] is not None and self._channel_of(m[0], channel):
            due = fans[-1].channel % self.transcript.channels + 1 if fans and fans[-1].n == int(m[1]) else 1
            if channel != due:
                self._out_of_order(m[0], f"channel {channel}'s fan where channel {due}'s was due")
        elif m[2] is None and self.transcript.channels > 1:
            self._out_of_order(m[0], "a fan without its channel on a console of several")
        fan = Fan(int(m[1]), tuple(ahead), m[0], channel)
        last = self._last_sample()
        if last is not None and fan.n != last:
            self._out_of_order(m[0], f"a fan after sample {fan.n} after the line of sample {last}")
        fans.append(fan)
        return fan

    def _ahead_score(self, m: re.Match) -> AheadScore:
        return AheadScore(int(m[1]), float(m[2]), float(m[3]), int(m[4]), int(m[5]),
                          float(m[6]) if m[6] is not None else None,
                          int(m[7]) if m[7] is not None else 0,
                          float(m[8]) if m[8] is not None else None)

    def _ahead_after_summary(self, m: re.Match):
        """A horizon's line after the summary's last: the summary grows by it."""
        summaries = self.transcript.summaries
        score = self._ahead_score(m)
        if score.h != len(summaries[-1].ahead) + 1:
            return self._unexpected(m[0], f"horizon {score.h} where {len(summaries[-1].ahead) + 1} was due")
        summaries[-1] = replace(summaries[-1], ahead=summaries[-1].ahead + (score,))
        self._after_summary = True
        return score

    def _last_sample(self) -> int | None:
        samples = self.transcript.samples
        return samples[-1].n if samples else None

    def _unprefixed(self, text: str | None, m: re.Match) -> str:
        """The line's text; an event without its channel on a console of several is named."""
        if text is None and self.transcript.channels > 1:
            self._out_of_order(m[0], "an event without its channel on a console of several")
        return text or m[0]

    def _event_from(self, m: re.Match, channel: int = 1, text: str | None = None) -> Event:
        text = self._unprefixed(text, m)
        events = [e for e in self.transcript.events if e.channel == channel]
        number, start = int(m[1]), int(m[2])
        if start != self._last_sample():
            self._out_of_order(text, f"an event from sample {start} after the line of sample "
                                     f"{self._last_sample()}")
        if any(e.id >= number for e in events):
            self._out_of_order(text, f"event {number} after event {max(e.id for e in events)}")
        event = Event(number, start, channel=channel)
        self.transcript.events.append(event)
        return event

    def _event_ended(self, m: re.Match, channel: int = 1, text: str | None = None):
        text = self._unprefixed(text, m)
        if int(m[2]) != self._last_sample():  # said after the line of the first sample back
            self._out_of_order(text, f"an event's end at sample {m[2]} after the line of sample "
                                     f"{self._last_sample()}")
        return self._event_end(m, ENDED, channel, text)

    def _event_normal(self, m: re.Match, channel: int = 1, text: str | None = None):
        return self._event_end(m, NEW_NORMAL, channel, self._unprefixed(text, m))

    def _event_end(self, m: re.Match, kind: str, channel: int, text: str):
        events = self.transcript.events
        number, end, samples = int(m[1]), int(m[2]), int(m[3])
        at = next((k for k, e in enumerate(events) if e.id == number and e.channel == channel), None)
        if at is None:  # it began before this console (a resume)
            event = Event(number, None, end, kind, samples, channel)
            events.append(event)
            return event
        if events[at].kind is not None:
            return self._unexpected(text, f"event {number} {events[at].kind} at sample {events[at].end} already")
        event = events[at] = Event(number, events[at].start, end, kind, samples, channel)
        return event

    def _rejected(self, m: re.Match) -> Rejected:
        line = int(m[1])
        if self._next_line is not None and line != self._next_line:
            self._out_of_order(m[0], f"line {line} rejected where line {self._next_line} was due")
        item = Rejected(line, m[2], m[3])
        self.transcript.rejected.append(item)
        self._next_line = line + 1
        return item

    # -- the summary ----------------------------------------------------------------

    def _summary_start(self, m: re.Match):
        self._summary, self._part, self._parts = m, None, []
        return None

    def _summary_failed(self, text: str, reason: str) -> Unexpected:
        self._summary, self._part, self._parts = None, None, []
        return self._unexpected(text, reason)

    def _summary_line(self, text: str):
        """The summary's lines after its first; the Summary once the last is in.

        One channel: its scores (or "no forecasts scored yet ..."), the lines
        on the forecasters, the intervals, the anomalies and the horizons, and
        model/naive.  Several: those lines for each channel in turn, "channel
        c: " before each, then the geometric mean of their ratios."""
        prefix = _CHANNEL_PREFIX.fullmatch(text)
        channel, rest = (int(prefix[1]), prefix[2]) if prefix else (None, text)
        part = self._part
        if part is None:  # the summary's second line, or a channel's first
            due = len(self._parts) + 1
            if channel is None and not self._parts:
                scores = _SCORES.fullmatch(text)
                if scores is None and text != NO_SCORES:
                    return self._summary_failed(text, "the summary's second line was due")
                self._part = _SummaryPart(None, scores)
                return None
            if channel is None:
                return self._summary_end(text)
            scores = _SCORES.fullmatch(rest)
            if scores is None:
                return self._summary_failed(text, f"channel {due}'s scores were due")
            if channel != due:
                return self._summary_failed(text, f"channel {channel}'s scores where channel {due}'s were due")
            self._part = _SummaryPart(channel, scores)
            return None
        if channel != part.channel:
            return self._summary_failed(text, "the summary's last line was due" if part.channel is None
                                        else f"a summary line of channel {part.channel} was due")
        for pattern in (_ALONE, _INTERVAL, _ANOMALIES, _IMPORTED):
            extra = pattern.fullmatch(rest)
            if extra is not None:
                part.extras[pattern] = extra
                return None
        ahead = _AHEAD_SCORE.fullmatch(rest)
        if ahead is not None:
            score = self._ahead_score(ahead)
            if score.h != len(part.ahead) + 1:
                return self._summary_failed(text, f"horizon {score.h} where {len(part.ahead) + 1} was due")
            part.ahead.append(score)
            return None
        m = _RATIO.fullmatch(rest)
        if m is None:
            return self._summary_failed(text, "the summary's last line was due")
        summary = self._part_summary(part, m)
        self._part = None
        if part.channel is not None:
            self._parts.append(summary)
            return None
        self._summary = None
        self.transcript.summaries.append(summary)
        self._after_summary = True
        return summary

    def _part_summary(self, part: _SummaryPart, m: re.Match) -> Summary:
        head, scores = self._summary, part.scores
        alone, interval, anomalies, imported = (part.extras.get(p) for p in (_ALONE, _INTERVAL, _ANOMALIES, _IMPORTED))
        return Summary(
            lines=int(head[1]), samples=int(head[2]), rejected=int(head[3]),
            model_mse=float(scores[1]) if scores else None,
            naive_mse=float(scores[2]) if scores else None,
            ratio=None if m[1] == "-" else float(m[1]), ratio_text=m[1],
            linear_mse=float(alone[1]) if alone else None,
            network_mse=float(alone[2]) if alone else None,
            weights=(float(alone[3]), float(alone[4]), float(alone[5])) if alone else None,
            coverage=float(interval[2]) if interval else None,
            intervals=int(interval[3]) if interval else None,
            mean_width=float(interval[4]) if interval else None,
            naive_mean_width=float(interval[6]) if interval else None,
            median_width=float(interval[5]) if interval and interval[5] else None,
            naive_median_width=float(interval[7]) if interval and interval[7] else None,
            anomalies=int(anomalies[1]) if anomalies else None,
            events=int(anomalies[2]) if anomalies and anomalies[2] else None,
            regimes=int(anomalies[3]) if anomalies else None,
            imported_at=int(imported[1]) if imported else None,
            ahead=tuple(part.ahead),
            without_value=int(scores[4]) if scores and scores[4] else 0)

    def _summary_end(self, text: str):
        """The last line of a summary of several channels: the mean of their ratios."""
        head, parts = self._summary, self._parts
        mean = _MEAN_RATIO.fullmatch(text)
        if mean is None and not (text.startswith("model/naive - (") and _RATIO.fullmatch(text)):
            return self._summary_failed(text, f"channel {len(parts) + 1}'s scores or the summary's last line "
                                              "were due")
        changed = sum(p.ratio is not None for p in parts)
        averaged = int(mean[2]) if mean else 0
        if averaged != changed:
            self._out_of_order(text, f"a mean over {averaged} channels where {changed} changed")
        if len(parts) != self.transcript.channels:
            self._out_of_order(text, f"a summary of {len(parts)} channels where {self.transcript.channels} "
                                     "were due")
        self._summary, self._parts = None, []
        summary = Summary(lines=int(head[1]), samples=int(head[2]), rejected=int(head[3]), model_mse=None,
                          naive_mse=None, ratio=float(mean[1]) if mean else None,
                          ratio_text=mean[1] if mean else "-", channels=tuple(parts), averaged=averaged)
        self.transcript.summaries.append(summary)
        return summary


def parse(data: bytes | str) -> Transcript:
    """Parses a whole transcript."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    parser = Parser()
    parser.feed(data)
    return parser.finish()


def trailing_mse(errors: list[float], window: int) -> list[float]:
    """At each error, the mean of the squares of the latest `window` errors up to it."""
    means = []
    for k in range(len(errors)):
        latest = errors[max(0, k + 1 - window):k + 1]
        means.append(sum(e * e for e in latest) / len(latest))
    return means
