"""From what the module returned to what is published: the value with its
sign, scale and offset, and the JSON payloads of a point's state."""

from __future__ import annotations

import json
import math
import time
from decimal import ROUND_HALF_UP, Context, Decimal
from typing import Any

from .config import DEFAULT_DECIMALS, RAW_BITS, Point


def decode(point: Point, raw: int | bytes) -> int | float | str:
    """The published value of a raw answer: bytes as hex or text; numbers
    with their sign (two's complement of the operation's width), then
    scaled and offset. Integer scale and offset keep integers."""
    if isinstance(raw, (bytes, bytearray)):
        if point.format == "text":
            return bytes(raw).decode("utf-8", errors="backslashreplace")
        return bytes(raw).hex()
    bits = RAW_BITS[point.operation]
    raw &= (1 << bits) - 1
    if point.is_signed and raw >= 1 << (bits - 1):
        raw -= 1 << bits
    value = raw * point.scale + point.offset
    if isinstance(value, float):
        # Without a count of decimals, round away the binary noise of the
        # scale (-12345 * 0.001 is -12.345000000000001).
        value = round_half_away(value, point.decimals if point.decimals is not None else DEFAULT_DECIMALS)
        if point.decimals == 0:
            value = int(value)
    return value


def round_half_away(value: float, decimals: int) -> float:
    """``value`` rounded to ``decimals`` places as a display rounds it: a
    half goes away from zero (2.5 to 3, -2.5 to -3), judged on the number
    as it is written (1.005 to 1.01), not on its binary neighbour."""
    step = Decimal(1).scaleb(-decimals)
    return float(Decimal(repr(value)).quantize(step, context=_ROUNDING))


# Digits enough for the largest float to 12 decimals (309 + 12).
_ROUNDING = Context(prec=330, rounding=ROUND_HALF_UP)


_second: tuple[int, str] = (-1, "")  # the last whole second formatted, and its text


def iso_time(wall: float) -> str:
    """ISO 8601 UTC with milliseconds: 2024-05-01T12:00:00.123Z."""
    global _second
    millis = int(round(wall * 1000))
    seconds, millis = divmod(millis, 1000)
    if seconds != _second[0]:  # once a second, not at every read
        _second = (seconds, time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)))
    return f"{_second[1]}.{millis:03d}Z"


def encode(fields: dict[str, Any]) -> bytes:
    # allow_nan=False: Infinity and NaN are not JSON, and no consumer reads them.
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode()


def value_payload(point: Point, value: int | float | str, wall: float) -> bytes:
    """A fresh value: the value, its unit, when it was read. The same bytes
    as ``encode`` gives for these fields, written out here: this runs after
    every read."""
    if type(value) is float and not math.isfinite(value):
        raise ValueError(f"{value} is not a JSON number")  # check refuses every scale that can make one
    text = repr(value) if type(value) in (int, float) else _json(value)
    unit = f',"unit":{_json(point.unit)}' if point.unit else ""
    return f'{{"value":{text}{unit},"time":"{iso_time(wall)}","timestamp":{round(wall, 6)!r},"state":"ok"}}'.encode()


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


# Why a read gave no value, for people reading a state or a result.
REASONS = {
    "DSC": "no answer within 10 ms",
    "EER": "damaged answer, or an answer of the wrong size",
    "NAK": "the module received a broken request",
    "COL": "transmission error or collision",
    "ACW": "the module is busy",
    "BUSY": "the module is busy",
    "NOD": "the module has no data ready",
    "ACN": "the module does not know this command id",
    "UND": "unexpected data instead of a signal",
    "ACK": "a signal instead of data",
    "ACY": "a signal instead of data",
    "interrupted": "the exchange was interrupted",
    "bus": "the bus is offline",
}


def reason(kind: str) -> str:
    return REASONS.get(kind, "an unknown signal")


def failure_payload(kind: str, wall: float) -> bytes:
    """A read that gave no value: no "value" key at all, the state says why."""
    return encode({"state": kind, "error": reason(kind), "time": iso_time(wall), "timestamp": round(wall, 3)})
