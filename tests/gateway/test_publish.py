"""Published values equal the modules' values, with their types, sign and
scale; they are retained, and carry the time they were read."""

from __future__ import annotations

import re
import time
from datetime import datetime, timezone

from belvan_sim import Module
from gwsupport import gateway_config, read_ok

# A module whose answers span the edges of each width.
VALUES = Module(
    0x21,
    ask_bytes={0x01: 0xFF, 0x02: 0x7F, 0x0B: 0x80},
    ask_words={0x03: 0xFFFF, 0x04: 0x1234},
    ask_longs={0x05: -12345, 0x06: 0x7FFFFF, 0x07: -1},
    ask_blocks={0x08: b"\x00\x01\xfe", 0x09: b"tank 3", 0x0A: b""},
)

# point name, its settings, the value to publish (type included)
CASES = [
    ("byte_unsigned", {"operation": "byte", "command": 0x01}, 255),
    ("byte_signed", {"operation": "byte", "command": 0x01, "signed": True}, -1),
    ("byte_positive_signed", {"operation": "byte", "command": 0x02, "signed": True}, 127),
    ("byte_lowest_signed", {"operation": "byte", "command": 0x0B, "signed": True}, -128),
    ("byte_highest_bit", {"operation": "byte", "command": 0x0B}, 128),
    ("word_unsigned", {"operation": "word", "command": 0x03}, 65535),
    ("word_signed", {"operation": "word", "command": 0x03, "signed": True}, -1),
    ("word_scaled", {"operation": "word", "command": 0x04, "scale": 0.1, "offset": -100}, 366.0),
    ("word_offset", {"operation": "word", "command": 0x04, "offset": 1}, 4661),
    ("long_signed", {"operation": "long", "command": 0x05}, -12345),
    ("long_scaled", {"operation": "long", "command": 0x05, "scale": 0.001}, -12.345),
    ("long_decimals", {"operation": "long", "command": 0x05, "scale": 0.001, "decimals": 1}, -12.3),
    ("long_rounded", {"operation": "long", "command": 0x05, "scale": 0.001, "decimals": 0}, -12),
    ("long_max", {"operation": "long", "command": 0x06}, 8388607),
    ("long_unsigned", {"operation": "long", "command": 0x07, "signed": False}, 16777215),
    ("long_minus_one", {"operation": "long", "command": 0x07}, -1),
    ("data_hex", {"operation": "data", "command": 0x08}, "0001fe"),
    ("data_text", {"operation": "data", "command": 0x09, "format": "text"}, "tank 3"),
    ("data_empty", {"operation": "data", "command": 0x0A}, ""),
]

ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")


def test_values_are_the_modules_with_type_sign_and_scale_retained_and_time_stamped(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([VALUES])
    points = [{"module": "values", "name": name, "period": 0.5, "unit": "u", **settings}
              for name, settings, _ in CASES]
    for point in points:
        if point["operation"] == "data":
            del point["unit"]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "values", "bus": "bus1", "address": 0x21}], points)
    before = time.time()
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/#",))
    for name, _, expected in CASES:
        message = live.wait_for(f"belvan/gw/bus1/values/{name}", read_ok)
        state = message.json()
        assert state["value"] == expected and type(state["value"]) is type(expected), (name, state)
        assert state["state"] == "ok"
        assert ISO.match(state["time"]), state
        read = datetime.strptime(state["time"], "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
        assert before - 0.001 <= read <= time.time() and abs(read - state["timestamp"]) < 0.001
        if "operation" in state:
            raise AssertionError("the payload names no operation")
        assert state.get("unit") == ("u" if not name.startswith("data") else None)
    # A client that comes later gets every value from the broker's store.
    late = subscribe(broker.port, ("belvan/gw/bus1/values/+",))
    for name, _, expected in CASES:
        message = late.wait_for(f"belvan/gw/bus1/values/{name}")
        state = message.json()
        assert message.retain
        assert state["value"] == expected if state["state"] == "ok" else "value" not in state, (name, state)


def test_values_keep_their_periods_and_time_stamps_move_on(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([VALUES])
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "values", "bus": "bus1", "address": 0x21}],
                            [{"module": "values", "name": "fast", "operation": "word", "command": 0x04, "period": 0.2},
                             {"module": "values", "name": "slow", "operation": "word", "command": 0x04, "period": 2.0}])
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/values/+",))
    live.wait_for("belvan/gw/bus1/values/fast", lambda m: len(live.on(m.topic)) >= 6)
    fast = [m.json() for m in live.on("belvan/gw/bus1/values/fast")]
    times = [state["timestamp"] for state in fast]
    assert times == sorted(times) and len(set(times)) == len(times)
    # Never more reads than the periods allow (a loaded machine makes fewer).
    span = times[-1] - times[0]
    assert len(times) - 1 <= span / 0.2 + 1
    slow = live.on("belvan/gw/bus1/values/slow")
    assert len(slow) <= 1 + span / 2.0 + 1
