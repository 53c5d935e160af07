"""belvan rs485, and ports and doctor on a native UART, against the shim's kernel
rules; and a port without RS-485 mode (the shim off)."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import fakesys
import pytest
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "rs485_shim"))
from shim_support import LEGACY, ON, shim, shim_library  # noqa: E402,F401

from belvan_wire.rs485 import (  # noqa: E402
    ADDRB,
    ENABLED,
    NO_MODE,
    RTS_AFTER_SEND,
    RTS_ON_SEND,
    RX_DURING_TX,
    TERMINATE_BUS,
    Mode,
)
from cli_support import belvan, clean_env  # noqa: E402

NOT_TAKEN = "belvan: the kernel did not take the mode as asked: the port holds what it shows\n"
SHOWN_ON = "RS-485 mode on, RTS high while sending and low after, delays 0 ms before and 0 ms after"


@pytest.fixture
def port():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


# (name, driver flags or None for a UART without the mode, (before, after)
# delays, the mode the port holds, arguments, exit status, what stdout
# says after the path, the mode the port holds afterwards)
CASES = [
    ("shows the mode", LEGACY, (True, True), Mode(ON), [], 0, [SHOWN_ON], Mode(ON)),
    ("shows a mode that is off", LEGACY, (True, True), None, [], 0, ["RS-485 mode off"], Mode()),
    ("all zeros and no mode", None, (True, True), None, [], 0, [NO_MODE], Mode()),
    ("enables with RTS high while sending", LEGACY, (True, True), None, ["--enable"], 0, [SHOWN_ON], Mode(ON)),
    ("keeps what is not given", LEGACY, (True, True), Mode(ON | RX_DURING_TX, 5, 3), ["--delay-after", "0"], 0,
     ["RS-485 mode on, RTS high while sending and low after, delays 5 ms before and 0 ms after, "
      "receiving while sending"], Mode(ON | RX_DURING_TX, 5, 0)),
    ("a delay at the cap", LEGACY, (True, True), None, ["--enable", "--delay-after", "100"], 0,
     ["RS-485 mode on, RTS high while sending and low after, delays 0 ms before and 100 ms after"],
     Mode(ON, 0, 100)),
    ("a delay over the cap", LEGACY, (True, True), None, ["--enable", "--delay-after", "101"], 1,
     ["RS-485 mode on, RTS high while sending and low after, delays 0 ms before and 100 ms after",
      "  changed: delay after sending: asked 101 ms, the kernel set 100 ms (capped at 100 ms, the kernel's limit)"],
     Mode(ON, 0, 100)),
    ("a delay the driver lacks", LEGACY, (False, True), None, ["--enable", "--delay-before", "5"], 1,
     [SHOWN_ON, "  changed: delay before sending: asked 5 ms, the kernel set 0 ms (the driver has no such delay)"],
     Mode(ON)),
    ("a flag the driver lacks", ENABLED | RTS_ON_SEND | RTS_AFTER_SEND, (True, True), None,
     ["--enable", "--terminate-bus", "on"], 1,
     [SHOWN_ON, "  changed: bus termination: asked on, the kernel set off (the driver lacks it, and the kernel "
      "dropped it)"], Mode(ON)),
    ("equal RTS levels", LEGACY, (True, True), None, ["--enable", "--rts-on-send", "high", "--rts-after-send", "high"],
     1, [SHOWN_ON, "  changed: RTS after sending: asked high, the kernel set low (equal levels would never switch "
         "the transceiver: the kernel picked the driver's own)"], Mode(ON)),
    ("equal levels where RTS_ON_SEND is lacking", ENABLED | RTS_AFTER_SEND, (True, True), None, ["--enable"], 1,
     ["RS-485 mode on, RTS low while sending and high after, delays 0 ms before and 0 ms after",
      "  changed: RTS while sending: asked high, the kernel set low (the driver lacks it, and the kernel dropped it)",
      "  changed: RTS after sending: asked low, the kernel set high (the driver's choice)"],
     Mode(ENABLED | RTS_AFTER_SEND)),
    ("disables", LEGACY, (True, True), Mode(ON | TERMINATE_BUS, 5, 5), ["--disable"], 0, ["RS-485 mode off"], Mode()),
]


@pytest.mark.parametrize("name, flags, delays, holds, args, status, said, after", CASES, ids=[c[0] for c in CASES])
def test_what_it_says_and_sets(shim, port, name, flags, delays, holds, args, status, said, after):
    shim.port(port, flags, *delays, holds=holds)
    result = belvan("rs485", "--device", port, *args, env=shim.env(clean_env()))
    assert result.returncode == status, result.stderr
    assert result.stdout.splitlines() == [f"{port}: {said[0]}", *said[1:]]
    assert result.stderr == (NOT_TAKEN if status == 1 else "")
    assert shim.mode(port) == after


def test_showing_sets_nothing_but_the_mode_it_holds(shim, port):
    shim.port(port, LEGACY, holds=Mode(ON, 2, 0))
    assert belvan("rs485", "--device", port, env=shim.env(clean_env())).returncode == 0
    assert [line.split(" ", 2)[0] for line in shim.log()] == ["TIOCGRS485"]
    # All zeros prove nothing: it sets them again, off as they are, to tell.
    Path(shim.directory / "state" / os.path.realpath(port).replace("/", "_")).unlink()
    belvan("rs485", "--device", port, env=shim.env(clean_env()))
    assert shim.sets()[-1].endswith("flags=0x0 before=0 after=0 -> flags=0x0 before=0 after=0")


def test_a_port_without_the_mode(shim, port):
    # The shim loaded, the port not named: a pseudo-terminal as it is, like a USB adapter.
    env = shim.env(clean_env())
    shown = belvan("rs485", "--device", port, env=env)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{port}: {NO_MODE}\n", "")
    asked = belvan("rs485", "--device", port, "--enable", env=env)
    assert (asked.returncode, asked.stdout) == (1, "")
    assert asked.stderr.splitlines()[0] == f"belvan: {port}: {NO_MODE}"
    as_json = belvan("rs485", "--json", "--device", port, "--delay-after", "0", env=env)
    assert as_json.returncode == 1
    assert json.loads(as_json.stdout) == {"device": port, "supported": False, "mode": None, "error": NO_MODE}


def test_a_refused_mode_leaves_the_port_as_it_was(shim, port):
    # A port that holds a flag its driver does not take (set by another
    # kernel's driver, say): writing it back is refused with EINVAL.
    held = Mode(ON | ADDRB)
    shim.port(port, LEGACY, holds=held)
    result = belvan("rs485", "--device", port, "--delay-after", "1", env=shim.env(clean_env()))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"belvan: {port}: the kernel refused the mode (Invalid argument): ")
    assert shim.mode(port) == held


def test_json_names_each_change(shim, port):
    shim.port(port, LEGACY)
    result = belvan("rs485", "--json", "--device", port, "--enable", "--delay-before", "300",
                    env=shim.env(clean_env()))
    assert result.returncode == 1
    record = json.loads(result.stdout)
    assert record["mode"]["delay_before_ms"] == 100 and record["asked"]["delay_before_ms"] == 300
    assert record["changes"] == [{"setting": "delay_before_ms", "asked": 300, "applied": 100,
                                  "why": "capped at 100 ms, the kernel's limit"}]


@pytest.mark.parametrize("args, message", [
    (["--device", "/nonexistent/ttyS9"], "No such file or directory"),
    (["--enable", "--disable", "--device", "/dev/null"], "not allowed with argument"),
    (["--delay-after", "-1", "--device", "/dev/null"], "out of range"),
    (["--rts-on-send", "up", "--device", "/dev/null"], "invalid choice"),
    (["--device", "/dev/null"], "/dev/null: Device file is neither tty nor legacy rs485 device"),
    (["--device", "/dev/null", "--enable"], "/dev/null: Device file is neither tty nor legacy rs485 device"),
])
def test_usage_and_system_errors_are_status_2(args, message):
    result = belvan("rs485", *args)
    assert result.returncode == 2 and message in result.stderr and result.stdout == ""


def test_help_has_examples():
    result = belvan("rs485", "--help")
    assert result.returncode == 0
    assert "examples:\n  belvan rs485 --device /dev/ttyS1\n  belvan rs485 --device /dev/ttyS1 --enable" in result.stdout


# -- ports and doctor on a native UART (a pseudo-terminal that the faked
# sysfs makes one) ---------------------------------------------------------------


# (the driver's flags, None for a UART without the mode; the mode it
# holds; what ports and rs485 say after the path; rs485's JSON)
AGREEING = [
    (LEGACY, Mode(ON, 0, 2), "RS-485 mode on, RTS high while sending and low after, delays 0 ms before and 2 ms "
     "after", {"supported": True, "mode": Mode(ON, 0, 2).as_json()}),
    (LEGACY, None, "RS-485 mode off", {"supported": True, "mode": Mode().as_json()}),
    (None, None, NO_MODE, {"supported": False, "mode": None}),
]


@pytest.mark.parametrize("flags, holds, said, as_json", AGREEING, ids=["on", "off", "no mode"])
def test_ports_and_rs485_agree_on_a_native_uart(shim, port, tmp_path, flags, holds, said, as_json):
    env = fakesys.build(tmp_path)
    uart = tmp_path / "dev" / "ttyS4"
    uart.unlink()
    uart.symlink_to(port)
    shim.port(port, flags, holds=holds)
    env = shim.env(clean_env(**env))
    result = belvan("ports", env=env)
    assert f"{uart}  serial port, {said}\n" in result.stdout
    record = next(json.loads(line) for line in belvan("ports", "--json", env=env).stdout.splitlines()
                  if json.loads(line)["name"] == "ttyS4")
    assert record["rs485"] == as_json
    shown = belvan("rs485", "--device", str(uart), env=env)
    assert (shown.returncode, shown.stdout) == (0, f"{uart}: {said}\n")
    assert json.loads(belvan("rs485", "--json", "--device", str(uart), env=env).stdout) == {"device": str(uart),
                                                                                          **as_json}
    # Listing changes nothing: all zeros are set back as they are, and only they.
    assert all(" flags=0x0 before=0 after=0 -> " in line for line in shim.sets())
    assert shim.mode(port) == (holds or Mode())


def doctor_rs485(shim, tmp_path, flags, holds, *args):
    with VirtualBus(demo_modules()) as path:
        env = shim.env(clean_env(**fakesys.build(tmp_path, uart_dev=fakesys.dev_number(path))))
        shim.port(path, flags, holds=holds)
        result = belvan("doctor", "--json", "--device", path, *args, env=env)
    findings = {record["check"]: record for record in map(json.loads, result.stdout.splitlines())}
    return result.returncode, findings.get("rs485")


@pytest.mark.parametrize("flags, holds, args, status, start, fix", [
    (None, None, [], "note", f"ttyS4: {NO_MODE}: the transceiver must switch direction by itself", None),
    (LEGACY, None, [], "warn", "ttyS4: RS-485 mode is off, though the driver offers it", "--enable"),
    (LEGACY, Mode(ON), [], "ok", f"ttyS4: {SHOWN_ON}", None),
    (LEGACY, Mode(ON, 0, 2), [], "warn", "ttyS4: RS-485 mode on, RTS high while sending and low after, delays 0 ms "
     "before and 2 ms after; RTS stays at its sending level 2 ms after the last byte", "--delay-after 0"),
    (LEGACY, Mode(ON, 0, 2), ["--address", "5", "--command", "2", "--count", "3"], "note", None, "--delay-after 0"),
    (LEGACY, Mode(ON, 9, 0), [], "note", None, "--delay-before 0"),
    (LEGACY, Mode(ON, 10, 0), [], "warn", None, "--delay-before 0"),
])
def test_doctor_on_a_native_uart(shim, tmp_path, flags, holds, args, status, start, fix):
    exit_status, finding = doctor_rs485(shim, tmp_path, flags, holds, *args)
    assert finding is not None and finding["status"] == status, finding
    if start is not None:
        assert finding["finding"].startswith(start)
    if fix is None:
        assert finding["fix"] == []
    else:
        assert fix in finding["fix"][0]
    if status == "warn":
        assert exit_status == 1
    if "--address" in args:
        assert finding["finding"].endswith("the answers came whole all the same")
    if holds is not None and holds.delay_before_ms:
        late = holds.delay_before_ms >= 10
        assert finding["finding"].endswith("every answer ends as DSC") == late


def test_doctor_says_nothing_of_rs485_on_a_pseudo_terminal(shim):
    with VirtualBus(demo_modules()) as path:
        shim.port(path, LEGACY)
        result = belvan("doctor", "--json", "--device", path, env=shim.env(clean_env()))
    assert "rs485" not in {json.loads(line)["check"] for line in result.stdout.splitlines()}
    assert shim.log() == []
