"""``belvan monitor``: a passive decoder of the traffic on a line.

It reads a listen-only adapter, a tap or a capture file and never writes.
The stream is cut into frames at END; a frame that arrives while no request
waits is a request, and the first frame that completes after it, within the
link's rules, is its answer: no 10 ms may pass without a byte, and no more
than 128 bytes may come, END padding included, before the answer's END. A
one-byte frame of 0x81 or more is a signal, never a request.

Times come from the reads: every byte of a read is placed at the latest
moment the line rate allows, so a read that gathered a burst does not hide
the order of what it holds. A silence is decided as the link decides it:
by a wait that runs out with nothing to read. How well silences show
depends on how soon after the bytes the monitor gets to read them; bytes
that a late monitor finds at the end of its wait count as come in time, as
the link would take them. Reads are made as soon as bytes come; decoding
and output follow in batches (see ``Watch``).
"""

from __future__ import annotations

import json
import math
import os
import re
import select
import sys
import termios
import time
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Union

from belvan_wire.codec import BROKEN, GOOD, MAX_FRAME, SIGNAL, decode_frame, frame_kind
from belvan_wire.terminal import byte_time, line_speed, make_raw, raise_priority, speed_constant
from belvan_wire.signals import SIGNALS, signal_message

from .common import EXIT_OK, SILENCE_S, Failure, Interrupts, open_hint, package_version
from .output import Output, clock, hex_text
from .sigrok import VcdWriter
from belvan_wire.pcapng import CRC_ERROR, INBOUND, OUTBOUND, TOO_LONG, TOO_SHORT, PcapngWriter

OVERLONG = "over-long"  # MAX_FRAME bytes without an END
FRAGMENT = "fragment"  # bytes without an END, followed by a pause
_END = 0xC0
_END_BYTE = b"\xc0"
_ESC_BYTE = b"\xdb"
_ENDS = re.compile(b"\xc0*")
_READ_SIZE = 65536
_FD_SETSIZE = 1024


@dataclass(slots=True)
class Frame:
    wire: bytes  # as received, END bytes before it included (an over-long frame: as far as it was taken in)
    start: float  # time of its first byte that is not an END
    end: float  # time of its last byte
    kind: str  # SIGNAL, GOOD, BROKEN, OVERLONG or FRAGMENT
    content: bytes  # decoded
    role: str = ""  # "request", "answer" or "stray", once known

    @property
    def size(self) -> int:
        return len(self.wire)


@dataclass(slots=True)
class Exchange:
    request: Frame
    answer: Frame | None  # None: silence
    verdict: str  # "data", or what the link reports instead: a signal's abbreviation, "DSC", "EER", "0x81"
    data: bytes | None
    damage: list[str]

    @property
    def rtt(self) -> float | None:
        """From the request's first byte to the answer's last."""
        return None if self.answer is None else self.answer.end - self.request.start

    @property
    def answer_kind(self) -> str:
        if self.answer is None:
            return "silence"
        if self.verdict == "data":
            return "data"
        if self.answer.kind == SIGNAL:
            return "signal"
        return "damaged"


@dataclass(slots=True)
class Stray:
    frame: Frame
    reason: str


Event = Union[Frame, Exchange, Stray]


@dataclass
class Stats:
    bytes: int = 0
    frames: int = 0
    exchanges: int = 0
    answered: int = 0
    silences: int = 0
    broken_off: int = 0
    crc_failures: int = 0
    over_long: int = 0
    stray: int = 0
    signals: Counter[str] = field(default_factory=Counter)

    def fields(self) -> dict[str, Any]:
        fields = {name: getattr(self, name) for name in self.__dataclass_fields__}
        fields["signals"] = dict(self.signals)
        return fields


def leading_ends(wire: bytes) -> int:
    return len(wire) - len(wire.lstrip(_END_BYTE))


def over_long_damage(frame: Frame) -> str:
    """What an over-long answer was: the link counts END padding too."""
    lead = leading_ends(frame.wire)
    if not lead:
        return f"over-long answer ({MAX_FRAME} bytes without END)"
    if lead == len(frame.wire):
        return f"{MAX_FRAME} END bytes and no answer"
    return f"no whole answer within {MAX_FRAME} bytes ({lead} END bytes first)"


def signal_label(code: int) -> str:
    """A signal's abbreviation, or its code in hex when it has none."""
    return SIGNALS[code][1] if code in SIGNALS else f"0x{code:02x}"


_LABELS = {code: signal_label(code) for code in range(0x81, 0x100)}
_MESSAGES = {code: signal_message(code).rstrip() for code in SIGNALS}


class Decoder:
    """Frames and exchanges from bytes and the times they were read.

    ``feed(data, now)`` takes one read; ``expire(now)`` lets time pass with
    nothing read, ``deadline()`` says when that next matters, ``finish()``
    ends the stream. Each returns the events decided: every frame once its
    role is known, every exchange and every stray frame.

    While a request waits, the link's rules apply: every byte, END included,
    starts the 10 ms wait anew, and every byte after the request, END
    padding included, counts toward its 128; once 128 have come without a
    frame's END, the link gives up (EER) and so does the decoder.
    """

    def __init__(self, window: float = SILENCE_S, byte_time: float = 0.0, frames: bool = True) -> None:
        self.window = window
        self.byte_time = byte_time
        self.frames = frames  # give every frame as an event too, not only exchanges and strays
        self.stats = Stats()
        self._lead = 0  # END bytes since the last frame, before the next one's first byte
        self._lead_start = 0.0  # time of the first of them
        self._body = bytearray()  # the frame under way, from its first byte that is no END
        self._body_start = 0.0  # time of that byte
        self._last = -math.inf  # time of the newest byte
        self._skipping = False  # the rest of an over-long frame is being passed over
        self._request: Frame | None = None  # waiting for its answer
        self._previous_read = -math.inf

    # -- time -----------------------------------------------------------

    def deadline(self) -> float | None:
        """When ``expire`` would next decide something, if nothing is read before."""
        if self._request is not None or self._body or self._skipping:
            return self._last + self.window
        return None

    def expire(self, now: float) -> list[Event]:
        events: list[Event] = []
        self._expire(now, events)
        return events

    def finish(self) -> list[Event]:
        """The stream has ended: what waits is decided as it stands."""
        return self.expire(math.inf)

    def _expire(self, now: float, events: list[Event]) -> None:
        # As the link waits: every byte, END included, starts the wait anew,
        # and the wait ends when it passes without one.
        if now <= self._last + self.window:  # as deadline() reckons it
            return
        self._skipping = False
        if self._body:
            body = bytes(self._body)
            wire = _END_BYTE * self._lead + body
            fragment = Frame(wire, self._body_start, self._last, FRAGMENT, decode_frame(body))
            self._body = bytearray()
            if self.frames:
                events.append(fragment)
            if self._request is not None:
                fragment.role = "answer"
                events.append(self._exchange(self._request, fragment))
                self._request = None
            else:
                fragment.role = "stray"
                events.append(Stray(fragment, "bytes without END"))
                self.stats.stray += 1
        elif self._request is not None:
            events.append(self._exchange(self._request, None))
            self._request = None
        self._lead = 0

    # -- bytes ----------------------------------------------------------

    def feed(self, data: bytes, now: float, waited: float | None = None) -> list[Event]:
        """Take the bytes of one read made at ``now``. ``waited``: the end of
        the wait that found them ready, if it had one; as the link takes
        whatever its poll finds, they count as come by then, however late
        the read itself."""
        events: list[Event] = []
        count = len(data)
        if not count:
            return events
        previous, self._previous_read = self._previous_read, now
        step = self.byte_time
        # Bytes come no faster than the line rate: byte i of the read
        # arrived no later than first + i * step, and after the previous read.
        first = now - (count - 1) * step

        def at(index: int) -> float:
            placed = first + index * step
            return placed if placed > previous else previous

        self.stats.bytes += count
        arrived = at(0) if waited is None else min(at(0), waited)
        if arrived > self._last + self.window:
            self._expire(arrived, events)
        pos = 0
        if self._skipping:
            pos = data.find(_END_BYTE) + 1
            if not pos:
                self._last = now
                return events
            self._skipping = False
        frames = 0
        while pos < count:
            if not self._body:
                if data[pos] == _END:
                    padding = _ENDS.match(data, pos).end() - pos  # type: ignore[union-attr]
                    if not self._lead:
                        self._lead_start = at(pos)
                    if self._request is not None and self._lead + padding >= MAX_FRAME:
                        pos += MAX_FRAME - self._lead  # past the 128th byte, where the link gives up
                        self._lead = MAX_FRAME
                        self._give_up(at(pos - 1), events)
                        continue
                    # Outside an exchange END bytes are mere padding: a few are kept to show.
                    self._lead = min(self._lead + padding, MAX_FRAME)
                    pos += padding
                    if pos == count:
                        break
                placed = first + pos * step
                self._body_start = placed if placed > previous else previous
            end = data.find(_END_BYTE, pos)
            # Bytes the frame may still take before its END; the link counts its padding too.
            room = MAX_FRAME - 1 - len(self._body) - (self._lead if self._request is not None else 0)
            if end < 0 or end - pos > room:
                pos = self._unfinished(data, pos, end, room, at, events)
                continue
            if self._body:
                body = bytes(self._body) + data[pos:end]
                self._body = bytearray()
            else:
                body = data[pos:end]
            placed = first + end * step
            if self._lead:
                wire = _END_BYTE * self._lead + body + _END_BYTE
                self._lead = 0
            else:
                wire = body + _END_BYTE
            content = decode_frame(body) if _ESC_BYTE in body else body
            kind = frame_kind(content)
            frame = Frame(wire, self._body_start, placed if placed > previous else previous, kind, content)
            frames += 1
            if kind != GOOD:
                self._count(frame)
            self._place(frame, events)
            pos = end + 1
        self.stats.frames += frames
        self._last = now
        return events

    def _unfinished(self, data: bytes, pos: int, end: int, room: int, at: Callable[[int], float],
                    events: list[Event]) -> int:
        """A frame with no END in this read, or too long for its END to
        count: keep it for the next read, or give it up. Where to go on."""
        if (len(data) if end < 0 else end) - pos <= room:
            self._body += data[pos:]
            return len(data)
        self._body += data[pos : pos + room + 1]
        self._give_up(at(pos + room), events)
        if end < 0:
            self._skipping = True  # and pass over the rest up to its END
            return len(data)
        return end + 1

    def _give_up(self, end: float, events: list[Event]) -> None:
        """The frame under way has grown too long, at ``end``: an over-long
        frame, the answer (EER) if a request waits, else stray."""
        body = bytes(self._body)
        wire = _END_BYTE * self._lead + body
        frame = Frame(wire, self._body_start if body else self._lead_start, end, OVERLONG, b"")
        self._body = bytearray()
        self._lead = 0
        self.stats.frames += 1
        self._count(frame)
        self._place(frame, events)

    def _place(self, frame: Frame, events: list[Event]) -> None:
        """A frame's role: the answer if a request waits, else a request,
        but a signal or an over-long frame is stray."""
        if self.frames:
            events.append(frame)
        # Within one read the bytes follow each other at the line rate, and
        # a pause between reads has been judged by _expire: a frame that
        # completes while a request waits is its answer.
        if self._request is not None:
            frame.role = "answer"
            events.append(self._exchange(self._request, frame))
            self._request = None
        elif frame.kind == SIGNAL or frame.kind == OVERLONG:
            frame.role = "stray"
            reason = "signal outside an exchange" if frame.kind == SIGNAL else "over-long frame outside an exchange"
            events.append(Stray(frame, reason))
            self.stats.stray += 1
        else:
            frame.role = "request"
            self._request = frame

    # -- frames and exchanges -------------------------------------------------

    def _count(self, frame: Frame) -> None:
        """A frame that is no good data frame, in the statistics."""
        stats = self.stats
        if frame.kind == SIGNAL:
            stats.signals[_LABELS[frame.content[0]]] += 1
        elif frame.kind == BROKEN:
            stats.crc_failures += 1
        elif frame.kind == OVERLONG:
            stats.over_long += 1

    def _exchange(self, request: Frame, answer: Frame | None) -> Exchange:
        stats = self.stats
        stats.exchanges += 1
        damage = ["request CRC failure"] if request.kind == BROKEN else []
        data = None
        kind = answer.kind if answer is not None else None
        if kind == GOOD and len(answer.content) >= 3:  # type: ignore[union-attr]
            verdict = "data"
            data = answer.content[2:-1]  # type: ignore[union-attr]
        elif kind == SIGNAL:
            code = answer.content[0]  # type: ignore[union-attr]
            verdict = _LABELS[code]
            if code not in SIGNALS:
                damage.append("no such signal")
        elif kind == GOOD:
            verdict = "EER"
            damage.append("answer too short for a header and a CRC")
        elif kind == BROKEN:
            verdict = "EER"
            damage.append("answer CRC failure")
        elif kind == OVERLONG:
            verdict = "EER"
            damage.append(over_long_damage(answer))  # type: ignore[arg-type]
        else:
            verdict = "DSC"
            if answer is None:
                stats.silences += 1
                return Exchange(request, None, verdict, None, damage)
            damage.append(f"answer broke off after {len(answer.wire) - leading_ends(answer.wire)} bytes")
            stats.broken_off += 1
            return Exchange(request, answer, verdict, None, damage)
        stats.answered += 1
        return Exchange(request, answer, verdict, data, damage)


# -- the line -------------------------------------------------------------------

@contextmanager
def listening(fd: int, path: str, rate: int) -> Iterator[float]:
    """A terminal in raw mode at ``rate``, restored afterwards; gives the
    time of one byte on the line (0 for a file, whose bytes have no times)."""
    if not os.isatty(fd):
        yield 0.0
        return
    bits = line_speed(rate)
    if bits is None:
        raise Failure("Unsupported exchange rate", open_hint("Unsupported exchange rate", path))
    try:
        saved = termios.tcgetattr(fd)
    except termios.error as exc:
        raise Failure(f"{path}: cannot read the terminal settings: {exc.args[-1]}") from None
    try:
        try:
            make_raw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[2] |= termios.CLOCAL | termios.CREAD
            attrs[4] = attrs[5] = speed_constant(bits)
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        except termios.error as exc:
            raise Failure(f"{path}: cannot set up the terminal: {exc.args[-1]}") from None
        yield byte_time(bits)
    finally:
        try:
            termios.tcsetattr(fd, termios.TCSANOW, saved)
        except termios.error:
            pass  # the device went away


def open_line(path: str) -> int:
    try:
        return os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as exc:
        raise Failure(f"{path}: {exc.strerror}", open_hint(exc.strerror or "", path)) from None


@contextmanager
def capture_file(path: str | None) -> Iterator[BinaryIO | None]:
    """Where --pcapng or --vcd writes: a new file, standard output for "-", or nowhere."""
    if path is None:
        yield None
    elif path == "-":
        yield sys.stdout.buffer
    else:
        try:
            stream = open(path, "wb")
        except OSError as exc:
            raise Failure(f"{path}: {exc.strerror}") from None
        with stream:
            yield stream


# -- output ---------------------------------------------------------------------


_FLAGS = {BROKEN: CRC_ERROR, OVERLONG: TOO_LONG, FRAGMENT: TOO_SHORT}


def wire_frames(events: list[Event]) -> Iterator[tuple[Frame, int, str | None]]:
    """The frames of the exchanges and strays decided, in wire order, each
    with its direction (a request from host to bus, its answer from bus to
    host) and a comment when the link would reject it. A stray frame is no
    part of an exchange, and who sent it the line cannot tell (a late
    answer, babble, noise): it has no direction, and a comment "stray: "
    and the reason."""
    for event in events:
        kind = type(event)
        if kind is Exchange:
            request, answer = event.request, event.answer  # type: ignore[union-attr]
            yield request, OUTBOUND, "request CRC failure" if request.kind == BROKEN else None
            if answer is not None:
                damage = [text for text in event.damage if not text.startswith("request")]  # type: ignore[union-attr]
                yield answer, INBOUND, "; ".join(damage) or None
        elif kind is Stray:
            yield event.frame, 0, f"stray: {event.reason}"  # type: ignore[union-attr]


class Capture:
    """Every frame as a pcapng packet: stamped with the time of its last
    byte, its direction and errors in its flags, and its comment (see
    ``wire_frames``)."""

    def __init__(self, stream: BinaryIO, interface: str, speed: int | None) -> None:
        self.writer = PcapngWriter(stream, interface, application=f"belvan monitor {package_version()}",
                                   description="belvan monitor", speed=speed)
        # Frame times are monotonic seconds; packets get nanoseconds since the epoch.
        self.offset_ns = time.time_ns() - time.monotonic_ns()

    def emit(self, events: list[Event]) -> None:
        for frame, direction, comment in wire_frames(events):
            flags = direction | _FLAGS.get(frame.kind, 0)
            self.writer.packet(frame.wire, self.offset_ns + round(frame.end * 1e9), flags, comment)

    def flush(self) -> None:
        self.writer.flush()


class LineLevel:
    """Every frame as the logic level of the line, in a VCD for sigrok:
    its bytes back to back at the line rate, ending at its last byte's time."""

    def __init__(self, stream: BinaryIO, interface: str, speed: int) -> None:
        self.writer = VcdWriter(stream, speed, version=f"belvan monitor {package_version()}",
                                comment=f"{interface} at {speed} bit/s, 8N1")

    def emit(self, events: list[Event]) -> None:
        for frame, _, _ in wire_frames(events):
            self.writer.frame(frame.wire, frame.end)

    def flush(self) -> None:
        self.writer.flush()


Sink = Union[Capture, LineLevel]


class Printer:
    """Events as text lines or JSON objects; frames only with --raw. With
    ``quiet`` none; to the ``sinks`` (captures) too."""

    def __init__(self, out: Output, raw: bool, wall_offset: float, sinks: Sequence[Sink] = (),
                 quiet: bool = False) -> None:
        self.out = out
        self.raw = raw
        self.offset = wall_offset
        self.sinks = sinks
        self.quiet = quiet

    def flush(self) -> None:
        for sink in self.sinks:
            sink.flush()
        self.out.flush()

    def emit(self, events: list[Event]) -> None:
        for sink in self.sinks:
            sink.emit(events)
        if self.quiet:
            return
        # JSON is written out by hand: this runs for every exchange of a busy
        # line, and every string in it is hex or a text of this module.
        lines: list[str] = []
        if self.raw:
            lines = [self._frame(event) for event in events if type(event) is Frame]
        else:
            for event in events:
                kind = type(event)
                if kind is Exchange:
                    lines.append(self._exchange(event))  # type: ignore[arg-type]
                elif kind is Stray:
                    lines.append(self._stray(event))  # type: ignore[arg-type]
        self.out.lines(lines)

    def _time(self, frame: Frame) -> float:
        return frame.start + self.offset

    def _frame(self, frame: Frame) -> str:
        if self.out.json:
            return (f'{{"type": "frame", "time": {self._time(frame):.6f}, "role": "{frame.role}", '
                    f'"kind": "{frame.kind}", "wire": "{frame.wire.hex()}", "size": {frame.size}}}')
        return f"{clock(self._time(frame))}  {frame.role:<7}  {wire_text(frame)}  ({frame_text(frame)})"

    def _exchange(self, exchange: Exchange) -> str:
        request = exchange.request
        answer = exchange.answer
        data = exchange.data
        if self.out.json:
            rtt = "null" if answer is None else f"{(answer.end - request.start) * 1000:.3f}"
            result = f'"data": "{data.hex()}"' if data is not None else f'"signal": "{exchange.verdict}"'
            damage = json.dumps(exchange.damage) if exchange.damage else "[]"
            return (f'{{"type": "exchange", "time": {request.start + self.offset:.6f}, '
                    f'"request": "{request.content[:-1].hex()}", "answer": "{exchange.answer_kind}", '
                    f'{result}, "rtt_ms": {rtt}, "damage": {damage}}}')
        whole: list[str] = []  # bytes too many for their column, written out at the end
        if len(request.content) > 1:
            request_text = _column(request.content[:-1], REQUEST_COLUMN, "request", whole)
        else:
            request_text = "(empty)"
        notes = exchange.damage
        if data is not None:
            answer_text = _column(data, ANSWER_COLUMN, "data", whole) if data else "(no data)"
        elif answer is None:
            answer_text = "silence (DSC)"
        else:
            answer_text = exchange.verdict
            if answer.kind == SIGNAL and answer.content[0] in _MESSAGES:
                notes = [_MESSAGES[answer.content[0]], *notes]
        if whole:
            notes = [*notes, *whole]
        line = f"{clock(request.start + self.offset)}  -> {request_text:<11} <- {answer_text:<23} "
        if answer is None:
            line += " " * 10
        else:
            line += f"{(answer.end - request.start) * 1000:7.3f} ms"
        if notes:
            line += "  " + "; ".join(notes)
        return line if answer is not None else line.rstrip()

    def _stray(self, stray: Stray) -> str:
        frame = stray.frame
        if self.out.json:
            return (f'{{"type": "stray", "time": {self._time(frame):.6f}, "wire": "{frame.wire.hex()}", '
                    f'"size": {frame.size}, "reason": "{stray.reason}"}}')
        return f"{clock(self._time(frame))}  stray {wire_text(frame)}  ({stray.reason})"

    def summary(self, stats: Stats, path: str) -> None:
        if self.quiet:
            return
        if self.out.json:
            self.out.record({"type": "summary", **stats.fields()})
            return
        self.out.line(
            f"monitor {path}: {stats.bytes} bytes, {stats.frames} frames, {stats.exchanges} exchanges: "
            f"{stats.answered} answered, {stats.silences} silent, {stats.broken_off} broken off"
        )
        self.out.line(f"  CRC failures {stats.crc_failures}, over-long {stats.over_long}, stray {stats.stray}")
        signals = ", ".join(f"{name} {count}" for name, count in sorted(stats.signals.items()))
        self.out.line(f"  signals: {signals or 'none'}")


REQUEST_COLUMN = 4  # bytes of a request that its column holds: address, command and a word
ANSWER_COLUMN = 8  # bytes of an answer's data that its column holds


def _column(data: bytes, most: int, label: str, whole: list[str]) -> str:
    """``data`` as its column of ``most`` bytes shows it: whole, or its
    first bytes and "..", the whole then noted in ``whole``, so that the
    columns after it stay in line."""
    if len(data) <= most:
        return data.hex(" ")
    whole.append(f"{label} {data.hex(' ')} ({len(data)} bytes)")
    return data[: most - 1].hex(" ") + " .."


def wire_text(frame: Frame) -> str:
    """A frame's wire bytes; an over-long one goes on beyond them."""
    return hex_text(frame.wire) + (" ..." if frame.kind == OVERLONG and leading_ends(frame.wire) < frame.size else "")


def frame_text(frame: Frame) -> str:
    if frame.kind == SIGNAL:
        return f"signal {signal_label(frame.content[0])}"
    if frame.kind == GOOD:
        return "CRC good"
    if frame.kind == BROKEN:
        return "CRC failure"
    if frame.kind == OVERLONG:
        lead = leading_ends(frame.wire)
        if lead and lead < frame.size:
            return f"over-long: {MAX_FRAME} bytes without a frame's END, {lead} of them END bytes before it"
        if lead:
            return f"over-long: {MAX_FRAME} END bytes without a frame"
        return f"over-long: {MAX_FRAME} bytes without END"
    return "no END"


# -- the loop -------------------------------------------------------------------

BATCH_S = 0.05
"""Longest that bytes read wait to be decoded on a busy line. Every read
keeps the time it was made, so decoding several together changes no time:
they are decoded as they would have been one by one, and always before a
silence after them falls due. The output of a batch goes out in one write."""

_BATCH_READS = 64  # and no more reads than this (a file reads without pause)


def run_monitor(
    path: str,
    rate: int,
    out: Output,
    interrupts: Interrupts,
    *,
    raw: bool = False,
    window: float = SILENCE_S,
    priority: bool = True,
    capture: BinaryIO | None = None,
    vcd: BinaryIO | None = None,
    quiet: bool = False,
) -> int:
    """Decode the line until Ctrl-C, the end of a file, or a hang-up; then the summary.
    ``capture``: a binary stream that gets every frame as pcapng; ``vcd``:
    one that gets the line's logic level; ``quiet``: no text or JSON output.

    Exit status 0, or 2 when the device hung up or failed.
    """
    fd = open_line(path)
    failure: Failure | None = None
    try:
        with listening(fd, path, rate) as byte_time:
            if priority:
                raise_priority()
            decoder = Decoder(window, byte_time, frames=raw and not quiet)
            speed = line_speed(rate)
            assert speed is not None  # the parser takes only the link's rates
            sinks: list[Sink] = []
            if capture is not None:
                sinks.append(Capture(capture, path, speed if byte_time else None))
            if vcd is not None:
                sinks.append(LineLevel(vcd, path, speed))  # a file's bytes are drawn at --rate
            printer = Printer(out, raw, time.time() - time.monotonic(), sinks, quiet)
            try:
                failure = Watch(fd, path, decoder, printer).run()
            except KeyboardInterrupt:
                interrupts.mark()
            printer.emit(decoder.finish())
            printer.summary(decoder.stats, path)
            printer.flush()
    finally:
        os.close(fd)
    if failure is not None:
        raise failure
    return EXIT_OK


def waiter(fd: int) -> Callable[[float | None], bool]:
    """A wait for input on ``fd`` with a time-out in seconds (None: none).
    select() keeps time to the microsecond, where poll() would round the
    link's 10 ms up to whole milliseconds; it takes descriptors below 1024."""
    if fd < _FD_SETSIZE:
        return lambda timeout: bool(select.select([fd], [], [], timeout)[0])
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return lambda timeout: bool(poller.poll(None if timeout is None else math.ceil(timeout * 1000)))


class Watch:
    """The loop: a read as soon as bytes come, each with its own time, so
    that timing is as fine as the line lets it be; decoding and output in
    batches, so that a busy line costs little."""

    def __init__(self, fd: int, path: str, decoder: Decoder, printer: Printer) -> None:
        self.fd, self.path = fd, path
        self.decoder, self.printer = decoder, printer
        self.reads: list[tuple[bytes, float, float | None]] = []  # each: bytes, when read, the end of its wait

    def run(self) -> Failure | None:
        """Read and decode until the end of a file or a hang-up (the failure then)."""
        try:
            return self._loop()
        finally:
            self.decode()  # what was read is decoded, whatever ended the loop

    def _loop(self) -> Failure | None:
        terminal = os.isatty(self.fd)  # a hung-up terminal no longer says so
        wait = waiter(self.fd)
        reads = self.reads
        monotonic = time.monotonic
        while True:
            until = self.until()
            ready = wait(None if until is None else max(0.0, until - monotonic()))
            now = monotonic()
            if not ready:
                self.decode(now)  # and decide a silence that fell due
                continue
            try:
                data = os.read(self.fd, _READ_SIZE)
            except BlockingIOError:
                continue
            except OSError as exc:  # EIO: the line was hung up
                return Failure(f"{self.path}: {exc.strerror}", open_hint(exc.strerror or "", self.path))
            if not data:
                if terminal:
                    return Failure(f"{self.path}: the device hung up", open_hint("The device hung up", self.path))
                return None
            reads.append((data, now, until))
            if now - reads[0][1] >= BATCH_S or len(reads) >= _BATCH_READS:
                self.decode()

    def until(self) -> float | None:
        """When the wait for more bytes must end: to decode the reads held
        before a silence after them could fall due, and within ``BATCH_S``;
        else to decide a silence."""
        reads = self.reads
        if reads:
            return min(reads[-1][1] + self.decoder.window, reads[0][1] + BATCH_S)
        return self.decoder.deadline()

    def decode(self, now: float | None = None) -> None:
        """Decode the reads held, then let the time ``now`` pass, and write out the outcome."""
        events: list[Event] = []
        feed = self.decoder.feed
        for data, when, waited in self.reads:
            events += feed(data, when, waited)
        self.reads.clear()
        if now is not None:
            events += self.decoder.expire(now)
        if events:
            self.printer.emit(events)
            self.printer.flush()
