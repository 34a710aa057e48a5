"""Channels learned together against each learned alone: the scores and the tables.

A source's channels (its columns, measured together) go to a firmware of as
many channels, a row a sample, its cells comma-separated, an empty cell where
a channel has no value: the multichannel device.  Each channel also goes
alone to the one-channel firmware, its empty cells left out (rejected lines):
the univariate device.  Both forecast 1 to H samples ahead after every
sample (their fans).

Time is the multichannel device's samples 1..N: the rows it took (a row
with no value at all is rejected by it, and the next follows the previous
one).  For a channel and a horizon h, a target is a sample T, from `first`
on, where the channel has a value; its forecasts are made at the origin
T - h, knowing the rows up to the origin's:

  device        the multichannel device's fan after sample T - h, its
                channel's forecast h ahead and the interval made with it
  next = last   the channel's latest value at or before the origin (where
                the origin's own cell was empty, the one before it)
  seasonal      the channel's value one season before the target within the
                known past, sample T - s*ceil(h/s), or its latest before it
                where that cell was empty (s: the samples a season has,
                where the source knows one)
  univariate    the univariate device's fan after the channel's latest value
                at or before the origin, as many of its samples ahead as the
                channel has values from the origin to the target (h where no
                cell between them was empty); its interval likewise
  AR            tools/horizon_table.py's autoregressive model, refitted at
                every sample and iterated, its order chosen by its own errors
                so far, on the channel's values alone (as the univariate
                device sees them), as many of its samples ahead

Every forecaster is scored on the same targets: those a univariate forecast
reaches (its fan's horizon) and the AR has history for; where a channel has
no value nothing is scored.  Compared as mean squared errors and their ratios
to next = last's, and the multichannel device's to the univariate device's;
the share of targets inside each device's interval.  Summaries: at each
horizon the geometric means over channels, the channels where the
multichannel device is worse than next = last (or the univariate device) by
more than 2%, and those whose share inside is within 88-92%; the channels
against the univariate device at horizon 1, source by source.
"""

from __future__ import annotations

import bisect
import math
import statistics
from dataclasses import dataclass

import horizon_table as ht
import quality_table as qt
import stream_console as sc

WORSE = 1.02  # a ratio above this is worse
COVERAGE_BAND = (88.0, 92.0)  # the share inside the 90% interval wanted, inclusive


class Mismatch(Exception):
    """The two devices' runs do not fit together (another series, a fan
    missing); the message says where."""


@dataclass
class ChannelRuns:
    """A channel as the two devices took it."""
    values: list[float | None]  # at the multichannel device's samples 1..N; None where the cell was empty
    rows: list[int]  # the data line of each of its samples
    fans: dict[int, sc.Fan]  # the multichannel device's fans of this channel, by sample
    alone_values: list[float]  # the univariate device's samples
    alone_rows: list[int]  # their data lines
    alone_fans: dict[int, sc.Fan]


def accepted_rows(t: sc.Transcript) -> list[int]:
    """The data line of each sample of a run from nothing (the lines not rejected)."""
    rejected = {r.line for r in t.rejected}
    rows, line = [], 0
    for _ in t.samples:
        line += 1
        while line in rejected:
            line += 1
        rows.append(line)
    return rows


def channel_runs(together: sc.Transcript, channel: int, alone: sc.Transcript) -> ChannelRuns:
    """Channel `channel` (from 1) of the multichannel run, beside its run alone."""
    mine = together.channel(channel)
    return ChannelRuns([s.x for s in mine.samples], accepted_rows(together), ht.fans_by_sample(mine),
                       [s.x for s in alone.samples], accepted_rows(alone), ht.fans_by_sample(alone))


@dataclass
class Score:
    """One channel's figures h samples ahead, over its targets."""
    h: int
    targets: int
    device_mse: float
    naive_mse: float
    alone_mse: float
    ar_mse: float
    seasonal_mse: float | None  # None without a season
    intervals: int  # targets whose multichannel forecast came with an interval
    inside: int
    alone_intervals: int
    alone_inside: int
    left_out: int = 0  # targets with a value that a univariate or AR forecast did not reach

    @property
    def device_ratio(self) -> float:
        return qt.ratio(self.device_mse, self.naive_mse)

    @property
    def alone_ratio(self) -> float:
        return qt.ratio(self.alone_mse, self.naive_mse)

    @property
    def ar_ratio(self) -> float:
        return qt.ratio(self.ar_mse, self.naive_mse)

    @property
    def seasonal_ratio(self) -> float | None:
        return None if self.seasonal_mse is None else qt.ratio(self.seasonal_mse, self.naive_mse)

    @property
    def device_to_alone(self) -> float:
        return qt.ratio(self.device_mse, self.alone_mse)

    @property
    def coverage(self) -> float | None:
        return 100.0 * self.inside / self.intervals if self.intervals else None

    @property
    def alone_coverage(self) -> float | None:
        return 100.0 * self.alone_inside / self.alone_intervals if self.alone_intervals else None


def _latest(values: list[float | None]) -> list[float | None]:
    """At each sample, the latest value at or before it."""
    out, last = [], None
    for v in values:
        last = v if v is not None else last
        out.append(last)
    return out


def score(runs: ChannelRuns, horizons: list[int], first: int, season: int | None) -> dict[int, Score]:
    """Every horizon's figures over the channel's targets first..N."""
    values, latest = runs.values, _latest(runs.values)
    reach = max((f.horizon for f in runs.alone_fans.values()), default=0)
    ar_first = reach + 1  # the AR's forecasts of every step up to the fan's reach start here
    ar = ht.autoregressive(runs.alone_values, list(range(1, reach + 1)), ar_first) if reach else None
    scores = {}
    for h in horizons:
        errors: dict[str, list[float]] = {name: [] for name in ("device", "naive", "alone", "ar", "seasonal")}
        inside = [0, 0, 0, 0]  # intervals, inside; the univariate device's
        left_out = 0
        for target in range(first, len(values) + 1):
            value = values[target - 1]
            if value is None:
                continue
            origin = target - h
            k_target = bisect.bisect_right(runs.alone_rows, runs.rows[target - 1])
            k_origin = bisect.bisect_right(runs.alone_rows, runs.rows[origin - 1])
            if runs.alone_values[k_target - 1] != value or runs.alone_rows[k_target - 1] != runs.rows[target - 1]:
                raise Mismatch(f"sample {target} (line {runs.rows[target - 1]}) is {value!r} together and "
                               f"{runs.alone_values[k_target - 1]!r} alone")
            step = k_target - k_origin
            alone_fan = runs.alone_fans.get(k_origin)
            if alone_fan is None or alone_fan.horizon < step or k_target < ar_first:
                left_out += 1
                continue
            fan = runs.fans.get(origin)
            if fan is None or fan.horizon < h:
                raise Mismatch(f"no fan after sample {origin} reaching {h} ahead (for sample {target})")
            ahead, alone = fan.at(h), alone_fan.at(step)
            errors["device"].append(value - ahead.forecast)
            errors["naive"].append(value - latest[origin - 1])
            errors["alone"].append(value - alone.forecast)
            errors["ar"].append(value - ar.forecasts[step][k_target - ar_first])
            if season:
                errors["seasonal"].append(value - latest[ht.seasonal_source(target, h, season) - 1])
            for at, a in ((0, ahead), (2, alone)):
                if a.low is not None:
                    inside[at] += 1
                    inside[at + 1] += a.low <= value <= a.high
        if not errors["device"]:
            raise Mismatch(f"no target {h} ahead from sample {first} on")
        mse = {name: qt.mse(e) if e else None for name, e in errors.items()}
        scores[h] = Score(h, len(errors["device"]), mse["device"], mse["naive"], mse["alone"], mse["ar"],
                          mse["seasonal"] if season else None, *inside, left_out)
    return scores


@dataclass
class Channel:
    key: str  # SOURCE.COLUMN
    source: str  # the source's key
    source_name: str
    column: str
    samples: int  # the multichannel device's
    missing: int  # of them, without a value in this channel
    first: int  # the first target
    season: int | None
    scores: dict[int, Score]


# -- the summaries ------------------------------------------------------------------


def within(coverage: float | None) -> bool:
    return coverage is not None and COVERAGE_BAND[0] <= coverage <= COVERAGE_BAND[1]


@dataclass
class HorizonRow:
    h: int
    channels: int
    device: float  # geometric means over the channels: device / next = last
    alone: float  # the univariate device / next = last
    ar: float
    device_to_alone: float
    worse: int  # channels where the multichannel device is worse than next = last by more than 2%
    alone_worse: int  # where the univariate device is
    worse_than_alone: int  # where the multichannel device is worse than the univariate one by more than 2%
    coverage: list[float]  # each channel's share inside the multichannel device's interval
    alone_coverage: list[float]

    @property
    def within(self) -> int:
        return sum(map(within, self.coverage))

    @property
    def alone_within(self) -> int:
        return sum(map(within, self.alone_coverage))


def by_horizon(channels: list[Channel], horizons: list[int]) -> list[HorizonRow]:
    rows = []
    for h in horizons:
        s = [c.scores[h] for c in channels]
        rows.append(HorizonRow(
            h, len(s), qt.geometric_mean([x.device_ratio for x in s]), qt.geometric_mean([x.alone_ratio for x in s]),
            qt.geometric_mean([x.ar_ratio for x in s]), qt.geometric_mean([x.device_to_alone for x in s]),
            sum(qt.worse(x.device_ratio, WORSE) for x in s), sum(qt.worse(x.alone_ratio, WORSE) for x in s),
            sum(qt.worse(x.device_to_alone, WORSE) for x in s),
            [x.coverage for x in s if x.coverage is not None],
            [x.alone_coverage for x in s if x.alone_coverage is not None]))
    return rows


@dataclass
class SourceRow:
    """A source's channels (or all of them) against the univariate device at one horizon."""
    name: str
    ratios: list[tuple[str, float]]  # (column, multichannel / univariate MSE)

    @property
    def worse(self) -> int:
        return sum(qt.worse(r, WORSE) for _, r in self.ratios)

    @property
    def mean(self) -> float:
        return qt.geometric_mean([r for _, r in self.ratios])


def versus_alone(channels: list[Channel], h: int) -> list[SourceRow]:
    """A row a source, in the order met, then one of every channel."""
    rows: dict[str, SourceRow] = {}
    for c in channels:
        rows.setdefault(c.source, SourceRow(c.source_name, [])).ratios.append(
            (c.column, c.scores[h].device_to_alone))
    return list(rows.values()) + [SourceRow("all channels", [r for row in rows.values() for r in row.ratios])]


# -- the tables ------------------------------------------------------------------------


def _r(x: float | None) -> str:
    return "–" if x is None else f"{x:.3f}"


def _percent(x: float | None) -> str:
    return "–" if x is None else f"{x:.1f}%"


def _spread(values: list[float]) -> str:
    if not values:
        return "–"
    return f"{min(values):.1f}–{max(values):.1f}% ({statistics.median(values):.1f}%)"


def versus_alone_markdown(rows: list[SourceRow], h: int) -> str:
    lines = [f"| source | channels | multichannel / univariate MSE, +{h}, each channel | "
             f"worse than the univariate device (by 2%) | geometric mean |",
             "|---|---|---|---|---|"]
    for r in rows:
        each = ", ".join(f"{column} {_r(ratio)}" for column, ratio in r.ratios) if r.name != "all channels" else ""
        name = f"**{r.name}**" if r.name == "all channels" else r.name
        lines.append(f"| {name} | {len(r.ratios)} | {each} | {r.worse} | {_r(r.mean)} |")
    return "\n".join(lines)


def horizon_markdown(rows: list[HorizonRow], level: int) -> str:
    low, high = COVERAGE_BAND
    lines = ["| samples ahead | channels | multichannel / next = last | worse than next = last (by 2%) | "
             "univariate / next = last | univariate worse (by 2%) | AR / next = last | "
             "multichannel / univariate | multichannel worse than univariate (by 2%) | "
             f"inside the multichannel {level}% interval: least–most (median) | within {low:g}–{high:g}% | "
             f"inside the univariate one | within {low:g}–{high:g}% |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r.h} | {r.channels} | {_r(r.device)} | {r.worse} | {_r(r.alone)} | {r.alone_worse} | "
                     f"{_r(r.ar)} | {_r(r.device_to_alone)} | {r.worse_than_alone} | {_spread(r.coverage)} | "
                     f"{r.within} of {len(r.coverage)} | {_spread(r.alone_coverage)} | "
                     f"{r.alone_within} of {len(r.alone_coverage)} |")
    return "\n".join(lines)


def source_markdown(channels: list[Channel], horizons: list[int]) -> str:
    """A source's table: a row a channel and horizon."""
    seasonal = any(c.season for c in channels)
    head = ("| channel | samples ahead | targets | multichannel / next = last | univariate / next = last | "
            "AR / next = last | " + ("seasonal / next = last | " if seasonal else "")
            + "multichannel / univariate | inside: multichannel | univariate |")
    lines = [head, "|---" * head.count(" | ") + "|---|"]
    for c in channels:
        for h in horizons:
            s = c.scores[h]
            name = f"{c.column} ({c.missing} without a value)" if c.missing and h == horizons[0] else c.column
            cells = [name if h == horizons[0] else "", f"+{h}", str(s.targets), _r(s.device_ratio),
                     _r(s.alone_ratio), _r(s.ar_ratio)]
            cells += [_r(s.seasonal_ratio)] if seasonal else []
            cells += [_r(s.device_to_alone), _percent(s.coverage), _percent(s.alone_coverage)]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def _number(x):
    if isinstance(x, float) and not math.isfinite(x):
        return str(x)  # JSON has no nan or inf
    return x


def as_json(channels: list[Channel], horizons: list[int], about: dict) -> dict:
    def figures(s: Score) -> dict:
        out = {name: getattr(s, name) for name in (
            "targets", "left_out", "device_mse", "naive_mse", "alone_mse", "ar_mse", "seasonal_mse", "intervals",
            "inside", "alone_intervals", "alone_inside", "device_ratio", "alone_ratio", "ar_ratio",
            "seasonal_ratio", "device_to_alone", "coverage", "alone_coverage")}
        return {k: _number(v) for k, v in out.items()}

    return {
        **about,
        "horizons": horizons,
        "coverage_band": list(COVERAGE_BAND),
        "channels": [{"key": c.key, "source": c.source, "column": c.column, "samples": c.samples,
                      "missing": c.missing, "first_target": c.first, "season": c.season,
                      "horizons": {str(h): figures(c.scores[h]) for h in horizons}} for c in channels],
        "by_horizon": [{"h": r.h, "channels": r.channels,
                        "geometric_mean": {k: _number(getattr(r, k)) for k in ("device", "alone", "ar",
                                                                               "device_to_alone")},
                        "worse_than_next_is_last": r.worse, "alone_worse_than_next_is_last": r.alone_worse,
                        "worse_than_alone": r.worse_than_alone, "coverage_within_band": r.within,
                        "alone_coverage_within_band": r.alone_within,
                        "coverage": r.coverage, "alone_coverage": r.alone_coverage}
                       for r in by_horizon(channels, horizons)],
        "versus_alone_at_1": [{"source": r.name, "ratios": dict(r.ratios), "worse": r.worse,
                               "geometric_mean": _number(r.mean)}
                              for r in versus_alone(channels, horizons[0])] if 1 in horizons else [],
    }
