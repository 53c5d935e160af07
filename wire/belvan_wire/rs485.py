"""A serial port's RS-485 mode, as the kernel keeps it (``struct
serial_rs485``, the TIOCGRS485 and TIOCSRS485 requests), and what the
kernel changed of a mode it was asked to set.

A native UART switches its transceiver's direction with RTS only while the
driver's RS-485 mode is on. The mode belongs to the port and outlives the
descriptor: whoever sets it, the link that opens the port later finds it.
The kernel's serial core answers ENOTTY where a driver has no RS-485 mode
(most USB adapters switch direction themselves, pseudo-terminals have
none), refuses flags newer than its first five that the driver lacks
(EINVAL), silently clears other flags the driver lacks, rewrites equal RTS
levels to the driver's choice, caps each delay at 100 ms and hands the mode
back as it applied it. A successful TIOCGRS485 proves nothing: a UART
without the mode may answer all zeros.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
from dataclasses import dataclass, replace
from typing import Any, Optional

TIOCGRS485 = 0x542E
TIOCSRS485 = 0x542F

ENABLED = 1 << 0
RTS_ON_SEND = 1 << 1  # RTS's logical level while sending
RTS_AFTER_SEND = 1 << 2  # and after
RX_DURING_TX = 1 << 4
TERMINATE_BUS = 1 << 5
ADDRB = 1 << 6
ADDR_RECV = 1 << 7
ADDR_DEST = 1 << 8

MAX_DELAY_MS = 100  # the kernel's cap on each delay

# flags, delay_rts_before_send, delay_rts_after_send, addr_recv, addr_dest,
# and padding to the kernel's 32 bytes.
_LAYOUT = struct.Struct("=IIIBB2x16x")

NO_MODE = "the driver offers no RS-485 mode (an adapter that switches by itself, or a driver without it)"


@dataclass(frozen=True)
class Mode:
    """One RS-485 mode; the delays in milliseconds."""

    flags: int = 0
    delay_before_ms: int = 0
    delay_after_ms: int = 0
    addr_recv: int = 0
    addr_dest: int = 0

    @classmethod
    def unpack(cls, data: bytes) -> Mode:
        return cls(*_LAYOUT.unpack(data))

    def pack(self) -> bytes:
        return _LAYOUT.pack(self.flags, self.delay_before_ms, self.delay_after_ms, self.addr_recv, self.addr_dest)

    def flag(self, bit: int) -> bool:
        return bool(self.flags & bit)

    def with_flag(self, bit: int, on: bool) -> Mode:
        return replace(self, flags=self.flags | bit if on else self.flags & ~bit)

    @property
    def enabled(self) -> bool:
        return self.flag(ENABLED)

    def is_zero(self) -> bool:
        return self == Mode()

    def describe(self) -> str:
        """One line: "on, RTS high while sending and low after, delays 0 ms
        before and 0 ms after" with the extras that are on."""
        if not self.enabled:
            return "off"
        words = [f"on, RTS {_level(self.flag(RTS_ON_SEND))} while sending and {_level(self.flag(RTS_AFTER_SEND))} after",
                 f"delays {self.delay_before_ms} ms before and {self.delay_after_ms} ms after"]
        if self.flag(RX_DURING_TX):
            words.append("receiving while sending")
        if self.flag(TERMINATE_BUS):
            words.append("bus terminated")
        return ", ".join(words)

    def as_json(self) -> dict[str, Any]:
        return {
            "enabled": self.enabled,
            "rts_on_send": self.flag(RTS_ON_SEND),
            "rts_after_send": self.flag(RTS_AFTER_SEND),
            "rx_during_tx": self.flag(RX_DURING_TX),
            "terminate_bus": self.flag(TERMINATE_BUS),
            "delay_before_ms": self.delay_before_ms,
            "delay_after_ms": self.delay_after_ms,
            "flags": self.flags,
        }


def _level(high: bool) -> str:
    return "high" if high else "low"


class NoMode(Exception):
    """The driver has no RS-485 mode (ENOTTY)."""

    def __init__(self) -> None:
        super().__init__(NO_MODE)


def read_mode(fd: int) -> Optional[Mode]:
    """The port's mode; None where the driver has none (ENOTTY). Other
    errors of the system pass as OSError."""
    buffer = bytearray(_LAYOUT.size)
    try:
        fcntl.ioctl(fd, TIOCGRS485, buffer, True)
    except OSError as exc:
        if exc.errno == errno.ENOTTY:
            return None
        raise
    return Mode.unpack(bytes(buffer))


def apply_mode(fd: int, mode: Mode) -> Mode:
    """Set the mode; the mode as the kernel applied it. NoMode where the
    driver has none; OSError(EINVAL) where it refuses a flag."""
    buffer = bytearray(mode.pack())
    try:
        fcntl.ioctl(fd, TIOCSRS485, buffer, True)
    except OSError as exc:
        if exc.errno == errno.ENOTTY:
            raise NoMode() from None
        raise
    return Mode.unpack(bytes(buffer))


def offers_mode(fd: int, current: Mode) -> bool:
    """Whether the driver has an RS-485 mode, where TIOCGRS485 answered all
    zeros: setting the mode it holds, off, changes nothing there, and the
    kernel answers ENOTTY where there is none."""
    try:
        apply_mode(fd, current)
    except NoMode:
        return False
    return True


def port_mode(fd: int) -> Optional[Mode]:
    """The port's mode; None where the driver offers none: it answers
    ENOTTY, or all zeros and then ENOTTY to setting them back, which
    changes nothing where the driver has the mode."""
    mode = read_mode(fd)
    if mode is not None and mode.is_zero() and not offers_mode(fd, mode):
        return None
    return mode


def open_port(path: str) -> int:
    """A descriptor for the requests: read-only, without becoming the
    controlling terminal, and without waiting for a carrier."""
    return os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)


@dataclass(frozen=True)
class Change:
    """A setting that the kernel applied otherwise than asked."""

    setting: str  # a field of Mode.as_json
    asked: Any
    applied: Any
    why: str

    def text(self) -> str:
        return f"{_NAMES[self.setting]}: asked {_shown(self.setting, self.asked)}, " \
               f"the kernel set {_shown(self.setting, self.applied)} ({self.why})"

    def as_json(self) -> dict[str, Any]:
        return {"setting": self.setting, "asked": self.asked, "applied": self.applied, "why": self.why}


_NAMES = {
    "enabled": "RS-485 mode",
    "rts_on_send": "RTS while sending",
    "rts_after_send": "RTS after sending",
    "rx_during_tx": "receiving while sending",
    "terminate_bus": "bus termination",
    "delay_before_ms": "delay before sending",
    "delay_after_ms": "delay after sending",
}


def _shown(setting: str, value: Any) -> str:
    if setting.startswith("delay"):
        return f"{value} ms"
    if setting.startswith("rts"):
        return _level(bool(value))
    return "on" if value else "off"


def changes(asked: Mode, applied: Mode) -> list[Change]:
    """What the kernel applied otherwise than asked, each with the reason
    the kernel's rules give for it."""
    want, got = asked.as_json(), applied.as_json()
    found: list[Change] = []
    rts_equal = asked.flag(RTS_ON_SEND) == asked.flag(RTS_AFTER_SEND)
    for setting in _NAMES:
        if want[setting] == got[setting]:
            continue
        if not asked.enabled:
            why = "with the mode off the kernel keeps no other setting"
        elif setting == "enabled":
            why = "the driver does not take the mode"
        elif setting.startswith("rts") and rts_equal:
            why = "equal levels would never switch the transceiver: the kernel picked the driver's own"
        elif setting.startswith("delay") and want[setting] > MAX_DELAY_MS and got[setting] == MAX_DELAY_MS:
            why = f"capped at {MAX_DELAY_MS} ms, the kernel's limit"
        elif setting.startswith("delay") and got[setting] == 0:
            why = "the driver has no such delay"
        elif want[setting] and not got[setting]:
            why = "the driver lacks it, and the kernel dropped it"
        else:
            why = "the driver's choice"
        found.append(Change(setting, want[setting], got[setting], why))
    return found
