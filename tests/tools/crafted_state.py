"""Learning states made by hand, in the stream firmware's format (tools/stream_state.py):
a small one the firmware could have written, and its export lines, to change
one thing at a time."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))

import stream_state  # noqa: E402


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def header(**changes) -> dict:
    """The default firmware's header (2-16-1, window 48, 2 epochs), an odd rate:
    every setting travels as its bits."""
    h = {"magic": stream_state.MAGIC, "version": stream_state.VERSION, "sequence": 0, "payload_bytes": 0,
         "inputs": 2, "hidden": 16, "outputs": 1, "window": 48, "epochs": 2, "rate": f32(0.01234567),
         "channels": 1, "horizon": 1}
    h["payload_bytes"] = stream_state.payload_size(h)
    h.update(changes)
    return h


def state(h: dict | None = None, **changes) -> dict:
    """After 3 samples (one line rejected): a window of 3 values about an
    origin, units to scale them by, parameters and a forecast of each kind."""
    h = h or header()
    s = stream_state.blank_state(h)
    window = h["window"] + 1
    params = stream_state.param_count(h["inputs"], h["hidden"], h["outputs"])
    s.update(lines=4, rejected=1, samples=3, origin=1234.5, value_mean=f32(0.5), value_square_mean=f32(2.25),
             change_square_mean=f32(1.0), last_seen=f32(-1.0), window_length=3,
             window=[0.0, f32(2.5), -1.0] + [0.0] * (window - 3),
             linear_window=[f32(0.25), f32(1.75), f32(-0.5)] + [0.0] * (window - 3),
             network_mean=f32(0.5), network_spread=f32(1.5), network_scale=f32(1.25),
             forecasts=[-1.0, f32(-0.75), f32(-0.8)], forecast=f32(-0.8), adam_t=4,
             params=[f32((k % 7 - 3) / 16) for k in range(params)],
             adam_m=[f32(1e-3)] * params, adam_v=[f32(1e-6)] * params)
    s.update(changes)
    return s


def lines(h: dict | None = None, s: dict | None = None) -> list[str]:
    """The export lines of a header and a state."""
    h = h or header()
    return stream_state.export_lines(h, stream_state.encode_state(h, s if s is not None else state(h)))


def text(line_list: list[str], end: str = "\n") -> str:
    return "".join(line + end for line in line_list)


def channels_header(channels: int, horizon: int = 1, **changes) -> dict:
    """A header of several channels: 2 inputs a channel, its payload's size."""
    h = header(channels=channels, inputs=2 * channels, horizon=horizon)
    h["payload_bytes"] = stream_state.payload_size(h)
    h.update(changes)
    return h


def channel_states(h: dict, **changes) -> list[dict]:
    """A state() a channel, each its own origin and forecast; channel 2 had no
    value at sample 2 (after the first, a sample without a value is possible)."""
    states = []
    for k in range(h["channels"]):
        s = state(h, origin=1234.5 + k, forecasts=[-1.0, f32(-0.75), f32(-0.8 + k / 8)])
        s["missing"] = 1 if k == 1 else 0
        s.update(changes)
        states.append(s)
    return states


def channel_lines(h: dict, states: list[dict]) -> list[str]:
    return stream_state.export_lines(h, stream_state.encode_channels(h, states))
