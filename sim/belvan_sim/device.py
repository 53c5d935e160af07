"""Device models: modules that answer requests, and the frames they stream.

A request reaches a module as its content without the CRC: byte 0 is the
module's address, byte 1 the command id, then the arguments. The wire
format does not say which kind of request it is, so a module tells the
kinds apart by the length and by its own tables (see ``Module``).
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Union

from belvan_wire.codec import crc8
from belvan_wire.signals import ACN, NAK, Signal



@dataclass(frozen=True)
class Reply:
    """Exact bytes to put on the line, as they are (no CRC or framing added).

    ``delay``: seconds before the first byte. ``split``: if given, write the
    first ``split`` bytes, wait ``pause`` seconds, then the rest; a pause of
    more than 10 ms makes the link give up in the middle of the answer.
    """

    wire: bytes
    delay: float = 0.0
    split: int | None = None
    pause: float = 0.0

    def __post_init__(self) -> None:
        object.__setattr__(self, "wire", bytes(self.wire))
        if not all(math.isfinite(value) and value >= 0 for value in (self.delay, self.pause)):
            raise ValueError(f"delay and pause must be 0 or more seconds, not {self.delay} and {self.pause}")
        if self.split is not None and not 0 <= self.split <= len(self.wire):
            raise ValueError(f"split {self.split} lies outside the {len(self.wire)} bytes")


@dataclass(frozen=True)
class Silence:
    """No answer at all: the link sees a silent line."""


@dataclass(frozen=True)
class Noise:
    """Garbage on the line between two exchanges.

    In a script it answers no request: it is written together with the
    answer to the request before it (at start-up if it comes first), so it
    is waiting on the line when the host sends its next request, which must
    discard it.
    """

    data: bytes

    def __post_init__(self) -> None:
        object.__setattr__(self, "data", bytes(self.data))


# What a handler may return:
#   Signal, or any int 0x81..0xFF outside the value asks -> a one-byte signal frame
#   bytes / bytearray                                   -> a data answer with these data bytes
#   int from an ask_bytes/words/longs handler           -> the value, packed little-endian
#   Reply                                               -> exact wire bytes, maybe delayed or split
#   Silence() or None                                   -> no answer
Answer = Union[Signal, int, bytes, bytearray, Reply, Silence, None]
Entry = Union[Answer, Callable[..., Answer]]

_ASK_SIZES = {"ask_bytes": 1, "ask_words": 2, "ask_longs": 3}


def _pack(value: Answer, size: int) -> Answer:
    """An int from an ask handler is a value; everything else passes as an answer."""
    if isinstance(value, Signal) or not isinstance(value, int):
        return value
    bits = 8 * size
    if not -(1 << (bits - 1)) <= value < (1 << bits):
        raise ValueError(f"{value} does not fit in {size} byte(s)")
    return (value & ((1 << bits) - 1)).to_bytes(size, "little")


def _call(entry: Entry, *args: object) -> Answer:
    return entry(*args) if callable(entry) else entry


def _signalled(answer: Answer) -> Answer:
    """Outside the value asks, an int can only be a signal code."""
    if isinstance(answer, int) and not isinstance(answer, Signal):
        return Signal(answer)
    return answer


class Module:
    """A module on the bus, answering requests from its tables.

    Tables map a command id (0..255) to a constant answer or to a handler
    that returns one (``Answer`` lists the forms; ``None`` means silence):

    - ``ask_bytes``, ``ask_words``, ``ask_longs``: requests (address, id);
      handler ``() -> int | Answer``. An int is sent as 1, 2 or 3 data bytes,
      little-endian; negative values are sent in two's complement.
    - ``ask_blocks``: requests (address, id); handler ``() -> bytes | Answer``
      (return ``NOD`` while no data are ready).
    - ``commands``: simple commands (address, id); ``() -> Answer``.
    - ``byte_commands``: (address, id, arg); ``(arg: int 0..255) -> Answer``.
    - ``word_commands``: (address, id, low, high); ``(arg: int 0..65535) -> Answer``.
    - ``raw``: requests of any length whose byte 1 is the id;
      ``(args: bytes) -> Answer`` with the bytes after the id.
    - ``on_data``: data blocks (address, length, data);
      ``(data: bytes) -> Answer``.

    From an ask_bytes, ask_words or ask_longs handler a plain int is the
    value; from any other handler it is a signal code (``return 0x87`` is ACK).

    How a request is told apart (``handle``): the two-byte tables (asks and
    simple commands) share one id space and must not overlap. A request of
    2, 3 or 4 bytes whose id is in the table for that length goes there;
    otherwise an id in ``raw`` goes there; otherwise, if byte 1 equals the
    number of bytes after it and ``on_data`` is set, it is a data block;
    anything else is answered with ACN. Data blocks of 0, 1 and 2 bytes
    therefore look like an id 0, 1 or 2 of a 2-, 3- or 4-byte request: a
    module that takes short data blocks should leave those ids unused.
    Override ``handle`` for any other scheme.

    Handlers run in the bus's own process: state they change is not seen by
    the caller's copy of the module.
    """

    def __init__(
        self,
        address: int,
        *,
        ask_bytes: dict[int, Entry] | None = None,
        ask_words: dict[int, Entry] | None = None,
        ask_longs: dict[int, Entry] | None = None,
        ask_blocks: dict[int, Entry] | None = None,
        commands: dict[int, Entry] | None = None,
        byte_commands: dict[int, Entry] | None = None,
        word_commands: dict[int, Entry] | None = None,
        raw: dict[int, Entry] | None = None,
        on_data: Entry | None = None,
        header: tuple[int, int] = (0, 0),
        nak_broken: bool = False,
        turnaround: float | None = None,
    ) -> None:
        """``header``: the two header bytes of every data answer (the link
        skips them). ``nak_broken``: answer NAK to a frame that starts with
        this module's address but fails its CRC test; by default a module
        stays silent, since a broken frame may not have been meant for it.
        ``turnaround``: seconds from the end of a request to the first byte
        of this module's answer; None takes the bus's."""
        if not 0 <= address <= 0xFF:
            raise ValueError(f"an address is one byte, not {address}")
        if turnaround is not None and not (math.isfinite(turnaround) and turnaround >= 0):
            raise ValueError(f"a turnaround must be 0 or more seconds, not {turnaround}")
        self.address = address
        self.ask_bytes: dict[int, Entry] = dict(ask_bytes or {})
        self.ask_words: dict[int, Entry] = dict(ask_words or {})
        self.ask_longs: dict[int, Entry] = dict(ask_longs or {})
        self.ask_blocks: dict[int, Entry] = dict(ask_blocks or {})
        self.commands: dict[int, Entry] = dict(commands or {})
        self.byte_commands: dict[int, Entry] = dict(byte_commands or {})
        self.word_commands: dict[int, Entry] = dict(word_commands or {})
        self.raw: dict[int, Entry] = dict(raw or {})
        self.on_data = on_data
        self.header = tuple(header)
        self.nak_broken = nak_broken
        self.turnaround = turnaround
        self.streams: list[Stream] = []

    def check(self) -> None:
        """Raise ValueError if the tables are inconsistent (the bus calls it at start)."""
        if len(self.header) != 2 or not all(0 <= b <= 0xFF for b in self.header):
            raise ValueError(f"module {self.address}: header must be two bytes")
        seen: dict[int, str] = {}
        for name in ("ask_bytes", "ask_words", "ask_longs", "ask_blocks", "commands"):
            for command in getattr(self, name):
                if command in seen:
                    raise ValueError(f"module {self.address}: id {command:#04x} is in both {seen[command]} and {name}")
                seen[command] = name
        for name in ("byte_commands", "word_commands", "raw"):
            seen.update(dict.fromkeys(getattr(self, name), name))
        if any(not 0 <= command <= 0xFF for command in seen):
            raise ValueError(f"module {self.address}: command ids are bytes")

    def hears(self, address: int) -> bool:
        """Whether this module takes a request to ``address`` for its own.
        A request to an address that no module holds goes to the first
        module that hears it; override it to model a module that answers
        where it should not."""
        return address == self.address

    def broken(self, content: bytes) -> Answer:
        """Answer a frame that starts with this module's address but fails
        its CRC test (``content`` is the whole decoded frame, its last byte
        the CRC that failed): NAK with ``nak_broken``, else silence.
        Override it to model a module that answers damaged frames."""
        return NAK if self.nak_broken else None

    def handle(self, request: bytes) -> Answer:
        """Answer one request (its content without the CRC; byte 0 is this
        module's address). Override it to take the whole request yourself."""
        if len(request) < 2:
            return NAK
        length, command = len(request), request[1]
        if length == 2:
            for name, size in _ASK_SIZES.items():
                table = getattr(self, name)
                if command in table:
                    return _pack(_call(table[command]), size)
            if command in self.ask_blocks:
                return _signalled(_call(self.ask_blocks[command]))
            if command in self.commands:
                return _signalled(_call(self.commands[command]))
        elif length == 3 and command in self.byte_commands:
            return _signalled(_call(self.byte_commands[command], request[2]))
        elif length == 4 and command in self.word_commands:
            return _signalled(_call(self.word_commands[command], request[2] | request[3] << 8))
        if command in self.raw:
            return _signalled(_call(self.raw[command], bytes(request[2:])))
        if self.on_data is not None and command == length - 2:
            return _signalled(_call(self.on_data, bytes(request[2:])))
        return ACN

    def stream(
        self,
        rate_hz: float,
        header_field: int,
        source: bytes | Sequence[int] | Callable[[int], bytes | Sequence[int]],
        *,
        second: int = 0,
        count: int | None = None,
        start: bool = True,
    ) -> Stream:
        """Add a stream of unsolicited data frames to this module and return it.

        See ``Stream``. With ``start=False`` it waits for ``Stream.start``,
        typically called by a command handler.
        """
        stream = Stream(header_field, source, rate_hz=rate_hz, second=second, count=count)
        if start:
            stream.start()
        self.streams.append(stream)
        return stream


class Stream:
    """Data frames that a module sends on its own, at a steady rate.

    Each frame is: a header byte with ``header_field`` in bits 0-4 and a
    2-bit sequence number in bits 5-6 (counting 0, 1, 2, 3, 0, ... from
    ``start``), the byte ``second``, the data, and the CRC-8 of all of them.
    ``source`` gives the data: bytes, a sequence of 16-bit values (sent
    little-endian, negative values in two's complement), or a callable taking
    the frame index (0, 1, 2, ... since ``start``) and returning either.
    ``count``: stop after this many frames (None: until ``stop``).

    The bus keeps sending while it answers requests, and the link takes the
    first frame after its request as the answer: stop a stream before
    talking to the module. Dropped and corrupted frames (the bus's fault
    options) still use up their sequence number, as a lost frame would.
    """

    MAX_RATE_HZ = 5000.0

    def __init__(
        self,
        header_field: int,
        source: bytes | Sequence[int] | Callable[[int], bytes | Sequence[int]],
        *,
        rate_hz: float,
        second: int = 0,
        count: int | None = None,
    ) -> None:
        if not 0 <= header_field <= 0x1F:
            raise ValueError(f"the header field has 5 bits, not {header_field}")
        if not 0 <= second <= 0xFF:
            raise ValueError("the second header byte is one byte")
        self.header_field = header_field
        self.source = source
        self.second = second
        self.count = count
        self.rate_hz = self._checked_rate(rate_hz)
        self.index = 0
        self.due: float | None = None  # monotonic time of the next frame; None when stopped
        self._left: int | None = None

    @classmethod
    def _checked_rate(cls, rate_hz: float) -> float:
        if not 0 < rate_hz <= cls.MAX_RATE_HZ:
            raise ValueError(f"a stream rate lies in (0, {cls.MAX_RATE_HZ:g}] Hz, not {rate_hz}")
        return float(rate_hz)

    @property
    def running(self) -> bool:
        return self.due is not None

    def start(self, rate_hz: float | None = None) -> None:
        """(Re)start from sequence number 0; the first frame goes out at once."""
        if rate_hz is not None:
            self.rate_hz = self._checked_rate(rate_hz)
        self.index = 0
        self._left = self.count
        self.due = time.monotonic()

    def stop(self) -> None:
        self.due = None

    def next_content(self) -> bytes:
        """Content (CRC included) of the next frame; advances the schedule."""
        value = self.source(self.index) if callable(self.source) else self.source
        data = bytes(value) if isinstance(value, (bytes, bytearray)) else _words(value)
        header = (self.header_field & 0x1F) | (self.index & 3) << 5
        content = bytes((header, self.second)) + data
        self.index += 1
        self._schedule_next()
        return content + bytes((crc8(content),))

    def _schedule_next(self) -> None:
        if self._left is not None:
            self._left -= 1
            if self._left <= 0:
                self.due = None
                return
        assert self.due is not None
        period = 1.0 / self.rate_hz
        # Keep the rate without drift, but after a stall do not send a burst.
        self.due = max(self.due + period, time.monotonic())


def _words(values: Iterable[int]) -> bytes:
    return b"".join((value & 0xFFFF).to_bytes(2, "little") for value in values)
