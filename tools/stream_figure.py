"""The stream figure: the series with the forecasts above, the running errors below.

Drawn from a parsed stream console (stream_console.py) with matplotlib's Agg
backend; the file's extension (.png, .svg, .pdf) picks the format.  Above, the
samples and the forecast the firmware made for each before it came, the
interval made with it as a band and the samples flagged as anomalies marked;
below,
the mean squared error over a trailing window, of the model and of the naive
forecast "next = last", on one log axis: where the model's curve runs under
the naive one, the device forecasts better than repeating the last value.

The value axis follows the samples (their range and a margin of a tenth of it
each side): a forecast or an interval far outside, as after a surprise, is
cut at the edge rather than squeezing the series into a line.

A build that forecasts further ahead prints fans ("ahead #N  +1=F [L..U] ...",
after every sample or on the command "ahead"): the latest fan is drawn after
its sample, its forecasts 1..H samples ahead as a line from the sample they
were made after and their intervals as a band (a horizon without an interval
yet leaves a gap in it), and a third panel shows it close up with the latest
samples.  The value axes then take in the fan's forecasts too, and the close
up its band.  Without fans the figure is as above.
"""

from __future__ import annotations

import math
import os

import stream_console as sc
from figure import FORMATS, MissingPackage, require_matplotlib  # noqa: F401  (for tools/stream)

_SERIES_COLOUR = "#1d3557"
_FORECAST_COLOUR = "#e63946"
_NAIVE_COLOUR = "#8d99ae"
_BETTER_COLOUR = "#2a9d8f"
_WORSE_COLOUR = "#e76f51"
_NEUTRAL_COLOUR = "#6c757d"
_FAN_COLOUR = "#7b2cbf"


def trailing_window(count: int) -> int:
    """The running error's window: about a twelfth of the series, 10 to 100 samples."""
    return max(10, min(100, count // 12))


def scored(t: sc.Transcript) -> list[tuple[int, float, float]]:
    """(sample number, model error, naive error) of every sample with a forecast."""
    rows = []
    for before, sample in zip(t.samples, t.samples[1:]):
        if sample.n == before.n + 1 and sample.error is not None:
            rows.append((sample.n, sample.error, sample.x - before.x))
    return rows


def verdict(t: sc.Transcript) -> tuple[str, str]:
    """(the figure's subtitle, its colour): the summary's model/naive ratio, in words."""
    s = t.summary
    if t.panic:
        return f"the firmware panicked: {t.panic_message or 'no message'}", _WORSE_COLOUR
    if s is None:
        return "no summary: the run ended early; drawn as far as it went", _NEUTRAL_COLOUR
    if s.ratio is None:
        return "no forecast scored yet (fewer than 2 samples)", _NEUTRAL_COLOUR
    if s.naive_mse == 0:
        return ("the naive forecast (next = last) made no error: the series is constant, "
                "there is nothing to beat"), _NEUTRAL_COLOUR
    if not math.isfinite(s.ratio):
        return f"model/naive {s.ratio_text}: the model's errors are not finite", _WORSE_COLOUR
    if s.ratio < 1:
        words = (f"the device's squared error is {100 * s.ratio:.0f}% of the naive "
                 "forecast's (next = last)")
        colour = _BETTER_COLOUR
    else:
        words = "the device does no better than the naive forecast (next = last)"
        colour = _WORSE_COLOUR
    return f"model/naive {s.ratio_text} over samples 2 to {s.samples}: {words}", colour


MARGIN = 0.1  # of the samples' range, each side of the value axis


def value_limits(samples: list[sc.Sample], fan: sc.Fan | None = None,
                 band: bool = False) -> tuple[float, float] | None:
    """The value axis: the samples' range (and the fan's forecasts', and with
    `band` its intervals') and a margin (None with neither)."""
    values = [s.x for s in samples] + ([a.forecast for a in fan.ahead] if fan else [])
    if fan and band:
        values += [x for a in fan.ahead if a.low is not None for x in (a.low, a.high)]
    values = [v for v in values if math.isfinite(v)]
    if not values:
        return None
    low, high = min(values), max(values)
    margin = MARGIN * (high - low) or max(abs(high) * MARGIN, 1.0)  # a constant series: around it
    return low - margin, high + margin


def latest_fan(t: sc.Transcript) -> sc.Fan | None:
    """The fan to draw: the latest, if the console has one with forecasts in it."""
    fan = t.fan
    return fan if fan is not None and fan.ahead else None


HEADER_INCHES = 1.07  # the title and subtitle, above the panels


def draw(t: sc.Transcript, path: str, target: str, data_name: str = ""):
    """Writes the figure for the stream console `t` to `path`; returns it."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        raise ValueError(f"{path}: the file name must end in one of {', '.join(FORMATS)}")
    require_matplotlib()
    from matplotlib.figure import Figure

    fan = latest_fan(t)
    height = 8.2 if fan is None else 11.6
    fig = Figure(figsize=(11, height), dpi=110)
    fig.patch.set_facecolor("white")
    if fan is None:
        series_ax, error_ax = fig.subplots(2, 1, height_ratios=[1.2, 1], sharex=True)
        fig.subplots_adjust(left=0.08, right=0.975, top=0.87, bottom=0.075, hspace=0.2)
    else:
        grid = fig.add_gridspec(3, 1, height_ratios=[1.2, 1, 1])
        series_ax = fig.add_subplot(grid[0])
        error_ax = fig.add_subplot(grid[1], sharex=series_ax)
        fan_ax = fig.add_subplot(grid[2])
        fig.subplots_adjust(left=0.08, right=0.975, top=1 - HEADER_INCHES / height,
                            bottom=0.62 / height, hspace=0.3)

    learned = f"learning {data_name} as it arrives" if data_name else "learning a series as it arrives"
    fig.text(0.5, 1 - 0.205 / height, f"larkspur-stream: {learned} · {target}", ha="center", va="top",
             fontsize=14, fontweight="bold")
    subtitle, colour = verdict(t)
    fig.text(0.5, 1 - 0.558 / height, subtitle, ha="center", va="top", fontsize=11.5, color=colour,
             fontweight="bold")

    _draw_series(series_ax, t, fan)
    _draw_errors(error_ax, t)
    if fan is not None:
        _draw_fan(fan_ax, t, fan)
    fig.savefig(path, facecolor="white")
    return fig


def _placeholder(ax, text: str) -> None:
    ax.text(0.5, 0.5, text, ha="center", va="center", transform=ax.transAxes, fontsize=12,
            color=_NEUTRAL_COLOUR, style="italic")


def _grid(ax) -> None:
    ax.grid(True, color="#dddddd", linewidth=0.8)
    ax.set_axisbelow(True)


def _fan_lines(ax, t: sc.Transcript, fan: sc.Fan, dense: bool) -> None:
    """The fan after its sample: the forecasts from that sample's value on, the
    intervals as a band (gaps where a horizon has none)."""
    start = next((s for s in reversed(t.samples) if s.n == fan.n), None)
    steps = [fan.n + a.h for a in fan.ahead]
    forecasts = [a.forecast for a in fan.ahead]
    if start is not None:  # drawn on from the value it was made after
        steps, forecasts = [start.n] + steps, [start.x] + forecasts
    ax.plot(steps, forecasts, color=_FAN_COLOUR, linewidth=1.6, marker="" if dense else ".",
            markersize=5, label=f"forecasts 1 to {fan.horizon} ahead, made after sample {fan.n}")
    if any(a.low is not None for a in fan.ahead):
        ax.fill_between([fan.n + a.h for a in fan.ahead],
                        [a.low if a.low is not None else math.nan for a in fan.ahead],
                        [a.high if a.high is not None else math.nan for a in fan.ahead],
                        color=_FAN_COLOUR, alpha=0.2, linewidth=0, label="their intervals")


def _draw_series(ax, t: sc.Transcript, fan: sc.Fan | None = None) -> None:
    coverage = t.settings.coverage if t.settings else None
    band = f", with its {coverage}% interval" if coverage else ""
    ax.set_title(f"(a) The series, and the forecast the device made for each sample before it came{band}",
                 loc="left", fontsize=11)
    ax.set_ylabel("value")
    _grid(ax)
    samples = t.samples
    if not samples:
        _placeholder(ax, "no samples in the console")
        return
    dense = len(samples) > 400
    ax.plot([s.n for s in samples], [s.x for s in samples], color=_SERIES_COLOUR,
            linewidth=1.0 if dense else 1.6, label="sample")
    forecasts = [(s.n, s.forecast) for s in samples
                 if s.forecast is not None and math.isfinite(s.forecast)]
    ax.plot([f[0] for f in forecasts], [f[1] for f in forecasts], color=_FORECAST_COLOUR,
            linewidth=0.9 if dense else 1.2, linestyle="-" if dense else "--",
            label="forecast made one sample ahead")
    bands = [(s.n, s.low, s.high) for s in samples
             if s.low is not None and math.isfinite(s.low) and math.isfinite(s.high)]
    if bands:
        inside = sum(s.inside for s in samples if s.inside is not None)
        ax.fill_between([b[0] for b in bands], [b[1] for b in bands], [b[2] for b in bands],
                        color=_FORECAST_COLOUR, alpha=0.15, linewidth=0, step="mid",
                        label=f"interval ({100.0 * inside / len(bands):.1f}% of samples inside)")
    flagged = [s for s in samples if s.anomaly]
    if flagged:
        ax.scatter([s.n for s in flagged], [s.x for s in flagged], marker="x", s=40, color=_WORSE_COLOUR,
                   zorder=3, label=f"anomaly ({len(flagged)} flagged: not learned from)")
    if fan is not None:
        _fan_lines(ax, t, fan, dense)
    limits = value_limits(samples, fan)
    if limits:
        ax.set_ylim(*limits)
    if t.rejected:
        ax.text(0.99, 0.03, f"{len(t.rejected)} data line(s) rejected, not drawn",
                transform=ax.transAxes, ha="right", fontsize=9, color=_NEUTRAL_COLOUR)
    imported = t.summary.imported_at if t.summary else None
    if imported:
        ax.axvline(imported + 0.5, color=_NEUTRAL_COLOUR, linewidth=1.2, linestyle=":",
                   label=f"state imported at sample {imported}: learned elsewhere before, here after")
    ax.legend(loc="upper left", fontsize=9, framealpha=0.95)


def _positive(values: list[float]) -> list[float]:
    return [v if v > 0 and math.isfinite(v) else math.nan for v in values]


def _draw_errors(ax, t: sc.Transcript) -> None:
    rows = scored(t)
    window = trailing_window(len(rows))
    ax.set_title(f"(b) Squared error over the latest {window} samples: the device against "
                 "\u201cnext = last\u201d", loc="left", fontsize=11)
    ax.set_xlabel("sample")
    ax.set_ylabel("mean squared error (log)")
    _grid(ax)
    if not rows:
        _placeholder(ax, "no forecasts scored")
        return
    numbers = [r[0] for r in rows]
    model = _positive(sc.trailing_mse([r[1] for r in rows], window))
    naive = _positive(sc.trailing_mse([r[2] for r in rows], window))
    shown = [v for v in model + naive if not math.isnan(v)]
    if not shown:
        _placeholder(ax, "every error is 0 (or not finite): nothing to draw on a log axis")
        return
    ax.set_yscale("log")
    ax.set_ylim(min(shown) / 1.6, max(shown) * 6)  # room for the legend above the curves
    ax.plot(numbers, naive, color=_NAIVE_COLOUR, linewidth=1.8,
            label="naive forecast: next = last")
    ax.plot(numbers, model, color=_FORECAST_COLOUR, linewidth=1.8, label="the device's forecast")
    ax.fill_between(numbers, model, naive, where=[m < n for m, n in zip(model, naive)],
                    color=_BETTER_COLOUR, alpha=0.25, linewidth=0, label="device better")
    ax.fill_between(numbers, model, naive, where=[m > n for m, n in zip(model, naive)],
                    color=_WORSE_COLOUR, alpha=0.2, linewidth=0, label="naive better")
    ax.legend(loc="upper right", fontsize=9, framealpha=0.95, ncol=2)


def fan_window(fan: sc.Fan) -> int:
    """The latest samples shown beside the fan close up: three times its horizon, at least 24."""
    return max(24, 3 * fan.horizon)


def _draw_fan(ax, t: sc.Transcript, fan: sc.Fan) -> None:
    coverage = t.settings.coverage if t.settings else None
    band = f" and their {coverage}% intervals" if coverage else " and their intervals"
    ax.set_title(f"(c) Close up: the latest forecasts, 1 to {fan.horizon} samples ahead of sample {fan.n},{band}",
                 loc="left", fontsize=11)
    ax.set_xlabel("sample")
    ax.set_ylabel("value")
    _grid(ax)
    recent = [s for s in t.samples if fan.n - fan_window(fan) < s.n <= fan.n]
    if recent:
        ax.plot([s.n for s in recent], [s.x for s in recent], color=_SERIES_COLOUR, linewidth=1.6,
                marker=".", markersize=4, label="sample")
        forecasts = [(s.n, s.forecast) for s in recent if s.forecast is not None and math.isfinite(s.forecast)]
        ax.plot([f[0] for f in forecasts], [f[1] for f in forecasts], color=_FORECAST_COLOUR, linewidth=1.0,
                linestyle="--", label="forecast made one sample ahead")
    _fan_lines(ax, t, fan, dense=False)
    limits = value_limits(recent, fan, band=True)  # close up, the whole band
    if limits:
        ax.set_ylim(*limits)
    ax.set_xlim(fan.n - fan_window(fan) + 0.5, fan.n + fan.horizon + 0.5)
    ax.legend(loc="upper left", fontsize=9, framealpha=0.95)
