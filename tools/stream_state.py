"""The stream firmware's learning state as bytes (larkspur-stream's format).

A state is a header and a payload, both little-endian fields in a fixed order
with no padding; a checkpoint slot in flash holds the header, the payload and a
CRC-32 (zlib's) over both.  `HEADER_FIELDS` and `state_fields` list them in
their order, as stream/saved_state.h does; `decode` and `encode` turn bytes
into a dict of fields and back, so that tools and tests can read a state and
craft one.

The firmware's "export" prints the same header and payload as text lines:

    state begin version 10 bytes N      (the header's 48 bytes and the payload's)
    state 0 <64 hex digits: bytes 0 to 31>
    state 32 <the next 32 bytes>            (the last line may carry fewer)
    state end crc 1a2b3c4d                  (CRC-32 of all the bytes)

`read_export` checks such lines whole, as the firmware checks an import, and
gives the header and the payload; `export_lines` makes them.  `state_problem`
checks a payload's fields against one another as the firmware does before it
uses them (counts, the window's length, every number finite and within the
values' limit).

A build of several channels (the header's `channels` C above 1, its
`inputs` 2 a channel) writes each channel's fields in turn, channel 1's
first, each the same list as one channel's (`state_fields`) with `missing`
(the samples without a value in that channel) after `samples`; its network
sees every channel, so its parameters and its round's inputs are of 2C
inputs.  `decode_channels` and `encode_channels` read and write them, and
`channels_problem` checks every channel as `state_problem` does, then that
they are at the same samples, "channel k: " before the reason, as the
firmware says it.
"""

from __future__ import annotations

import math
import re
import struct
import zlib
from dataclasses import dataclass

MAGIC = 0x504B434C
VERSION = 10
CRC_BYTES = 4
SECTOR = 4096
FLASH_BYTES = 4 * 1024 * 1024

# (name, struct code, count): "I" u32, "i" i32, "Q" u64, "f" float, "d" double.
HEADER_FIELDS = [("magic", "I", 1), ("version", "I", 1), ("sequence", "I", 1), ("payload_bytes", "I", 1),
                 ("inputs", "I", 1), ("hidden", "I", 1), ("outputs", "I", 1), ("window", "I", 1),
                 ("epochs", "I", 1), ("rate", "f", 1), ("channels", "I", 1), ("horizon", "I", 1)]


def param_count(inputs: int, hidden: int, outputs: int) -> int:
    return 3 * (inputs * hidden + hidden * hidden + hidden) + hidden * outputs + outputs


# The linear models' size: autoregressions up to order 32, on 34 regressors
# (1, the level, 32 changes), 8 orders used in each of 2 families; the
# forecasters' records hold up to 24 running errors.
AR_ORDER = 32
AR_TERMS = AR_ORDER + 2
AR_ORDERS_USED = 8
COMBINATION_MAX = 24
LINEAR_FORECASTERS = 1 + 2 * AR_ORDERS_USED  # and with several channels the cross-channel terms: one more


def linear_forecasters(channels: int) -> int:
    return LINEAR_FORECASTERS + (1 if channels > 1 else 0)


def cross_terms(channels: int) -> int:
    """The cross-channel terms' regressors: 1 and every channel's latest change."""
    return 1 + channels
FORECASTERS = 3  # next = last, the linear models, the network
INTERVAL_SCORES = 200
EVENT_FORECASTERS = 3  # halfway, the forecast without the event, the event's latest value
EVENT_LIMIT_MAX = 100000  # the longest event, before it is the new normal
EVENT_SETTLE = 16  # values after a change of regime before flags resume


def interval_fields(name: str) -> list[tuple[str, str, int]]:
    return [(f"{name}_scores", "f", INTERVAL_SCORES), (f"{name}_sorted", "f", INTERVAL_SCORES),
            (f"{name}_sizes", "f", INTERVAL_SCORES),
            (f"{name}_count", "I", 1), (f"{name}_next", "I", 1), (f"{name}_miss_rate", "f", 1),
            (f"{name}_error_square_mean", "f", 1), (f"{name}_errors", "Q", 1)]


def median_fields(name: str) -> list[tuple[str, str, int]]:
    return [(f"{name}_height", "f", 5), (f"{name}_position", "Q", 5), (f"{name}_count", "Q", 1)]


def ahead_fields(horizon: int) -> list[tuple[str, str, int]]:
    """The forecasts 2 .. horizon samples ahead waiting for their values (after each
    of the latest horizon samples: three forecasters', their weighing, its
    interval's half-width, the value they were made after), then each
    horizon's record; nothing at horizon 1."""
    if horizon <= 1:
        return []
    fields = [("ahead_made", "f", horizon * (horizon - 1) * (FORECASTERS + 3))]
    for h in range(2, horizon + 1):
        fields += [(f"ahead{h}_mix_square_error", "f", COMBINATION_MAX), (f"ahead{h}_mix_scored", "Q", 1)]
        fields += interval_fields(f"ahead{h}_interval")
        fields += [(f"ahead{h}_scored", "Q", 1), (f"ahead{h}_intervals", "Q", 1), (f"ahead{h}_inside", "Q", 1),
                   (f"ahead{h}_model_square_sum", "d", 1), (f"ahead{h}_naive_square_sum", "d", 1),
                   (f"ahead{h}_width_sum", "d", 1)]
    return fields


MAX_CHANNELS = 16


def state_fields(header: dict) -> list[tuple[str, str, int]]:
    """A channel's fields (the whole payload's with one channel) for a firmware
    of the header's shape, window and channels."""
    params = param_count(header["inputs"], header["hidden"], header["outputs"])
    window = header["window"] + 1
    channels = header.get("channels", 1)
    fields = [("lines", "Q", 1), ("rejected", "Q", 1), ("samples", "Q", 1)]
    fields += [("missing", "Q", 1)] if channels > 1 else []
    fields += [("imported_at", "Q", 1), ("origin", "d", 1),
               ("value_mean", "f", 1), ("value_square_mean", "f", 1), ("change_square_mean", "f", 1),
               ("last_seen", "f", 1), ("window_length", "I", 1), ("window", "f", window),
               ("linear_window", "f", window),
               ("network_mean", "f", 1), ("network_spread", "f", 1), ("network_scale", "f", 1),
               ("linear_gram", "f", AR_TERMS * (AR_TERMS + 1) // 2), ("linear_moment", "f", AR_TERMS),
               ("linear_rows", "Q", 1), ("linear_mean", "f", 1), ("linear_scale", "f", 1)]
    if channels > 1:
        terms = cross_terms(channels)
        fields += [("cross_gram", "f", terms * (terms + 1) // 2), ("cross_moment", "f", terms), ("cross_rows", "Q", 1)]
    fields += [("linear_mix_square_error", "f", COMBINATION_MAX), ("linear_mix_scored", "Q", 1),
               ("final_mix_square_error", "f", COMBINATION_MAX), ("final_mix_scored", "Q", 1),
               ("linear_forecasts", "f", linear_forecasters(channels)), ("forecasts", "f", FORECASTERS),
               ("forecast", "f", 1), ("model_square_sum", "d", 1), ("square_sums", "d", FORECASTERS)]
    fields += interval_fields("interval") + interval_fields("naive_interval")
    fields += [("half_width", "f", 1), ("naive_half_width", "f", 1), ("anomaly_limit", "f", 1),
               ("intervals", "Q", 1), ("inside", "Q", 1), ("width_sum", "d", 1), ("naive_width_sum", "d", 1),
               ("anomalies", "Q", 1), ("regimes", "Q", 1), ("events", "Q", 1), ("event_start", "Q", 1),
               ("event_length", "I", 1), ("settle", "I", 1), ("event_values", "f", window),
               ("event_low", "f", 1), ("event_high", "f", 1), ("reference", "f", 1),
               ("event_forecasts", "f", EVENT_FORECASTERS),
               ("event_mix_square_error", "f", COMBINATION_MAX), ("event_mix_scored", "Q", 1),
               ("repeats", "Q", 1), ("repeat_run", "I", 1)]
    fields += median_fields("widths") + median_fields("naive_widths")
    steps = header["window"]
    fields += [("live_hidden", "f", header["hidden"]), ("round_start", "Q", 1), ("round_steps", "I", 1),
               ("round_done", "I", 1), ("round_inputs", "f", steps * header["inputs"]),
               ("round_targets", "f", steps)]
    fields += ahead_fields(header["horizon"])
    fields += [("adam_t", "i", 1), ("params", "f", params), ("adam_m", "f", params), ("adam_v", "f", params)]
    return fields


def _layout(fields) -> struct.Struct:
    return struct.Struct("<" + "".join(f"{count}{code}" for _, code, count in fields))


HEADER = _layout(HEADER_FIELDS)


def _unpack(fields, data: bytes, offset: int = 0) -> dict:
    values = list(_layout(fields).unpack_from(data, offset))
    out = {}
    for name, _, count in fields:
        out[name] = values[0] if count == 1 else values[:count]
        del values[:count]
    return out


def _pack(fields, values: dict) -> bytes:
    flat = []
    for name, _, count in fields:
        value = values[name]
        flat.extend([value] if count == 1 else value)
        if count != 1 and len(value) != count:
            raise ValueError(f"{name} has {len(value)} values, not {count}")
    return _layout(fields).pack(*flat)


def blank_state(header: dict) -> dict:
    """Every field of a channel's 0: a state before any sample, to craft others from."""
    return {name: 0 if count == 1 else [0] * count for name, _, count in state_fields(header)}


def decode_header(data: bytes, offset: int = 0) -> dict:
    return _unpack(HEADER_FIELDS, data, offset)


def encode_header(header: dict) -> bytes:
    return _pack(HEADER_FIELDS, header)


def decode_state(header: dict, payload: bytes) -> dict:
    """The fields of a one-channel state (decode_channels: of any)."""
    if header.get("channels", 1) != 1:
        raise ValueError(f"a state of {header['channels']} channels: decode_channels reads it")
    return _unpack(state_fields(header), payload)


def encode_state(header: dict, state: dict) -> bytes:
    return _pack(state_fields(header), state)


def decode_channels(header: dict, payload: bytes) -> list[dict]:
    """Each channel's fields, in turn."""
    size = _layout(state_fields(header)).size
    return [_unpack(state_fields(header), payload, k * size) for k in range(header.get("channels", 1))]


def encode_channels(header: dict, states: list[dict]) -> bytes:
    return b"".join(_pack(state_fields(header), state) for state in states)


def slot_bytes(header: dict) -> int:
    """A slot's size: whole sectors for the header, the payload and the CRC."""
    return -(-(HEADER.size + header["payload_bytes"] + CRC_BYTES) // SECTOR) * SECTOR


@dataclass
class Slot:
    offset: int     # in the flash image
    header: dict

    def payload(self, image: bytes) -> bytes:
        start = self.offset + HEADER.size
        return bytes(image[start:start + self.header["payload_bytes"]])

    def state(self, image: bytes) -> dict:
        return decode_state(self.header, self.payload(image))


def slots(image: bytes) -> list[Slot]:
    """Slots A and B of a flash image that holds at least one checkpoint."""
    for offset in range(FLASH_BYTES - SECTOR, 0, -SECTOR):  # the older slot may be empty
        header = decode_header(image, offset)
        if header["magic"] != MAGIC:
            continue
        size = slot_bytes(header)
        if offset in (FLASH_BYTES - size, FLASH_BYTES - 2 * size):
            return [Slot(o, decode_header(image, o)) for o in (FLASH_BYTES - 2 * size, FLASH_BYTES - size)]
    raise ValueError("no checkpoint slot in the flash image")


def newest(image: bytes) -> Slot:
    valid = [s for s in slots(image) if s.header["magic"] == MAGIC]
    return max(valid, key=lambda s: s.header["sequence"])


def write_slot(image: bytearray, slot: Slot, header: dict, state: dict | None = None) -> None:
    """Writes a header, and a state if given, into a slot with a CRC that fits:
    a slot made by another build, or a crafted one, intact."""
    payload = encode_state(header, state) if state is not None else slot.payload(image)
    if state is not None:
        header = dict(header, payload_bytes=len(payload))
    data = encode_header(header) + payload
    image[slot.offset:slot.offset + len(data)] = data
    struct.pack_into("<I", image, slot.offset + len(data), zlib.crc32(data))


# ---- the export's text lines ----

LINE_BYTES = 32  # of the state a line carries: 64 hex digits


class StateError(ValueError):
    """Why lines or bytes are not a learning state this format holds."""


def export_lines(header: dict, payload: bytes) -> list[str]:
    """The lines the firmware's "export" prints for a header and a payload."""
    data = encode_header(header) + payload
    lines = [f"state begin version {header['version']} bytes {len(data)}"]
    lines += [f"state {k} {data[k:k + LINE_BYTES].hex()}" for k in range(0, len(data), LINE_BYTES)]
    lines.append(f"state end crc {zlib.crc32(data):08x}")
    return lines


_NUMBER = re.compile(r"[0-9]{1,10}")  # a u32 at most, as the firmware reads it
_HEX = re.compile(r"(?:[0-9a-fA-F]{2})+")
_CRC = re.compile(r"[0-9a-fA-F]{8}")


def _version_problem(version: int) -> str:
    return f"format version {version}, this tool reads version {VERSION}"


def read_export(lines: list[str]) -> tuple[dict, bytes]:
    """(header, payload) of a state's export lines (without their line ends;
    blank lines are passed over), checked whole: each line's form, place and
    digits, the length, the CRC, then the header against the payload's length.
    Raises StateError saying why not, naming the line where one is at fault."""
    numbered = [(number, line.split()) for number, line in enumerate(lines, start=1) if line.strip()]
    if not numbered:
        raise StateError("no state's lines at all")
    number, words = numbered[0]
    if words[:3] == ["state", "begin", "version"] and len(words) >= 4 and _NUMBER.fullmatch(words[3]) \
            and int(words[3]) != VERSION:  # another format's, the older ones' settings and all
        raise StateError(_version_problem(int(words[3])))
    if len(words) != 6 or words[:3] != ["state", "begin", "version"] or words[4] != "bytes" \
            or not _NUMBER.fullmatch(words[3]) or not _NUMBER.fullmatch(words[5]):
        raise StateError(f"line {number}: not the first line of a state (state begin version {VERSION} bytes N)")
    expected = int(words[5])
    data = bytearray()
    crc = None
    for number, words in numbered[1:]:
        if crc is not None:
            raise StateError(f"line {number}: a line after the state's end")
        if not words or words[0] != "state":
            raise StateError(f"line {number}: not a state's line (a line wrapped or cut?)")
        if words[1:2] == ["begin"]:
            raise StateError(f"line {number}: a second beginning before the end")
        if words[1:2] == ["end"]:
            if len(words) != 4 or words[2] != "crc" or not _CRC.fullmatch(words[3]):
                raise StateError(f"line {number}: not a state's last line (state end crc and 8 hex digits)")
            crc = int(words[3], 16)
            continue
        if len(words) != 3 or not _NUMBER.fullmatch(words[1]) or not _HEX.fullmatch(words[2]) \
                or len(words[2]) > 2 * LINE_BYTES:
            raise StateError(f"line {number}: not the state's next bytes "
                             f"(state OFFSET and up to {2 * LINE_BYTES} hex digits, in pairs)")
        if int(words[1]) != len(data):
            raise StateError(f"line {number}: bytes at {int(words[1])} where {len(data)} were due: "
                             "a line lost or out of order")
        data += bytes.fromhex(words[2])
        if len(data) > expected:
            raise StateError(f"line {number}: more bytes than the {expected} the first line gives")
    if crc is None:
        raise StateError(f"cut short: no end line (state end crc ...) after {len(data)} of its {expected} bytes")
    if len(data) != expected:
        raise StateError(f"{len(data)} bytes of the {expected} the first line gives")
    if zlib.crc32(data) != crc:
        raise StateError("CRC mismatch (a changed or lost character)")
    if len(data) < HEADER.size:
        raise StateError(f"{len(data)} bytes: shorter than a state's header ({HEADER.size})")
    header = decode_header(data)
    if header["magic"] != MAGIC:
        raise StateError(f"its bytes begin with {header['magic']:#010x}, not a state header's {MAGIC:#010x}")
    if header["version"] != VERSION:
        raise StateError(_version_problem(header["version"]))
    if header["payload_bytes"] != len(data) - HEADER.size:
        raise StateError(f"its header gives a state of {header['payload_bytes']} bytes, "
                         f"{len(data) - HEADER.size} came after it")
    shape = [header[name] for name in ("inputs", "hidden", "outputs", "window", "epochs")]
    if not 1 <= header["channels"] <= MAX_CHANNELS or not 1 <= header["horizon"] <= 64:
        raise StateError(f"made for {header['channels']} channels and {header['horizon']} samples ahead, "
                         f"this tool reads 1 to {MAX_CHANNELS} channels and 1 to 64 samples ahead")
    if header["inputs"] != 2 * header["channels"]:
        raise StateError(f"its header gives {header['inputs']} inputs for {header['channels']} channels, "
                         "where a network has 2 a channel")
    if not all(1 <= n <= 65536 for n in shape) or payload_size(header) != header["payload_bytes"]:
        raise StateError("its header's shape {}-{}-{}, window {}, epochs {}, do not fit a state of {} bytes"
                         .format(*shape, header["payload_bytes"]))
    return header, bytes(data[HEADER.size:])


def payload_size(header: dict) -> int:
    return header.get("channels", 1) * _layout(state_fields(header)).size


# ---- the fields against one another, as the firmware checks them ----

VALUE_LIMIT = 1e18  # the values' magnitude
LEVEL_LIMIT = 2 * VALUE_LIMIT * (1 + 1e-6)  # an offset from the origin: both within VALUE_LIMIT
SQUARE_LIMIT = LEVEL_LIMIT * LEVEL_LIMIT
COUNT_LIMIT = 1 << 62  # more lines than any stream can send
AR_FIRST_ROW_VALUES = 14  # the linear models learn a row once a sample follows 13 others
INT32_MAX = 2**31 - 1


def _finite(x: float) -> bool:
    return math.isfinite(x)


def _level(x: float) -> bool:
    return math.isfinite(x) and abs(x) <= LEVEL_LIMIT


def _mean_square(x: float) -> bool:
    return math.isfinite(x) and 0.0 <= x <= SQUARE_LIMIT


def _first_bad(values: list[float], non_negative: bool = False) -> int | None:
    for k, v in enumerate(values):
        if not math.isfinite(v) or (non_negative and v < 0.0):
            return k
    return None


def state_problem(header: dict, state: dict) -> str | None:
    """Why a payload's fields are not a state the firmware of the header's
    shape and window could have written, or None: its counts against one
    another (lines, samples, the window's length, Adam's steps) and every
    number finite, offsets within the values' limit.  The firmware's wording."""
    s = state
    kept_most = header["window"] + 1
    for name, count in (("samples", s["samples"]), ("lines", s["lines"]), ("rejected lines", s["rejected"])):
        if count > COUNT_LIMIT:
            return f"{count} {name} is more than any stream could have sent"
    if s["samples"] > s["lines"] or s["rejected"] != s["lines"] - s["samples"]:
        return f"{s['lines']} lines cannot be {s['samples']} samples and {s['rejected']} rejected lines"
    kept = min(s["samples"], kept_most)
    if s["window_length"] != kept:
        return f"window_length {s['window_length']} after {s['samples']} samples; this firmware keeps {kept}"
    after_first = max(s["samples"] - 1, 0)  # the first sample has no forecast, and trains nothing
    if not 0 <= s["adam_t"] <= min(after_first * header["epochs"], INT32_MAX):
        return f"adam_t {s['adam_t']} after {s['samples']} samples of {header['epochs']} epochs"
    missing = s.get("missing", 0)  # a channel's samples without a value (several channels)
    scored = after_first - missing if missing <= after_first else 0  # the first has every value
    rows = max(s["samples"] - (AR_FIRST_ROW_VALUES - 1), 0)
    bounds = [  # a count, and the count that bounds it
        ("imported_at", s["imported_at"], "the samples", s["samples"]),
        ("missing", missing, "the samples after the first", after_first),
        ("linear_mix.scored", s["linear_mix_scored"], "the forecasts scored", scored),
        ("final_mix.scored", s["final_mix_scored"], "the forecasts scored", scored),
        ("linear.rows", s["linear_rows"], "the rows the samples make", rows),
        *([("cross.rows", s["cross_rows"], "the forecasts scored", scored)] if "cross_rows" in s else []),
        ("interval.errors", s["interval_errors"], "the forecasts scored", scored),
        ("naive_interval.errors", s["naive_interval_errors"], "the forecasts scored", scored),
        ("intervals", s["intervals"], "the forecasts scored", scored),
        ("inside", s["inside"], "the intervals", s["intervals"]),
        ("anomalies", s["anomalies"], "the intervals", s["intervals"]),
        ("regimes", s["regimes"], "the intervals", s["intervals"]),
        ("anomalies + regimes", s["anomalies"] + s["regimes"], "the intervals", s["intervals"]),
        ("events", s["events"], "the anomalies", s["anomalies"]),
        ("regimes", s["regimes"], "the events", s["events"]),
        ("event_length", s["event_length"], "the anomalies of an open event",
         s["anomalies"] if s["event_start"] > 0 else 0),
        ("event_length", s["event_length"], "the longest event", EVENT_LIMIT_MAX),
        ("event_length", s["event_length"], "the samples since the event's start",
         s["samples"] - s["event_start"] + 1 if 0 < s["event_start"] <= s["samples"] else 0),
        ("event_start", s["event_start"], "the samples of an open event", s["samples"] if s["event_length"] else 0),
        ("event_mix.scored", s["event_mix_scored"], "the forecasts scored", scored),
        ("settle", s["settle"], "the samples a change of regime settles for", EVENT_SETTLE),
        ("settle", s["settle"], "the samples after the changes of regime", scored if s["regimes"] else 0),
        ("widths.count", s["widths_count"], "the intervals", s["intervals"]),
        ("naive_widths.count", s["naive_widths_count"], "the intervals", s["intervals"]),
        ("repeats", s["repeats"], "the forecasts scored", scored),
        ("repeat_run", s["repeat_run"], "the forecasts scored", scored),
    ]
    for name, count, bound_name, bound in bounds:
        if count > bound:
            return f"{name} {count} is more than {bound_name} ({bound})"

    if not math.isfinite(s["origin"]) or abs(s["origin"]) > VALUE_LIMIT:
        return f"origin {s['origin']:g} is beyond the values' limit of 1e18"
    if not _level(s["value_mean"]):
        return f"value_mean {s['value_mean']:g} is not an offset within 2e18"
    length = s["window_length"]
    for k, (w, lw) in enumerate(zip(s["window"], s["linear_window"])):
        if k < length and not _level(w):
            return f"window[{k}] {w:g} is not an offset within 2e18"
        if k >= length and w != 0.0:
            return f"window[{k}] {w:g} is past the window's length {length}"
        if not _finite(lw) or (k >= length and lw != 0.0):
            return f"linear_window[{k}] {lw:g} is not a forecast of the window's"
    for name, values in (("forecast", [s["forecast"]]), ("forecasts", s["forecasts"]),
                         ("linear_forecasts", s["linear_forecasts"]), ("linear.moment", s["linear_moment"]),
                         ("cross.moment", s.get("cross_moment", []))):
        k = _first_bad(values)
        if k is not None:
            return f"{name}[{k}] {values[k]:g} is not finite"
    gram = s.get("cross_gram", [])
    for i in range(len(s.get("cross_moment", []))):
        row = gram[i * (i + 1) // 2:i * (i + 1) // 2 + i + 1]
        if _first_bad(row) is not None or row[i] < 0.0:
            return f"cross.gram row {i} is not finite or its diagonal negative"
    mean, spread, scale = s["network_mean"], s["network_spread"], s["network_scale"]
    if not _level(mean) or not (_finite(spread) and spread >= 0.0) or not (_finite(scale) and scale >= 0.0):
        return f"network units {mean:g}, {spread:g}, {scale:g} are not a mean, a spread and a scale"
    if not _mean_square(s["value_square_mean"]):
        return f"value_square_mean {s['value_square_mean']:g} is not a mean of squared offsets"
    if not _mean_square(s["change_square_mean"]):
        return f"change_square_mean {s['change_square_mean']:g} is not a mean of squared changes"
    for name, non_negative in (("params", False), ("adam_m", False), ("adam_v", True)):
        k = _first_bad(s[name], non_negative)
        if k is not None:
            return f"{name}[{k}] is {s[name][k]:g}"
    return _round_problem(header, s) or _ahead_problem(header, s)


def channels_problem(header: dict, states: list[dict]) -> str | None:
    """Why each channel's fields are not those a firmware of the header's
    channels could have written, or None: each channel checked as
    `state_problem` does, then against channel 1 (the same lines, samples
    and window), the first problem found; with several channels
    "channel k: " before it (k from 1).  The firmware's wording."""
    first = states[0]
    for k, s in enumerate(states, start=1):
        problem = state_problem(header, s)
        if problem is None and any(s[name] != first[name] for name in (
                "lines", "rejected", "samples", "imported_at", "window_length")):
            problem = f"its channels are at different samples ({first['samples']} and {s['samples']}) or windows"
        if problem is not None:
            return f"channel {k}: {problem}" if len(states) > 1 else problem
    return None


def _ahead_problem(header: dict, s: dict) -> str | None:
    """Beyond one sample ahead: each horizon h scored once a sample from
    sample h + 1 on (but a channel's samples without a value), its intervals
    within that, its errors sums or means of squares, and the forecasts
    waiting all offsets."""
    horizon, samples, missing = header["horizon"], s["samples"], s.get("missing", 0)
    for h in range(2, horizon + 1):
        scored = max(samples - h, 0)  # every sample from h + 1 on scores one, but those without a value
        counts = [s[f"ahead{h}_{name}"] for name in ("scored", "intervals", "inside")]
        if counts[0] > scored or counts[0] + missing < scored or counts[1] > scored or counts[2] > counts[1] \
                or s[f"ahead{h}_mix_scored"] > scored or s[f"ahead{h}_interval_errors"] > scored:
            return (f"horizon {h}'s record counts {counts[0]} forecasts scored, {counts[1]} with an interval, "
                    f"{counts[2]} inside, after {samples} samples")
        mix = s[f"ahead{h}_mix_square_error"]
        sums = [s[f"ahead{h}_{name}"] for name in ("model_square_sum", "naive_square_sum", "width_sum")]
        if _first_bad(mix, True) is not None or mix[FORECASTERS] != 0.0 \
                or not all(_finite(x) and x >= 0.0 for x in sums):
            return f"horizon {h}'s errors are not sums or means of squares"
    made = s["ahead_made"] if horizon > 1 else []
    for k in range(0, len(made), FORECASTERS + 3):
        *forecasts, forecast, half_width, last_seen = made[k:k + FORECASTERS + 3]
        if not all(_level(x) for x in forecasts + [forecast, last_seen]) \
                or not (_finite(half_width) and half_width >= -1.0):
            return f"a forecast ahead {forecast:g} (half-width {half_width:g}) is not an offset within 2e18"
    return None


def _round_problem(header: dict, s: dict) -> str | None:
    """The carried network state within [-1, 1]; an open training round of 1
    to a window's steps, finite inputs and targets for them, zeros past them."""
    for k, h in enumerate(s["live_hidden"]):
        if not -1.0 <= h <= 1.0:
            return f"live_hidden[{k}] {h:g} is not a state the network could carry"
    start, steps, done = s["round_start"], s["round_steps"], s["round_done"]
    is_open = start > 0
    if start > s["samples"] or (is_open and not 1 <= steps <= header["window"]) or (not is_open and steps != 0) \
            or done > 2 * steps:
        return (f"a round from sample {start} of {steps} steps with {done} units done, "
                f"after {s['samples']} samples")
    inputs = header["inputs"]
    for t in range(header["window"]):
        for v in s["round_inputs"][t * inputs:(t + 1) * inputs] + [s["round_targets"][t]]:
            if (not _finite(v)) if t < steps else v != 0.0:
                return f"round step {t}'s inputs or target {v:g} are not a round's"
    return None
