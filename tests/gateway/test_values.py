"""A point's payload, written out by hand for speed, is the JSON that the
general encoder makes of the same fields, and never anything that is not
JSON; the time of reading is right across second boundaries and when the
clock goes back; decimals round as a display does."""

from __future__ import annotations

import json
import time

import pytest
from belvan_gateway.config import Point
from belvan_gateway.values import decode, encode, iso_time, value_payload

WALLS = [0.0, 0.0004, 0.0005, 0.9994, 0.9995, 1.9999996, 1765811269.123456, 1765811269.9999995, 4102444799.9996]

# (value, unit) as decode() gives them: ints, floats, hex and text, units that need escaping.
VALUES = [
    (0, ""), (-1, ""), (4660, "Pa"), (16777215, "°C"), (-12.345, "°C"), (366.0, "u"), (1e-07, ""), (1.5e300, ""),
    ("0001fe", ""), ("", ""), ('tank "3"\\\n\t\x01 é ✓', ""), (12, 'm"/s\\'), (7, "\u2028"),
]


def reference(point: Point, value, wall: float) -> bytes:
    fields = {"value": value}
    if point.unit:
        fields["unit"] = point.unit
    fields.update(time=iso_time(wall), timestamp=round(wall, 6), state="ok")
    return encode(fields)


@pytest.mark.parametrize("value, unit", VALUES)
def test_a_value_payload_is_the_encoders_json(value, unit):
    point = Point(module="m", name="p", operation="data" if isinstance(value, str) else "word", command=1, unit=unit)
    for wall in WALLS:
        payload = value_payload(point, value, wall)
        assert payload == reference(point, value, wall)
        assert json.loads(payload)["value"] == value


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan")])
def test_what_is_not_a_json_number_is_never_published(value):
    point = Point(module="m", name="p", operation="word", command=1)
    for make in (lambda: value_payload(point, value, 0.0), lambda: encode({"value": value})):
        with pytest.raises(ValueError):
            make()


# (raw, scale, offset, decimals, published): a half goes away from zero, on the number as written
ROUNDING = [
    (5, 0.5, 0, 0, 3), (-5, 0.5, 0, 0, -3), (3, 0.5, 0, 0, 2),  # 2.5 -> 3, -2.5 -> -3, 1.5 -> 2
    (1005, 0.001, 0, 2, 1.01), (125, 0.001, 0, 2, 0.13), (-125, 0.001, 0, 2, -0.13),
    (1, 0.1, 0.2, 1, 0.3), (12345, -0.001, 0, None, -12.345),  # without decimals: the binary noise goes
    (32767, 1e300, 0, 3, 3.2767e304),  # large values keep their digits
]


@pytest.mark.parametrize("raw, scale, offset, decimals, published", ROUNDING)
def test_decimals_round_half_away_from_zero(raw, scale, offset, decimals, published):
    point = Point(module="m", name="p", operation="word", command=1, signed=True, scale=scale, offset=offset,
                  decimals=decimals)
    value = decode(point, raw & 0xFFFF)
    assert value == published and type(value) is type(published)


@pytest.mark.parametrize("wall", WALLS)
def test_the_time_of_reading_in_iso_form(wall):
    millis = int(round(wall * 1000))
    expected = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(millis // 1000)) + f".{millis % 1000:03d}Z"
    assert iso_time(wall) == expected


def test_the_time_is_right_whichever_way_the_clock_goes():
    # The formatted second is kept from one call to the next: going on, or
    # back (a clock set back), must never show a second that is not the wall's.
    walls = [100.2, 100.9, 101.1, 99.5, 101.0, 100.9996, 3600.0, 59.999, 60.0]
    for wall in walls:
        millis = int(round(wall * 1000))
        assert iso_time(wall) == time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(millis // 1000)) + \
            f".{millis % 1000:03d}Z"
