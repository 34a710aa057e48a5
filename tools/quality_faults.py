"""Faults injected into real series, and how the stream firmware's anomaly
flags find them: the anomaly table of tools/stream-quality.

A series' typical change is the root mean square of its changes.  Each kind of
fault goes into a copy of the series at known samples (from sample 100 on, so
that the firmware has learned something first):

  spikes kx     20 isolated spikes, k typical changes up or down (k = 5, 6, 8,
                10), spread evenly over the series
  burst         20 spikes of 6 typical changes, one every 3 samples, from the
                middle of the series
  stuck         5 stretches of 10 samples where the sensor repeats the value
                before the stretch
  shift         from the middle on, every value 8 typical changes higher

and the firmware runs on it from nothing.  A spike counts as found when its
sample is flagged; a stuck stretch or a level shift when any of its samples
is flagged, or a change of regime is said within it.  False flags are the
flags of the run without faults, per 1,000 samples.  The error after the
burst is the firmware's mean squared error on the samples after it, over the
same samples' in the run without faults.

The events table: sustained events of each kind, at known samples, each kind
in its own copy of the series (up to 5 events a series, from sample 100 on,
at least 100 samples apart):

  step L        the series moved by 8 typical changes, up or down, for L
                samples (L = 10, 30, 100, 300, 500), then back to itself
  ramp          a ramp away of 8 typical changes over 20 samples, held for 30,
                then a ramp back over 20 (the last sample of which is the
                series itself again: 69 samples moved)
  stuck long    50 samples repeating the value before them

An event counts as found when any of its samples is flagged; beside it the
share of all the events' samples that were flagged, and how many the
firmware learned as the new normal (said so, or a change of regime, from the
event's first sample to the one after its last).  The device's error over
the whole faulty series is compared with next = last's on the same faulty
series (a ratio of mean squared errors); away from the events (from the first
event on, every sample neither in an event nor among the 20 after one) with
the device's own error on the same samples of the run without faults.

The same figures for labelled series: real series whose events a data set's
documentation or its own label column gives (tools/quality_series.py), where
the false flags are the flags away from the labelled events (and the 20 after
each), and the delay is the samples from an event's first to its first flag.
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass, field

START = 100  # no fault before this sample (0-based)
SPIKE_SIZES = (5, 6, 8, 10)  # typical changes
SPIKES = 20
BURST_EVERY = 3
STUCK_STRETCHES, STUCK_LENGTH = 5, 10
SHIFT_SIZE = 8

KINDS = tuple(f"spikes {k}x" for k in SPIKE_SIZES) + ("burst", "stuck", "shift")

# Sustained events: their size in typical changes, how many a series, the
# normal samples at least between two, the samples after each left out of
# the error away from them.
EVENT_SIZE = 8
STEP_LENGTHS = (10, 30, 100, 300, 500)
RAMP, HOLD = 20, 30
STUCK_LONG = 50
EVENTS, EVENT_GAP, AFTER = 5, 100, 20

EVENT_KINDS = tuple(f"step {n}" for n in STEP_LENGTHS) + ("ramp", "stuck long")
EVENT_TITLES = {**{f"step {n}": f"steps of {n} samples, {EVENT_SIZE} typical changes up or down, and back"
                   for n in STEP_LENGTHS},
                "ramp": f"ramps of {EVENT_SIZE} typical changes over {RAMP} samples, held {HOLD}, "
                        f"and back over {RAMP}",
                "stuck long": f"stretches of {STUCK_LONG} samples repeating the value before them"}


def typical_change(values: list[float]) -> float:
    changes = [b - a for a, b in zip(values, values[1:])]
    return math.sqrt(sum(c * c for c in changes) / len(changes))


@dataclass
class Faulty:
    """A series with faults: its values and the faults' samples (0-based)."""
    values: list[float]
    faults: list[list[int]]  # each fault's samples (one for a spike, a stretch for stuck)
    after: int = 0  # the first sample after the last fault (for the error after a burst)


def inject(values: list[float], kind: str, seed: int = 1) -> Faulty | None:
    """The series with faults of one kind, or None when it is too short for them."""
    rng = random.Random(seed)
    n, typical = len(values), typical_change(values)
    v = list(values)
    if kind.startswith("spikes") or kind == "burst":
        size = int(kind.split()[1][:-1]) if kind.startswith("spikes") else 6
        if kind == "burst":
            at = [n // 2 + BURST_EVERY * k for k in range(SPIKES)]
        else:
            step = (n - START - 2) // SPIKES
            at = [START + step * k for k in range(SPIKES)] if step >= 3 else []
        if not at or at[-1] >= n - 2:
            return None
        for i in at:
            v[i] = values[i] + rng.choice((-1.0, 1.0)) * size * typical
        return Faulty(v, [[i] for i in at], at[-1] + 1)
    if kind == "stuck":
        step = (n - START - STUCK_LENGTH) // STUCK_STRETCHES
        if step < 2 * STUCK_LENGTH:
            return None
        faults = []
        for k in range(STUCK_STRETCHES):
            first = START + step * k
            stretch = list(range(first, first + STUCK_LENGTH))
            for i in stretch:
                v[i] = values[first - 1]
            faults.append(stretch)
        return Faulty(v, faults)
    if kind == "shift":
        middle = n // 2
        if middle < START:
            return None
        for i in range(middle, n):
            v[i] = values[i] + SHIFT_SIZE * typical
        return Faulty(v, [[middle, middle + 1]])
    raise ValueError(f"no fault kind {kind!r}")


def event_shape(kind: str) -> list[float] | None:
    """The offsets of one event's samples from the series, in typical changes
    (None for a stuck stretch, which repeats a value instead)."""
    if kind.startswith("step "):
        length = int(kind.split()[1])
        if length not in STEP_LENGTHS:
            raise ValueError(f"no event kind {kind!r}")
        return [float(EVENT_SIZE)] * length
    if kind == "ramp":
        up = [EVENT_SIZE * k / RAMP for k in range(1, RAMP + 1)]
        return up + [float(EVENT_SIZE)] * HOLD + up[-2::-1]  # back to the series on the 20th
    if kind == "stuck long":
        return None
    raise ValueError(f"no event kind {kind!r}")


def inject_events(values: list[float], kind: str, seed: int = 1) -> Faulty | None:
    """The series with events of one kind, or None when it is too short for one."""
    shape = event_shape(kind)
    length = STUCK_LONG if shape is None else len(shape)
    rng = random.Random(seed)
    n, typical = len(values), typical_change(values)
    count = min(EVENTS, (n - START) // (length + EVENT_GAP))
    if count < 1:
        return None
    slot = (n - START) // count
    v = list(values)
    faults = []
    for k in range(count):
        first = START + slot * k
        samples = list(range(first, first + length))
        if shape is None:
            for i in samples:
                v[i] = values[first - 1]
        else:
            sign = rng.choice((-1.0, 1.0))
            for i, offset in zip(samples, shape):
                v[i] = values[i] + sign * offset * typical
        faults.append(samples)
    return Faulty(v, faults)


def _mse(errors: list[float]) -> float:
    return sum(e * e for e in errors) / len(errors) if errors else math.nan


def _ratio(a: float, b: float) -> float:
    if b == 0:
        return 1.0 if a == 0 else math.inf
    return a / b


def away_from(events: list[list[int]], n: int, first: int = 0) -> list[int]:
    """The samples from `first` to n-1 (0-based) in no event and not among the AFTER after one."""
    near = {i for e in events for i in range(e[0], e[-1] + 1 + AFTER)}
    return [i for i in range(first, n) if i not in near]


@dataclass
class EventScore:
    """How the firmware met the events of one copy of a series."""
    events: int  # events injected (or labelled)
    found: int  # of which any sample was flagged
    samples: int  # the events' samples
    flagged: int  # of which flagged
    new_normal: int  # events learned as the new normal
    device_mse: float  # over the whole series
    naive_mse: float  # next = last's, on the same values
    delays: list[int | None] = field(default_factory=list)  # samples to an event's first flag
    away_ratio: float = math.nan  # error away from the events over the run without them
    away_flags: float = math.nan  # flags per 1,000 samples away from the events

    @property
    def share(self) -> float:
        return self.flagged / self.samples if self.samples else math.nan

    @property
    def device_to_naive(self) -> float:
        return _ratio(self.device_mse, self.naive_mse)

    def add(self, other: "EventScore") -> None:
        for name in ("events", "found", "samples", "flagged", "new_normal"):
            setattr(self, name, getattr(self, name) + getattr(other, name))


def score_events(events: list[list[int]], values: list[float], errors: list[float | None],
                 flagged: set[int], new_normal: set[int],
                 clean_errors: list[float | None] | None = None, flags_from: int = 0) -> EventScore:
    """The figures for one run: the events' samples (0-based), the values sent,
    the device's errors (None where there was no forecast), the samples flagged
    and those where the firmware learned an event as the new normal; with the
    errors of the run without the events, the error away from them.  The flags
    away from the events are counted from sample `flags_from` on."""
    delays = []
    for e in events:
        hits = [i for i in e if i in flagged]
        delays.append(hits[0] - e[0] if hits else None)
    scored = [k for k in range(1, len(values)) if errors[k] is not None]
    score = EventScore(
        events=len(events),
        found=sum(d is not None for d in delays),
        samples=sum(len(e) for e in events),
        flagged=sum(i in flagged for e in events for i in e),
        new_normal=sum(any(e[0] <= i <= e[-1] + 1 for i in new_normal) for e in events),
        device_mse=_mse([errors[k] for k in scored]),
        naive_mse=_mse([values[k] - values[k - 1] for k in scored]),
        delays=delays)
    if events:
        away = away_from(events, len(values), min(e[0] for e in events))
        if clean_errors is not None:
            both = [k for k in away if errors[k] is not None and clean_errors[k] is not None]
            score.away_ratio = _ratio(_mse([errors[k] for k in both]), _mse([clean_errors[k] for k in both]))
        away = away_from(events, len(values), flags_from)
        score.away_flags = 1000.0 * sum(k in flagged for k in away) / len(away) if away else math.nan
    return score


@dataclass
class SeriesEvents:
    key: str
    name: str
    samples: int
    false_flags: float = math.nan  # per 1,000 samples of the run without events
    scores: dict[str, EventScore] = field(default_factory=dict)  # by kind


def _share(x: float) -> str:
    return "–" if math.isnan(x) else f"{x:.2f}"


def _fig(x: float) -> str:
    return "–" if math.isnan(x) else f"{x:.3f}"


def _geometric_mean(xs: list[float]) -> float:
    xs = [x for x in xs if not math.isnan(x)]
    if not xs or any(x <= 0 or math.isinf(x) for x in xs):
        return math.nan if not xs else (math.inf if any(math.isinf(x) for x in xs) else 0.0)
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


EVENT_HEAD = ("| series | samples | events found | their samples flagged | learned as the new normal | "
              "false flags /1000 | device / next = last | error away from the events |")


def _totals(rows: list[SeriesEvents], kind: str) -> tuple[EventScore, list[EventScore]]:
    scores = [r.scores[kind] for r in rows if kind in r.scores]
    total = EventScore(0, 0, 0, 0, 0, math.nan, math.nan)
    for s in scores:
        total.add(s)
    return total, scores


def events_markdown(rows: list[SeriesEvents], kind: str) -> str:
    """One kind's table: a row a series (– where it is too short), then all series."""
    lines = [EVENT_HEAD, "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        s = r.scores.get(kind)
        if s is None:
            lines.append(f"| {r.name} | {r.samples} | – | – | – | {r.false_flags:.1f} | – | – |")
            continue
        lines.append(f"| {r.name} | {r.samples} | {s.found}/{s.events} | {_share(s.share)} | "
                     f"{s.new_normal}/{s.events} | {r.false_flags:.1f} | {_fig(s.device_to_naive)} | "
                     f"{_fig(s.away_ratio)} |")
    total, scores = _totals(rows, kind)
    flags = [r.false_flags for r in rows if kind in r.scores]
    lines.append(f"| **all series** | {sum(r.samples for r in rows if kind in r.scores)} | "
                 f"{total.found}/{total.events} | {_share(total.share)} | {total.new_normal}/{total.events} | "
                 f"{sum(flags) / len(flags) if flags else math.nan:.1f} (mean) | "
                 f"{_fig(_geometric_mean([s.device_to_naive for s in scores]))} (geometric mean) | "
                 f"{_fig(max((s.away_ratio for s in scores if not math.isnan(s.away_ratio)), default=math.nan))}"
                 " (largest) |")
    return "\n".join(lines)


def events_overview(rows: list[SeriesEvents]) -> str:
    """A row a kind, over all series."""
    lines = ["| events | series | events found | their samples flagged | learned as the new normal | "
             "device / next = last (geometric mean) | error away from the events (largest) |",
             "|---|---|---|---|---|---|---|"]
    for kind in EVENT_KINDS:
        total, scores = _totals(rows, kind)
        if not scores:
            continue
        away = max((s.away_ratio for s in scores if not math.isnan(s.away_ratio)), default=math.nan)
        lines.append(f"| {kind} | {len(scores)} | {total.found}/{total.events} | {_share(total.share)} | "
                     f"{total.new_normal}/{total.events} | "
                     f"{_fig(_geometric_mean([s.device_to_naive for s in scores]))} | {_fig(away)} |")
    return "\n".join(lines)


@dataclass
class LabelledEvents:
    key: str
    name: str
    samples: int
    labels: str  # what the labels are, in words
    score: EventScore


def labelled_markdown(rows: list[LabelledEvents]) -> str:
    lines = ["| series | samples | labelled events | found | first flag (samples after the start) | "
             "their samples flagged | learned as the new normal | flags /1000 away from them | "
             "device / next = last |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        s = r.score
        delays = ", ".join("–" if d is None else str(d) for d in s.delays)
        flags = "–" if math.isnan(s.away_flags) else f"{s.away_flags:.1f}"
        lines.append(f"| {r.name} | {r.samples} | {r.labels} | {s.found}/{s.events} | {delays} | "
                     f"{_share(s.share)} | {s.new_normal}/{s.events} | {flags} | {_fig(s.device_to_naive)} |")
    return "\n".join(lines)


@dataclass
class Found:
    found: int = 0
    faults: int = 0

    @property
    def recall(self) -> float:
        return self.found / self.faults if self.faults else math.nan

    def add(self, other: "Found") -> None:
        self.found += other.found
        self.faults += other.faults


def found(faulty: Faulty, flagged: set[int], regimes: set[int]) -> Found:
    """How many of the faults were flagged (0-based samples flagged, and those
    where a change of regime was said)."""
    hits = sum(any(i in flagged or i in regimes for i in fault) for fault in faulty.faults)
    return Found(hits, len(faulty.faults))


@dataclass
class SeriesFaults:
    key: str
    name: str
    samples: int
    found: dict[str, Found] = field(default_factory=dict)  # by kind
    false_flags: float = math.nan  # per 1,000 samples of the run without faults
    error_after_burst: float = math.nan  # ratio to the run without faults


def markdown(rows: list[SeriesFaults]) -> str:
    head = "| series | samples | " + " | ".join(KINDS) + " | false flags /1000 | error after the burst |"
    lines = [head, "|---|---|" + "---|" * len(KINDS) + "---|---|"]
    totals = {k: Found() for k in KINDS}
    for r in rows:
        cells = [r.name, str(r.samples)]
        for k in KINDS:
            f = r.found.get(k)
            cells.append(f"{f.found}/{f.faults}" if f else "–")
            if f:
                totals[k].add(f)
        cells += [f"{r.false_flags:.1f}", f"{r.error_after_burst:.3f}"]
        lines.append("| " + " | ".join(cells) + " |")
    flags = [r.false_flags for r in rows]
    after = [r.error_after_burst for r in rows if math.isfinite(r.error_after_burst)]
    cells = [f"{totals[k].recall:.2f}" for k in KINDS]
    lines.append(f"| **recall, all series** | {sum(r.samples for r in rows)} | " + " | ".join(cells)
                 + f" | {sum(flags) / len(flags):.1f} (mean) | {max(after):.3f} (largest) |")
    return "\n".join(lines)
