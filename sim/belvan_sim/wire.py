"""Timing on the wire: bytes take their time at the line rate, transmissions
that overlap damage each other, and the host's adapter may hold bytes back
before the host sees them.

Every transmitter on the bus (the host's adapter, the modules) is a
``Line`` on one ``Medium``, the pair of wires they share. A transmitter
sends its bytes one after the other as a ``Segment``: byte i is off the
wire at ``start + (i + 1) * step``, where ``step`` is the time of one byte,
10 bits of 8N1. A ``Receiver`` (the host's adapter, a listen-only tap) gets
every byte of the lines it listens to at that time, never earlier, and
hands it on in chunks, so that the bus wakes up once for several bytes
rather than once per byte.

Collisions. The wire is half-duplex: where two transmissions overlap in
time, every listener (modules, tap, the host's own echo) gets the same
damaged bytes. Receivers stay in step with the transmission that began
first (of two that begin together, the one sent first):

- each of its bytes that overlaps the other transmission arrives as the
  AND of itself and the other's bytes that overlap it (a driver sending a
  0 bit wins);
- the bytes of the later transmission that overlap the first are lost.

An END from a babbling device (0xC0) thus leaves only the top two bits of
the bytes it meets: 05 becomes 00, which a CRC-8 always detects (one byte
changed), and DB, or a CRC byte of C0 or more, becomes an END that cuts the
frame in two. Where the two transmissions run at different rates (the host
changed its rate while bytes were on the wire), each overlapped byte is
ANDed with every byte of the other that overlaps the first.

A ``Line`` that ``listens`` waits until the whole wire is free before it
sends: modules and babbling devices do, and so never start in the middle
of a request. The host's adapter does not listen: a request that the host
starts while an answer, a stream frame or a babbled END is on the wire
collides with it. A transmission sent ahead of its time (an answer after
its turnaround) waits for what is on the wire when it is sent, and stays
where it is if the host later begins a request that reaches into it: the
two collide.

No time is read here: callers pass ``now``, which keeps the model testable
without a clock. A collision damages its bytes with slices and one integer
AND, not byte by byte.
"""

from __future__ import annotations

import functools
import math
import operator
from collections.abc import Sequence
from dataclasses import dataclass, field

from belvan_wire.terminal import BITS_PER_BYTE, byte_time, line_rate

__all__ = [
    "BITS_PER_BYTE",
    "byte_time",
    "line_rate",
    "CHUNK_S",
    "USB_PACKET_DATA",
    "Heard",
    "Line",
    "Medium",
    "Receiver",
    "Segment",
    "Sent",
    "collide",
]

USB_PACKET_DATA = 62
"""Data bytes in one USB packet of a common serial adapter (64 less 2 status
bytes): a full packet goes to the host without waiting for the latency timer."""

CHUNK_S = 0.0005
"""Most a byte waits for the bytes after it, so that they go to the host in
one write: the bound of the bus's lateness by design, before wake-up delays."""

_TOUCH = 1e-4
"""Share of a byte time below which two transmissions only touch: times
summed in floating point may miss a byte boundary by a rounding error."""


@dataclass
class Segment:
    """Bytes that one transmitter sends without a pause.

    ``whole``: the bytes reach a receiver together, once the last is off the
    wire (garbage that a device spits out in one go).

    A collision (``collide``) may damage ``data`` and drop its first bytes,
    moving ``start``, but only bytes that are not yet due.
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

    def overlaps(self, other: Segment) -> bool:
        """Whether the two are on the wire at the same time, for more than a touch."""
        if not (self.data and other.data and self.step > 0 and other.step > 0):
            return False  # nothing on the wire, or no time on it (the instant bus)
        touch = _TOUCH * max(self.step, other.step)
        return self.start < other.end - touch and other.start < self.end - touch


def _and(data: bytes, mask: bytes) -> bytes:
    """Byte by byte AND of two strings of one length, in one integer operation."""
    return (int.from_bytes(data, "big") & int.from_bytes(mask, "big")).to_bytes(len(data), "big")


def collide(first: Segment, later: Segment) -> None:
    """Damage two overlapping segments as every listener gets them:
    ``later`` began while ``first`` was on the wire (see the module's text)."""
    step = first.step
    offset = (later.start - first.start) / step  # where ``later`` begins, in bytes of ``first``
    stop = (later.end - first.start) / step
    hit_from = max(0, math.floor(offset + _TOUCH))
    hit_to = min(len(first.data), math.ceil(stop - _TOUCH))
    lost = min(len(later.data), max(0, math.ceil((first.end - later.start) / later.step - _TOUCH)))
    if hit_to > hit_from:
        hit = first.data[hit_from:hit_to]
        if abs(later.step - step) <= _TOUCH * step:
            # Same rate: byte i of ``first`` meets byte i - shift of ``later``,
            # and byte i - shift - 1 too unless the two are in step.
            padded = b"\xff" + later.data + b"\xff"  # byte j of ``later`` is byte j + 1 here
            shift = round(offset)
            if abs(offset - shift) <= _TOUCH:
                mask = padded[hit_from - shift + 1 : hit_to - shift + 1]
            else:
                begin, end = hit_from - math.floor(offset), hit_to - math.floor(offset)
                mask = _and(padded[begin:end], padded[begin + 1 : end + 1])
        else:
            mask = bytes((functools.reduce(operator.and_, later.data[:lost], 0xFF),)) * len(hit)
        first.data = first.data[:hit_from] + _and(hit, mask) + first.data[hit_to:]
    later.start += lost * later.step
    later.data = later.data[lost:]


@dataclass
class Sent:
    """A transmission as it went out: when it began and ended (pauses
    included), its segments, and the segments of others it collided with."""

    start: float
    end: float
    segments: list[Segment] = field(default_factory=list)
    collided: list[Segment] = field(default_factory=list)


@dataclass
class Heard:
    """Bytes on the wire over a stretch of time, in wire order, as runs of
    segments: (segment, first byte, byte after the last)."""

    runs: list[tuple[Segment, int, int]] = field(default_factory=list)

    @property
    def data(self) -> bytes:
        return b"".join(segment.data[first:stop] for segment, first, stop in self.runs)

    def due(self, index: int) -> float:
        """When byte ``index`` of ``data`` was off the wire."""
        for segment, first, stop in self.runs:
            if index < stop - first:
                return segment.due(first + index)
            index -= stop - first
        raise IndexError(index)


class Medium:
    """The pair of wires that every transmitter on the bus shares: it knows
    what is on it when, so that a transmitter can wait until it is free, and
    so that transmissions that overlap damage each other for every listener."""

    def __init__(self) -> None:
        self.lines: list[Line] = []
        self._serial = 0
        self._on_wire: list[tuple[Segment, Line]] = []  # not yet wholly off the wire, by start

    def next_serial(self) -> int:
        self._serial += 1
        return self._serial

    @property
    def last_serial(self) -> int:
        """Serial of the last segment put on the wire, 0 before the first."""
        return self._serial

    def put(self, segment: Segment, line: Line, now: float) -> list[Segment]:
        """Put ``segment`` from ``line`` on the wire: damage it and what it
        overlaps, then hand it to the line's receivers. Returns the segments
        of other lines that it collided with."""
        self._on_wire = [(other, source) for other, source in self._on_wire if other.end > now]
        collided = []
        for other, source in self._on_wire:
            if source is line or not segment.overlaps(other):
                continue
            if other.start <= segment.start + _TOUCH * other.step:
                collide(other, segment)  # the one on the wire already began first, or with it
            else:
                collide(segment, other)
            collided.append(other)
        self._on_wire.append((segment, line))
        self._on_wire.sort(key=lambda entry: entry[0].start)
        for receiver in line.receivers:
            receiver.add(segment)
        return collided

    def hear(self, sent: Sent, since: float) -> tuple[Heard, float]:
        """What a device gets of the wire while ``sent`` goes out: its bytes
        as the wire carried them, and the bytes of what it collided with,
        until all of it has ended. Bytes off the wire by ``since`` were heard
        before. Returns the bytes and the time up to which they reach."""
        until = max([sent.end] + [other.end for other in sent.collided])
        if sent.end <= sent.start:  # the instant bus: no time on the wire, no collisions
            return Heard([(segment, 0, len(segment.data)) for segment in sent.segments]), until
        begin = max(sent.start, since)
        runs = []
        for segment, _ in self._on_wire:
            touch = _TOUCH * segment.step  # a segment moved by a collision may miss a bound by a rounding error
            first, stop = segment.count_due(begin + touch), segment.count_due(until + touch)
            if stop > first:
                runs.append((segment, first, stop))
        runs.sort(key=lambda run: run[0].due(run[1]))
        return Heard(runs), until


class Line:
    """One transmitter on the ``Medium``: what it sends goes out in order,
    each transmission in the first gap that holds it whole, pauses
    included. A line that ``listens`` also waits for the other lines'
    transmissions that it knows of when it sends (see the module's text)."""

    def __init__(self, medium: Medium, *, listens: bool = True) -> None:
        self.medium = medium
        self.listens = listens
        self.receivers: list[Receiver] = []
        self._busy: list[tuple[float, float]] = []  # reserved (start, end), in time order
        medium.lines.append(self)

    def slot(self, earliest: float, duration: float) -> float:
        """The first time from ``earliest`` at which the line is free for ``duration``."""
        busy = sorted(span for line in self.medium.lines for span in line._busy) if self.listens else self._busy
        start = earliest
        for busy_start, busy_end in busy:
            if start + duration <= busy_start:
                break
            start = max(start, busy_end)
        return start

    def send(
        self, pieces: Sequence[tuple[float, bytes]], earliest: float, step: float, now: float, *, whole: bool = False
    ) -> Sent:
        """Transmit ``pieces``, each a pause and the bytes after it, as one
        transmission that starts at ``earliest`` or at the first free slot
        after it."""
        self._busy = [busy for busy in self._busy if busy[1] > now]
        duration = sum(pause + len(data) * step for pause, data in pieces)
        start = when = self.slot(earliest, duration)
        sent = Sent(start, start)
        for pause, data in pieces:
            when += pause
            if data:
                segment = Segment(when, step, bytes(data), self.medium.next_serial(), whole)
                sent.collided += self.medium.put(segment, self, now)
                sent.segments.append(segment)
                when += len(data) * step
        sent.end = when
        if duration > 0:
            self._busy.append((start, start + duration))
            self._busy.sort()
        return sent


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
        items = self._take_items(now)
        if self.timer is not None:
            return self.timer.feed(items, now)
        return bytes(item[1] for item in items)

    def take_timed(self, now: float) -> list[tuple[float, int]]:
        """The bytes off the wire by ``now``, in wire order, each with the
        time it was off the wire (a module's UART, which holds nothing back)."""
        return [(due, byte) for due, byte, _ in self._take_items(now)]

    def _take_items(self, now: float) -> list[tuple[float, int, int]]:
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
        return items

    def next_wake(self) -> float | None:
        """When ``take`` next has something to give: the time of the last byte
        of the next chunk (bytes due within ``CHUNK_S`` of the first go in
        one write), or the latency timer's release."""
        waiting = [(segment, taken) for segment, taken in self._segments if taken < len(segment.data)]
        first = min((segment.due(taken) for segment, taken in waiting), default=None)
        wake = None
        if first is not None:
            limit = first + CHUNK_S
            wake = max(
                segment.due(max(taken, segment.count_due(limit) - 1))
                for segment, taken in waiting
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
