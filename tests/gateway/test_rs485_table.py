"""A bus's rs485 table: checked with the configuration, applied at every
open before the link and read back; a port that does not take it keeps the
bus offline with a clear error."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from belvan_gateway.config import ConfigError, parse
from belvan_sim.demo import demo_modules
from gwsupport import eventually, gateway_config
from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "rs485_shim"))
from shim_support import LEGACY, ON, SHIM_ENV, shim, shim_library  # noqa: E402,F401

from belvan_wire.rs485 import (  # noqa: E402
    ENABLED,
    RTS_AFTER_SEND,
    RTS_ON_SEND,
    RX_DURING_TX,
    TERMINATE_BUS,
    Mode,
)


BUS = """
[gateway]
id = "lab"
[[buses]]
name = "bus1"
device = "/dev/ttyS1"
"""


def config_with(table: str):
    return parse(BUS + "[buses.rs485]\n" + table, "test.toml")


def errors_of(table: str) -> list[str]:
    with pytest.raises(ConfigError) as info:
        config_with(table)
    return info.value.errors


@pytest.mark.parametrize("table, mode", [
    ("", Mode(ON)),
    ("rts_on_send = 'low'\nrts_after_send = 'high'", Mode(ENABLED | RTS_AFTER_SEND)),
    ("delay_before_ms = 100\ndelay_after_ms = 0\nrx_during_tx = true\nterminate_bus = true",
     Mode(ON | RX_DURING_TX | TERMINATE_BUS, 100, 0)),
    ("enabled = false", Mode()),
])
def test_a_table_gives_the_mode(table, mode):
    assert config_with(table).buses[0].rs485.mode() == mode


def test_no_table_leaves_the_port_alone():
    assert parse(BUS, "test.toml").buses[0].rs485 is None


@pytest.mark.parametrize("table, error", [
    ("delay_after_ms = 101", "buses[0] (bus1).rs485.delay_after_ms: Input should be less than or equal to 100"),
    ("delay_before_ms = -1", "buses[0] (bus1).rs485.delay_before_ms: Input should be greater than or equal to 0"),
    ("delay_before_ms = 1.5", "buses[0] (bus1).rs485.delay_before_ms: Input should be a valid integer"),
    ("rts_on_send = 'on'", "buses[0] (bus1).rs485.rts_on_send: Input should be 'high' or 'low'"),
    ("rts_on_send = 'low'", "buses[0] (bus1).rs485: rts_on_send and rts_after_send must differ: with equal levels RTS "
     "never switches the transceiver, and the kernel would pick levels of its own"),
    ("enabled = false\ndelay_after_ms = 0\nterminate_bus = true",
     "buses[0] (bus1).rs485: with enabled = false the kernel keeps no other setting: remove delay_after_ms, terminate_bus"),
    ("enabled = 1", "buses[0] (bus1).rs485.enabled: Input should be a valid boolean"),
    ("delay = 5", "buses[0] (bus1).rs485.delay: unknown key (a typo?)"),
])
def test_check_refuses_a_bad_table_with_its_reason(table, error):
    assert error in errors_of(table)


VALUES = st.one_of(st.booleans(), st.integers(-(2**40), 2**40), st.sampled_from(["high", "low", "on", ""]),
                   st.floats(allow_nan=False, allow_infinity=False))
KEYS = st.sampled_from(["enabled", "rts_on_send", "rts_after_send", "delay_before_ms", "delay_after_ms",
                        "rx_during_tx", "terminate_bus", "delay"])


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(KEYS, VALUES, max_size=8))
def test_any_table_is_a_mode_the_kernel_takes_or_an_error(table):
    text = "".join(f"{key} = {json.dumps(value)}\n" for key, value in table.items())  # JSON's scalars are TOML's
    try:
        mode = config_with(text).buses[0].rs485.mode()
    except ConfigError as error:
        assert error.errors and all(line.startswith("buses[0] (bus1).rs485") for line in error.errors)
        return
    # What passes the check is what the kernel applies unchanged on a driver with everything.
    assert mode.delay_before_ms <= 100 and mode.delay_after_ms <= 100
    assert mode.is_zero() or mode.flag(RTS_ON_SEND) != mode.flag(RTS_AFTER_SEND)


def test_the_check_command_names_the_table(tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text(BUS + "[buses.rs485]\ndelay_after_ms = 250\n")
    result = subprocess.run([sys.executable, "-m", "belvan_gateway", "check", str(path)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode != 0
    assert "buses[0] (bus1).rs485.delay_after_ms: Input should be less than or equal to 100" in result.stderr + result.stdout


# -- the gateway at open ----------------------------------------------------------


def shim_env(shim) -> dict[str, str]:
    env = shim.env({})
    return {"LD_PRELOAD": env["LD_PRELOAD"], SHIM_ENV: env[SHIM_ENV]}


def one_bus(broker, tmp_path, rs485: dict | None):
    bus = {"name": "bus1", "device": str(tmp_path / "bus")}
    if rs485 is not None:
        bus["rs485"] = rs485
    return gateway_config(broker.port, [bus], [{"name": "probe", "bus": "bus1", "address": 5}],
                          [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
                            "period": 0.2}])


def test_the_mode_is_set_at_every_open_before_the_link(tmp_path, shim, broker, subscribe, start_bus, start_gateway):
    first = start_bus(demo_modules())
    shim.port(first.path, LEGACY)
    gateway = start_gateway(one_bus(broker, tmp_path, {"delay_after_ms": 1, "rx_during_tx": True}),
                            env=shim_env(shim))
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/probe/counter")
    wanted = Mode(ON | RX_DURING_TX, 0, 1)
    assert shim.mode(first.path) == wanted
    assert shim.sets()[0] == f"TIOCSRS485 {os.path.realpath(first.path)} flags=0x13 before=0 after=1 -> " \
                             "flags=0x13 before=0 after=1"

    # The adapter goes and another comes at the same link, its mode off:
    # the gateway sets it again before it reads anything there.
    first.close()
    gone = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
    second = start_bus(demo_modules())
    shim.port(second.path, LEGACY)
    back = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online" and m.at > gone.at)
    live.wait_for("belvan/gw/bus1/probe/counter", lambda m: m.at > back.at)
    assert shim.mode(second.path) == wanted
    assert not gateway.events("rs485_mismatch")


@pytest.mark.parametrize("driver, rs485, said", [
    ((ENABLED | RTS_ON_SEND | RTS_AFTER_SEND, True, True), {"terminate_bus": True},
     "bus termination: asked on, the kernel set off (the driver lacks it, and the kernel dropped it)"),
    ((LEGACY, True, False), {"delay_after_ms": 5},
     "delay after sending: asked 5 ms, the kernel set 0 ms (the driver has no such delay)"),
    ((ENABLED | RTS_AFTER_SEND, True, True), {},
     "RTS while sending: asked high, the kernel set low (the driver lacks it, and the kernel dropped it)"),
    (None, {}, "an RS-485 mode is configured, but the port has none (a USB adapter switches direction by itself): "
     "remove the bus's rs485 table"),
])
def test_a_port_that_does_not_take_the_mode_keeps_the_bus_offline(tmp_path, shim, broker, subscribe, start_bus,
                                                                  start_gateway, driver, rs485, said):
    bus = start_bus(demo_modules())
    if driver is not None:
        shim.port(bus.path, driver[0], driver[1], driver[2])
    # Without a driver named, the shim answers as the kernel does on a
    # pseudo-terminal or a USB adapter: ENOTTY.
    gateway = start_gateway(one_bus(broker, tmp_path, rs485), env=shim_env(shim))
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
    (error,) = eventually(lambda: gateway.events("rs485_mismatch"), what="the mismatch logged")
    assert error["level"] == "error" and said in error["message"]
    health = live.wait_for("belvan/gw/bus1/health").json()
    assert health["open"] is False
    assert "belvan/gw/bus1/probe/counter" not in {message.topic for message in live.messages}


def test_without_a_table_the_port_is_left_alone(tmp_path, shim, broker, subscribe, start_bus, start_gateway):
    bus = start_bus(demo_modules())
    shim.port(bus.path, LEGACY, holds=Mode(ON, 3, 0))
    start_gateway(one_bus(broker, tmp_path, None), env=shim_env(shim))
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/probe/counter")
    assert shim.sets() == [] and shim.mode(bus.path) == Mode(ON, 3, 0)
