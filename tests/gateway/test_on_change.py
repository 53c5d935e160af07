"""Publish on change: a point with a deadband or max_interval is read at its
period, counted at every read, and published only when its value moved
past the deadband or max_interval passed; a failure always is, and so is
the value after it."""

from __future__ import annotations

import itertools
import threading

import pytest
from belvan_gateway.change import OnChange
from belvan_gateway.config import ConfigError, Point, parse
from belvan_sim import ACK, NOD, Module
from gwsupport import eventually, gateway_config, to_toml

WORD = {"module": "m", "name": "p", "operation": "word", "command": 1}

# settings, then (value, monotonic time) read in turn, and whether each is published
CASES = [
    ("absolute deadband: more than it, never equal",
     {"deadband": 0.5}, [(10, 0), (10.5, 1), (9.5, 2), (10.6, 3), (10.1, 4), (10.0, 5)],
     [True, False, False, True, False, True]),
    ("share of the last value published",
     {"deadband_share": 0.1}, [(100, 0), (110, 1), (89.9, 2), (100, 3), (-10, 4), (-11.5, 5)],
     [True, False, True, True, True, True]),
    ("a share of zero: any change from zero goes",
     {"deadband_share": 0.5}, [(0, 0), (0, 1), (1, 2)], [True, False, True]),
    ("max_interval alone: any change, or the interval",
     {"max_interval": 10.0}, [(1, 0), (1, 9.99), (2, 10), (2, 19.99), (2, 20.0), (2, 21)],
     [True, False, True, False, True, False]),
    ("a deadband and max_interval: whichever comes first",
     {"deadband": 5, "max_interval": 3.0}, [(0, 0), (4, 1), (4, 2.99), (4, 3), (10, 3.5)],
     [True, False, False, True, True]),
    ("a deadband of 0 is any change",
     {"deadband": 0}, [(1.5, 0), (1.5, 1), (1.25, 2)], [True, False, True]),
]


@pytest.mark.parametrize("settings,reads,published", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_what_is_published_on_change(settings, reads, published):
    change = OnChange(Point(**WORD, **settings))
    assert [change.wanted(value, now) for value, now in reads] == published


def test_text_by_its_bytes_and_a_failure_or_a_read_back_lets_the_next_value_go():
    change = OnChange(Point(module="m", name="p", operation="data", command=1, format="text", max_interval=60))
    assert [change.wanted(text, 0) for text in ("a", "a", "b")] == [True, False, True]
    change.forget()  # a failure was published
    assert change.wanted("b", 1)
    assert not change.wanted("b", 2)
    change.forget()  # a command's read-back
    assert change.wanted("b", 3)
    assert not change.wanted("b", 62)  # the read-back counts as the last publish
    assert change.wanted("b", 63)
    assert change.wanted("b", 50)  # the clock was set back


@pytest.mark.parametrize("settings,problem", [
    ({"deadband": 1, "deadband_share": 0.1}, "not both"),
    ({"deadband": -0.1}, "deadband"),
    ({"deadband_share": 0}, "deadband_share"),
    ({"deadband_share": 1.01}, "deadband_share"),
    ({"max_interval": 0}, "max_interval"),
    ({"operation": "data", "deadband": 1}, "a deadband is for numbers"),
])
def test_deadbands_that_make_no_sense_are_refused(settings, problem):
    point = {**WORD, **settings}
    config = gateway_config(1883, [{"name": "bus1", "device": "/dev/null"}],
                            [{"name": "m", "bus": "bus1", "address": 1}], [point])
    with pytest.raises(ConfigError) as info:
        parse(to_toml(config))
    assert len(info.value.errors) == 1 and problem in info.value.errors[0], info.value.errors


def test_limits_that_are_allowed():
    for settings in ({"deadband_share": 0.999}, {"deadband": 0}, {"max_interval": 0.001}):
        Point(**WORD, **settings)


class Stepping:
    """A word that goes up by one every ten reads, and fails (NOD) at reads 35 and 36."""

    def __init__(self) -> None:
        self.reads = itertools.count()
        self.lock = threading.Lock()

    def __call__(self) -> object:
        with self.lock:
            n = next(self.reads)
        return NOD if n in (35, 36) else n // 10


def test_a_point_on_change_is_read_and_counted_at_every_read_and_published_on_change(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([Module(0x21, ask_words={0x01: Stepping(), 0x02: 7})])
    points = [{"module": "m", "name": "step", "operation": "word", "command": 1, "period": 0.005,
               "deadband": 0.5, "max_interval": 3600},
              {"module": "m", "name": "still", "operation": "word", "command": 2, "period": 0.02,
               "max_interval": 0.3}]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "m", "bus": "bus1", "address": 0x21}], points)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    start_gateway(config)
    step = "belvan/gw/bus1/m/step"
    eventually(lambda: len(live.on(step)) >= 9, what="nine states of the stepping point")
    states = [m.json() for m in live.on(step)[:9]]
    assert [s.get("value", s["state"]) for s in states] == [0, 1, 2, 3, "NOD", "NOD", 3, 4, 5]
    # Every read is counted, not only those published.
    health = live.wait_for("belvan/gw/bus1/health",
                           lambda m: m.json()["modules"]["m"]["outcomes"].get("value", 0) >= 80)
    assert health.json()["modules"]["m"]["outcomes"]["NOD"] == 2
    # A value that never changes goes out every max_interval, never sooner.
    still = "belvan/gw/bus1/m/still"
    eventually(lambda: len(live.on(still)) >= 3, what="three states of the still point")
    stamps = [m.json()["timestamp"] for m in live.on(still)]
    assert all(later - earlier >= 0.3 - 1e-6 for earlier, later in zip(stamps, stamps[1:])), stamps
    assert {m.json()["value"] for m in live.on(still)} == {7}


def test_a_commands_read_back_is_published_even_unchanged(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([Module(0x21, ask_words={0x01: 7}, commands={0x30: ACK})])
    points = [{"module": "m", "name": "still", "operation": "word", "command": 1, "period": 3600,
               "max_interval": 3600}]
    commands = [{"module": "m", "name": "poke", "operation": "simple", "command": 0x30, "read_back": "still"}]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "m", "bus": "bus1", "address": 0x21}], points, commands)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    start_gateway(config)
    still = "belvan/gw/bus1/m/still"
    live.wait_for(still)
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    live.publish("belvan/gw/bus1/m/poke/set", "PRESS")
    result = live.wait_for("belvan/gw/bus1/m/poke/result").json()
    assert result["outcome"] == "DONE" and result["read_back"]["value"] == 7
    eventually(lambda: len(live.on(still)) >= 2, what="the read-back's state")
    assert [m.json()["value"] for m in live.on(still)] == [7, 7]
