"""``belvan monitor``: a passive decoder of the traffic on a line.

It reads a listen-only adapter, a tap or a capture file and never writes.
The stream is cut into frames at END; a frame that arrives while no request
waits is a request, and the first frame that starts within the link's 10 ms
after it is its answer. A one-byte frame of 0x81 or more is a signal, never
a request.

Times come from the reads: every byte of a read is placed at the latest
moment the line rate allows, so a read that gathered a burst does not hide
the order of what it holds. How well silences show depends on how soon
after the bytes the monitor gets to read them.
"""

from __future__ import annotations

import math
import os
import select
import termios
import time
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Union

from belvan_wire.codec import BROKEN, GOOD, MAX_FRAME, SIGNAL, decode_frame, frame_kind, split_frames
from belvan_wire.terminal import byte_time, line_speed, make_raw, raise_priority, speed_constant
from belvan_wire.signals import SIGNALS, signal_message

from .common import EXIT_OK, SILENCE_S, Failure, Interrupts, open_hint
from .output import Output, clock, hex_text

OVERLONG = "over-long"  # MAX_FRAME bytes without an END
FRAGMENT = "fragment"  # bytes without an END, followed by a pause
_END = 0xC0
_READ_SIZE = 65536


@dataclass
class Frame:
    wire: bytes  # as received, END bytes before it included (an over-long frame: its first MAX_FRAME bytes)
    size: int  # wire bytes, counting those not kept
    start: float  # time of its first byte that is not an END
    end: float  # time of its last byte
    kind: str  # SIGNAL, GOOD, BROKEN, OVERLONG or FRAGMENT
    content: bytes  # decoded
    role: str = ""  # "request", "answer" or "stray", once known


@dataclass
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


@dataclass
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


def signal_label(code: int) -> str:
    """A signal's abbreviation, or its code in hex when it has none."""
    return SIGNALS[code][1] if code in SIGNALS else f"0x{code:02x}"


class Decoder:
    """Frames and exchanges from bytes and the times they were read.

    ``feed(data, now)`` takes one read; ``expire(now)`` lets time pass with
    nothing read, ``deadline()`` says when that next matters, ``finish()``
    ends the stream. Each returns the events decided: every frame once its
    role is known, every exchange and every stray frame.
    """

    def __init__(self, window: float = SILENCE_S, byte_time: float = 0.0) -> None:
        self.window = window
        self.byte_time = byte_time
        self.stats = Stats()
        self._pending = b""  # bytes after the last frame: END bytes, then the start of a frame
        self._body_start = 0.0  # time of the first pending byte that is no END
        self._last = -math.inf  # time of the newest byte
        self._skipping = False  # the rest of an over-long frame is being passed over
        self._request: Frame | None = None  # waiting for its answer
        self._previous_read = -math.inf

    # -- time -----------------------------------------------------------

    def deadline(self) -> float | None:
        """When ``expire`` would next decide something, if nothing is read before."""
        if self._request is not None or self._has_body() or self._skipping:
            return self._last + self.window
        return None

    def expire(self, now: float) -> list[Event]:
        events: list[Event] = []
        self._expire(now, events)
        return events

    def finish(self) -> list[Event]:
        """The stream has ended: what waits is decided as it stands."""
        return self.expire(math.inf)

    def _has_body(self) -> bool:
        return len(self._pending.lstrip(b"\xc0")) > 0

    def _expire(self, now: float, events: list[Event]) -> None:
        # As the link waits: every byte, END included, starts the wait anew,
        # and the wait ends when it passes without one.
        if now - self._last <= self.window:
            return
        self._skipping = False
        if self._has_body():
            body = self._pending.lstrip(b"\xc0")
            fragment = Frame(self._pending, len(self._pending), self._body_start, self._last, FRAGMENT,
                             decode_frame(body))
            if self._request is not None:
                self._answer(fragment, events)
            else:
                fragment.role = "stray"
                events += [fragment, Stray(fragment, "bytes without END")]
                self.stats.stray += 1
        elif self._request is not None:
            events.append(self._exchange(self._request, None))
            self._request = None
        self._pending = b""

    # -- bytes ----------------------------------------------------------

    def feed(self, data: bytes, now: float) -> list[Event]:
        events: list[Event] = []
        if not data:
            return events
        count = len(data)
        previous, self._previous_read = self._previous_read, now

        def at(index: int) -> float:
            # Bytes come no faster than the line rate: byte i of the read
            # arrived no later than this, and after the previous read.
            return max(previous, now - (count - 1 - index) * self.byte_time)

        self.stats.bytes += count
        self._expire(at(0), events)
        base = 0
        if self._skipping:
            closing = data.find(b"\xc0")
            self._last = now
            if closing < 0:
                return events
            self._skipping = False
            base = closing + 1
        held = len(self._pending)
        stream = self._pending + data[base:]
        frames, rest = split_frames(stream)
        position = 0
        for wire in frames:
            lead = len(wire) - len(wire.lstrip(b"\xc0"))
            body_at = position + lead - held + base
            start = self._body_start if body_at < base else at(body_at)
            end = at(position + len(wire) - 1 - held + base)
            position += len(wire)
            body = wire[lead:]
            if len(body) > MAX_FRAME:
                frame = Frame(wire[: lead + MAX_FRAME], len(wire), start, end, OVERLONG, b"")
            else:
                content = decode_frame(body)
                frame = Frame(wire, len(wire), start, end, frame_kind(content), content)
            self._on_frame(frame, events)
        body = rest.lstrip(b"\xc0")
        body_at = len(stream) - len(body) - held + base
        if body and body_at >= base:  # otherwise it began in an earlier read
            self._body_start = at(body_at)
        self._pending = rest
        self._last = now
        if len(body) >= MAX_FRAME:
            # The link gives up here; so do we, and pass over the rest up to END.
            frame = Frame(rest[: len(rest) - len(body) + MAX_FRAME], len(rest), self._body_start, now, OVERLONG, b"")
            self._pending = b""
            self._skipping = True
            self._on_frame(frame, events)
        return events

    # -- frames and exchanges -------------------------------------------------

    def _on_frame(self, frame: Frame, events: list[Event]) -> None:
        stats = self.stats
        stats.frames += 1
        if frame.kind == SIGNAL:
            stats.signals[signal_label(frame.content[0])] += 1
        elif frame.kind == BROKEN:
            stats.crc_failures += 1
        elif frame.kind == OVERLONG:
            stats.over_long += 1
        # Within one read the bytes follow each other at the line rate, and
        # a pause between reads has been judged by _expire: a frame that
        # completes while a request waits is its answer.
        if self._request is not None:
            self._answer(frame, events)
        elif frame.kind in (SIGNAL, OVERLONG):
            frame.role = "stray"
            reason = "signal outside an exchange" if frame.kind == SIGNAL else "over-long frame outside an exchange"
            events += [frame, Stray(frame, reason)]
            stats.stray += 1
        else:
            frame.role = "request"
            events.append(frame)
            self._request = frame

    def _answer(self, frame: Frame, events: list[Event]) -> None:
        assert self._request is not None
        frame.role = "answer"
        events += [frame, self._exchange(self._request, frame)]
        self._request = None

    def _exchange(self, request: Frame, answer: Frame | None) -> Exchange:
        damage = []
        if request.kind == BROKEN:
            damage.append("request CRC failure")
        data = None
        if answer is None:
            verdict = "DSC"
        elif answer.kind == FRAGMENT:
            verdict = "DSC"
            damage.append(f"answer broke off after {len(answer.wire.lstrip(bytes((_END,))))} bytes")
        elif answer.kind == OVERLONG:
            verdict = "EER"
            damage.append(f"over-long answer ({MAX_FRAME} bytes without END)")
        elif answer.kind == SIGNAL:
            verdict = signal_label(answer.content[0])
            if answer.content[0] not in SIGNALS:
                damage.append("no such signal")
        elif answer.kind == BROKEN:
            verdict = "EER"
            damage.append("answer CRC failure")
        elif len(answer.content) < 3:
            verdict = "EER"
            damage.append("answer too short for a header and a CRC")
        else:
            verdict = "data"
            data = answer.content[2:-1]
        stats = self.stats
        stats.exchanges += 1
        if answer is None:
            stats.silences += 1
        elif answer.kind == FRAGMENT:
            stats.broken_off += 1
        else:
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


# -- output ---------------------------------------------------------------------


class Printer:
    """Events as text lines or JSON objects; frames only with --raw."""

    def __init__(self, out: Output, raw: bool, wall_offset: float) -> None:
        self.out = out
        self.raw = raw
        self.offset = wall_offset

    def emit(self, events: list[Event]) -> None:
        for event in events:
            if isinstance(event, Frame):
                if self.raw:
                    self._frame(event)
            elif not self.raw:
                if isinstance(event, Exchange):
                    self._exchange(event)
                else:
                    self._stray(event)

    def _time(self, frame: Frame) -> float:
        return frame.start + self.offset

    def _frame(self, frame: Frame) -> None:
        if self.out.json:
            self.out.record({"type": "frame", "time": round(self._time(frame), 6), "role": frame.role,
                             "kind": frame.kind, "wire": frame.wire.hex(), "size": frame.size})
            return
        wire = hex_text(frame.wire) + (" ..." if frame.size > len(frame.wire) else "")
        self.out.line(f"{clock(self._time(frame))}  {frame.role:<7}  {wire}  ({frame_text(frame)})")

    def _exchange(self, exchange: Exchange) -> None:
        request = exchange.request
        rtt = exchange.rtt
        if self.out.json:
            fields: dict[str, Any] = {
                "type": "exchange",
                "time": round(self._time(request), 6),
                "request": request.content[:-1].hex(),
                "answer": exchange.answer_kind,
            }
            if exchange.data is not None:
                fields["data"] = exchange.data.hex()
            else:
                fields["signal"] = exchange.verdict
            fields["rtt_ms"] = None if rtt is None else round(rtt * 1000, 3)
            fields["damage"] = exchange.damage
            self.out.record(fields)
            return
        request_text = hex_text(request.content[:-1]) if len(request.content) > 1 else "(empty)"
        notes = list(exchange.damage)
        if exchange.data is not None:
            answer_text = hex_text(exchange.data) if exchange.data else "(no data)"
        elif exchange.answer is None:
            answer_text = "silence (DSC)"
        else:
            answer_text = exchange.verdict
            if exchange.answer.kind == SIGNAL and exchange.answer.content[0] in SIGNALS:
                notes.insert(0, signal_message(exchange.answer.content[0]).rstrip())
        rtt_text = f"{rtt * 1000:7.3f} ms" if rtt is not None else ""
        line = f"{clock(self._time(request))}  -> {request_text:<11} <- {answer_text:<23} {rtt_text:>10}  {'; '.join(notes)}"
        self.out.line(line.rstrip())

    def _stray(self, stray: Stray) -> None:
        frame = stray.frame
        if self.out.json:
            self.out.record({"type": "stray", "time": round(self._time(frame), 6), "wire": frame.wire.hex(),
                             "size": frame.size, "reason": stray.reason})
            return
        wire = hex_text(frame.wire) + (" ..." if frame.size > len(frame.wire) else "")
        self.out.line(f"{clock(self._time(frame))}  stray {wire}  ({stray.reason})")

    def summary(self, stats: Stats, path: str) -> None:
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


def frame_text(frame: Frame) -> str:
    if frame.kind == SIGNAL:
        return f"signal {signal_label(frame.content[0])}"
    if frame.kind == GOOD:
        return "CRC good"
    if frame.kind == BROKEN:
        return "CRC failure"
    if frame.kind == OVERLONG:
        return f"over-long: {MAX_FRAME} bytes without END"
    return "no END"


# -- the loop -------------------------------------------------------------------


def run_monitor(
    path: str,
    rate: int,
    out: Output,
    interrupts: Interrupts,
    *,
    raw: bool = False,
    window: float = SILENCE_S,
    priority: bool = True,
) -> int:
    """Decode the line until Ctrl-C, the end of a file, or a hang-up; then the summary.

    Exit status 0, or 2 when the device hung up or failed.
    """
    fd = open_line(path)
    terminal = os.isatty(fd)  # a hung-up terminal no longer says so
    failure: Failure | None = None
    try:
        with listening(fd, path, rate) as byte_time:
            if priority:
                raise_priority()
            decoder = Decoder(window, byte_time)
            printer = Printer(out, raw, time.time() - time.monotonic())
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            try:
                while True:
                    deadline = decoder.deadline()
                    timeout = -1 if deadline is None else max(0, math.ceil((deadline - time.monotonic()) * 1000)) + 1
                    ready = poller.poll(timeout)
                    now = time.monotonic()
                    if not ready:
                        printer.emit(decoder.expire(now))
                    else:
                        try:
                            data = os.read(fd, _READ_SIZE)
                        except BlockingIOError:
                            continue
                        except OSError as exc:  # EIO: the line was hung up
                            failure = Failure(f"{path}: {exc.strerror}", open_hint(exc.strerror or "", path))
                            break
                        if not data:
                            if terminal:
                                failure = Failure(f"{path}: the device hung up", open_hint("The device hung up", path))
                            break
                        printer.emit(decoder.feed(data, now))
                    out.flush()
            except KeyboardInterrupt:
                interrupts.mark()
            printer.emit(decoder.finish())
            printer.summary(decoder.stats, path)
            out.flush()
    finally:
        os.close(fd)
    if failure is not None:
        raise failure
    return EXIT_OK
