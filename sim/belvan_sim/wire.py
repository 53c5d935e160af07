"""Timing on the wire: bytes take their time at the line rate, and the
host's adapter may hold them back before the host sees them.

Every transmitter on the bus (the host's adapter, the modules) sends its
bytes one after the other as a ``Segment``: byte i is off the wire at
``start + (i + 1) * step``, where ``step`` is the time of one byte, 10 bits
of 8N1. A ``Receiver`` (the host's adapter, a listen-only tap) gets every
byte of the lines it listens to at that time, never earlier, and hands it on
in chunks, so that the bus wakes up once for several bytes rather than once
per byte.

No time is read here: callers pass ``now``, which keeps the model testable
without a clock.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from belvan_wire.terminal import BITS_PER_BYTE, byte_time, line_rate

__all__ = ["BITS_PER_BYTE", "byte_time", "line_rate", "CHUNK_S", "USB_PACKET_DATA", "Line", "Receiver", "Segment"]

USB_PACKET_DATA = 62
"""Data bytes in one USB packet of a common serial adapter (64 less 2 status
bytes): a full packet goes to the host without waiting for the latency timer."""

CHUNK_S = 0.0005
"""Most a byte waits for the bytes after it, so that they go to the host in
one write: the bound of the bus's lateness by design, before wake-up delays."""

@dataclass
class Segment:
    """Bytes that one transmitter sends without a pause.

    ``whole``: the bytes reach a receiver together, once the last is off the
    wire (garbage that a device spits out in one go).
    """

    start: float
    step: float
    data: bytes
    serial: int
    whole: bool = False

    @property
    def end(self) -> float:
        return self.start + len(self.data) * self.step

    def due(self, index: int) -> float:
        """When byte ``index`` is off the wire."""
        return self.end if self.whole else self.start + (index + 1) * self.step

    def count_due(self, when: float) -> int:
        """How many bytes are off the wire at ``when``."""
        size = len(self.data)
        if self.whole or self.step == 0:
            return size if self.due(0) <= when else 0
        count = min(size, max(0, math.floor((when - self.start) / self.step)))
        # The division may round either way; settle it with due() itself.
        while count > 0 and self.due(count - 1) > when:
            count -= 1
        while count < size and self.due(count) <= when:
            count += 1
        return count


class Line:
    """One transmitter's side of the bus: what it sends goes out in order,
    each transmission in the first gap that holds it whole, pauses
    included. Collisions with the other side's transmitter are not modelled."""

    def __init__(self, next_serial: Callable[[], int]) -> None:
        self.receivers: list[Receiver] = []
        self._busy: list[tuple[float, float]] = []  # reserved (start, end), in time order
        self._next_serial = next_serial

    def slot(self, earliest: float, duration: float) -> float:
        """The first time from ``earliest`` at which the line is free for ``duration``."""
        start = earliest
        for busy_start, busy_end in self._busy:
            if start + duration <= busy_start:
                break
            start = max(start, busy_end)
        return start

    def send(
        self, pieces: Sequence[tuple[float, bytes]], earliest: float, step: float, now: float, *, whole: bool = False
    ) -> tuple[float, float]:
        """Transmit ``pieces``, each a pause and the bytes after it, as one
        transmission that starts at ``earliest`` or at the first free slot
        after it. Returns when it starts and when its last byte is off the wire."""
        self._busy = [busy for busy in self._busy if busy[1] > now]
        duration = sum(pause + len(data) * step for pause, data in pieces)
        start = when = self.slot(earliest, duration)
        for pause, data in pieces:
            when += pause
            if data:
                segment = Segment(when, step, bytes(data), self._next_serial(), whole)
                for receiver in self.receivers:
                    receiver.add(segment)
                when = segment.end
        if duration > 0:
            self._busy.append((start, start + duration))
            self._busy.sort()
        return start, when


@dataclass
class LatencyTimer:
    """A USB adapter's receive buffer: bytes are held until ``hold`` seconds
    after the first held byte, or until a packet's ``USB_PACKET_DATA`` bytes
    are full, and then go to the host together."""

    hold: float
    held: bytearray = field(default_factory=bytearray)
    release_at: float = math.inf
    oldest: int | None = None  # lowest serial among the segments of the held bytes

    def feed(self, items: list[tuple[float, int, int]], now: float) -> bytes:
        """Take bytes as (due, byte, serial) in wire order; give back those
        released by ``now``."""
        out = bytearray()
        for due, byte, serial in items:
            if self.held and due >= self.release_at:
                out += self._release()
            if not self.held:
                self.release_at = due + self.hold
            self.oldest = serial if self.oldest is None else min(self.oldest, serial)
            self.held.append(byte)
            if len(self.held) == USB_PACKET_DATA:
                out += self._release()
        if self.held and self.release_at <= now:
            out += self._release()
        return bytes(out)

    def _release(self) -> bytes:
        data = bytes(self.held)
        self.held.clear()
        self.release_at, self.oldest = math.inf, None
        return data


class Receiver:
    """What the host's adapter or a tap receives: every byte of the lines it
    listens to, at the time it is off the wire or later, through the
    adapter's latency timer when it has one."""

    def __init__(self, latency_timer: float = 0.0) -> None:
        self._segments: list[list] = []  # [segment, bytes taken], in the order they were sent
        self.timer = LatencyTimer(latency_timer) if latency_timer > 0 else None

    def add(self, segment: Segment) -> None:
        self._segments.append([segment, 0])

    def listen(self, *lines: Line) -> Receiver:
        for line in lines:
            line.receivers.append(self)
        return self

    def take(self, now: float) -> bytes:
        """The bytes to hand to the host at ``now``, in wire order."""
        items: list[tuple[float, int, int]] = []
        for entry in self._segments:
            segment, taken = entry
            count = segment.count_due(now)
            if count > taken:
                items += [(segment.due(i), segment.data[i], segment.serial) for i in range(taken, count)]
                entry[1] = count
        if len(self._segments) > 1:
            items.sort(key=lambda item: item[0])  # stable: ties keep the order of sending
        self._segments = [entry for entry in self._segments if entry[1] < len(entry[0].data)]
        if self.timer is not None:
            return self.timer.feed(items, now)
        return bytes(item[1] for item in items)

    def next_wake(self) -> float | None:
        """When ``take`` next has something to give: the time of the last byte
        of the next chunk (bytes due within ``CHUNK_S`` of the first go in
        one write), or the latency timer's release."""
        first = min((segment.due(taken) for segment, taken in self._segments), default=None)
        wake = None
        if first is not None:
            limit = first + CHUNK_S
            wake = max(
                segment.due(max(taken, segment.count_due(limit) - 1))
                for segment, taken in self._segments
                if segment.due(taken) <= limit
            )
        if self.timer is not None and self.timer.held:
            wake = self.timer.release_at if wake is None else min(wake, self.timer.release_at)
        return wake

    def oldest(self) -> int | None:
        """Serial of the oldest segment not yet wholly handed on, if any."""
        serials = [segment.serial for segment, _ in self._segments]
        if self.timer is not None and self.timer.oldest is not None:
            serials.append(self.timer.oldest)
        return min(serials, default=None)
