"""The RS-485 mode requests against the shim's kernel rules, the layout of
the kernel's struct, and what ``changes`` says the kernel did."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "rs485_shim"))
from shim_support import LEGACY, ON, Shim, shim, shim_library  # noqa: E402,F401

from belvan_wire import rs485  # noqa: E402
from belvan_wire.rs485 import (  # noqa: E402
    ADDRB,
    ENABLED,
    RTS_AFTER_SEND,
    RTS_ON_SEND,
    RX_DURING_TX,
    TERMINATE_BUS,
    Mode,
    changes,
)


# In a process of its own, which the shim is preloaded into: set the mode
# given (or none), then read it back; print what came of each.
SCRIPT = """
import errno, json, sys
from belvan_wire import rs485
path, asked = sys.argv[1], json.loads(sys.argv[2])
fd = rs485.open_port(path)
out = {}
if asked is not None:
    try:
        out["applied"] = rs485.apply_mode(fd, rs485.Mode(*asked)).__dict__
    except rs485.NoMode:
        out["applied"] = "ENOTTY"
    except OSError as exc:
        out["applied"] = errno.errorcode[exc.errno]
mode = rs485.read_mode(fd)
out["read"] = None if mode is None else mode.__dict__
print(json.dumps(out))
"""


@pytest.fixture
def pty_path():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


def run(shim: Shim, path: str, asked: Mode | None) -> dict:
    args = None if asked is None else [asked.flags, asked.delay_before_ms, asked.delay_after_ms,
                                       asked.addr_recv, asked.addr_dest]
    result = subprocess.run([sys.executable, "-c", SCRIPT, path, json.dumps(args)], env=shim.env(),
                            capture_output=True, text=True, timeout=20, check=True)
    return json.loads(result.stdout)




# (name, driver flags or None for no RS-485 mode, (before, after) delays
# supported, asked, applied: a Mode or the errno's name)
KERNEL_RULES = [
    ("taken as asked", LEGACY, (True, True), Mode(ON | RX_DURING_TX, 5, 3), Mode(ON | RX_DURING_TX, 5, 3)),
    ("delays at the cap stay", LEGACY, (True, True), Mode(ON, 100, 100), Mode(ON, 100, 100)),
    ("delays over it are capped", LEGACY, (True, True), Mode(ON, 101, 250), Mode(ON, 100, 100)),
    ("a delay the driver lacks is zero", LEGACY, (False, True), Mode(ON, 5, 3), Mode(ON, 0, 3)),
    ("an old flag it lacks is cleared", ENABLED | RTS_ON_SEND | RTS_AFTER_SEND, (True, True),
     Mode(ON | TERMINATE_BUS | RX_DURING_TX), Mode(ON)),
    ("a newer flag it lacks is refused", LEGACY, (True, True), Mode(ON | ADDRB), "EINVAL"),
    ("an address without addressing is refused", LEGACY | ADDRB, (True, True), Mode(ON, addr_recv=5), "EINVAL"),
    ("both levels high: RTS_ON_SEND kept", LEGACY, (True, True), Mode(ENABLED | RTS_ON_SEND | RTS_AFTER_SEND),
     Mode(ON)),
    ("both levels low: RTS_ON_SEND chosen", LEGACY, (True, True), Mode(ENABLED), Mode(ON)),
    ("without RTS_ON_SEND: RTS_AFTER_SEND chosen", ENABLED | RTS_AFTER_SEND, (True, True), Mode(ENABLED),
     Mode(ENABLED | RTS_AFTER_SEND)),
    ("off clears everything", LEGACY, (True, True), Mode(RTS_ON_SEND | TERMINATE_BUS, 5, 5), Mode()),
    ("no RS-485 mode in the driver", None, (True, True), Mode(ON), "ENOTTY"),
]


@pytest.mark.parametrize("name, flags, delays, asked, applied", KERNEL_RULES, ids=[case[0] for case in KERNEL_RULES])
def test_the_kernel_rules(shim, pty_path, name, flags, delays, asked, applied):
    shim.port(pty_path, flags, *delays)
    out = run(shim, pty_path, asked)
    if isinstance(applied, str):
        assert out["applied"] == applied
        assert out["read"] == Mode().__dict__  # nothing was set: the port holds what it held
        assert shim.sets() == [f"TIOCSRS485 {os.path.realpath(pty_path)} flags={asked.flags:#x} "
                               f"before={asked.delay_before_ms} after={asked.delay_after_ms} -> {applied}"]
    else:
        assert out["applied"] == applied.__dict__
        assert out["read"] == applied.__dict__


def test_the_mode_belongs_to_the_port_and_outlives_the_process(shim, pty_path):
    shim.port(pty_path, LEGACY)
    run(shim, pty_path, Mode(ON, 2, 1))
    assert run(shim, pty_path, None)["read"] == Mode(ON, 2, 1).__dict__
    assert shim.mode(pty_path) == Mode(ON, 2, 1)


def test_without_the_shim_a_pseudo_terminal_has_no_mode(shim, pty_path):
    # Loaded, but this port is not named: the kernel's own answer, ENOTTY.
    assert run(shim, pty_path, Mode(ON)) == {"applied": "ENOTTY", "read": None}
    fd = rs485.open_port(pty_path)  # and in this process, without the shim at all
    try:
        assert rs485.read_mode(fd) is None
        with pytest.raises(rs485.NoMode, match=r"the driver offers no RS-485 mode \(an adapter that switches by itself, or a driver without it\)"):
            rs485.apply_mode(fd, Mode(ON))
    finally:
        os.close(fd)
    assert shim.log() == []


def test_a_uart_without_the_mode_reads_all_zeros_but_refuses_it(shim, pty_path):
    shim.port(pty_path, None)
    assert run(shim, pty_path, None)["read"] == Mode().__dict__  # proves nothing...
    assert run(shim, pty_path, Mode())["applied"] == "ENOTTY"  # ...setting tells


def test_the_kernel_layout():
    # struct serial_rs485: three u32, two u8 addresses, padding to 32 bytes.
    mode = Mode(ON | TERMINATE_BUS, 0x01020304, 100, 0x7E, 0x81)
    assert mode.pack() == bytes.fromhex("23000000 04030201 64000000 7e81 0000") + bytes(16)
    assert Mode.unpack(mode.pack()) == mode


@pytest.mark.parametrize("asked, applied, said", [
    (Mode(ON, 150, 0), Mode(ON, 100, 0), [("delay_before_ms", 150, 100, "capped at 100 ms, the kernel's limit")]),
    (Mode(ON, 0, 4), Mode(ON, 0, 0), [("delay_after_ms", 4, 0, "the driver has no such delay")]),
    (Mode(ON | TERMINATE_BUS), Mode(ON), [("terminate_bus", True, False,
                                           "the driver lacks it, and the kernel dropped it")]),
    (Mode(ENABLED), Mode(ENABLED | RTS_AFTER_SEND), [
        ("rts_after_send", False, True,
         "equal levels would never switch the transceiver: the kernel picked the driver's own")]),
    (Mode(ON), Mode(), [("enabled", True, False, "the driver does not take the mode"),
                        ("rts_on_send", True, False, "the driver lacks it, and the kernel dropped it")]),
    (Mode(0, 5, 0), Mode(), [("delay_before_ms", 5, 0, "with the mode off the kernel keeps no other setting")]),
    (Mode(ON, 5, 5), Mode(ON, 5, 5), []),
])
def test_changes_say_what_the_kernel_did(asked, applied, said):
    assert [(c.setting, c.asked, c.applied, c.why) for c in changes(asked, applied)] == said


def test_a_change_reads_plainly():
    (change,) = changes(Mode(ON, 0, 250), Mode(ON, 0, 100))
    assert change.text() == "delay after sending: asked 250 ms, the kernel set 100 ms (capped at 100 ms, the kernel's limit)"


def test_under_a_sanitizer_the_shim_comes_after_its_runtime(shim, pty_path):
    # A sanitizer's runtime must come first in LD_PRELOAD, or it refuses to
    # start; the shim keeps whatever is preloaded in front of it.
    compiler = os.environ.get("CC") or "cc"
    runtime = subprocess.run([compiler, "-print-file-name=libasan.so"], capture_output=True, text=True,
                             check=True).stdout.strip()
    assert os.path.isabs(runtime), "the compiler has no AddressSanitizer runtime (scripts/test installs one)"
    shim.port(pty_path, LEGACY)
    env = shim.env({**os.environ, "LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0"})
    result = subprocess.run([sys.executable, "-c", SCRIPT, pty_path, json.dumps([ON, 0, 0, 0, 0])], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["read"] == Mode(ON).__dict__
