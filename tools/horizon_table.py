"""Forecasts 1 to H samples ahead against baselines: the forecasters, the scores, the tables.

For a channel's samples y(1)..y(N) and a horizon h, every forecaster gives
the forecast of each target sample T, first..N, made h samples earlier: at
the origin T-h, knowing y(1)..y(T-h) alone.

  device        the firmware's fan after sample T-h ("ahead #T-h ..."), its
                forecast h ahead, and the interval made with it
  next = last   y(T-h): the value at the forecast's origin, repeated
  seasonal      y(T - s*ceil(h/s)): the value one season before the target
                within the known past (s: the samples a season has, where the
                source knows one)
  AR            an autoregressive model with a constant, fitted by least squares
                on every value up to the origin (its exact normal equations,
                added to a sample at a time and solved at every origin) and
                iterated h steps, its forecasts taking the place of the values
                not known yet.  Its order p is chosen among ORDERS at every
                origin and for every horizon by the errors so far: the order whose
                forecasts h ahead with targets known by then have the least mean
                squared error, among the orders fitted on at least twice as many
                rows as they have coefficients (the fewer lags on a tie, the
                fewest before any is scored; next = last before any is fitted).
                Only the past chooses, as on a device: the better of fixed orders
                picked afterwards would know the future.

All over the same targets: the first is `first`, or where a season needs it
later, s*ceil(H/s) + 1 for the largest horizon H, so that every forecaster
has the history it needs.  Compared as mean squared errors and as their
ratios to next = last's (below 1 is better than repeating the last value),
and the device's to the AR's; and the share of targets inside the device's
interval, where it gave one.  Over all channels, for each horizon: the
geometric mean of each ratio, the channels where the device is worse than
next = last by more than 2%, and the least and the most share inside.
"""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass, field

import quality_table as qt
import stream_console as sc

ORDERS = (1, 4, 12)
WORSE = 1.02  # a ratio above this is worse than next = last
CLOSE = 2.0  # the share inside within this many points of the coverage asked for


class Missing(Exception):
    """The console lacks a fan a target needs; the message says which."""


def first_target(first: int, season: int | None, horizons: list[int]) -> int:
    """The first target scored: `first`, or later where the season needs it."""
    if not season:
        return first
    longest = max(horizons)
    return max(first, season * math.ceil(longest / season) + 1)


def seasonal_source(target: int, h: int, season: int) -> int:
    """The sample (1-based) whose value the seasonal naive forecast of `target`,
    made h samples before it, repeats: one season before it, within the known past."""
    return target - season * math.ceil(h / season)


# -- the autoregressive models --------------------------------------------------------


def ar_paths(values: list[float], order: int, longest: int):
    """AR(order)'s forecasts: an array whose row t (1-based origin) holds the
    forecasts of samples t+1..t+longest made knowing y(1)..y(t), in columns
    1..longest; not a number where the model had too few rows to be fitted."""
    import numpy as np

    y = np.asarray(values, dtype=float)
    centre = y[0]  # the fit is the same about any origin; nearer one, better conditioned
    z = y - centre
    k = order + 1
    paths = np.full((len(y) + 1, longest + 1), np.nan)
    normal = np.zeros((k, k))
    right = np.zeros(k)
    row = np.empty(k)
    row[0] = 1.0
    for t in range(1, len(y)):  # the origin: y(1)..y(t) known, z[0..t-1]
        newest = t - 1
        if newest >= order:  # one more row: z[newest] on the constant and its lags
            row[1:] = z[newest - order:newest][::-1]
            normal += np.outer(row, row)
            right += row * z[newest]
        if t - order < 2 * k:
            continue
        coefficients = np.linalg.lstsq(normal, right, rcond=None)[0]
        constant, lags = coefficients[0], coefficients[1:]
        history = list(z[t - order:t][::-1])  # newest first
        for h in range(1, longest + 1):
            forecast = constant + float(np.dot(lags, history[:order]))
            history.insert(0, forecast)
            paths[t, h] = forecast + centre
    return paths


@dataclass
class ArForecasts:
    forecasts: dict[int, list[float]]  # horizon -> forecast of each target, first..N
    orders: dict[int, dict[int, int]]  # horizon -> order -> targets it forecast (0: next = last)


def autoregressive(values: list[float], horizons: list[int], first: int, orders=ORDERS) -> ArForecasts:
    """The AR forecasts of targets first..N, h ahead, the order chosen by the errors so far."""
    longest = max(horizons)
    paths = {p: ar_paths(values, p, longest) for p in orders}
    squares = {(p, h): 0.0 for p in orders for h in horizons}
    scored = {(p, h): 0 for p in orders for h in horizons}
    out = ArForecasts({h: [] for h in horizons}, {h: {} for h in horizons})
    for t in range(1, len(values)):
        for p in orders:  # the errors known now: of the forecasts whose target is sample t
            for h in horizons:
                if t - h >= 1 and not math.isnan(paths[p][t - h, h]):
                    squares[p, h] += (values[t - 1] - paths[p][t - h, h]) ** 2
                    scored[p, h] += 1
        for h in horizons:
            if t + h < first or t + h > len(values):
                continue
            fitted = [p for p in orders if not math.isnan(paths[p][t, h])]
            ranked = [p for p in fitted if scored[p, h]]
            if ranked:
                p = min(ranked, key=lambda q: (squares[q, h] / scored[q, h], q))
            else:
                p = fitted[0] if fitted else 0
            out.forecasts[h].append(float(paths[p][t, h]) if p else values[t - 1])
            out.orders[h][p] = out.orders[h].get(p, 0) + 1
    return out


# -- the scores -------------------------------------------------------------------------


@dataclass
class HorizonScore:
    """One channel's figures for forecasts h samples ahead, over its targets."""
    h: int
    targets: int
    device_mse: float
    naive_mse: float
    ar_mse: float
    seasonal_mse: float | None  # None without a season
    intervals: int  # targets whose forecast came with an interval
    inside: int
    mean_width: float | None
    ar_orders: dict[int, int] = field(default_factory=dict)

    @property
    def device_ratio(self) -> float:
        return qt.ratio(self.device_mse, self.naive_mse)

    @property
    def ar_ratio(self) -> float:
        return qt.ratio(self.ar_mse, self.naive_mse)

    @property
    def seasonal_ratio(self) -> float | None:
        return None if self.seasonal_mse is None else qt.ratio(self.seasonal_mse, self.naive_mse)

    @property
    def device_to_ar(self) -> float:
        return qt.ratio(self.device_mse, self.ar_mse)

    @property
    def coverage(self) -> float | None:
        """The share of targets inside the interval, in percent, of those that had one."""
        return 100.0 * self.inside / self.intervals if self.intervals else None


def fans_by_sample(t: sc.Transcript) -> dict[int, sc.Fan]:
    return {f.n: f for f in t.fans}


def score(values: list[float], fans: dict[int, sc.Fan], horizons: list[int], first: int,
          season: int | None, ar: ArForecasts) -> dict[int, HorizonScore]:
    """Every horizon's figures over targets first..len(values); `ar` made for the same."""
    scores = {}
    targets = range(first, len(values) + 1)
    for h in horizons:
        device, naive, seasonal, widths = [], [], [], []
        inside = 0
        for target in targets:
            origin = target - h
            fan = fans.get(origin)
            if fan is None or fan.horizon < h:
                raise Missing(f"no fan after sample {origin} reaching {h} ahead (for sample {target})")
            ahead, value = fan.at(h), values[target - 1]
            device.append(value - ahead.forecast)
            naive.append(value - values[origin - 1])
            if season:
                seasonal.append(value - values[seasonal_source(target, h, season) - 1])
            if ahead.low is not None:
                widths.append(ahead.high - ahead.low)
                inside += ahead.low <= value <= ahead.high
        ar_errors = [values[target - 1] - f for target, f in zip(targets, ar.forecasts[h])]
        scores[h] = HorizonScore(h, len(targets), qt.mse(device), qt.mse(naive), qt.mse(ar_errors),
                                 qt.mse(seasonal) if season else None, len(widths), inside,
                                 sum(widths) / len(widths) if widths else None, dict(ar.orders[h]))
    return scores


@dataclass
class Channel:
    key: str
    source: str  # the source's name
    column: str
    package: str
    samples: int  # the firmware accepted
    rejected: int  # data lines it rejected (gaps)
    first: int  # the first target
    season: int | None
    scores: dict[int, HorizonScore]
    firmware: dict = field(default_factory=dict)  # the summary's figures for each horizon, as printed


@dataclass
class HorizonSummary:
    h: int
    channels: int
    device: float  # geometric means of the ratios to next = last
    ar: float
    device_to_ar: float
    seasonal: float
    seasonal_channels: int
    worse: int  # channels where the device is worse than next = last by more than 2%
    coverage: list[float]  # each channel's share inside, where it had intervals
    close: int  # of which within CLOSE points of the coverage asked for


def summarise(channels: list[Channel], horizons: list[int], level: int) -> list[HorizonSummary]:
    rows = []
    for h in horizons:
        scores = [c.scores[h] for c in channels]
        seasonal = [s.seasonal_ratio for s in scores if s.seasonal_ratio is not None]
        coverage = [s.coverage for s in scores if s.coverage is not None]
        rows.append(HorizonSummary(
            h, len(scores), qt.geometric_mean([s.device_ratio for s in scores]),
            qt.geometric_mean([s.ar_ratio for s in scores]), qt.geometric_mean([s.device_to_ar for s in scores]),
            qt.geometric_mean(seasonal), len(seasonal), sum(qt.worse(s.device_ratio, WORSE) for s in scores),
            coverage, sum(abs(c - level) <= CLOSE for c in coverage)))
    return rows


# -- the tables ---------------------------------------------------------------------------


def _r(x: float | None) -> str:
    return "–" if x is None else f"{x:.3f}"


def _percent(x: float | None) -> str:
    return "–" if x is None else f"{x:.1f}%"


def summary_markdown(rows: list[HorizonSummary], level: int) -> str:
    lines = ["| samples ahead | channels | device / next = last | worse than next = last (by 2%) | "
             "AR / next = last | device / AR | seasonal / next = last | "
             f"inside the {level}% interval: least–most (median) | within {CLOSE:g} points of {level}% |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        seasonal = f"{_r(r.seasonal)} ({r.seasonal_channels})" if r.seasonal_channels else "–"
        inside = (f"{min(r.coverage):.1f}–{max(r.coverage):.1f}% ({statistics.median(r.coverage):.1f}%)"
                  if r.coverage else "–")
        lines.append(f"| {r.h} | {r.channels} | {_r(r.device)} | {r.worse} | {_r(r.ar)} | {_r(r.device_to_ar)} | "
                     f"{seasonal} | {inside} | {r.close} of {len(r.coverage)} |")
    return "\n".join(lines)


def channel_markdown(channels: list[Channel], horizons: list[int]) -> str:
    """A row a channel: for each horizon the device's and the AR's ratios to
    next = last, and the seasonal naive forecast's where there is a season."""
    lines = ["| source | channel | samples (targets) | " + " | ".join(f"+{h}" for h in horizons) + " |",
             "|---|---|---|" + "---|" * len(horizons)]
    for c in channels:
        cells = []
        for h in horizons:
            s = c.scores[h]
            cell = f"{_r(s.device_ratio)} · AR {_r(s.ar_ratio)}"
            if s.seasonal_ratio is not None:
                cell += f" · seasonal {_r(s.seasonal_ratio)}"
            cells.append(cell)
        targets = c.scores[horizons[0]].targets
        lines.append(f"| {c.source} | {c.column} | {c.samples} ({targets}) | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def coverage_markdown(channels: list[Channel], horizons: list[int]) -> str:
    lines = ["| source | channel | " + " | ".join(f"+{h}" for h in horizons) + " |",
             "|---|---|" + "---|" * len(horizons)]
    for c in channels:
        lines.append(f"| {c.source} | {c.column} | "
                     + " | ".join(_percent(c.scores[h].coverage) for h in horizons) + " |")
    return "\n".join(lines)


def _number(x):
    if isinstance(x, float) and not math.isfinite(x):
        return str(x)  # JSON has no nan or inf
    return x


def as_json(channels: list[Channel], horizons: list[int], level: int, about: dict) -> dict:
    def horizon(s: HorizonScore) -> dict:
        figures = {"targets": s.targets, "device_mse": s.device_mse, "naive_mse": s.naive_mse,
                   "ar_mse": s.ar_mse, "seasonal_mse": s.seasonal_mse, "device_ratio": s.device_ratio,
                   "ar_ratio": s.ar_ratio, "seasonal_ratio": s.seasonal_ratio, "device_to_ar": s.device_to_ar,
                   "intervals": s.intervals, "inside": s.inside, "coverage": s.coverage,
                   "mean_width": s.mean_width, "ar_orders": {str(p): n for p, n in sorted(s.ar_orders.items())}}
        return {k: _number(v) for k, v in figures.items()}

    return {
        **about,
        "horizons": horizons,
        "orders": list(ORDERS),
        "channels": [{"key": c.key, "source": c.source, "column": c.column, "package": c.package,
                      "samples": c.samples, "rejected_lines": c.rejected, "first_target": c.first,
                      "season": c.season, "horizons": {str(h): horizon(c.scores[h]) for h in horizons},
                      "firmware": {str(h): {k: _number(v) for k, v in f.items()} for h, f in c.firmware.items()}}
                     for c in channels],
        "summary": [{"h": r.h, "channels": r.channels,
                     "geometric_mean": {"device": _number(r.device), "ar": _number(r.ar),
                                        "device_to_ar": _number(r.device_to_ar),
                                        "seasonal": _number(r.seasonal)},
                     "seasonal_channels": r.seasonal_channels, "worse_than_next_is_last": r.worse,
                     "coverage_least": min(r.coverage) if r.coverage else None,
                     "coverage_most": max(r.coverage) if r.coverage else None,
                     f"coverage_within_{CLOSE:g}_points": r.close}
                    for r in summarise(channels, horizons, level)],
    }
