"""The nine exchanges of ``belvan.RS485`` made by the exchange engine, one at
a time, so that the toolkit settles the line by the gateway's own rule.

The engine runs each exchange on a thread of its own and, after a silence or
a damaged answer, takes what comes late off the line before it reports the
exchange; under the adaptive rule it also lets bytes that are arriving end
before a request, and does not settle after a damaged answer that ended in
the whole answer of a module that answers in time. A call here blocks until
the engine reports: it raises what ``belvan.RS485``'s call raises (ErrSignal,
ErrFatal, ValueError), so a caller cannot tell the two apart but for
``settled``, what the engine took off the line after the last exchange.
"""

from __future__ import annotations

import errno
import os
import select
from dataclasses import dataclass
from typing import Any

import belvan
import belvan_engine

SETTLE_RULES = ("adaptive", "fixed")
# After which outcomes a late or stray answer may follow: the gateway's.
SETTLE_AFTER = ("DSC", "EER", "interrupted")


@dataclass(frozen=True)
class Settled:
    """What the engine took off the line around the last exchange: before
    its request (what the exchange before left) and after it (``late``,
    bytes), and the seconds that took beyond the round trip (``seconds``)."""

    late: int = 0
    seconds: float = 0.0


class EngineBus:
    """A bus with ``belvan.RS485``'s methods on the exchange engine.

    ``watch``: a read-only descriptor of the device (the engine keeps a
    duplicate; the caller's stays the caller's). ``settle_wait``: how long
    the line is listened to for a late answer after a silence or a damaged
    answer; ``settle_limit``: the longest settling of a babbling line.
    """

    DONE = belvan.RS485.DONE
    BUSY = belvan.RS485.BUSY

    def __init__(self, path: str, rate: int, watch: int, *, settle_wait: float, settle_limit: float,
                 settle: str = "adaptive") -> None:
        if settle not in SETTLE_RULES:
            raise ValueError(f"settle is one of {', '.join(SETTLE_RULES)}, not {settle!r}")
        self.settle = settle
        self._engine: Any = belvan_engine.Engine(path, rate, watch, settle_wait, settle_limit,
                                                 settle_after=list(SETTLE_AFTER), adaptive=settle == "adaptive")
        self._poller = select.poll()
        self._poller.register(self._engine.fileno(), select.POLLIN)
        self._tag = 0
        self._settle_counts: dict[str, int] = {}  # the engine's, kept when it closes
        self.settled = Settled()

    def close(self) -> None:
        """Wait for the exchange in progress (a Ctrl-C can leave one) and
        give the device back."""
        if self._engine is not None:
            self._engine.close()
            self._settle_counts = dict(self._engine.settle_stats())
            self._engine = None

    def __enter__(self) -> EngineBus:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def settle_stats(self) -> dict[str, int]:
        """What the adaptive rule did since the bus opened (see
        belvan_engine.Engine.settle_stats), still there once closed."""
        return dict(self._engine.settle_stats()) if self._engine is not None else dict(self._settle_counts)

    def _exchange(self, operation: str, address: int = 0, command: int = 0, argument: int = 0,
                  data: bytes = b"", lengths: tuple[int, int] | None = None) -> Any:
        if self._engine is None:
            raise belvan.ErrFatal("the bus is closed")
        self._tag += 1
        tag = self._tag
        if not self._engine.submit(tag, operation, address, command, argument, data, lengths):
            raise belvan.ErrFatal("the exchange engine has stopped")  # it lost the adapter before
        while True:
            # A Ctrl-C raises KeyboardInterrupt here; the exchange ends on
            # the engine's thread, and close() waits for it.
            self._poller.poll()
            for done_tag, kind, value, _at, rtt, busy, late, error in self._engine.take():
                if done_tag != tag:
                    continue  # none other is ever queued: one call at a time
                self.settled = Settled(late, max(0.0, busy - rtt))
                return _result(kind, value, error)

    def askByte(self, address: int, command: int) -> int:
        return int(self._exchange("askByte", address, command))

    def askWord(self, address: int, command: int) -> int:
        return int(self._exchange("askWord", address, command))

    def askLong(self, address: int, command: int) -> int:
        return int(self._exchange("askLong", address, command))

    def askData(self, address: int, command: int) -> bytes:
        return bytes(self._exchange("askData", address, command))

    def askRaw(self, request: bytes) -> bytes:
        return bytes(self._exchange("askRaw", data=bytes(request)))

    def sendSimpleCommand(self, address: int, command: int) -> int:
        return int(self._exchange("sendSimpleCommand", address, command))

    def sendByteCommand(self, address: int, command: int, argument: int) -> int:
        return int(self._exchange("sendByteCommand", address, command, argument))

    def sendWordCommand(self, address: int, command: int, argument: int) -> int:
        return int(self._exchange("sendWordCommand", address, command, argument))

    def sendData(self, address: int, data: bytes) -> int:
        return int(self._exchange("sendData", address, data=bytes(data)))


def _result(kind: str, value: Any, error: str | None) -> Any:
    """The completion as the module's call gives it: a value, DONE or BUSY,
    or the exception it raises."""
    if kind == "value":
        return value
    if kind == "DONE":
        return belvan.RS485.DONE
    if kind == "BUSY":
        return belvan.RS485.BUSY
    if kind == "refused":  # refused before anything was sent, as the module refuses it
        raise ValueError(error)
    if kind == "lost":
        raise belvan.ErrFatal(error or "the adapter was lost")
    if kind == "interrupted":
        raise belvan.ErrFatal(os.strerror(errno.EINTR))  # the engine's thread takes no signals, so never seen
    raise belvan.ErrSignal(kind)  # DSC, EER and the module's signals
