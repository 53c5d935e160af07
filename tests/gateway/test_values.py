"""A point's payload, written out by hand for speed, is the JSON that the
general encoder makes of the same fields; the time of reading is right
across second boundaries and when the clock goes back."""

from __future__ import annotations

import json
import time

import pytest
from belvan_gateway.config import Point
from belvan_gateway.values import encode, iso_time, value_payload

WALLS = [0.0, 0.0004, 0.0005, 0.9994, 0.9995, 1.9999996, 1765811269.123456, 1765811269.9999995, 4102444799.9996]

# (value, unit) as decode() gives them: ints, floats, hex and text, units that need escaping.
VALUES = [
    (0, ""), (-1, ""), (4660, "Pa"), (16777215, "°C"), (-12.345, "°C"), (366.0, "u"), (1e-07, ""), (1.5e300, ""),
    (float("inf"), ""), ("0001fe", ""), ("", ""), ('tank "3"\\\n\t\x01 é ✓', ""), (12, 'm"/s\\'), (7, "\u2028"),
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
