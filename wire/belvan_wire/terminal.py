"""A serial terminal as the tools see it: raw 8-bit mode, line rates and
their byte times, and the scheduling that keeps a loop on time."""

from __future__ import annotations

import os
import re
import termios

BITS_PER_BYTE = 10
"""A start bit, 8 data bits and a stop bit (8N1)."""

LINE_RATES = (115200, 230400, 460800, 921600)
"""The line rates in bit/s that the link sets up."""

_SPEEDS = {
    getattr(termios, name): int(name[1:]) for name in dir(termios) if re.fullmatch(r"B[0-9]+", name) and name != "B0"
}


def line_speed(kbits: int) -> int | None:
    """The line rate in bit/s that the link sets for a rate given in kbit/s:
    the nearest multiple of 115.2 kbit/s, halfway cases to the even one;
    None when that is not one of ``LINE_RATES``."""
    bits = int(round(kbits / 115.2) * 115200.0)
    return bits if bits in LINE_RATES else None


def speed_constant(bits: int) -> int:
    """The termios speed constant of a rate in bit/s, e.g. ``termios.B115200``."""
    return int(getattr(termios, f"B{bits}"))


def line_rate(fd: int) -> int | None:
    """The rate in bit/s set on the terminal ``fd``, or None if it is not a
    known rate. The master of a pseudo-terminal shows the settings made on
    its slave (Linux)."""
    return _SPEEDS.get(termios.tcgetattr(fd)[5])


def byte_time(rate: int | None) -> float:
    """Seconds one byte takes on the wire at ``rate`` bit/s; 0 when unknown."""
    return BITS_PER_BYTE / rate if rate else 0.0


def make_raw(fd: int) -> None:
    """Raw 8-bit mode, as cfmakeraw sets it: no echo, no line editing, no
    translation of bytes, no signal characters."""
    attrs = termios.tcgetattr(fd)
    attrs[0] &= ~(
        termios.IGNBRK
        | termios.BRKINT
        | termios.PARMRK
        | termios.ISTRIP
        | termios.INLCR
        | termios.IGNCR
        | termios.ICRNL
        | termios.IXON
    )
    attrs[1] &= ~termios.OPOST
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8
    attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def raise_priority() -> str:
    """Ask for real-time scheduling, else a better nice value; say what was granted.

    SCHED_FIFO at the lowest priority keeps a loop that sleeps in poll on
    time on a loaded machine, and it cannot starve the machine while it sleeps.
    """
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        return "SCHED_FIFO"
    except (AttributeError, OSError):
        pass
    try:
        return f"nice {os.nice(-10)}"
    except OSError:
        return "normal"
