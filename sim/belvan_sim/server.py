"""The serving loop: one process owns the pty master and answers every frame.

The link gives up after 10 ms of silence, so the loop sleeps only in
``poll`` and does no work per byte beyond finding END: delayed writes and
stream frames come from a timer list that sets the poll time-out.
"""

from __future__ import annotations

import heapq
import itertools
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

from .codec import crc8, decode_frame, encode_frame, exchange_line
from .device import Module, Noise, Reply, Silence
from .signals import NAK, Signal

SPLIT_PAUSE = 0.03
"""Pause inside an answer split by the ``split`` fault: well beyond the link's 10 ms."""

NOISE_MAX = 16
"""Most garbage bytes that the ``noise`` fault writes after an answer."""

GARBAGE_MAX = 40
"""Most random bytes of a frame made by the ``garbage`` fault, END not counted."""

ZEROS_MAX = 3
"""Most zero bytes that the ``leading_zeros`` fault puts in front of a frame."""

_READ_SIZE = 4096
_MAX_PENDING = 4096  # bytes without an END are dropped beyond this: no frame is that long
_IDLE_S = 0.25  # longest poll wait, which bounds how late a vanished parent is noticed

ScriptItem = Union[Reply, Silence, Noise, bytes, None]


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
    - ``noise``: share of answers followed on the line by 1 to ``NOISE_MAX``
      random bytes, which the host must discard before its next request.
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
        if self.latency < 0:
            raise ValueError(f"latency must not be negative, not {self.latency}")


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
    delay: float = 0.0
    split: int | None = None
    pause: float = 0.0
    tail: bytes = b""  # noise written right after the answer


class Server:
    """Answers the frames arriving on a pty master from modules or a script."""

    def __init__(
        self,
        master: int,
        modules: Sequence[Module] = (),
        *,
        script: Iterable[ScriptItem] | None = None,
        echo: bool = False,
        faults: Faults = Faults(),
        trace_fd: int | None = None,
    ) -> None:
        self.master = master
        self.modules = list(modules)
        self.by_address: dict[int, Module] = {}
        for module in self.modules:
            module.check()
            if module.address in self.by_address:
                raise ValueError(f"two modules have the address {module.address}")
            self.by_address[module.address] = module
        self.script = None if script is None else deque(normalize_script(script))
        if self.script is not None and self.modules:
            raise ValueError("a scripted bus answers from its script alone: give no modules")
        self.echo = echo
        self.faults = faults
        self.trace_fd = trace_fd
        self.rng = random.Random(faults.seed)
        self.record: list[bytes] = []
        self.errors: list[str] = []
        self._pending = bytearray()
        self._timers: list[tuple[float, int, bytes]] = []
        self._order = itertools.count()

    # -- the loop ---------------------------------------------------------

    def run(self, control=None, parent_pid: int | None = None) -> None:
        """Serve until ``control`` (a multiprocessing Connection) says stop
        or reaches EOF, or the process ``parent_pid`` is no longer our parent."""
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        if control is not None:
            poller.register(control.fileno(), select.POLLIN)
        self._write(self._take_noise())
        next_parent_check = 0.0
        while True:
            for fd, _ in poller.poll(self._timeout_ms()):
                if fd == self.master:
                    self._read_line()
                elif not self._control(control):
                    return
            now = time.monotonic()
            if self._timers and self._timers[0][0] <= now:
                self._run_timers(now)
            self._run_streams(now)
            if parent_pid is not None and now >= next_parent_check:
                next_parent_check = now + _IDLE_S
                if os.getppid() != parent_pid:
                    return

    def _timeout_ms(self) -> int:
        due = [stream.due for module in self.modules for stream in module.streams if stream.due is not None]
        if self._timers:
            due.append(self._timers[0][0])
        if not due:
            return int(_IDLE_S * 1000)
        wait_ms = (min(due) - time.monotonic()) * 1000
        # Round up: waking early only costs another pass, waking late costs accuracy.
        return max(0, min(int(_IDLE_S * 1000), math.ceil(wait_ms)))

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
        pending = self._pending
        pending += data
        start = 0
        while True:
            end = pending.find(0xC0, start)
            if end < 0:
                break
            if end > start:  # a lone END closes no frame
                self._on_frame(bytes(pending[start : end + 1]))
            start = end + 1
        del pending[:start]
        if len(pending) > _MAX_PENDING:
            pending.clear()

    def _write(self, data: bytes) -> None:
        if not data:
            return
        try:
            os.write(self.master, data)
        except BlockingIOError:
            pass  # the host's input queue is full: the bytes are lost, as on a real line

    # -- one exchange -----------------------------------------------------

    def _on_frame(self, frame: bytes) -> None:
        self.record.append(frame)
        content = decode_frame(frame)
        out = self._scripted() if self.script is not None else self._answer(content)
        self._emit(frame if self.echo else b"", out)
        if self.trace_fd is not None:
            line = exchange_line(content[:-1], out.wire if out is not None else b"")
            try:
                os.write(self.trace_fd, (line + "\n").encode())
            except OSError:
                self.trace_fd = None  # nobody reads the trace any more; keep serving

    def _scripted(self) -> _Out | None:
        assert self.script is not None
        item = self.script.popleft() if self.script else Silence()
        out = _Out(item.wire, None, item.delay, item.split, item.pause) if isinstance(item, Reply) else None
        tail = self._take_noise()
        if tail:
            out = out or _Out(b"")
            out.tail = tail
        return out

    def _take_noise(self) -> bytes:
        """The Noise items at the head of the script, which follow the answer just given."""
        noise = b""
        while self.script and isinstance(head := self.script[0], Noise):
            self.script.popleft()
            noise += head.data
        return noise

    def _answer(self, content: bytes) -> _Out | None:
        if crc8(content) != 0:
            module = self.by_address.get(content[0]) if content else None
            return self._faulty(module, NAK) if module is not None and module.nak_broken else None
        request = content[:-1]
        module = self.by_address.get(request[0]) if request else None
        if module is None:
            return None
        try:
            return self._faulty(module, module.handle(request))
        except Exception:
            self._report_error()
            return None

    def _faulty(self, module: Module, answer) -> _Out | None:
        """The module's answer as bytes for the line, with the line's faults."""
        if answer is None or isinstance(answer, Silence):
            return None
        if isinstance(answer, Reply):
            out = _Out(answer.wire, None, answer.delay, answer.split, answer.pause)
        elif isinstance(answer, int):
            content = bytes((Signal(answer),))
            out = _Out(encode_frame(content), content)
        elif isinstance(answer, (bytes, bytearray, memoryview)):
            body = bytes(module.header) + bytes(answer)
            content = body + bytes((crc8(body),))
            out = _Out(encode_frame(content), content)
        else:
            raise TypeError(f"module {module.address} answered {answer!r}")
        faults, rng = self.faults, self.rng
        if faults.drop and rng.random() < faults.drop:
            return None
        if out.content is not None:
            out.wire = self._damaged(out.content)
        out.delay += faults.latency
        if faults.split and out.split is None and len(out.wire) > 1 and rng.random() < faults.split:
            out.split, out.pause = rng.randrange(1, len(out.wire)), SPLIT_PAUSE
        if faults.noise and rng.random() < faults.noise:
            out.tail = rng.randbytes(rng.randint(1, NOISE_MAX))
        return out

    def _damaged(self, content: bytes) -> bytes:
        """Wire bytes of a frame with this content, after the faults that
        change what arrives; each fault draws its own chance."""
        faults, rng = self.faults, self.rng
        if faults.garbage and rng.random() < faults.garbage:
            return garbage_frame(rng)
        is_signal = len(content) == 1
        if faults.corrupt and (faults.corrupt_signals or not is_signal) and rng.random() < faults.corrupt:
            content = corrupt_content(content, rng)
        if faults.corrupt_even and not is_signal and rng.random() < faults.corrupt_even:
            content = corrupt_content_even(content, rng)
        if faults.leading_zeros and rng.random() < faults.leading_zeros:
            content = bytes(rng.randint(1, ZEROS_MAX)) + content
        return encode_frame(content)

    def _emit(self, echo: bytes, out: _Out | None) -> None:
        """Write the echo at once and the answer now or when its delay is up."""
        immediate = echo
        if out is not None:
            if out.split is None:
                parts = [(out.delay, out.wire + out.tail)]
            else:
                parts = [(out.delay, out.wire[: out.split]), (out.delay + out.pause, out.wire[out.split :] + out.tail)]
            now = time.monotonic()
            for delay, data in parts:
                if delay > 0:
                    heapq.heappush(self._timers, (now + delay, next(self._order), data))
                else:
                    immediate += data
        self._write(immediate)

    def _report_error(self) -> None:
        # Straight to the descriptor: a stream lock held by another thread
        # of the parent at fork time would never be released here.
        text = traceback.format_exc()
        self.errors.append(text)
        os.write(2, f"belvan-sim: a module handler failed:\n{text}".encode())

    # -- timers and streams ---------------------------------------------

    def _run_timers(self, now: float) -> None:
        while self._timers and self._timers[0][0] <= now:
            self._write(heapq.heappop(self._timers)[2])

    def _run_streams(self, now: float) -> None:
        for module in self.modules:
            for stream in module.streams:
                if stream.due is None or stream.due > now:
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
                self._write(self._damaged(content))

    # -- control from the parent ------------------------------------------

    def _control(self, control) -> bool:
        """Serve one request of the parent; False when the bus should stop."""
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
        elif op == "clear":
            self._drain()
            self.record.clear()
        elif op == "inject":
            self._write(args[0])
        elif op == "errors":
            reply = list(self.errors)
        else:
            reply = ValueError(f"unknown control request {op!r}")
        control.send(reply)
        return True


# -- the process around the loop ------------------------------------------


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


def raise_priority() -> str:
    """Ask for real-time scheduling, else a better nice value; say what was granted.

    SCHED_FIFO at the lowest priority keeps answers inside the link's 10 ms
    on a loaded machine, while the loop, which sleeps in poll, cannot starve it.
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
        for fd in (server.master, slave):
            try:
                os.close(fd)
            except OSError:
                pass
