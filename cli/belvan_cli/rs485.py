"""``belvan rs485``: shows a port's RS-485 mode, or sets it and says what the
kernel changed of it."""

from __future__ import annotations

import errno
import os
from dataclasses import dataclass, replace
from typing import Any, Optional

from belvan_wire import rs485
from belvan_wire.rs485 import ENABLED, RTS_AFTER_SEND, RTS_ON_SEND, RX_DURING_TX, TERMINATE_BUS, Mode, NoMode

from .common import EXIT_OK, EXIT_REFUSED, NOT_TERMINAL, Failure, open_hint
from .output import Output


@dataclass(frozen=True)
class Asked:
    """The settings given on the command line; None: not given."""

    enable: Optional[bool] = None
    rts_on_send: Optional[bool] = None
    rts_after_send: Optional[bool] = None
    delay_before_ms: Optional[int] = None
    delay_after_ms: Optional[int] = None
    rx_during_tx: Optional[bool] = None
    terminate_bus: Optional[bool] = None

    def any(self) -> bool:
        return any(value is not None for value in self.__dict__.values())


_FLAGS = (("rts_on_send", RTS_ON_SEND), ("rts_after_send", RTS_AFTER_SEND), ("rx_during_tx", RX_DURING_TX),
          ("terminate_bus", TERMINATE_BUS))


def wanted(current: Mode, asked: Asked) -> Mode:
    """The mode to set: the port's, with what was asked. Switched off, the
    kernel keeps nothing else, so only what was given is asked for. Switched
    on with equal RTS levels and neither level given, RTS goes high while
    sending and low after, as most boards' transceivers take it."""
    enable = current.enabled if asked.enable is None else asked.enable
    mode = current if enable else Mode()
    mode = mode.with_flag(ENABLED, enable)
    if enable and asked.rts_on_send is None and asked.rts_after_send is None \
            and mode.flag(RTS_ON_SEND) == mode.flag(RTS_AFTER_SEND):
        mode = mode.with_flag(RTS_ON_SEND, True).with_flag(RTS_AFTER_SEND, False)
    for name, bit in _FLAGS:
        value = getattr(asked, name)
        if value is not None:
            mode = mode.with_flag(bit, value)
    if asked.delay_before_ms is not None:
        mode = replace(mode, delay_before_ms=asked.delay_before_ms)
    if asked.delay_after_ms is not None:
        mode = replace(mode, delay_after_ms=asked.delay_after_ms)
    return mode


def shown(mode: Mode) -> str:
    return f"RS-485 mode {mode.describe()}"


def run_rs485(path: str, out: Output, asked: Asked) -> int:
    """Exit status 0 when the port holds what was asked (or nothing was),
    1 when the kernel changed or refused it, or the port has no RS-485
    mode and a setting was asked; 2 when the port cannot be used."""
    try:
        fd = rs485.open_port(path)
    except OSError as exc:
        message = exc.strerror or str(exc)
        raise Failure(f"{path}: {message}", open_hint(message, path)) from None
    try:
        if not os.isatty(fd):  # /dev/null answers ENOTTY too: it is no port without the mode
            raise Failure(f"{path}: {NOT_TERMINAL}", open_hint(NOT_TERMINAL, path))
        return _run(fd, path, out, asked)
    finally:
        os.close(fd)


def _report(out: Output, path: str, fields: dict[str, Any], text: list[str]) -> None:
    if out.json:
        out.record({"device": path, **fields})
    else:
        out.lines(text)


def _run(fd: int, path: str, out: Output, asked: Asked) -> int:
    try:
        # With a setting asked, setting it tells whether there is a mode.
        current = rs485.read_mode(fd) if asked.any() else rs485.port_mode(fd)
    except OSError as exc:
        raise Failure(f"{path}: {exc.strerror}", open_hint(exc.strerror or "", path)) from None
    if current is None:
        if asked.any():
            if out.json:
                out.record({"device": path, "supported": False, "mode": None, "error": rs485.NO_MODE})
            out.error(f"{path}: {rs485.NO_MODE}",
                      "a USB adapter or a transceiver that switches direction on its own needs no RS-485 mode")
            return EXIT_REFUSED
        _report(out, path, {"supported": False, "mode": None}, [f"{path}: {rs485.NO_MODE}"])
        return EXIT_OK
    if not asked.any():
        _report(out, path, {"supported": True, "mode": current.as_json()}, [f"{path}: {shown(current)}"])
        return EXIT_OK

    mode = wanted(current, asked)
    try:
        applied = rs485.apply_mode(fd, mode)
        back = rs485.read_mode(fd) or Mode()
    except NoMode:
        out.error(f"{path}: {rs485.NO_MODE}")
        return EXIT_REFUSED
    except OSError as exc:
        if exc.errno != errno.EINVAL:
            raise Failure(f"{path}: {exc.strerror}", open_hint(exc.strerror or "", path)) from None
        if out.json:
            out.record({"device": path, "supported": True, "mode": current.as_json(), "asked": mode.as_json(),
                        "error": "refused"})
        out.error(f"{path}: the kernel refused the mode ({exc.strerror}): {shown(mode)}",
                  "the driver lacks a flag of it; the port keeps " + shown(current))
        return EXIT_REFUSED
    changed = rs485.changes(mode, back)
    text = [f"{path}: {shown(back)}"] + [f"  changed: {change.text()}" for change in changed]
    if back != applied:
        text.append(f"  read back otherwise than the kernel handed it back: {shown(applied)}")
    _report(out, path, {"supported": True, "mode": back.as_json(), "asked": mode.as_json(),
                        "changes": [change.as_json() for change in changed]}, text)
    if changed or back != applied:
        out.error("the kernel did not take the mode as asked: the port holds what it shows")
        return EXIT_REFUSED
    return EXIT_OK
