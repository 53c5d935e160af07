"""A read that fails publishes no value, only why; and a late answer never
becomes another point's value."""

from __future__ import annotations

import time

import pytest

from belvan_sim import ACK, ACW, COL, NAK, NOD, UND, Module, Reply, Signal, Silence
from belvan_sim.demo import demo_modules
from gwsupport import eventually, gateway_config

# Header 00 00 and the CRC of the two, 00: an answer without data to the
# link, and what a host hears of its request ANDed with a burst of END bytes.
ZEROS = bytes.fromhex("00 00 00 c0")

# Each command id fails in its own way.
FAULTY = Module(
    0x22,
    ask_words={0x01: NAK, 0x02: COL, 0x03: ACW, 0x04: NOD, 0x06: UND, 0x07: Signal(0x81), 0x08: ACK,
               0x0A: Silence(), 0x0C: Reply(bytes.fromhex("00 00 34 12 00 c0"))},
    ask_longs={0x09: 5},  # three bytes where a word is asked: the wrong size
    ask_blocks={0x0B: NOD, 0x0D: Reply(ZEROS), 0x0E: b"\x01\x02\x03", 0x0F: b"\x01\x02"},
)

# point, operation, command id, the state it must show
FAILURES = [
    ("nak", "word", 0x01, "NAK"),
    ("col", "word", 0x02, "COL"),
    ("busy", "word", 0x03, "ACW"),
    ("not_ready", "word", 0x04, "NOD"),
    ("unknown_command", "word", 0x05, "ACN"),
    ("unexpected", "word", 0x06, "UND"),
    ("unknown_signal", "word", 0x07, "EER"),
    ("acknowledged", "word", 0x08, "ACK"),
    ("wrong_size", "word", 0x09, "EER"),
    ("silent", "word", 0x0A, "DSC"),
    ("data_not_ready", "data", 0x0B, "NOD"),
    ("damaged", "word", 0x0C, "EER"),
    ("zeros", "data", 0x0D, "EER"),  # below min_length
    ("too_long", "data", 0x0E, "EER"),  # above max_length
]
LENGTHS = {"zeros": {"min_length": 1}, "too_long": {"max_length": 2}}


def test_each_kind_of_failed_read_publishes_no_value_but_why(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([FAULTY])
    points = [{"module": "faulty", "name": name, "operation": op, "command": command, "period": 0.3,
               **LENGTHS.get(name, {})} for name, op, command, _ in FAILURES]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "faulty", "bus": "bus1", "address": 0x22}], points,
                            gateway={"failure_threshold": 1000})
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/faulty/+",))
    for name, _, _, state in FAILURES:
        topic = f"belvan/gw/bus1/faulty/{name}"
        live.wait_for(topic, lambda m: len(live.on(m.topic)) >= 2)
        for message in live.on(topic):
            published = message.json()
            assert "value" not in published, (name, published)
            assert published["state"] == state, (name, published)
            assert published["error"] and published["time"]


def test_a_data_answer_within_its_lengths_is_a_value(tmp_path, broker, subscribe, start_bus, start_gateway):
    # The other side of the lengths: exactly min_length = max_length bytes
    # is a value, and without lengths the frame of zeros passes as one.
    start_bus([FAULTY])
    points = [{"module": "faulty", "name": "exact", "operation": "data", "command": 0x0F, "period": 0.3,
               "min_length": 2, "max_length": 2},
              {"module": "faulty", "name": "unchecked", "operation": "data", "command": 0x0D, "period": 0.3}]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "faulty", "bus": "bus1", "address": 0x22}], points)
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/faulty/+",))
    for name, value in (("exact", "0102"), ("unchecked", "")):
        published = live.wait_for(f"belvan/gw/bus1/faulty/{name}", lambda m: "value" in m.json()).json()
        assert (published["value"], published["state"]) == (value, "ok")


def truth_check(live, truth: dict[str, object]) -> int:
    """Every value published equals its point's truth; the count of states seen."""
    seen = 0
    for name, value in truth.items():
        for message in live.on(f"belvan/gw/bus1/probe/{name}"):
            published = message.json()
            seen += 1
            if "value" in published:
                assert published["value"] == value, (name, published)
    return seen


def test_a_late_answer_behind_a_16_ms_latency_timer_is_never_the_next_points_value(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    # The adapter holds every answer 16 ms: the link gives up first (DSC),
    # and the answer comes while the next request waits for its own.
    start_bus(demo_modules(), latency_timer=0.016)
    truth = {"temperature": -12345, "pressure": 101325, "counter": 4660, "status": 0}
    points = [{"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0},
              {"module": "probe", "name": "pressure", "operation": "long", "command": 0x12, "period": 0},
              {"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0},
              {"module": "probe", "name": "status", "operation": "byte", "command": 0x02, "period": 0}]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "probe", "bus": "bus1", "address": 5}], points,
                            gateway={"failure_threshold": 1000})
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    eventually(lambda: truth_check(live, truth) >= 40, what="40 reads")
    # Each late answer widens the module's settling back to settle_wait: the health says so.
    health = live.wait_for("belvan/gw/bus1/health",
                           lambda m: m.json()["late_bytes"] > 0 and m.json()["settle"]["widened"] > 0)
    assert health.json()["modules"]["probe"]["outcomes"].get("DSC", 0) > 0
    assert health.json()["settle"]["rule"] == "adaptive"
    truth_check(live, truth)


@pytest.mark.parametrize("rule", ["adaptive", "fixed"])
def test_on_a_noisy_line_every_value_is_its_points_under_either_settling(
        tmp_path, broker, subscribe, start_bus, start_gateway, rule):
    # 30 % of the answers are followed by garbage, which comes ahead of the
    # next answer or collides with the next request. The adaptive rule
    # settles nothing after a damaged answer that ends in a whole answer.
    start_bus(demo_modules(), noise=0.3)
    truth = {"temperature": -12345, "pressure": 101325, "counter": 4660, "status": 0}
    points = [{"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0},
              {"module": "probe", "name": "pressure", "operation": "long", "command": 0x12, "period": 0},
              {"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0},
              {"module": "probe", "name": "status", "operation": "byte", "command": 0x02, "period": 0}]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus"), "settle": rule}],
                            [{"name": "probe", "bus": "bus1", "address": 5}], points,
                            gateway={"failure_threshold": 1000})
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    eventually(lambda: truth_check(live, truth) >= 100, what="100 reads")
    if rule == "adaptive":
        health = live.wait_for("belvan/gw/bus1/health", lambda m: m.json()["settle"]["short_settles"] > 0)
    else:
        health = live.wait_for("belvan/gw/bus1/health", lambda m: m.json()["modules"]["probe"]["outcomes"].get("EER"))
        assert health.json()["settle"] == {"rule": "fixed", "short_settles": 0, "widened": 0, "waited_before_talk": 0}
    assert health.json()["modules"]["probe"]["outcomes"].get("EER", 0) > 0
    truth_check(live, truth)


def test_a_slow_modules_late_answer_is_never_credited_to_the_next_module(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    slow = Module(0x30, ask_longs={0x01: 111111}, turnaround=0.015)  # answers 5 ms after the link gave up
    fast = Module(0x31, ask_longs={0x01: 222222})
    start_bus([slow, fast])
    points = [{"module": name, "name": "value", "operation": "long", "command": 0x01, "period": 0}
              for name in ("slow", "fast")]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "slow", "bus": "bus1", "address": 0x30},
                             {"name": "fast", "bus": "bus1", "address": 0x31}], points,
                            gateway={"failure_threshold": 1000})
    start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/+/value",))
    # The slow module's silences (a loaded host may poll late enough to get some answers in time).
    eventually(lambda: sum("value" not in m.json() for m in live.on("belvan/gw/bus1/slow/value")) >= 10,
               what="10 silences of the slow module")
    for name, truth in (("fast", 222222), ("slow", 111111)):
        values = [m.json()["value"] for m in live.on(f"belvan/gw/bus1/{name}/value") if "value" in m.json()]
        assert all(value == truth for value in values), (name, values[:10])
    assert any("value" in m.json() for m in live.on("belvan/gw/bus1/fast/value"))
