"""Letting a line settle before the next request.

After an exchange that met silence, the answer may still be on its way: an
adapter's latency timer held it back, or the module is slower than the
link's 10 ms. The link flushes its input before it sends, but an answer
that arrives after the flush is taken for the answer to the next request,
a wrong value credited to the wrong module. Read on a second, read-only
descriptor of the same terminal, such bytes are taken off the line, so that
nobody else can read them, and the caller learns that they came and when.
"""

from __future__ import annotations

import math
import os
import select
import time
from dataclasses import dataclass

_READ_SIZE = 4096
_END = b"\xc0"


@dataclass(frozen=True)
class Settled:
    """What a ``LineWatch.settle`` found.

    - ``first``: seconds from ``since`` to the first byte taken, or None
      when the line stayed quiet;
    - ``count``: the bytes taken off the line;
    - ``quiet``: whether the line went quiet before the limit (False: bytes
      kept coming, as on a babbling line);
    - ``reads``: every read, as (seconds from ``since``, the bytes read), in
      order, so that a caller can tell what came, and when: a lone END of a
      babbling device from the frame of a late answer;
    - ``hung_up``: the line hung up (the adapter or the far end went away),
      which ended the watch.
    """

    first: float | None
    count: int
    quiet: bool
    reads: tuple[tuple[float, bytes], ...] = ()
    hung_up: bool = False

    @property
    def data(self) -> bytes:
        """All the bytes taken, in order."""
        return b"".join(chunk for _, chunk in self.reads)


class LineWatch:
    """A second, read-only descriptor on a terminal that someone else drives.

    It never writes and never changes the terminal's settings; it only takes
    bytes off the line when asked to.
    """

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        self._poller = select.poll()
        self._poller.register(self.fd, select.POLLIN)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> LineWatch:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _wait(self, seconds: float) -> bool:
        """Whether bytes are waiting within ``seconds``."""
        return bool(self._poller.poll(max(0, math.ceil(seconds * 1000))))

    def _take(self) -> bytes | None:
        """Read what is waiting: the bytes (none when another reader was
        quicker), or None when the line has hung up."""
        try:
            data = os.read(self.fd, _READ_SIZE)
        except BlockingIOError:
            return b""
        except OSError:  # EIO: the far end has gone
            return None
        return data if data else None  # readable with nothing to read: hung up

    def drain(self) -> int:
        """Take off whatever is waiting now, without waiting; the byte count."""
        taken = 0
        while self._wait(0) and (data := self._take()):
            taken += len(data)
        return taken

    def settle(self, wait: float, quiet: float, limit: float, since: float | None = None, *,
               for_frame: bool = False) -> Settled:
        """Wait up to ``wait`` seconds for a byte; once bytes come, take them
        until ``quiet`` seconds pass without one, but stop ``limit`` seconds
        after the start. ``since`` (a ``time.monotonic()`` reading, default
        now) is where ``Settled.first`` and the times of ``Settled.reads``
        are counted from. ``wait`` = ``quiet`` = ``limit`` listens for
        exactly that long.

        ``for_frame``: wait for a late answer's frame. END bytes alone (a
        babbling device, or the tail of a frame already read) do not cut
        the wait short: a quiet pause after a stray END is no sign that the
        answer will not come."""
        start = time.monotonic()
        since = start if since is None else since
        stop = start + limit
        deadline = start + wait  # then: ``quiet`` after the newest byte
        reads: list[tuple[float, bytes]] = []
        frame_begun = not for_frame

        def settled(quiet_line: bool, hung_up: bool = False) -> Settled:
            first = reads[0][0] if reads else None
            return Settled(first, sum(len(data) for _, data in reads), quiet_line, tuple(reads), hung_up)

        while True:
            now = time.monotonic()
            if now >= stop:
                return settled(not reads)
            if now >= deadline:
                return settled(True)
            if not self._wait(min(deadline, stop) - now):
                continue
            data = self._take()
            if data is None:
                return settled(True, hung_up=True)  # nothing more will come
            if not data:
                continue
            now = time.monotonic()
            reads.append((now - since, data))
            frame_begun = frame_begun or bool(data.strip(_END))
            deadline = now + quiet if frame_begun else max(deadline, now + quiet)
