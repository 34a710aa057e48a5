"""The stream firmware's forecasts against baselines: errors, their cache, the table.

Over the same samples `first`..N (1-based) of a series, the errors (value
minus forecast) of:

  device    the firmware's forecast, as it printed it
  naive     next = last
  AR(p)     statsmodels AutoReg with a constant and p lags, fitted on samples
            1..n-1 and forecasting sample n, refitted for every n

compared as mean squared errors and their ratios: to the naive forecast's
(below 1 is better than repeating the last value), and the device's to the
better of the autoregressive models (below 1: the device beats both).  Over
all series: how many have a ratio above 1.00 (and above 1.02), and the
geometric mean of each ratio.  A ratio that is not a number (a forecaster that
diverged) counts as worse, and makes the geometric mean not a number.

The autoregressive errors take long on long series (a fit a sample), so they
are cached: one file per series and lag count, named by a hash of the values,
the lag count, `first`, the method and statsmodels' version.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import tempfile
from dataclasses import dataclass

METHOD = "statsmodels AutoReg, trend c, fitted on samples 1..n-1, forecasting sample n"
THRESHOLDS = (1.00, 1.02)  # a ratio above this is "worse"


# -- the errors -------------------------------------------------------------------


def naive_errors(values: list[float], first: int) -> list[float]:
    """Errors of "next = last" for samples first.. (1-based)."""
    return [values[n - 1] - values[n - 2] for n in range(first, len(values) + 1)]


def autoregressive_errors(values: list[float], lags: int, first: int) -> list[float]:
    """Errors of AR(lags) one-step forecasts of samples first.. (1-based), fitted on the past."""
    import warnings

    from statsmodels.tsa.ar_model import AutoReg

    warnings.simplefilter("ignore")  # statsmodels' notes on short fits
    errors = []
    for n in range(first, len(values) + 1):
        past = values[:n - 1]  # samples 1..n-1
        fitted = AutoReg(past, lags=lags, trend="c").fit()
        errors.append(values[n - 1] - float(fitted.forecast(1)[0]))
    return errors


def statsmodels_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("statsmodels")
    except metadata.PackageNotFoundError:
        return "unknown"


def cache_key(values: list[float], lags: int, first: int, version: str) -> str:
    """Names the errors of AR(lags) from sample `first` on for these values."""
    text = json.dumps({"values": [repr(float(v)) for v in values], "lags": lags,
                       "first": first, "method": METHOD, "statsmodels": version})
    return hashlib.sha256(text.encode()).hexdigest()


def cache_read(directory: str, key: str, count: int) -> list[float] | None:
    """The cached errors for `key`, or None (absent, unreadable, or not `count` of them)."""
    try:
        with open(os.path.join(directory, key + ".json")) as f:
            errors = json.load(f)["errors"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if not isinstance(errors, list) or len(errors) != count:
        return None
    return [float(e) for e in errors]


def cache_write(directory: str, key: str, errors: list[float], about: dict) -> None:
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".partial-")
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(dict(about, method=METHOD, errors=errors), f)
        os.replace(temporary, os.path.join(directory, key + ".json"))
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


# -- the figures --------------------------------------------------------------------


def mse(errors: list[float]) -> float:
    return sum(e * e for e in errors) / len(errors)


def ratio(mse_: float, reference: float) -> float:
    if reference == 0:
        return 1.0 if mse_ == 0 else math.inf
    return mse_ / reference


def worse(r: float, threshold: float) -> bool:
    return not r <= threshold  # a ratio that is not a number is worse


def geometric_mean(ratios: list[float]) -> float:
    if not ratios:
        return math.nan
    if any(math.isnan(r) or r < 0 for r in ratios):
        return math.nan
    if any(r == 0 for r in ratios):
        return math.nan if any(math.isinf(r) for r in ratios) else 0.0
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios))


@dataclass
class Result:
    """One series' figures over samples first..last."""
    key: str
    name: str
    package: str
    first: int
    last: int  # the number of samples the firmware accepted
    rejected: int  # data lines the firmware rejected (gaps)
    naive_mse: float
    device_mse: float
    ar_mse: dict[int, float]  # by lag count
    firmware_summary: dict  # what the firmware said after "end"

    @property
    def scored(self) -> int:
        return self.last - self.first + 1

    @property
    def device_ratio(self) -> float:
        return ratio(self.device_mse, self.naive_mse)

    def ar_ratio(self, lags: int) -> float:
        return ratio(self.ar_mse[lags], self.naive_mse)

    @property
    def better_ar(self) -> int:
        """The lag count of the better autoregressive model (the fewer lags on a tie)."""
        return min(self.ar_mse, key=lambda p: (self.ar_mse[p], p))

    @property
    def device_to_better_ar(self) -> float:
        return ratio(self.device_mse, self.ar_mse[self.better_ar])


def result(key, name, package, values, device_errors, ar_errors, first, rejected=0,
           firmware_summary=None) -> Result:
    """The figures of one series from its values and the forecasters' errors from `first` on."""
    return Result(key, name, package, first, len(values), rejected,
                  mse(naive_errors(values, first)), mse(device_errors),
                  {p: mse(e) for p, e in ar_errors.items()}, firmware_summary or {})


@dataclass
class Summary:
    series: int
    worse: dict[str, dict[float, int]]  # column -> threshold -> series above it
    geometric_means: dict[str, float]  # column -> geometric mean of its ratios


def columns(lags: list[int]) -> list[str]:
    """The ratio columns, in the table's order."""
    return ["device"] + [f"AR({p})" for p in lags] + ["device/better AR"]


def ratios(r: Result, lags: list[int]) -> list[float]:
    return [r.device_ratio] + [r.ar_ratio(p) for p in lags] + [r.device_to_better_ar]


def summarise(results: list[Result], lags: list[int]) -> Summary:
    by_column = list(zip(*(ratios(r, lags) for r in results))) or [()] * len(columns(lags))
    names = columns(lags)
    return Summary(
        len(results),
        {name: {t: sum(worse(x, t) for x in column) for t in THRESHOLDS}
         for name, column in zip(names, by_column)},
        {name: geometric_mean(list(column)) for name, column in zip(names, by_column)})


def _g(x: float) -> str:
    return f"{x:.4g}"


def _r(x: float) -> str:
    return f"{x:.3f}"


def _interval_columns(results: list[Result]) -> list[str]:
    """The firmware's interval figures the table shows: those any series has."""
    return [c for c in ("coverage", "median_width")
            if any(r.firmware_summary.get(c) is not None for r in results)]


def _interval_cells(r: Result, shown: list[str]) -> list[str]:
    f = r.firmware_summary
    cells = []
    if "coverage" in shown:
        cells.append("–" if f.get("coverage") is None else f"{f['coverage']:.1f}%")
    if "median_width" in shown:
        width, naive = f.get("median_width"), f.get("naive_median_width")
        cells.append("–" if width is None or naive is None else f"{_g(width)} ({_r(ratio(width, naive))})")
    return cells


def markdown(results: list[Result], lags: list[int]) -> str:
    """The table: a row a series, then the two summary rows.  Where the firmware
    gives them, the share of values inside its intervals and their median width
    (in parentheses: over next = last's) close each row."""
    shown = _interval_columns(results)
    ar = " | ".join(f"AR({p}) MSE (/naive)" for p in lags)
    extra = "".join({"coverage": " inside the interval |",
                     "median_width": " median interval width (/next = last's) |"}[c] for c in shown)
    lines = [f"| series | samples scored | naive MSE | device MSE (/naive) | {ar} | "
             "device / better AR |" + extra,
             "|---|---|---|---|" + "---|" * len(lags) + "---|" + "---|" * len(shown)]
    for r in results:
        cells = [r.name, f"{r.first}–{r.last}", _g(r.naive_mse),
                 f"{_g(r.device_mse)} ({_r(r.device_ratio)})"]
        cells += [f"{_g(r.ar_mse[p])} ({_r(r.ar_ratio(p))})" for p in lags]
        cells.append(f"{_r(r.device_to_better_ar)} (AR({r.better_ar}))")
        cells += _interval_cells(r, shown)
        lines.append("| " + " | ".join(cells) + " |")
    s = summarise(results, lags)
    low, high = THRESHOLDS
    blank = " |" * len(shown)
    counts = [f"{s.worse[c][low]} ({s.worse[c][high]})" for c in columns(lags)]
    lines.append(f"| **ratio above {low:.2f} (above {high:.2f})**, of {s.series} series | | | "
                 + " | ".join(counts) + " |" + blank)
    means = [_r(s.geometric_means[c]) for c in columns(lags)]
    lines.append("| **geometric mean of the ratios** | | | " + " | ".join(means) + " |" + blank)
    return "\n".join(lines)


def _number(x: float):
    return x if math.isfinite(x) else str(x)  # JSON has no nan or inf


def as_json(results: list[Result], lags: list[int], about: dict) -> dict:
    """Every figure, per series and over all, for other tools."""
    s = summarise(results, lags)
    series = []
    for r in results:
        series.append({
            "key": r.key, "name": r.name, "package": r.package,
            "samples": r.last, "rejected_lines": r.rejected,
            "scored_from": r.first, "scored_to": r.last, "scored": r.scored,
            "naive_mse": _number(r.naive_mse),
            "device_mse": _number(r.device_mse), "device_ratio": _number(r.device_ratio),
            "ar": {str(p): {"mse": _number(r.ar_mse[p]), "ratio": _number(r.ar_ratio(p))}
                   for p in lags},
            "better_ar_lags": r.better_ar,
            "device_to_better_ar": _number(r.device_to_better_ar),
            "firmware_summary": {k: _number(v) if isinstance(v, float) else v
                                 for k, v in r.firmware_summary.items()},
        })
    return {
        **about,
        "lags": lags,
        "method": METHOD,
        "series": series,
        "summary": {
            "series": s.series,
            "ratio_above": {f"{t:.2f}": {c: s.worse[c][t] for c in columns(lags)}
                            for t in THRESHOLDS},
            "geometric_mean": {c: _number(v) for c, v in s.geometric_means.items()},
        },
    }


def interval_markdown(results: list[Result], coverage: int) -> str:
    """The intervals' table, from the firmware's summaries, and two summary rows."""
    medians = any(r.firmware_summary.get("median_width") is not None for r in results)
    lines = ["| series | values with an interval | inside | mean width | next = last's |"
             + (" median width | next = last's median |" if medians else ""),
             "|---|---|---|---|---|" + ("---|---|" if medians else "")]
    within = narrower = beats = 0
    for r in results:
        f = r.firmware_summary
        if f.get("coverage") is None:
            continue
        close = abs(f["coverage"] - coverage) <= 2.0
        within += close
        better = r.device_ratio < 1.0
        beats += better
        thinner = f["mean_width"] < f["naive_mean_width"]
        narrower += better and thinner
        median = ""
        if medians:
            width, naive = f.get("median_width"), f.get("naive_median_width")
            median = f" {'–' if width is None else _g(width)} | {'–' if naive is None else _g(naive)} |"
        lines.append(f"| {r.name} | {f['intervals']} | {f['coverage']:.1f}% | {_g(f['mean_width'])} | "
                     f"{_g(f['naive_mean_width'])} |" + median)
    blank = " | |" if medians else ""
    lines.append(f"| **inside within 2 points of {coverage}%** | | {within} of {len(lines) - 2} | | |" + blank)
    lines.append(f"| **narrower than next = last's where the device beats it** | | | {narrower} of {beats} | |"
                 + blank)
    return "\n".join(lines)
