"""The serving loop: one process owns the pty master and answers every frame.

Bytes travel as they do on a real bus: at the line rate the host set on
the terminal, one after the other, and through the host's adapter (see
``wire``). The link gives up after 10 ms of silence, so the loop sleeps
only while it waits for input or for the next bytes to fall due, and does
no work per byte beyond finding END.
"""

from __future__ import annotations

import math
import os
import random
import select
import signal
import termios
import time
import traceback
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Union

from belvan_wire.codec import crc8, decode_frame, encode_frame, exchange_line
from belvan_wire.signals import Signal
from belvan_wire.terminal import make_raw, raise_priority

from .device import Module, Noise, Reply, Silence
from .firmware import Firmware
from .wire import Line, Medium, Receiver, byte_time, line_rate

SPLIT_PAUSE = 0.03
"""Pause inside an answer split by the ``split`` fault: well beyond the link's 10 ms."""

NOISE_MAX = 16
"""Most garbage bytes that the ``noise`` fault writes after an answer."""

NOISE_GAP = 0.001
"""Time from the last byte of an answer to the noise that follows it: the
link has taken the answer by then, so the noise waits in the host's input
until the flush before the next request."""

GARBAGE_MAX = 40
"""Most random bytes of a frame made by the ``garbage`` fault, END not counted."""

ZEROS_MAX = 3
"""Most zero bytes that the ``leading_zeros`` fault puts in front of a frame."""

_READ_SIZE = 4096
_MAX_PENDING = 4096  # bytes without an END are dropped beyond this: no frame is that long
_IDLE_S = 0.25  # longest wait, which bounds how late a vanished parent is noticed
_FD_SETSIZE = 1024  # select() takes descriptors below this
_FIRMWARE_REST = 50e-6  # the shortest time a firmware's main loop waits between two steps here
_FIRMWARE_STEPS = 64  # most steps of a firmware's main loop per turn of the bus's loop

ScriptItem = Union[Reply, Silence, Noise, bytes, None]


def _check_seconds(settings: object, names: tuple[str, ...]) -> None:
    """Times are finite and not negative: NaN would pass a plain comparison
    and reach the bus's clock arithmetic."""
    for name in names:
        value = getattr(settings, name)
        if not (math.isfinite(value) and value >= 0):
            raise ValueError(f"{name} must be 0 or more seconds, not {value}")


@dataclass(frozen=True)
class Faults:
    """Line faults applied to module answers and stream frames (never to
    scripted replies, which are exact, nor to the adapter's echo).

    - ``corrupt``: share of frames with an odd number (1 or 3) of bits
      flipped in their content before escaping. A CRC-8 with polynomial 0x07
      detects every odd number of flipped bits, so a corrupted data answer
      always fails its CRC test; its data bytes are where the bits flip,
      unless it has none. A signal has no CRC, so a flipped bit turns it
      into another byte, as it would on a real line: another signal (ACK
      0x87 may become COL 0x86) or a byte below 0x81, which the link then
      rejects as a broken frame.
    - ``corrupt_signals``: whether ``corrupt`` also strikes signals. Set it
      to False to keep every corruption within what the CRC always detects.
    - ``drop``: share of frames not sent at all.
    - ``latency``: seconds added before every answer.
    - ``split``: share of answers written in two parts with a pause of
      ``SPLIT_PAUSE`` between them, which the link reports as silence.
    - ``noise``: share of answers followed on the line, ``NOISE_GAP`` after
      their last byte, by 1 to ``NOISE_MAX`` random bytes that arrive
      together; the host must discard them before its next request.
      Only answers get noise: garbage on a silent line would be taken for
      the answer, which is not what this fault is meant to test.

    Faults to which a CRC-8 is blind, in part or wholly, so a damaged frame
    may pass its test and deliver wrong data:

    - ``corrupt_even``: share of frames with a CRC whose content gets an even
      number (2 or 4) of bits flipped, in the data bytes when there are any.
      Two flips pass the test when they lie a multiple of 127 bits apart, so
      only answers of 16 data bytes or more let two flips through; four
      flips spread over two bytes or more pass about one time in 128.
      Signals are left alone.
    - ``garbage``: share of frames replaced by 1 to ``GARBAGE_MAX`` random
      bytes other than END, then END. One byte of 0x81 or more is a signal;
      longer frames pass the CRC test one time in 256.
    - ``leading_zeros``: share of frames whose content gets 1 to
      ``ZEROS_MAX`` zero bytes put in front. With an initial value of 0 the
      CRC of the longer content is still good, so the link takes the zeros
      for header bytes and the header bytes for data.
    - ``seed``: seed of the random choices, for repeatable runs.

    The bus records which of these it injected into each answer (see
    ``VirtualBus.injected``), by these names.
    """

    corrupt: float = 0.0
    corrupt_signals: bool = True
    drop: float = 0.0
    latency: float = 0.0
    split: float = 0.0
    noise: float = 0.0
    corrupt_even: float = 0.0
    garbage: float = 0.0
    leading_zeros: float = 0.0
    seed: int | None = None

    def __post_init__(self) -> None:
        for name in ("corrupt", "drop", "split", "noise", "corrupt_even", "garbage", "leading_zeros"):
            share = getattr(self, name)
            if not 0.0 <= share <= 1.0:
                raise ValueError(f"{name} is a share from 0 to 1, not {share}")
        _check_seconds(self, ("latency",))


@dataclass(frozen=True)
class Wire:
    """How bytes travel, and how the devices on the bus behave in time.

    - ``pace``: deliver every byte no earlier than it would be off the wire
      at the rate the host set on the terminal, 10 bits a byte; a request's
      own wire time passes before a module may answer. False gives the
      instant bus, which hands everything over at once.
    - ``turnaround``: seconds from the end of a request to the first byte of
      its answer, for scripted replies and for every module that has no
      ``turnaround`` of its own.
    - ``latency_timer``: seconds that the host's adapter holds received bytes
      back, counted from the first byte held; a full USB packet of 62 bytes
      goes at once. 0 passes bytes on as they come.
    - ``pause``, ``pause_at``: every module answer longer than ``pause_at``
      bytes on the wire stops for ``pause`` seconds after its first
      ``pause_at`` bytes.
    - ``babble``: a faulty device sends an END byte every ``babble`` seconds,
      from the start and for ever, at each turn that finds the wire free
      (a turn that finds it busy is passed over). It never starts inside a
      frame, but a request that the host starts while the END is on the
      wire collides with it (see ``wire``). 0: none.
    - ``double_end``: modules put an END before every frame as well as after
      it, answers and stream frames alike.
    """

    pace: bool = True
    turnaround: float = 0.0
    latency_timer: float = 0.0
    pause: float = 0.0
    pause_at: int = 1
    babble: float = 0.0
    double_end: bool = False

    def __post_init__(self) -> None:
        _check_seconds(self, ("turnaround", "latency_timer", "pause", "babble"))
        if self.pause_at < 0:
            raise ValueError(f"pause_at counts bytes from 0, not {self.pause_at}")


def flip_bits(content: bytes, rng: random.Random, counts: tuple[int, int]) -> bytes:
    """Flip as many distinct bits as one of `counts` says: in the data bytes
    of a frame that has any, anywhere in the content otherwise."""
    first, last = (2, len(content) - 1) if len(content) > 3 else (0, len(content))
    bits = 8 * (last - first)
    flipped = bytearray(content)
    count = rng.choice(counts) if bits >= max(counts) else min(counts)
    for bit in rng.sample(range(bits), count):
        flipped[first + bit // 8] ^= 1 << (bit % 8)
    return bytes(flipped)


def corrupt_content(content: bytes, rng: random.Random) -> bytes:
    """Flip 1 or 3 bits: an odd weight, which a CRC-8 with polynomial 0x07 always detects."""
    return flip_bits(content, rng, (1, 3))


def corrupt_content_even(content: bytes, rng: random.Random) -> bytes:
    """Flip 2 or 4 bits: an even weight, which a CRC-8 can miss."""
    return flip_bits(content, rng, (2, 4))


_NOT_END = bytes(value for value in range(256) if value != 0xC0)


def garbage_frame(rng: random.Random) -> bytes:
    """1 to ``GARBAGE_MAX`` random bytes other than END, then END."""
    body = bytes(rng.choice(_NOT_END) for _ in range(rng.randint(1, GARBAGE_MAX)))
    return body + b"\xc0"


def next_turn(due: float, interval: float, free: float) -> float:
    """A babbler's next turn after the one ``due``: the first of its turns,
    ``interval`` apart, at which the wire is free again (from ``free``).
    The turns in between are passed over, so after a stall or a busy wire
    no burst of missed turns follows."""
    turns = math.ceil((free - due) / interval - 1e-9)  # a turn at ``free`` itself counts, despite rounding
    return due + max(1, turns) * interval


def normalize_script(script: Iterable[ScriptItem]) -> list[Reply | Silence | Noise]:
    """Script items as action objects: bytes stand for ``Reply(bytes)``, None for ``Silence()``."""
    items: list[Reply | Silence | Noise] = []
    for item in script:
        if item is None:
            item = Silence()
        elif isinstance(item, (bytes, bytearray)):
            item = Reply(bytes(item))
        if not isinstance(item, (Reply, Silence, Noise)):
            raise TypeError(f"a script holds Reply, Silence and Noise items, not {item!r}")
        items.append(item)
    return items


@dataclass
class _Out:
    """An answer on its way to the line."""

    wire: bytes
    content: bytes | None = None  # known for encoded answers, which faults may corrupt
    delay: float = 0.0  # after the turnaround
    split: int | None = None
    pause: float = 0.0
    tail: bytes = b""  # noise after the answer
    turnaround: float = 0.0


@dataclass
class _Running:
    """A firmware on the bus: its own transmitter, and a UART that hears
    every other one."""

    firmware: Firmware
    line: Line
    receiver: Receiver
    wake: float | None = None  # when its main loop asked to run again
    tx_end: float | None = None  # when what it wrote is off the wire
    held: bool = False  # reported for keeping its driver on while it sends nothing


def _microseconds(when: float) -> int:
    return int(when * 1e6) & 0xFFFFFFFF


def _waiter(fds: list[int]) -> Callable[[float], list[int]]:
    """A wait for input on ``fds`` with a time-out in seconds. select() keeps
    time to the microsecond where poll() rounds up to whole milliseconds,
    which would make every paced byte up to 1 ms late."""
    if max(fds) < _FD_SETSIZE:
        return lambda timeout: select.select(fds, [], [], timeout)[0]
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    return lambda timeout: [fd for fd, _ in poller.poll(math.ceil(timeout * 1000))]


class Server:
    """Answers the frames arriving on a pty master from modules or a script.

    ``tap``: the master of a second pty, which gets a copy of every byte on
    the bus as a listen-only adapter would, with ``tap_path`` its slave.
    """

    def __init__(
        self,
        master: int,
        modules: Sequence[Module | Firmware] = (),
        *,
        script: Iterable[ScriptItem] | None = None,
        echo: bool = False,
        faults: Faults = Faults(),
        wire: Wire = Wire(),
        trace_fd: int | None = None,
        tap: int | None = None,
        tap_path: str | None = None,
    ) -> None:
        self.master = master
        self.modules = [module for module in modules if not isinstance(module, Firmware)]
        firmware = [module for module in modules if isinstance(module, Firmware)]
        self.by_address: dict[int, Module] = {}
        for module in self.modules:
            module.check()
            if module.address in self.by_address:
                raise ValueError(f"two modules have the address {module.address}")
            self.by_address[module.address] = module
        taken = set(self.by_address)
        for program in firmware:
            if program.address in taken:
                raise ValueError(f"two modules have the address {program.address} (one is {program.path})")
            taken.add(program.address)
        self.script = None if script is None else deque(normalize_script(script))
        if self.script is not None and (self.modules or firmware):
            raise ValueError("a scripted bus answers from its script alone: give no modules")
        self.echo = echo
        self.faults = faults
        self.wire = wire
        self.trace_fd = trace_fd
        self.rng = random.Random(faults.seed)
        self.record: list[bytes] = []
        self.injected: list[tuple[str, ...]] = []  # faults put into the answer to each recorded frame
        self.errors: list[str] = []
        self._pending = bytearray()  # what the modules heard of the host's last frame, so far
        self._heard_until = -math.inf  # the modules have heard the wire up to here
        self._medium = Medium()
        self._host_line = Line(self._medium, listens=False)  # the host's adapter sends when the host writes
        self._bus_line = Line(self._medium)  # the modules, and a babbling device, wait for the wire
        self._firmware = [_Running(program, Line(self._medium), Receiver()) for program in firmware]
        firmware_lines = [running.line for running in self._firmware]
        for running in self._firmware:
            others = [line for line in firmware_lines if line is not running.line]
            running.receiver.listen(self._host_line, self._bus_line, *others)
        echoed = [self._host_line] if echo else []
        self._host_rx = Receiver(wire.latency_timer).listen(self._bus_line, *firmware_lines, *echoed)
        self.tap, self.tap_path = tap, tap_path
        self._tap_rx = (
            Receiver().listen(self._host_line, self._bus_line, *firmware_lines) if tap is not None else None
        )
        self._tap_listened = False
        self._tap_poller = select.poll()
        if tap is not None:
            self._tap_poller.register(tap, 0)  # only hang-ups are reported
        self._settling: int | None = None  # serial the parent waits to see delivered
        self._babble_due: float | None = None
        self._line_free_at: float | None = None  # when a postponed stream frame may go
        self._control_conn = None
        self._trace_pending: bytes | None = None  # a frame whose trace line waits for a firmware's answer

    def _step(self) -> float:
        """Seconds per byte at the rate the host has set now; 0 on the instant bus."""
        return byte_time(line_rate(self.master)) if self.wire.pace else 0.0

    # -- the loop ---------------------------------------------------------

    def run(self, control=None, parent_pid: int | None = None) -> None:
        """Serve until ``control`` (a multiprocessing Connection) says stop
        or reaches EOF, or the process ``parent_pid`` is no longer our parent."""
        wait = _waiter([self.master] + ([control.fileno()] if control is not None else []))
        for running in self._firmware:
            running.firmware.power_up()
        now = time.monotonic()
        if self.wire.babble:
            self._babble_due = now
        noise = self._take_noise()
        if noise:
            self._bus_line.send([(0.0, noise)], now, self._step(), now, whole=True)
        next_parent_check = 0.0
        while True:
            self._deliver(time.monotonic())
            for fd in wait(self._timeout()):
                if fd == self.master:
                    self._read_line()
                elif not self._control(control):
                    return
            now = time.monotonic()
            self._line_free_at = None
            self._run_streams(now)
            self._run_babble(now)
            if now >= next_parent_check:
                next_parent_check = now + _IDLE_S
                if parent_pid is not None and os.getppid() != parent_pid:
                    return
                if self.tap is not None:
                    self._tap_has_listener()  # a listener that left is noticed even on a quiet bus

    def _timeout(self) -> float:
        """Seconds until the next thing to do: bytes falling due, a stream
        frame, a babbler's turn."""
        receivers = (self._host_rx, self._tap_rx)
        due = [wake for receiver in receivers if receiver is not None and (wake := receiver.next_wake()) is not None]
        # Stream frames that wait for the line go once it is free.
        floor = self._line_free_at if self._line_free_at is not None else -math.inf
        due += [max(stream.due, floor) for module in self.modules for stream in module.streams if stream.due is not None]
        if self._babble_due is not None:
            due.append(self._babble_due)
        for running in self._firmware:
            due += [wake for wake in (running.receiver.next_wake(), running.wake, running.tx_end) if wake is not None]
        if not due:
            return _IDLE_S
        return max(0.0, min(_IDLE_S, min(due) - time.monotonic()))

    def _read_line(self) -> None:
        try:
            data = os.read(self.master, _READ_SIZE)
        except BlockingIOError:
            return
        self._feed(data)

    def _drain(self) -> None:
        """Take in whatever the host has sent, so that the record is current."""
        while True:
            try:
                data = os.read(self.master, _READ_SIZE)
            except BlockingIOError:
                return
            if not data:
                return
            self._feed(data)

    def _feed(self, data: bytes) -> None:
        """Bytes the host has written: they go out on the wire from now.
        The modules hear them as the wire carries them, damaged where they
        collide with another transmission, and each frame among what they
        hear reaches them when its END is through."""
        now = time.monotonic()
        sent = self._host_line.send([(0.0, data)], now, self._step(), now)
        heard, self._heard_until = self._medium.hear(sent, self._heard_until)
        pending = self._pending
        before = len(pending)
        pending += heard.data
        begin = 0
        while True:
            end = pending.find(0xC0, begin)
            if end < 0:
                break
            if end > begin:  # a lone END closes no frame
                self._on_frame(bytes(pending[begin : end + 1]), heard.due(end - before))
            begin = end + 1
        del pending[:begin]
        if len(pending) > _MAX_PENDING:
            pending.clear()

    def _write(self, fd: int, data: bytes) -> None:
        if not data:
            return
        try:
            os.write(fd, data)
        except BlockingIOError:
            pass  # the reader's input queue is full: the bytes are lost, as on a real line
        except OSError:
            if fd == self.master:
                raise

    def _deliver(self, now: float) -> None:
        """Hand over what is due: to the firmware, to the host, to the tap,
        and the parent's wait for the line to settle."""
        for running in self._firmware:
            self._run_firmware(running, now)
        self._write(self.master, self._host_rx.take(now))
        if self._tap_rx is not None and self.tap is not None:
            data = self._tap_rx.take(now)
            if data and self._tap_has_listener():
                self._write(self.tap, data)
        if self._settling is not None and all(
            receiver is None or (oldest := receiver.oldest()) is None or oldest > self._settling
            for receiver in (self._host_rx, self._tap_rx)
        ):
            self._settling = None
            self._reply(None)

    def _tap_has_listener(self) -> bool:
        """Whether anyone has the tap open. A listen-only adapter plugged in
        later hears nothing of the past, so bytes are sent only while
        someone listens, and what the last listener left unread is dropped."""
        listened = not self._tap_poller.poll(0)  # the master sees a hang-up while nobody has the slave open
        if self._tap_listened and not listened and self.tap_path:
            try:
                fd = os.open(self.tap_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                termios.tcflush(fd, termios.TCIFLUSH)
                os.close(fd)
            except OSError:
                pass
        self._tap_listened = listened
        return listened

    # -- one exchange -----------------------------------------------------

    def _on_frame(self, frame: bytes, end: float) -> None:
        """A frame whose last byte was off the wire at ``end``."""
        self.record.append(frame)
        content = decode_frame(frame)
        injected: list[str] = []
        out = self._scripted() if self.script is not None else self._answer(content, injected)
        self.injected.append(tuple(injected))
        self._emit(out, end)
        self._trace_flush()
        if out is None and self._firmware:
            self._trace_pending = content  # a firmware may answer it once the END is off the wire
        else:
            self._trace(content, out.wire if out is not None else b"")

    def _trace(self, content: bytes, answer: bytes) -> None:
        if self.trace_fd is None:
            return
        try:
            os.write(self.trace_fd, (exchange_line(content[:-1], answer) + "\n").encode())
        except OSError:
            self.trace_fd = None  # nobody reads the trace any more; keep serving

    def _trace_flush(self, answer: bytes = b"") -> None:
        """The line of the last frame that only a firmware could answer."""
        if self._trace_pending is not None:
            content, self._trace_pending = self._trace_pending, None
            self._trace(content, answer)

    def _scripted(self) -> _Out | None:
        assert self.script is not None
        item = self.script.popleft() if self.script else Silence()
        turnaround = self.wire.turnaround
        out = None
        if isinstance(item, Reply):
            out = _Out(item.wire, None, item.delay, item.split, item.pause, turnaround=turnaround)
        tail = self._take_noise()
        if tail:
            out = out or _Out(b"", turnaround=turnaround)
            out.tail = tail
        return out

    def _take_noise(self) -> bytes:
        """The Noise items at the head of the script, which follow the answer just given."""
        noise = b""
        while self.script and isinstance(head := self.script[0], Noise):
            self.script.popleft()
            noise += head.data
        return noise

    def _answer(self, content: bytes, injected: list[str]) -> _Out | None:
        module = self._addressed(content[0]) if content else None
        if module is None:
            return None
        try:
            if crc8(content) != 0:
                return self._faulty(module, module.broken(content), injected)
            if len(content) < 2:
                return None  # a CRC alone, with no address before it
            return self._faulty(module, module.handle(content[:-1]), injected)
        except Exception:
            self._report_error()
            return None

    def _addressed(self, address: int) -> Module | None:
        """The module a frame to ``address`` reaches: the one at that
        address, else the first that hears it (see ``Module.hears``)."""
        module = self.by_address.get(address)
        if module is None:
            module = next((other for other in self.modules if other.hears(address)), None)
        return module

    def _faulty(self, module: Module, answer, injected: list[str]) -> _Out | None:
        """The module's answer as bytes for the line, with the line's faults
        and the device's ways; the faults injected go into ``injected``."""
        if answer is None or isinstance(answer, Silence):
            return None
        turnaround = self.wire.turnaround if module.turnaround is None else module.turnaround
        if isinstance(answer, Reply):
            out = _Out(answer.wire, None, answer.delay, answer.split, answer.pause, turnaround=turnaround)
        elif isinstance(answer, int):
            content = bytes((Signal(answer),))
            out = _Out(encode_frame(content), content, turnaround=turnaround)
        elif isinstance(answer, (bytes, bytearray, memoryview)):
            body = bytes(module.header) + bytes(answer)
            content = body + bytes((crc8(body),))
            out = _Out(encode_frame(content), content, turnaround=turnaround)
        else:
            raise TypeError(f"module {module.address} answered {answer!r}")
        faults, wire, rng = self.faults, self.wire, self.rng
        if faults.drop and rng.random() < faults.drop:
            injected.append("drop")
            return None
        if out.content is not None:
            out.wire = self._damaged(out.content, injected)
        if wire.double_end:
            out.wire = b"\xc0" + out.wire
        out.delay += faults.latency
        if wire.pause and out.split is None and len(out.wire) > wire.pause_at:
            out.split, out.pause = wire.pause_at, wire.pause
        if faults.split and out.split is None and len(out.wire) > 1 and rng.random() < faults.split:
            out.split, out.pause = rng.randrange(1, len(out.wire)), SPLIT_PAUSE
            injected.append("split")
        if faults.noise and rng.random() < faults.noise:
            out.tail = rng.randbytes(rng.randint(1, NOISE_MAX))
            injected.append("noise")
        return out

    def _damaged(self, content: bytes, injected: list[str]) -> bytes:
        """Wire bytes of a frame with this content, after the faults that
        change what arrives; each fault draws its own chance."""
        faults, rng = self.faults, self.rng
        if faults.garbage and rng.random() < faults.garbage:
            injected.append("garbage")
            return garbage_frame(rng)
        is_signal = len(content) == 1
        if faults.corrupt and (faults.corrupt_signals or not is_signal) and rng.random() < faults.corrupt:
            content = corrupt_content(content, rng)
            injected.append("corrupt")
        if faults.corrupt_even and not is_signal and rng.random() < faults.corrupt_even:
            content = corrupt_content_even(content, rng)
            injected.append("corrupt_even")
        if faults.leading_zeros and rng.random() < faults.leading_zeros:
            content = bytes(rng.randint(1, ZEROS_MAX)) + content
            injected.append("leading_zeros")
        return encode_frame(content)

    def _emit(self, out: _Out | None, request_end: float) -> None:
        """Put the answer on the line after the turnaround, in one piece or
        two, and the noise after it."""
        if out is None:
            return
        step = self._step()
        now = time.monotonic()
        if out.split is None:
            pieces = [(0.0, out.wire)]
        else:
            pieces = [(0.0, out.wire[: out.split]), (out.pause, out.wire[out.split :])]
        sent = self._bus_line.send(pieces, request_end + out.turnaround + out.delay, step, now)
        if out.tail:
            self._bus_line.send([(0.0, out.tail)], sent.end + NOISE_GAP, step, now, whole=True)

    # -- firmware -------------------------------------------------------

    def _run_firmware(self, running: _Running, now: float) -> None:
        """Give the firmware what it heard up to ``now`` and run its main
        loop at each END and whenever it asked to, all in wire time: its
        transmission complete when its last byte is off the wire."""
        program = running.firmware
        chunk = bytearray()
        for due, byte in running.receiver.take_timed(now):
            self._firmware_timers(running, due, chunk)
            chunk.append(byte)
            if byte == 0xC0:
                program.feed(bytes(chunk))
                chunk.clear()
                wrote = self._poll_firmware(running, due, now)
                if wrote:
                    self._trace_flush(wrote)
        program.feed(bytes(chunk))
        self._firmware_timers(running, now, bytearray())

    def _firmware_timers(self, running: _Running, until: float, chunk: bytearray) -> None:
        """Transmission complete and the main loop's wake-ups that fall due
        by ``until``, in time order, after the bytes heard before them."""
        for _ in range(_FIRMWARE_STEPS):
            events = [when for when in (running.tx_end, running.wake) if when is not None and when <= until]
            if not events:
                return
            running.firmware.feed(bytes(chunk))
            chunk.clear()
            when = min(events)
            if running.tx_end is not None and running.tx_end == when:
                running.tx_end = None
                running.firmware.tx_done()
            else:
                running.wake = None
            self._poll_firmware(running, when, time.monotonic())
        running.wake = max(running.wake or until, until)  # a loop that never rests runs again later, not now

    def _poll_firmware(self, running: _Running, clock: float, now: float) -> bytes:
        """One step of the firmware's main loop at wire time ``clock``; what
        it wrote goes on the wire from then, with the bus's faults."""
        program = running.firmware
        try:
            delay = program.poll(_microseconds(clock))
        except Exception:  # a ctypes failure; the firmware's own faults crash the bus, as they would a board
            self._report_error()
            return b""
        running.wake = None if delay is None else clock + max(delay / 1e6, _FIRMWARE_REST)
        wire = program.take()
        if not wire:
            self._check_driver(running)
            return b""
        step = self._step()
        faults, rng = self.faults, self.rng
        injected: list[str] = []
        pieces = [(0.0, wire)]
        if faults.drop and rng.random() < faults.drop:
            injected.append("drop")
            pieces = []
        else:
            damaging = faults.corrupt or faults.corrupt_even or faults.garbage or faults.leading_zeros
            if damaging and wire.endswith(b"\xc0") and wire.count(0xC0) == 1:  # one frame, as the library writes
                wire = self._damaged(decode_frame(wire), injected)
            if self.wire.double_end:
                wire = b"\xc0" + wire
            pieces = [(0.0, wire)]
            if self.wire.pause and len(wire) > self.wire.pause_at:
                pieces = [(0.0, wire[: self.wire.pause_at]), (self.wire.pause, wire[self.wire.pause_at :])]
            elif faults.split and len(wire) > 1 and rng.random() < faults.split:
                cut = rng.randrange(1, len(wire))
                pieces = [(0.0, wire[:cut]), (SPLIT_PAUSE, wire[cut:])]
                injected.append("split")
        earliest = clock + self.wire.turnaround + faults.latency
        sent = running.line.send(pieces, earliest, step, now) if pieces else None
        running.tx_end = sent.end if sent is not None else earliest
        if faults.noise and sent is not None and rng.random() < faults.noise:
            noise = rng.randbytes(rng.randint(1, NOISE_MAX))
            self._bus_line.send([(0.0, noise)], sent.end + NOISE_GAP, step, now, whole=True)
            injected.append("noise")
        if injected and self.injected:
            self.injected[-1] += tuple(injected)
        return b"".join(data for _, data in pieces)  # as the line carries it, for the trace

    def _check_driver(self, running: _Running) -> None:
        """A firmware whose driver is on while nothing of its own is on the
        wire would hold a board's bus against every other transmitter; the
        bus reports it once, as it reports a failing handler."""
        if running.held or running.tx_end is not None or not running.firmware.driver:
            return
        running.held = True
        text = f"{running.firmware.path}: keeps its driver on while it sends nothing (on a board it holds the bus)\n"
        self.errors.append(text)
        os.write(2, f"belvan-sim: a firmware failed: {text}".encode())

    def _report_error(self) -> None:
        # Straight to the descriptor: a stream lock held by another thread
        # of the parent at fork time would never be released here.
        text = traceback.format_exc()
        self.errors.append(text)
        os.write(2, f"belvan-sim: a module handler failed:\n{text}".encode())

    # -- streams and babble -----------------------------------------------

    def _line_is_free(self, now: float, step: float) -> bool:
        """Whether a module may start sending now; if not, wake when it may.
        (A module waits until the wire is free, a request going out included:
        frames it cannot send do not pile up.)"""
        free = self._bus_line.slot(now, step)
        if free <= now:
            return True
        self._line_free_at = free if self._line_free_at is None else min(self._line_free_at, free)
        return False

    def _run_streams(self, now: float) -> None:
        for module in self.modules:
            for stream in module.streams:
                if stream.due is None or stream.due > now:
                    continue
                step = self._step()
                if not self._line_is_free(now, step):
                    continue
                try:
                    content = stream.next_content()
                except Exception:
                    stream.stop()
                    self._report_error()
                    continue
                faults, rng = self.faults, self.rng
                if faults.drop and rng.random() < faults.drop:
                    continue
                wire = self._damaged(content, [])
                if self.wire.double_end:
                    wire = b"\xc0" + wire
                self._bus_line.send([(0.0, wire)], now, step, now)

    def _run_babble(self, now: float) -> None:
        """An END at every turn that finds the wire free. A turn that finds
        it busy is passed over: an END that waited would go out just as the
        answer before it ends, when the host sends its next request."""
        if self._babble_due is None or self._babble_due > now:
            return
        step = self._step()
        free = self._bus_line.slot(now, step)
        if free <= now:
            self._bus_line.send([(0.0, b"\xc0")], now, step, now)
            free = now + step
        self._babble_due = next_turn(self._babble_due, self.wire.babble, free)

    # -- control from the parent ------------------------------------------

    def _reply(self, reply: object) -> None:
        if self._control_conn is not None:
            self._control_conn.send(reply)

    def _control(self, control) -> bool:
        """Serve one request of the parent; False when the bus should stop."""
        self._control_conn = control
        try:
            op, *args = control.recv()
        except (EOFError, OSError):
            return False
        if op == "stop":
            control.send(None)
            return False
        reply: object = None
        if op == "received":
            self._drain()
            reply = list(self.record)
        elif op == "injected":
            self._drain()
            reply = list(self.injected)
        elif op == "clear":
            self._drain()
            self.record.clear()
            self.injected.clear()
        elif op == "inject":
            now = time.monotonic()
            self._bus_line.send([(0.0, args[0])], now, self._step(), now)
            self._settling = self._medium.last_serial  # answered once the bytes are through
            return True
        elif op == "settle":
            self._drain()
            if self.tap is not None:
                self._tap_has_listener()
            self._settling = self._medium.last_serial
            return True
        elif op == "errors":
            reply = list(self.errors)
        else:
            reply = ValueError(f"unknown control request {op!r}")
        control.send(reply)
        return True


# -- the process around the loop ------------------------------------------


def open_pty() -> tuple[int, int, str]:
    """A new pty in raw mode: (master, slave, slave path).

    The bus keeps the slave open itself, so the master never sees a hang-up
    while no host has the device open. The master does not block: bytes the
    host leaves unread are lost once its queue is full, as on a real line.
    """
    master, slave = os.openpty()
    try:
        make_raw(slave)
        make_raw(master)  # on Linux this sets the same line; harmless elsewhere
        os.set_blocking(master, False)
        return master, slave, os.ttyname(slave)
    except BaseException:
        os.close(master)
        os.close(slave)
        raise


def make_link(link: str, target: str) -> None:
    """Point the symbolic link ``link`` at ``target``, replacing an old link
    (a bus that was killed leaves one) but never any other file."""
    if os.path.lexists(link) and not os.path.islink(link):
        raise FileExistsError(f"{link} exists and is not a symbolic link")
    temporary = f"{link}.{os.getpid()}.tmp"
    os.symlink(target, temporary)
    os.replace(temporary, link)


def remove_link(link: str | None, target: str) -> None:
    """Remove ``link`` if it still points at ``target`` (another bus may have taken it)."""
    if not link:
        return
    try:
        if os.readlink(link) == target:
            os.unlink(link)
    except OSError:
        pass


class Stopped(BaseException):
    """Raised by the stop signals; a BaseException so that no handler's
    ``except Exception`` swallows it."""


_STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def _stop(signum: int, frame: object) -> None:
    raise Stopped(signum)


def run_bus(
    server: Server,
    slave: int,
    *,
    path: str,
    link: str | None = None,
    control=None,
    parent_pid: int | None = None,
    priority: bool = True,
    ready: Callable[[str], None] | None = None,
) -> int:
    """Run ``server`` in this process until a stop signal, the end of
    ``control`` or the parent's exit, then remove the link and close the pty.

    ``ready`` is called with the scheduling that was granted once the bus
    serves. Returns the exit status.
    """
    try:
        for signum in _STOP_SIGNALS:
            signal.signal(signum, _stop)
        granted = raise_priority() if priority else "normal"
        if ready is not None:
            ready(granted)
        server.run(control, parent_pid)
        return 0
    except Stopped:
        return 0
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
        remove_link(link, path)
        for fd in (server.master, slave, server.tap):
            if fd is None:
                continue
            try:
                os.close(fd)
            except OSError:
                pass
