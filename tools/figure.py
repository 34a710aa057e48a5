"""The training figure: the loss by epoch above, the report's series below.

Drawn from a parsed transcript (see transcript.py) with matplotlib's Agg
backend; the file's extension (.png, .svg, .pdf) picks the format.  Used by
tools/plot on a saved transcript and by tools/run --plot after a run.
"""

from __future__ import annotations

import os

import transcript as tr


class MissingPackage(Exception):
    """A Python module the tool needs is not installed; the message says which package."""


def require_matplotlib():
    """Imports matplotlib with the Agg backend, or raises MissingPackage."""
    try:
        import matplotlib
    except ImportError:
        raise MissingPackage(
            "matplotlib is not installed for /usr/bin/python3: "
            "install Debian's package python3-matplotlib (apt-get install python3-matplotlib)"
        ) from None
    matplotlib.use("Agg")
    return matplotlib


FORMATS = (".png", ".svg", ".pdf")

_COLOURS = {
    tr.CONVERGED: "#2a9d8f",
    tr.EPOCH_LIMIT: "#e76f51",
    tr.TRUNCATED: "#6c757d",
    tr.PANIC: "#c1121f",
}
_LOSS_COLOUR = "#264653"
_TRUE_COLOUR = "#1d3557"
_PRED_COLOUR = "#e63946"
_THRESHOLD_COLOUR = "#c1121f"
_SMALLEST_PRINTED = 1e-6  # "%.6f" shows nothing smaller than this


def outcome_text(t: tr.Transcript) -> str:
    """The outcome as the figure's title says it: the transcript's own one-line account."""
    return t.describe()


def notes(t: tr.Transcript) -> list[str]:
    """What the figure cannot show, one sentence each, for standard error."""
    said = []
    if t.panic:
        said.append(f"the firmware panicked ({t.panic_message or 'no message'}); drew what came before")
    elif not t.complete:
        if t.training_end is None:
            said.append(
                "the transcript ends during training"
                + (f" (last log epoch {t.log[-1].epoch})" if t.log else " (no log line)")
                + "; drew what there is"
            )
        else:
            said.append(
                f"the transcript is truncated: drew {len(t.report)} of {tr.REPORT_ROWS} report rows"
            )
    skipped = [e for e in t.log if not tr.finite(e.loss)]
    if skipped:
        said.append(f"{len(skipped)} log line(s) with a loss of nan or inf are not drawn")
    return said


def draw(t: tr.Transcript, path: str, target: str) -> None:
    """Writes the figure for transcript `t` to `path`; `target` names where it ran."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        raise ValueError(f"{path}: the file name must end in one of {', '.join(FORMATS)}")
    require_matplotlib()
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 8.6), dpi=110)
    fig.patch.set_facecolor("white")
    loss_ax, series_ax = fig.subplots(2, 1, height_ratios=[1.15, 1])
    fig.subplots_adjust(left=0.085, right=0.975, top=0.865, bottom=0.075, hspace=0.36)

    fig.text(0.5, 0.975, f"larkspur: GRU online training · {target}", ha="center",
             va="top", fontsize=14, fontweight="bold")
    fig.text(0.5, 0.932, outcome_text(t), ha="center", va="top", fontsize=12,
             color=_COLOURS[t.outcome], fontweight="bold")

    _draw_loss(loss_ax, t)
    _draw_series(series_ax, t)
    fig.savefig(path, facecolor="white")


def _placeholder(ax, text: str) -> None:
    ax.text(
        0.5, 0.5, text, ha="center", va="center", transform=ax.transAxes, fontsize=12,
        color="#6c757d", style="italic",
    )


def _draw_loss(ax, t: tr.Transcript) -> None:
    ax.set_title("(a) Training loss, logged every 1024 epochs", loc="left", fontsize=11)
    ax.set_xlabel("epoch")
    ax.set_ylabel("loss  (½ Σ error² over 24 steps)")
    ax.set_yscale("log")
    ax.set_xlim(-400, tr.MAX_EPOCHS + 900)
    ax.grid(True, which="major", color="#dddddd", linewidth=0.8)
    ax.grid(True, which="minor", axis="y", color="#f3f3f3", linewidth=0.5)
    ax.set_axisbelow(True)

    points = [e for e in t.log if tr.finite(e.loss)]
    # Room above and below the data and the threshold line.
    values = [e.loss if e.loss > 0 else _SMALLEST_PRINTED / 2 for e in points]
    values.append(tr.LOSS_THRESHOLD)
    low, high = min(values), max(values)
    if not points:
        low, high = 1e-5, 10.0
    ax.set_ylim(low / 4, high * 6)

    ax.axhline(tr.LOSS_THRESHOLD, color=_THRESHOLD_COLOUR, linestyle="--", linewidth=1.2,
               label="stop threshold 0.0001")
    ax.axvline(tr.MAX_EPOCHS, color="#888888", linestyle=":", linewidth=1.2,
               label=f"epoch limit ({tr.MAX_EPOCHS})")

    shown = [e for e in points if e.loss > 0]
    floored = [e for e in points if e.loss <= 0]
    if shown:
        ax.plot([e.epoch for e in shown], [e.loss for e in shown], color=_LOSS_COLOUR,
                marker="o", markersize=4.5, linewidth=1.6, label="loss at a logged epoch")
    if floored:
        ax.plot([e.epoch for e in floored], [_SMALLEST_PRINTED / 2] * len(floored),
                linestyle="none", marker="v", color=_LOSS_COLOUR, markersize=7,
                label="printed as 0.000000")

    converged = t.converged_epoch
    if converged is not None and points and points[-1].epoch == converged:
        last = points[-1]
        y = last.loss if last.loss > 0 else _SMALLEST_PRINTED / 2
        ax.plot([last.epoch], [y], linestyle="none", marker="*", markersize=17,
                color=_COLOURS[tr.CONVERGED], markeredgecolor="black", markeredgewidth=0.6, zorder=5,
                label=f"converged at epoch {converged}")
        ax.annotate(
            f"epoch {converged}\nloss={last.text}",
            xy=(last.epoch, y), xytext=(0, 26), textcoords="offset points",
            ha="center", va="bottom", fontsize=9.5, color="black",
            arrowprops=dict(arrowstyle="-", color="#555555", linewidth=0.8),
        )
    elif t.training_end is not None and t.training_end[0] == tr.EPOCH_LIMIT and points:
        last = points[-1]
        ax.annotate(
            f"last log line, epoch {last.epoch}\nloss={last.text}: not below 0.0001",
            xy=(last.epoch, last.loss), xytext=(-12, 28), textcoords="offset points",
            ha="right", va="bottom", fontsize=9.5,
            arrowprops=dict(arrowstyle="-", color="#555555", linewidth=0.8),
        )
    elif t.training_end is None and points:
        last = points[-1]
        ax.annotate(
            "transcript ends here", xy=(last.epoch, last.loss), xytext=(10, 18),
            textcoords="offset points", fontsize=9.5, color="#6c757d", style="italic",
            arrowprops=dict(arrowstyle="-", color="#6c757d", linewidth=0.8),
        )

    if not t.log:
        _placeholder(ax, "no training log in the transcript")
    ax.legend(loc="upper right", fontsize=9, framealpha=0.95)


def _draw_series(ax, t: tr.Transcript) -> None:
    ax.set_title("(b) After training: the network's prediction of the next sample",
                 loc="left", fontsize=11)
    ax.set_xlabel("step t   (input x = sin(0.2·t), target = sin(0.2·(t+1)))")
    ax.set_ylabel("value")
    ax.set_xlim(-0.7, tr.REPORT_ROWS - 0.3)
    ax.set_ylim(-1.3, 1.3)
    ax.set_xticks(range(0, tr.REPORT_ROWS, 2))
    ax.grid(True, color="#dddddd", linewidth=0.8)
    ax.set_axisbelow(True)
    ax.axhline(0, color="#999999", linewidth=0.8)

    rows = t.report
    if rows:
        steps = [r.t for r in rows]
        ax.plot(steps, [r.true for r in rows], color=_TRUE_COLOUR, linewidth=2.2, marker="o",
                markersize=5, label="true next sample")
        preds = [(r.t, r.pred) for r in rows if tr.finite(r.pred)]
        ax.plot([p[0] for p in preds], [p[1] for p in preds], color=_PRED_COLOUR,
                linestyle="--", linewidth=1.4, marker="x", markersize=8, markeredgewidth=1.8,
                label="network's prediction")
        errors = [abs(r.pred - r.true) for r in rows if tr.finite(r.pred) and tr.finite(r.true)]
        if errors:
            worst = max(errors)
            ax.text(0.015, 0.05, f"largest |prediction − true| = {worst:.3f}",
                    transform=ax.transAxes, fontsize=9.5, color="#333333",
                    bbox=dict(boxstyle="round,pad=0.3", facecolor="white", edgecolor="#cccccc"))
        if len(rows) < tr.REPORT_ROWS:
            start = len(rows) - 0.5
            ax.axvspan(start, tr.REPORT_ROWS - 0.3, color="#e9ecef", zorder=0)
            ax.text((start + tr.REPORT_ROWS) / 2, 0, "not in the transcript", ha="center",
                    va="center", fontsize=11, color="#6c757d", style="italic")
        ax.legend(loc="upper right", fontsize=9, framealpha=0.95)
    elif t.panic:
        _placeholder(ax, "no report: the firmware panicked")
    else:
        _placeholder(ax, "no report in the transcript")
