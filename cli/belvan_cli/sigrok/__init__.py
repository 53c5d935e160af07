"""The line as a VCD of its logic level, for sigrok and PulseView.

Every byte is drawn as a UART sends it at the line rate: a start bit (0),
eight data bits, the lowest first, and a stop bit (1); the idle line is
high. A UART decoder at the same rate (one data bit, eight bits, no
parity) reads the bytes back. Times are in steps of 100 ns, fine enough for
every rate the link runs at (a bit at 921,600 bit/s lasts 1,085 ns).
"""

from __future__ import annotations

import math
from typing import BinaryIO

TIMESCALE_NS = 100
_TICKS_PER_S = 1e9 / TIMESCALE_NS
_BITS_PER_BYTE = 10  # start, eight data bits, stop


def _edges(value: int) -> tuple[tuple[int, int], ...]:
    """Where the level changes while ``value`` goes out, in bits from the
    start bit's edge: the line is high before every byte and after it."""
    levels = [0, *((value >> shift) & 1 for shift in range(8)), 1]
    edges, level = [], 1
    for offset, bit in enumerate(levels):
        if bit != level:
            edges.append((offset, bit))
            level = bit
    return tuple(edges)


_EDGES = [_edges(value) for value in range(256)]


def _header_text(text: str) -> str:
    """Words of our own in a header command: a "$" (a device path may hold
    "$end") would end the command early, a control character its line."""
    return "".join("?" if c == "$" or not c.isprintable() else c for c in text)


class VcdWriter:
    """A VCD of one signal, ``line``. ``frame`` draws a frame's wire bytes
    back to back, ending at the time of its last byte, and never before
    the bytes already drawn; ``flush`` marks the time up to which the line
    is known, after the last stop bit."""

    def __init__(self, stream: BinaryIO, bits_per_second: int, *, version: str, comment: str) -> None:
        self.stream = stream
        self.bit = 1.0 / bits_per_second
        self.origin: float | None = None  # the time of tick 0
        self.free = -math.inf  # when the last stop bit ended
        self.tick = 0  # the newest time written
        self.pending: list[str] = []
        header = [
            f"$version {version} $end",
            f"$comment {_header_text(comment)} $end",
            f"$timescale {TIMESCALE_NS} ns $end",
            "$scope module belvan $end",
            "$var wire 1 ! line $end",
            "$upscope $end",
            "$enddefinitions $end",
            "#0",
            "1!",
        ]
        stream.write(("\n".join(header) + "\n").encode())
        stream.flush()

    def frame(self, wire: bytes, end: float) -> None:
        bit = self.bit
        byte = _BITS_PER_BYTE * bit
        start = max(end - len(wire) * byte, self.free)
        if self.origin is None:
            self.origin = start - byte  # a byte's time of idle line first
        origin, tick, pending = self.origin, self.tick, self.pending
        for index, value in enumerate(wire):
            at = start + index * byte
            for offset, level in _EDGES[value]:
                # Never back in time: a tick already written stays the newest.
                tick = max(tick, round((at + offset * bit - origin) * _TICKS_PER_S))
                pending.append(f"#{tick}\n{level}!")
        self.tick = tick
        self.free = start + len(wire) * byte

    def flush(self) -> None:
        if self.pending:
            assert self.origin is not None
            self.tick = max(self.tick, round((self.free - self.origin) * _TICKS_PER_S))
            self.pending.append(f"#{self.tick}")
            self.stream.write(("\n".join(self.pending) + "\n").encode())
            self.pending.clear()
        self.stream.flush()
