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
