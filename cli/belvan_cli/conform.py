"""``belvan conform``: checks a module against the wire's rules, case by case.

It drives the line itself, on a descriptor of its own beside the link's
(which sets the terminal up as every exchange has it): it writes exact
bytes, broken ones on purpose, and reads what comes with the time of each
read. Cases other than the two timing cases wait for an answer far longer
than the link's 10 ms, so that a module that is late fails the timing case
alone, and judge an answer by its length apart from its CRC, which the CRC
case judges.
"""

from __future__ import annotations

import os
import re
import select
import stat
import statistics
import tempfile
import termios
import time
import xml.etree.ElementTree as ET
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field

from belvan_wire.codec import END, GOOD, MAX_FRAME, SIGNAL, crc8, decode_frame, encode_frame, frame_kind, hex_bytes
from belvan_wire.codec import request_frame, split_frames
from belvan_wire.signals import ACK, ACN, ACW, ACY, NAK, NOD, signal_name
from belvan_wire.terminal import byte_time, line_speed, raise_priority

from .common import EXIT_OK, EXIT_REFUSED, SILENCE_S, Failure, Interrupts, open_bus, package_version
from .conform_description import Ask, Description, Send
from .doctor import ECHO_ADDRESS, echo_probe
from .output import Output
from .sysfs import port_of
from belvan_wire.pcapng import CRC_ERROR, INBOUND, OUTBOUND, TOO_LONG, PcapngWriter

BUDGET_S = SILENCE_S  # the first byte within 10 ms of the request's end, and no pause of 10 ms
WAIT_S = 0.1  # outside the timing cases, how long an answer may take: a late one is still an answer
LINGER_S = 0.003  # after an END, how long to listen for more (a frame split by an unescaped END)
LINGER_SPLIT_S = 0.02  # the same, where an answer is known to hold an END byte
EXCHANGE_LIMIT_S = 0.5  # a line that keeps sending ends the exchange here
EXCHANGE_LIMIT_BYTES = 4096
WRITE_LIMIT_S = 1.0  # a line that takes no byte of a request for this long is stuck
USB_PACKET_DATA = 62  # data bytes of a USB adapter's packet, which goes when full, its timer or not
SHOWN_BYTES = 24  # what a detail shows of what came, at most
QUIET_S = 0.05  # how long the line is listened to before anything is sent
TIMING_ASKS = 100  # asks of the timing cases, unless --count says
TIMING_TRIES = 3  # an ask that came late is asked again: late every time counts
SILENT_RUN = 5  # asks in a row with no answer end the timing case
BACK_TO_BACK = 32
OVER_LONG = 200  # wire bytes of the over-long frame: beyond the largest request of 128
GARBAGE = bytes((0x55, 0xAA, 0x00, 0xFF, 0x3C))  # before a frame, glued to it
SENT_DATA = b"conform"  # what a data command gets in the command case
ESCAPES = (END, 0xDB)
OTHER_ADDRESSES = (0x01, 0x80, 0xFF)  # XORed with the module's address


def other_addresses(address: int) -> list[int]:
    """The addresses the module must not answer: its neighbours (an
    off-by-one compare), and its own with bit 0, bit 7 and every bit
    flipped (a compare that masks bits)."""
    found = [(address - 1) % 256, (address + 1) % 256, *(address ^ flip for flip in OTHER_ADDRESSES)]
    return sorted(set(found) - {address})

PASS, FAIL, SKIP = "PASS", "FAIL", "SKIP"
UNPLUGGED = "the line went away: was the adapter unplugged?"
STUCK = ("the adapter holds what is written back: flow control (CTS held), or a hung adapter; "
         "unplug it and plug it in again")
ECHOES = "switch the adapter's echo off (a jumper or setting, often called local echo or receiver enable)"


# -- the line -----------------------------------------------------------------


@dataclass
class Heard:
    """One exchange as the line saw it: what was sent, when it ended on
    the wire, and every read after it with its time."""

    sent: bytes
    end: float  # monotonic seconds: the request's last byte off the wire
    reads: list[tuple[float, bytes]] = field(default_factory=list)
    stray: bytes = b""  # waiting before the request, taken off the line
    late: list[tuple[float, bytes]] = field(default_factory=list)  # after silence, later than the wait

    @property
    def data(self) -> bytes:
        return b"".join(chunk for _, chunk in self.reads)

    @property
    def answered(self) -> bool:
        return bool(self.frames)

    @property
    def frames(self) -> list[bytes]:
        frames, _ = split_frames(self.data)
        return frames

    @property
    def contents(self) -> list[bytes]:
        return [decode_frame(frame.lstrip(bytes((END,)))) for frame in self.frames]

    @property
    def answer(self) -> bytes | None:
        """The content of the first frame: what the link takes for the answer."""
        contents = self.contents
        return contents[0] if contents else None

    @property
    def first_byte(self) -> float | None:
        """Seconds from the request's end to the first byte of the answer
        other than END (a lone END may be babble)."""
        return next((when - self.end for when, chunk in self.reads if chunk.strip(bytes((END,)))), None)

    @property
    def longest_pause(self) -> float:
        """The longest time between two reads before the answer's END."""
        longest, last = 0.0, None
        seen = b""
        for when, chunk in self.reads:
            if last is not None:
                longest = max(longest, when - last)
            last = when
            seen += chunk
            if split_frames(seen)[0]:
                break
        return longest

    def lenient_content(self) -> bytes | None:
        """What a module that forgot an escape meant to send: the answer's
        bytes up to the last END, with every END between them taken as a
        byte of the content, and an ESC that opens no escape as itself.
        For a right answer, the content the link decodes."""
        body = self.data.strip(bytes((END,)))
        if not body:
            return None
        content = bytearray()
        escaped = False
        for byte in body:
            if escaped:
                escaped = False
                if byte in (0xDC, 0xDD):
                    content.append(END if byte == 0xDC else 0xDB)
                    continue
                content.append(0xDB)  # an ESC that opened nothing stands for itself
            if byte == 0xDB:
                escaped = True
            else:
                content.append(byte)
        return bytes(content) + (b"\xdb" if escaped else b"")


def shown_hex(data: bytes) -> str:
    """What came, in hex: at most ``SHOWN_BYTES``, and how many there were."""
    more = f" ... ({len(data)} bytes)" if len(data) > SHOWN_BYTES else ""
    return hex_bytes(data[:SHOWN_BYTES]).rstrip() + more


def describe(heard: Heard) -> str:
    """What came, for a FAIL: silence, a signal, data, or damage."""
    contents = heard.contents
    if not contents:
        came = "silence" if not heard.data else f"bytes without an END: {hex_bytes(heard.data[:16]).rstrip()}"
        if heard.late:
            came += f" (then, after {WAIT_S * 1000:.0f} ms, {describe(Heard(heard.sent, heard.end, heard.late))})"
        return came
    parts = [describe_content(content) for content in contents[:3]]
    more = f" and {len(contents) - 3} more frames" if len(contents) > 3 else ""
    return " then ".join(parts) + more


def describe_content(content: bytes) -> str:
    kind = frame_kind(content)
    if kind == SIGNAL:
        return signal_name(content[0]) if content[0] in _NAMED else f"signal 0x{content[0]:02x}"
    shown = hex_bytes(content[:20]).rstrip() + (" ..." if len(content) > 20 else "")
    if len(content) < 3:
        return f"a frame too short for a data answer ({shown})"
    crc = "" if kind == GOOD else f", CRC wrong (0x{content[-1]:02x}, expected 0x{crc8(content[:-1]):02x})"
    return f"data of {len(content) - 3} byte(s) ({shown}{crc})"


_NAMED = {ACK, NOD, ACN, ACY, ACW, NAK, 0x86, 0x90, 0x83, 0x84}


class Line:
    """The device, read and written on a descriptor of its own; what each
    case sends and hears goes to its record, for the case's capture."""

    def __init__(self, path: str, rate: int) -> None:
        bits = line_speed(rate)
        assert bits is not None  # the parser takes only the link's rates
        self.bits = bits
        self.byte_s = byte_time(bits)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)
        self.record: list[Heard] = []

    def close(self) -> None:
        os.close(self.fd)

    def _read(self) -> bytes:
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return b""
        except OSError as exc:
            raise Failure(f"the line failed: {exc.strerror}", UNPLUGGED) from None
        if not data:
            raise Failure("the line hung up", UNPLUGGED)
        return data

    def _wait(self, seconds: float) -> bool:
        events = self.poller.poll(max(0, int(seconds * 1000 + 0.999)))
        return bool(events)

    def drain(self) -> bytes:
        """Take off whatever waits now."""
        taken = b""
        while len(taken) < EXCHANGE_LIMIT_BYTES and self._wait(0):
            chunk = self._read()
            if not chunk:
                break
            taken += chunk
        return taken

    def listen(self, seconds: float) -> Heard:
        """Listen for ``seconds`` without sending."""
        heard = Heard(b"", time.monotonic())
        stop = heard.end + seconds
        while (now := time.monotonic()) < stop and len(heard.data) < EXCHANGE_LIMIT_BYTES:
            if self._wait(stop - now) and (chunk := self._read()):
                heard.reads.append((time.monotonic(), chunk))
        self.record.append(heard)
        return heard

    def send(self, wire: bytes) -> float:
        """Write every byte, wait until they have drained; the time the last
        one was off the wire, as near as the host can tell."""
        began = time.monotonic()
        deadline = began + WRITE_LIMIT_S + len(wire) * self.byte_s
        view = memoryview(wire)
        while view:
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([], [self.fd], [], left)[1]:
                    raise Failure(f"the line takes no bytes: {len(view)} of {len(wire)} not written in "
                                  f"{WRITE_LIMIT_S:.0f} s", STUCK) from None
            except OSError as exc:
                raise Failure(f"the line failed: {exc.strerror}", UNPLUGGED) from None
        try:
            termios.tcdrain(self.fd)
        except termios.error as exc:
            raise Failure(f"the line failed: {exc.args[-1]}", UNPLUGGED) from None
        return max(time.monotonic(), began + len(wire) * self.byte_s)

    def exchange(self, wire: bytes, *, wait: float = WAIT_S, linger: float = LINGER_S) -> Heard:
        """Send ``wire`` and listen: up to ``wait`` for each byte, and
        ``linger`` more after an END; at most ``EXCHANGE_LIMIT_S`` in all."""
        stray = self.drain()
        heard = Heard(bytes(wire), self.send(wire), stray=stray)
        stop = heard.end + EXCHANGE_LIMIT_S
        deadline = heard.end + wait
        begun = False
        while len(heard.data) < EXCHANGE_LIMIT_BYTES:
            now = time.monotonic()
            until = min(deadline, stop)
            if now >= until:
                break
            if not self._wait(until - now):
                continue
            chunk = self._read()
            if not chunk:
                continue
            now = time.monotonic()
            heard.reads.append((now, chunk))
            begun = begun or bool(chunk.strip(bytes((END,))))
            if begun:  # END bytes alone do not put the wait off: babble is no answer
                deadline = now + (linger if heard.frames else wait)
        if not begun:
            heard.late = self._late(wait, stop)
        self.record.append(heard)
        return heard

    def _late(self, wait: float, stop: float) -> list[tuple[float, bytes]]:
        """After silence, listen ``wait`` more: an answer later than the wait
        is taken off here, not taken for the next request's."""
        reads: list[tuple[float, bytes]] = []
        deadline = time.monotonic() + wait
        stop = max(stop, deadline)
        while sum(len(chunk) for _, chunk in reads) < EXCHANGE_LIMIT_BYTES:
            now = time.monotonic()
            if now >= min(deadline, stop):
                break
            if self._wait(min(deadline, stop) - now) and (chunk := self._read()):
                reads.append((time.monotonic(), chunk))
                deadline = time.monotonic() + (LINGER_S if END in chunk else wait)
        return reads


# -- the cases ------------------------------------------------------------------


@dataclass
class Result:
    case: str
    status: str
    detail: str
    seconds: float = 0.0


@dataclass
class Context:
    line: Line
    address: int
    description: Description
    count: int
    timer_ms: int | None  # the adapter's latency timer, which holds every answer back up to that long
    answers: list[tuple[str, Heard]] = field(default_factory=list)  # data answers seen, for the CRC case
    busy: dict[str, Send] = field(default_factory=dict)  # commands that answered ACW

    def good_request(self) -> tuple[bytes, str]:
        """A harmless request that must be answered, and what it is: the first
        declared ask, else the unknown id, which must get ACN."""
        if self.description.points:
            point = self.description.points[0]
            return point.request(self.address), f"the ask {point.name}"
        unknown = self.description.unknown_id()
        if unknown is None:  # every id is a command: the first of them, then
            send = self.description.commands[0]
            return send.request(self.address, _first_argument(send)), f"the command {send.name}"
        return bytes((self.address, unknown)), f"the unknown id 0x{unknown:02x}"

    def ask(self, request: bytes, **options: float) -> Heard:
        return self.line.exchange(request_frame(request), **options)

    def next_good_answered(self) -> str | None:
        """None when the next good request is answered; else what came."""
        request, what = self.good_request()
        heard = self.ask(request)
        return None if heard.answered else f"the next good request ({what}) got {describe(heard)}"


@dataclass(frozen=True)
class Case:
    name: str
    title: str
    run: Callable[[Context], tuple[str, str]]


def _answer_kind(content: bytes, ask: Ask) -> str | None:
    """None when the content is a right answer to ``ask``, else what is wrong.
    A data answer is judged by its length; its CRC is the CRC case's."""
    if frame_kind(content) == SIGNAL:
        if content[0] == NOD and ask.takes_nod:
            return None
        return f"the signal {describe_content(content)}"
    low, high = ask.lengths()
    count = len(content) - 3
    if count < 0:
        return describe_content(content)
    if not low <= count <= high:
        wanted = f"{low}" if low == high else f"{low} to {high}"
        return f"{count} data byte(s) where {wanted} belong"
    return None


def _after_answer(heard: Heard) -> str | None:
    """None unless more came behind a whole answer in its exchange: a
    module answers a request once. Behind an answer whose CRC fails may be
    the rest of one that an END it forgot to escape cut, which is the
    escape case's."""
    frames = heard.frames
    if not frames or frame_kind(decode_frame(frames[0].lstrip(bytes((END,))))) not in (GOOD, SIGNAL):
        return None
    behind = heard.data[len(frames[0]):]
    if not behind.strip(bytes((END,))):
        return None
    return f"then {len(behind)} more bytes after its answer ({shown_hex(behind)}): a request gets one answer"


def _send_once(ctx: Context, send: Send, argument: int | bytes) -> Heard:
    heard = ctx.ask(send.request(ctx.address, argument))
    if heard.answer == bytes((ACW,)):
        ctx.busy[send.name] = send
    return heard


def _signal_answer(heard: Heard) -> str | None:
    """None when a command's answer is one the link takes (ACK, ACY, ACW)."""
    content = heard.answer
    if content is not None and len(content) == 1 and content[0] in (ACK, ACY, ACW):
        return None
    return describe(heard)


def _first_argument(send: Send) -> int | bytes:
    if send.operation == "data":
        return SENT_DATA[: send.max_length]
    return send.low


def case_commands(ctx: Context) -> tuple[str, str]:
    if not ctx.description.points and not ctx.description.commands:
        return SKIP, "needs a description (--commands FILE) that names the module's points and commands"
    wrong = []
    for ask in ctx.description.points:
        heard = ctx.ask(ask.request(ctx.address))
        if heard.answer is not None and len(heard.answer) > 1:
            ctx.answers.append((ask.name, heard))
        if heard.answer is None:
            wrong.append(f"{ask.name} (0x{ask.command:02x}, {ask.operation}): {describe(heard)}")
        elif (problem := _answer_kind(heard.answer, ask) or _after_answer(heard)) is not None:
            wrong.append(f"{ask.name} (0x{ask.command:02x}, {ask.operation}): {problem}")
    for send in ctx.description.commands:
        heard = _send_once(ctx, send, _first_argument(send))
        if (problem := _signal_answer(heard) or _after_answer(heard)) is not None:
            wrong.append(f"{send.name} ({send.operation}): {problem}")
    total = len(ctx.description.points) + len(ctx.description.commands)
    if wrong:
        return FAIL, f"{len(wrong)} of {total} answered wrong: " + "; ".join(wrong)
    return PASS, f"{total} answered with the right kind and length"


@dataclass
class Timing:
    """What the asks of the timing cases found (seconds; first tries; the
    adapter's latency timer taken out where it is known)."""

    firsts: list[float] = field(default_factory=list)
    pauses: list[float] = field(default_factory=list)
    late: list[tuple[bytes, float, float]] = field(default_factory=list)  # late at every try: first byte, pause
    once: int = 0  # late once, in time when asked again
    silent: int = 0


def measure_timing(ctx: Context) -> Timing:
    """Ask --count times, round the declared asks. An ask that came late
    is asked again, up to ``TIMING_TRIES`` in all: a host that was slow to
    read makes one ask late, a late module every one."""
    requests = [point.request(ctx.address) for point in ctx.description.points] or [ctx.good_request()[0]]
    timer = (ctx.timer_ms or 0) / 1000
    found = Timing()
    silent_run = 0
    for index in range(ctx.count):
        request = requests[index % len(requests)]
        tries: list[tuple[float, float]] = []
        for _ in range(TIMING_TRIES):
            heard = ctx.ask(request)
            if not heard.answered:  # silence, or bytes that never made a frame
                break
            first = heard.first_byte
            assert first is not None  # a frame came
            held = held_back(heard, timer, ctx.line.byte_s)
            tries.append((max(0.0, first - held), max(0.0, heard.longest_pause - timer)))
            if tries[-1][0] <= BUDGET_S and tries[-1][1] < BUDGET_S:
                break
        if not tries:
            found.silent += 1
            silent_run += 1
            if silent_run >= SILENT_RUN:
                break
            continue
        silent_run = 0
        found.firsts.append(tries[0][0])
        found.pauses.append(tries[0][1])
        first, pause = tries[-1]
        if first <= BUDGET_S and pause < BUDGET_S:
            found.once += len(tries) > 1
        else:
            found.late.append((request, first, pause))
    return found


def held_back(heard: Heard, timer: float, byte_s: float) -> float:
    """How long the adapter's latency timer held the answer's first byte
    back: the whole timer, unless a USB packet filled first and went at
    once, its first byte ``USB_PACKET_DATA - 1`` bytes' time before its
    last. Never more, or a late module would pass."""
    first_read = next((chunk for _, chunk in heard.reads if chunk.strip(bytes((END,)))), b"")
    if len(first_read) >= USB_PACKET_DATA:
        return min(timer, (USB_PACKET_DATA - 1) * byte_s)
    return timer


def _spread(values: list[float]) -> str:
    ms = sorted(value * 1000 for value in values)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"min {ms[0]:.3f}, median {statistics.median(ms):.3f}, p99 {p99:.3f}, max {ms[-1]:.3f} ms"


class _Timing:
    """The asks of both timing cases, made once; the second case's capture
    gets them too."""

    def __init__(self) -> None:
        self.found: Timing | None = None
        self.record: list[Heard] = []

    def get(self, ctx: Context) -> Timing:
        if self.found is None:
            self.found = measure_timing(ctx)
            self.record = list(ctx.line.record)
        else:
            ctx.line.record.extend(self.record)
        return self.found


def _timer_note(ctx: Context) -> str:
    if ctx.timer_ms:
        return f"; the adapter's latency timer of {ctx.timer_ms} ms taken out"
    return ""


def _late_text(late: list[tuple[bytes, float, float]], index: int) -> str:
    what = ("first byte", "pause")[index - 1]
    return "; ".join(f"{hex_bytes(request).rstrip()}: {what} {values[index - 1] * 1000:.3f} ms"
                     for request, *values in late[:5])


def case_first_byte(ctx: Context, timing: _Timing) -> tuple[str, str]:
    found = timing.get(ctx)
    if not found.firsts:
        return FAIL, f"no answer to {found.silent} asks"
    text = f"first byte over {len(found.firsts)} asks: {_spread(found.firsts)}{_timer_note(ctx)}"
    if found.once:
        text += f"; {found.once} late once and in time when asked again (the host may have been slow)"
    late = [item for item in found.late if item[1] > BUDGET_S]
    if late:
        return FAIL, (f"{text}; {len(late)} beyond {BUDGET_S * 1000:.0f} ms at every one of {TIMING_TRIES} tries: "
                      + _late_text(late, 1))
    if found.silent:
        return FAIL, f"{text}; {found.silent} asks got no answer"
    return PASS, text


def case_answer_pause(ctx: Context, timing: _Timing) -> tuple[str, str]:
    found = timing.get(ctx)
    if not found.pauses:
        return FAIL, f"no answer to {found.silent} asks"
    text = f"longest pause inside an answer over {len(found.pauses)} asks: {_spread(found.pauses)}{_timer_note(ctx)}"
    paused = [item for item in found.late if item[2] >= BUDGET_S]
    if paused:
        return FAIL, (f"{text}; {len(paused)} with a pause of {BUDGET_S * 1000:.0f} ms or more at every one of "
                      f"{TIMING_TRIES} tries: " + _late_text(paused, 2))
    return PASS, text


def case_unknown_id(ctx: Context) -> tuple[str, str]:
    unknown = ctx.description.unknown_id()
    if unknown is None:
        return SKIP, "needs an id the module lacks: the description names all 256 (give unused_command)"
    heard = ctx.ask(bytes((ctx.address, unknown)))
    if heard.answer == bytes((ACN,)):
        return PASS, f"the id 0x{unknown:02x} answered ACN"
    return FAIL, (f"the id 0x{unknown:02x} answered {describe(heard)}, not ACN (if the module has that id, "
                  "name one it lacks as unused_command in the description)")


def _no_data_then_answered(ctx: Context, wire: bytes, what: str) -> tuple[str, str]:
    heard = ctx.line.exchange(wire)
    data = [content for content in heard.contents if frame_kind(content) != SIGNAL]
    if data:
        return FAIL, f"{what} got a data answer: {describe(heard)}"
    if (problem := ctx.next_good_answered()) is not None:
        return FAIL, f"{what} got {describe(heard)}; then {problem}"
    return PASS, f"{what} got {describe(heard)}, and the next good request was answered"


def case_bad_crc(ctx: Context) -> tuple[str, str]:
    request, _ = ctx.good_request()
    content = request + bytes((crc8(request) ^ 0xFF,))
    what = f"a frame with a wrong CRC ({hex_bytes(content).rstrip()})"
    return _no_data_then_answered(ctx, encode_frame(content), what)


def case_truncated(ctx: Context) -> tuple[str, str]:
    request, _ = ctx.good_request()
    cut = request[:2]  # its CRC never came
    return _no_data_then_answered(ctx, encode_frame(cut), f"a frame cut short ({hex_bytes(cut).rstrip()}, no CRC)")


def case_over_long(ctx: Context) -> tuple[str, str]:
    request, _ = ctx.good_request()
    body = request[:2] + bytes(OVER_LONG)
    wire = request_frame(body)
    wire = request_frame(body[: len(body) - (len(wire) - OVER_LONG)])
    return _no_data_then_answered(ctx, wire, f"a frame of {len(wire)} bytes with a good CRC (more than the "
                                  f"largest request, {MAX_FRAME})")


def case_garbage(ctx: Context) -> tuple[str, str]:
    request, _ = ctx.good_request()
    garbage = bytes(byte for byte in GARBAGE if byte != ctx.address)
    wire = garbage + request_frame(request)
    return _no_data_then_answered(ctx, wire, f"garbage ({hex_bytes(garbage).rstrip()}) glued before a frame")


def case_leading_end(ctx: Context) -> tuple[str, str]:
    request, what = ctx.good_request()
    heard = ctx.line.exchange(bytes((END, END, END)) + request_frame(request))
    if heard.answered:
        return PASS, f"{what} behind three END bytes got {describe(heard)}"
    return FAIL, f"{what} behind three END bytes got {describe(heard)}"


def _escaped_values(send: Send) -> list[int]:
    """Arguments in the command's range that put END or ESC on the wire:
    in the argument's bytes, or as the request's CRC."""
    values = []
    wanted = [END, 0xDB] if send.operation == "byte" else [END, 0xDB, 0xDBC0, 0xC0DB, 0xC000, 0xDB00]
    for value in wanted:
        for candidate in (value, value - (1 << (8 if send.operation == "byte" else 16))):
            if send.low <= candidate <= send.high and candidate not in values:
                values.append(candidate)
                break
    return values


def _escaped_crc(send: Send, address: int) -> int | None:
    for value in send.argument_values():
        if crc8(send.request(address, value)) in ESCAPES:
            return value
    return None


def _read_back(ctx: Context, send: Send) -> Ask | None:
    """The point that reads back what the data command ``send`` sent, when
    both have room for an END and an ESC."""
    if send.operation != "data" or send.read_back is None:
        return None
    point = ctx.description.point(send.read_back)
    assert point is not None  # the description's check saw to it
    return point if min(send.max_length, point.max_length) >= 2 else None


def case_argument_escapes(ctx: Context) -> tuple[str, str]:
    tried, wrong = [], []
    for send in ctx.description.commands:
        if send.operation in ("byte", "word"):
            values = _escaped_values(send)
            crc_value = _escaped_crc(send, ctx.address)
            if crc_value is not None and crc_value not in values:
                values.append(crc_value)
            if not values:
                continue
            plain = _send_once(ctx, send, send.low).answer
            for value in values:
                heard = _send_once(ctx, send, value)
                wire = request_frame(send.request(ctx.address, value))
                shown = f"{send.name} 0x{value & 0xFFFF:02x} (sent {hex_bytes(wire).rstrip()})"
                tried.append(shown)
                if not heard.answered:
                    wrong.append(f"{shown}: silence, as if its CRC failed")
                elif heard.answer == bytes((NAK,)) and plain != bytes((NAK,)):
                    got = describe_content(plain) if plain else "silence"
                    wrong.append(f"{shown}: NAK, where {send.low:#x} got {got}")
        elif (point := _read_back(ctx, send)) is not None:
            data = bytes((END, 0xDB, END, 0x55, 0xDB))[: min(send.max_length, point.max_length)]
            sent = _send_once(ctx, send, data)
            tried.append(f"{send.name} {hex_bytes(data).rstrip()} read back by {point.name}")
            back = ctx.ask(point.request(ctx.address), linger=LINGER_SPLIT_S)
            content = back.lenient_content()
            if not sent.answered:
                wrong.append(f"{send.name} {hex_bytes(data).rstrip()}: silence, as if its CRC failed")
            elif content is None or len(content) < 3 or content[2:-1] != data:
                got = shown_hex(content[2:-1]) if content and len(content) >= 3 else describe(back)
                wrong.append(f"{send.name} {hex_bytes(data).rstrip()}: {point.name} read back {got}")
    if not tried:
        return SKIP, ("needs a byte or word command whose range holds 0xc0 or 0xdb, or a data command "
                      "with a read_back point, in the description")
    if wrong:
        return FAIL, "; ".join(wrong)
    return PASS, f"arrived right: {'; '.join(tried)}"


def case_answer_crc(ctx: Context) -> tuple[str, str]:
    for point in ctx.description.points:
        heard = ctx.ask(point.request(ctx.address))
        ctx.answers.append((point.name, heard))
    # Judged by what the module meant to send: a forgotten escape is the escape case's.
    judged = [(name, heard, content) for name, heard in ctx.answers
              if (content := heard.lenient_content()) is not None and len(content) >= 3]
    if not judged:
        if ctx.description.points:
            return SKIP, "no data answer came to judge: the asks got signals (such as NOD) or silence"
        return SKIP, "needs data answers: points in the description"
    wrong = [f"{name}: {describe_content(content)}" for name, heard, content in judged if crc8(content) != 0]
    if wrong:
        return FAIL, f"{len(wrong)} of {len(judged)} data answers: " + "; ".join(wrong[:5])
    return PASS, f"{len(judged)} data answers, every CRC right"


def case_answer_escapes(ctx: Context) -> tuple[str, str]:
    """An answer that holds END or ESC: one the run has seen, or data sent
    to a data command and read back."""
    for name, heard in ctx.answers:
        content = heard.answer
        if (content is not None and len(heard.frames) == 1 and content == heard.lenient_content()
                and frame_kind(content) == GOOD and any(byte in content for byte in ESCAPES)):
            ctx.line.record.append(heard)  # the evidence, in this case's capture
            return PASS, f"{name}'s answer {shown_hex(content)} came escaped"
    for send in ctx.description.commands:
        if (point := _read_back(ctx, send)) is None:
            continue
        data = bytes((END, 0xDB))
        if not _send_once(ctx, send, data).answered:
            continue
        back = ctx.ask(point.request(ctx.address), linger=LINGER_SPLIT_S)
        frames = back.frames
        if len(frames) > 1:
            return FAIL, (f"{point.name} after {send.name} {hex_bytes(data).rstrip()} came as {len(frames)} "
                          f"frames ({shown_hex(back.data)}): an END inside the answer was not escaped")
        content = back.answer
        if content is None or len(content) < 3:
            return FAIL, f"{point.name} after {send.name} {hex_bytes(data).rstrip()} got {describe(back)}"
        wire = frames[0].lstrip(bytes((END,)))[:-1]
        if content[2:-1] != data or any(byte == 0xDB and after not in (0xDC, 0xDD)
                                        for byte, after in zip(wire, wire[1:] + b"\0")):
            return FAIL, (f"{point.name} after {send.name} {hex_bytes(data).rstrip()} came as "
                          f"{shown_hex(back.data)}: an ESC inside the answer was not escaped")
        return PASS, f"{point.name} read back {hex_bytes(data).rstrip()} as {shown_hex(back.data)}"
    return SKIP, ("no answer held 0xc0 or 0xdb: needs a data command with a read_back point in the description, "
                  "to send them and read them back")


def case_other_address(ctx: Context) -> tuple[str, str]:
    request, what = ctx.good_request()
    answered = []
    others = other_addresses(ctx.address)
    for address in others:
        other = bytes((address,)) + request[1:]
        heard = ctx.ask(other)
        if heard.answered:
            answered.append(f"0x{other[0]:02x} got {describe(heard)}")
    addresses = ", ".join(f"0x{address:02x}" for address in others)
    if answered:
        return FAIL, f"{what} to other addresses was answered: " + "; ".join(answered)
    return PASS, f"{what} to {addresses} got no answer (with the module alone on the bus)"


def case_back_to_back(ctx: Context) -> tuple[str, str]:
    request, what = ctx.good_request()
    wire = request_frame(request)
    missing = run = 0
    for sent in range(1, BACK_TO_BACK + 1):
        heard = ctx.line.exchange(wire, linger=0)  # the next request goes as soon as the answer's END is in
        missing += not heard.answered
        run = 0 if heard.answered else run + 1
        if run >= SILENT_RUN:
            return FAIL, f"{missing} of the first {sent} back-to-back requests ({what}) got no answer"
    if missing:
        return FAIL, f"{missing} of {BACK_TO_BACK} back-to-back requests ({what}) got no answer"
    return PASS, f"{BACK_TO_BACK} back-to-back requests ({what}), each sent as the answer before ended, all answered"


def case_busy_retry(ctx: Context) -> tuple[str, str]:
    if not ctx.busy:  # none did so far (or the command case did not run): each has one more go
        for send in ctx.description.commands:
            _send_once(ctx, send, _first_argument(send))
    if not ctx.busy:
        return SKIP, "no command answered ACW during the run: nothing to try again"
    wrong, done = [], []
    for send in ctx.busy.values():
        tries = max(1, send.busy_retries)
        for attempt in range(1, tries + 1):
            time.sleep(send.busy_retry_delay)
            heard = ctx.ask(send.request(ctx.address, _first_argument(send)))
            if (problem := _signal_answer(heard)) is not None:
                wrong.append(f"{send.name}: try {attempt} after ACW got {problem}")
                break
            if heard.answer != bytes((ACW,)):
                done.append(f"{send.name}: {describe(heard)} at try {attempt}")
                break
        else:
            wrong.append(f"{send.name}: still ACW after {tries} tries")
    if wrong:
        return FAIL, "; ".join(wrong)
    return PASS, "answered after ACW: " + "; ".join(done)


def case_quiet(ctx: Context) -> tuple[str, str]:
    # What waits already came before the run, such as the answer to a request
    # of a run cut short: the link takes it off before each request, and so
    # does every case. What comes while nobody asks is babble.
    waiting = ctx.line.drain()
    heard = ctx.line.listen(QUIET_S)
    before = f" ({len(waiting)} bytes waiting from before the run: {shown_hex(waiting)}, taken off)" if waiting else ""
    if heard.data:
        return FAIL, (f"{len(heard.data)} bytes came in {QUIET_S * 1000:.0f} ms while nobody asked, the first "
                      f"{hex_bytes(heard.data[:16]).rstrip()}: a stream or babble, which every exchange may take "
                      f"for its answer{before}")
    return PASS, f"nothing came in {QUIET_S * 1000:.0f} ms while nobody asked{before}"


def check_echo(ctx: Context) -> None:
    """An adapter that echoes gives every request back before the module's
    answer, and each case would judge the echo: no verdict could be true.
    The doctor's probe, a frame to another address whose CRC is wrong on
    purpose, comes back as it went out."""
    probe = echo_probe(ECHO_ADDRESS if ctx.address != ECHO_ADDRESS else ECHO_ADDRESS ^ 1)
    if probe.strip(bytes((END,))) in ctx.line.exchange(probe).data:
        raise Failure(f"the adapter echoes: the probe {hex_bytes(probe).rstrip()} came back as it went out, and "
                      "every case would judge the echo for the module's answer", ECHOES)


def cases() -> list[Case]:
    timing = _Timing()
    return [
        Case("quiet-line", "sends nothing unasked", case_quiet),
        Case("commands", "each declared command answers with the right kind and length", case_commands),
        Case("first-byte", "the answer's first byte within 10 ms of the request's end",
             lambda ctx: case_first_byte(ctx, timing)),
        Case("answer-pause", "no pause of 10 ms inside an answer", lambda ctx: case_answer_pause(ctx, timing)),
        Case("unknown-id", "an unknown command id answers ACN", case_unknown_id),
        Case("bad-crc", "a bad CRC: no data answer, the next good request answered", case_bad_crc),
        Case("truncated", "a truncated frame: no data answer, the next good request answered", case_truncated),
        Case("over-long", "an over-long frame: no data answer, the next good request answered", case_over_long),
        Case("garbage", "garbage before a frame: no data answer, the next good request answered", case_garbage),
        Case("leading-end", "leading END bytes are accepted", case_leading_end),
        Case("argument-escapes", "arguments that need escapes arrive right", case_argument_escapes),
        Case("answer-crc", "answers' CRC is right", case_answer_crc),
        Case("answer-escapes", "answers' escapes are right", case_answer_escapes),
        Case("other-address", "another address gets no answer", case_other_address),
        Case("back-to-back", "back-to-back requests at the line's full rate are all answered", case_back_to_back),
        Case("busy-retry", "after ACW the next try is answered", case_busy_retry),
    ]


CASE_NAMES = tuple(case.name for case in cases())


# -- captures -------------------------------------------------------------------


def write_capture(path: str, record: list[Heard], interface: str, speed: int, case: Case) -> None:
    """One case's traffic as pcapng: each frame sent and each frame heard,
    stamped with the time of its last byte."""
    offset_ns = time.time_ns() - time.monotonic_ns()
    try:
        with open(path, "wb") as stream:
            writer = PcapngWriter(stream, interface, application=f"belvan conform {package_version()}",
                                  description=f"belvan conform {case.name}: {case.title}", speed=speed)
            for heard in record:
                for frame in _cut(heard.sent):
                    writer.packet(frame, offset_ns + round(heard.end * 1e9), OUTBOUND | _flags(frame))
                buffered, when = b"", heard.end
                for when, chunk in heard.reads + heard.late:
                    buffered += chunk
                    frames, buffered = split_frames(buffered)
                    for frame in frames:
                        writer.packet(frame, offset_ns + round(when * 1e9), INBOUND | _flags(frame))
                if buffered.strip(bytes((END,))):
                    writer.packet(buffered, offset_ns + round(when * 1e9), INBOUND | CRC_ERROR,
                                  "bytes without an END")
    except OSError as exc:
        raise Failure(f"{path}: {exc.strerror}") from None


def _cut(wire: bytes) -> list[bytes]:
    frames, rest = split_frames(wire)
    return frames + ([rest] if rest.strip(bytes((END,))) else [])


def _flags(frame: bytes) -> int:
    content = decode_frame(frame.lstrip(bytes((END,))))
    flags = TOO_LONG if len(frame) > MAX_FRAME else 0
    if frame_kind(content) not in (GOOD, SIGNAL):
        flags |= CRC_ERROR
    return flags


# -- the report -----------------------------------------------------------------


_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_text(text: str) -> str:
    """``text`` with what XML 1.0 cannot hold (controls, bytes that were no
    UTF-8) written as escapes: a device's name may hold anything."""
    return _NOT_XML.sub(lambda found: ascii(found.group())[1:-1], text)


def junit(results: list[Result], address: int, device: str, total_s: float) -> ET.ElementTree:
    """JUnit XML as CI systems read it: one suite, a test case per case, a
    failure or a skip with its text."""
    suite = ET.Element("testsuite", {
        "name": f"belvan conform 0x{address:02x}",
        "tests": str(len(results)),
        "failures": str(sum(result.status == FAIL for result in results)),
        "errors": "0",
        "skipped": str(sum(result.status == SKIP for result in results)),
        "time": f"{total_s:.3f}",
    })
    properties = ET.SubElement(suite, "properties")
    ET.SubElement(properties, "property", {"name": "device", "value": xml_text(device)})
    ET.SubElement(properties, "property", {"name": "address", "value": f"0x{address:02x}"})
    for result in results:
        case = ET.SubElement(suite, "testcase", {"classname": f"belvan.conform.0x{address:02x}",
                                                 "name": result.case, "time": f"{result.seconds:.3f}"})
        if result.status == FAIL:
            ET.SubElement(case, "failure", {"message": result.detail[:200], "type": "FAIL"}).text = result.detail
        elif result.status == SKIP:
            ET.SubElement(case, "skipped", {"message": result.detail})
        else:
            ET.SubElement(case, "system-out").text = result.detail
    ET.indent(suite)
    return ET.ElementTree(suite)


def write_junit(path: str, tree: ET.ElementTree) -> None:
    """Write the report whole or not at all: a file is replaced by one made
    beside it, so that a full disk or Ctrl-C leaves no half of one; a pipe
    or a device gets the bytes as they are."""
    root = tree.getroot()
    assert root is not None  # junit() made it
    data = ET.tostring(root, encoding="utf-8", xml_declaration=True) + b"\n"
    target = os.path.realpath(path)
    try:
        if os.path.exists(target) and not stat.S_ISREG(os.stat(target).st_mode):
            with open(target, "wb") as stream:
                stream.write(data)
            return
        fd, made = tempfile.mkstemp(prefix=".conform-", suffix=".xml", dir=os.path.dirname(target))
        try:
            with os.fdopen(fd, "wb") as stream:
                stream.write(data)
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(made, 0o666 & ~umask)  # as open() would have made it
            os.replace(made, target)
        except BaseException:
            os.unlink(made)
            raise
    except OSError as exc:
        raise Failure(f"{path}: {exc.strerror}") from None


def _table(results: list[Result]) -> list[str]:
    width = max(len(result.case) for result in results)
    lines = [f"{result.status}  {result.case:<{width}}  {result.detail}" for result in results]
    counts = {status: sum(result.status == status for result in results) for status in (PASS, FAIL, SKIP)}
    lines.append(f"{counts[PASS]} passed, {counts[FAIL]} failed, {counts[SKIP]} skipped")
    return lines


@contextmanager
def _outputs(pcapng: str | None, junit_path: str | None) -> Iterator[None]:
    """Check before anything is sent (or made) that the reports can be written."""
    if pcapng is not None and junit_path is not None and os.path.realpath(pcapng) == os.path.realpath(junit_path):
        raise Failure(f"{junit_path}: named by both --junit and --pcapng",
                      "--junit names a file, --pcapng a folder for the captures")
    if pcapng is not None:
        try:
            os.makedirs(pcapng, exist_ok=True)
        except OSError as exc:
            raise Failure(f"{pcapng}: {exc.strerror}", "--pcapng names a folder, one capture per case") from None
        if not os.access(pcapng, os.W_OK | os.X_OK):
            raise Failure(f"{pcapng}: not writable", "--pcapng names a folder this user may write to")
    if junit_path is not None:
        folder = os.path.dirname(os.path.abspath(junit_path))
        if os.path.isdir(junit_path) or not os.access(folder, os.W_OK):
            raise Failure(f"{junit_path}: cannot be written", "--junit names a file in a folder this user may write to")
    yield


def run_conform(path: str, rate: int, out: Output, interrupts: Interrupts, *, address: int,
                description: Description, count: int = TIMING_ASKS, only: list[str] | None = None,
                junit_path: str | None = None, pcapng: str | None = None, priority: bool = True) -> int:
    """Run the cases; a table (or JSON) at the end, the reports. Exit status
    0 when none failed, 1 when one did, 2 when they could not run, 130 on
    Ctrl-C, with the cases so far reported."""
    with _outputs(pcapng, junit_path):
        bus = open_bus(path, rate, share=False)  # the terminal set up as every exchange has it
        port = port_of(path)
        try:
            line = Line(path, rate)
        except OSError as exc:
            raise Failure(f"{path}: {exc.strerror}") from None
    if priority:
        raise_priority()  # a late host would pass for a late module
    ctx = Context(line, address, description, count, port.latency_timer_ms if port is not None else None)
    chosen = [case for case in cases() if only is None or case.name in only]
    results: list[Result] = []
    began = time.monotonic()
    interrupted = babbles = echo_checked = gone = False
    error: Failure | None = None  # the line or a capture failed: the cases so far are reported, then it
    try:
        for number, case in enumerate(chosen, 1):
            out.progress(f"[{number}/{len(chosen)}] {case.name}: {case.title}")
            # After the quiet listen, which the probe's exchange would spoil.
            if not (echo_checked or babbles or case.name == "quiet-line"):
                check_echo(ctx)
                echo_checked = True
            line.record = []
            start = time.monotonic()
            if babbles:
                status, detail = SKIP, ("not run: the line babbles (see quiet-line), and every exchange "
                                        "would take that for its answer")
            else:
                status, detail = case.run(ctx)
                babbles = case.name == "quiet-line" and status == FAIL
            result = Result(case.name, status, detail, time.monotonic() - start)
            results.append(result)
            if out.json:
                out.record({"type": "case", "case": result.case, "status": status, "detail": detail,
                            "seconds": round(result.seconds, 3)})
                out.flush()  # a script that reads along sees each case as it ends
            if pcapng is not None:
                write_capture(os.path.join(pcapng, f"{number:02d}-{case.name}.pcapng"), line.record, path,
                              line.bits, case)
    except KeyboardInterrupt:
        interrupts.mark()
        interrupted = True
    except BrokenPipeError:  # whoever read stdout has gone: the run ends, the JUnit report still goes
        gone = True
    except Failure as failure:
        error = failure
    finally:
        out.clear_progress()
        line.close()
        del bus
    total = time.monotonic() - began
    counts = {status: sum(result.status == status for result in results) for status in (PASS, FAIL, SKIP)}
    try:
        if not gone:
            if out.json:
                summary = {"type": "summary", "address": address, "passed": counts[PASS], "failed": counts[FAIL],
                           "skipped": counts[SKIP], "cases": len(chosen), "interrupted": interrupted,
                           "seconds": round(total, 3)}
                out.record(summary | ({"error": str(error)} if error is not None else {}))
            elif results:
                out.lines(_table(results))
            out.flush()  # the results are out before a report that fails says so
    except BrokenPipeError:
        gone = True
    except Failure as failure:  # stdout takes nothing: the JUnit report still goes
        error = error or failure
    if junit_path is not None:
        write_junit(junit_path, junit(results, address, path, total))
    if gone:
        raise BrokenPipeError  # to end quietly, as every subcommand does
    if error is not None:
        raise error
    if interrupted:
        out.error(f"interrupted after {len(results)} of {len(chosen)} cases")
        return interrupts.exit_status
    return EXIT_REFUSED if counts[FAIL] else EXIT_OK
