"""The stream firmware's learning state as bytes (larkspur-stream's format).

A state is a header and a payload, both little-endian fields in a fixed order
with no padding; a checkpoint slot in flash holds the header, the payload and a
CRC-32 (zlib's) over both.  `HEADER_FIELDS` and `state_fields` list them in
their order, as stream/saved_state.h does; `decode` and `encode` turn bytes
into a dict of fields and back, so that tools and tests can read a state and
craft one.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

MAGIC = 0x504B434C
VERSION = 6
CRC_BYTES = 4
SECTOR = 4096
FLASH_BYTES = 4 * 1024 * 1024

# (name, struct code, count): "I" u32, "i" i32, "Q" u64, "f" float, "d" double.
HEADER_FIELDS = [("magic", "I", 1), ("version", "I", 1), ("sequence", "I", 1), ("payload_bytes", "I", 1),
                 ("inputs", "I", 1), ("hidden", "I", 1), ("outputs", "I", 1), ("window", "I", 1),
                 ("epochs", "I", 1), ("rate", "f", 1)]


def param_count(inputs: int, hidden: int, outputs: int) -> int:
    return 3 * (inputs * hidden + hidden * hidden + hidden) + hidden * outputs + outputs


# The linear models' size: autoregressions up to order 32, on 34 regressors
# (1, the level, 32 changes), 8 orders used in each of 2 families; the
# forecasters' records hold up to 24 running errors.
AR_ORDER = 32
AR_TERMS = AR_ORDER + 2
AR_ORDERS_USED = 8
COMBINATION_MAX = 24
LINEAR_FORECASTERS = 1 + 2 * AR_ORDERS_USED
FORECASTERS = 3  # next = last, the linear models, the network
INTERVAL_SCORES = 200
REGIME_RUN = 4


def interval_fields(name: str) -> list[tuple[str, str, int]]:
    return [(f"{name}_scores", "f", INTERVAL_SCORES), (f"{name}_sorted", "f", INTERVAL_SCORES),
            (f"{name}_count", "I", 1), (f"{name}_next", "I", 1), (f"{name}_miss_rate", "f", 1),
            (f"{name}_error_square_mean", "f", 1), (f"{name}_errors", "Q", 1)]


def state_fields(header: dict) -> list[tuple[str, str, int]]:
    """The payload's fields for a firmware of the header's shape and window."""
    params = param_count(header["inputs"], header["hidden"], header["outputs"])
    window = header["window"] + 1
    fields = [("lines", "Q", 1), ("rejected", "Q", 1), ("samples", "Q", 1), ("imported_at", "Q", 1),
              ("origin", "d", 1),
            ("value_mean", "f", 1), ("value_square_mean", "f", 1), ("change_square_mean", "f", 1),
            ("last_seen", "f", 1), ("window_length", "I", 1), ("window", "f", window), ("linear_window", "f", window),
            ("network_mean", "f", 1), ("network_spread", "f", 1), ("network_scale", "f", 1),
            ("linear_gram", "f", AR_TERMS * (AR_TERMS + 1) // 2), ("linear_moment", "f", AR_TERMS),
            ("linear_rows", "Q", 1), ("linear_mean", "f", 1), ("linear_scale", "f", 1),
            ("linear_mix_square_error", "f", COMBINATION_MAX), ("linear_mix_scored", "Q", 1),
            ("final_mix_square_error", "f", COMBINATION_MAX), ("final_mix_scored", "Q", 1),
            ("linear_forecasts", "f", LINEAR_FORECASTERS), ("forecasts", "f", FORECASTERS),
            ("forecast", "f", 1), ("model_square_sum", "d", 1), ("square_sums", "d", FORECASTERS)]
    fields += interval_fields("interval") + interval_fields("naive_interval")
    fields += [("half_width", "f", 1), ("naive_half_width", "f", 1), ("anomaly_limit", "f", 1),
               ("intervals", "Q", 1), ("inside", "Q", 1), ("width_sum", "d", 1), ("naive_width_sum", "d", 1),
               ("anomalies", "Q", 1), ("regimes", "Q", 1), ("flagged", "f", REGIME_RUN), ("unhedged", "f", 1),
               ("flag_run", "I", 1),
               ("settle", "I", 1), ("repeats", "Q", 1), ("repeat_run", "I", 1),
               ("adam_t", "i", 1), ("params", "f", params), ("adam_m", "f", params), ("adam_v", "f", params)]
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


def decode_header(data: bytes, offset: int = 0) -> dict:
    return _unpack(HEADER_FIELDS, data, offset)


def encode_header(header: dict) -> bytes:
    return _pack(HEADER_FIELDS, header)


def decode_state(header: dict, payload: bytes) -> dict:
    return _unpack(state_fields(header), payload)


def encode_state(header: dict, state: dict) -> bytes:
    return _pack(state_fields(header), state)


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
