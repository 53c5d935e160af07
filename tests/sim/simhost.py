"""The host end of a virtual bus, made of plain os and termios calls."""

from __future__ import annotations

import os
import select
import termios
import time
import tty

ANSWER_WAIT = 2.0  # an answer is awaited, never timed: the machine may be loaded
SILENCE = 0.05  # well beyond the link's 10 ms, so a silence that counts is not a hiccup


def wire_time(count: int, rate: int) -> float:
    """Seconds that ``count`` bytes take on the wire at ``rate`` bit/s, 10 bits each."""
    return count * 10 / rate


class Host:
    """The host end of a virtual bus, doing what the link does: flush the
    input, write one frame, read until an END closes the answer.

    ``rate``: set this line rate in bit/s on the terminal, as the link
    does; otherwise the pty keeps its own (38400 bit/s)."""

    def __init__(self, path: str, rate: int | None = None, *, read_only: bool = False) -> None:
        self.fd = os.open(path, (os.O_RDONLY if read_only else os.O_RDWR) | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd, termios.TCSANOW)  # keep what the bus already sent
        if rate is not None:
            attrs = termios.tcgetattr(self.fd)
            attrs[4] = attrs[5] = getattr(termios, f"B{rate}")
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.last_byte_at = 0.0  # monotonic time of the last read that got bytes
        self._rest = b""

    def close(self) -> None:
        os.close(self.fd)

    def send(self, wire: bytes) -> float:
        """Flush pending input (bytes read but not yet taken too), write
        ``wire``; returns a time before the bus can have seen it, so delays
        measured from it are never short."""
        self._rest = b""
        termios.tcflush(self.fd, termios.TCIFLUSH)
        sent = time.monotonic()
        os.write(self.fd, wire)
        return sent

    def _read(self, wait: float) -> bytes:
        ready, _, _ = select.select([self.fd], [], [], max(wait, 0.0))
        if not ready:
            return b""
        data = os.read(self.fd, 4096)
        self.last_byte_at = time.monotonic()
        return data

    def read_frame(self, wait: float = ANSWER_WAIT) -> bytes:
        """Bytes up to the END that closes the first frame, leading ENDs
        included; b"" if none is complete in time. Later bytes are kept."""
        deadline = time.monotonic() + wait
        data = self._rest
        while True:
            start = len(data) - len(data.lstrip(b"\xc0"))
            end = data.find(b"\xc0", start)
            if end >= 0:
                self._rest = data[end + 1 :]
                return data[: end + 1]
            chunk = self._read(deadline - time.monotonic())
            if not chunk:
                self._rest = data
                return b""
            data += chunk

    def read_for(self, seconds: float) -> bytes:
        """Everything that arrives within ``seconds`` (and any kept bytes)."""
        deadline = time.monotonic() + seconds
        data, self._rest = self._rest, b""
        while (remaining := deadline - time.monotonic()) > 0:
            data += self._read(remaining)
        return data

    def read_bytes(self, count: int, wait: float = ANSWER_WAIT) -> bytes:
        """The next ``count`` bytes, or fewer if they do not come in time."""
        deadline = time.monotonic() + wait
        data = self._rest
        while len(data) < count and (chunk := self._read(deadline - time.monotonic())):
            data += chunk
        self._rest = data[count:]
        return data[:count]

    def read_timed(self, count: int, wait: float = ANSWER_WAIT) -> list[tuple[float, int]]:
        """The next ``count`` bytes, each with the time of the read that got
        it: no earlier than the byte arrived. Fewer if they do not come in time."""
        assert not self._rest, "bytes already read have no arrival time"
        deadline = time.monotonic() + wait
        timed: list[tuple[float, int]] = []
        while len(timed) < count and (chunk := self._read(deadline - time.monotonic())):
            timed += [(self.last_byte_at, byte) for byte in chunk]
        self._rest = bytes(byte for _, byte in timed[count:])
        return timed[:count]

    def exchange(self, wire: bytes, wait: float = ANSWER_WAIT) -> bytes:
        """Send a request frame and return the answer frame, b"" for silence.
        Where silence is expected, a ``wait`` of ``SILENCE`` is enough."""
        self.send(wire)
        return self.read_frame(wait)


def eventually(check, wait: float = ANSWER_WAIT) -> bool:
    """Whether ``check()`` becomes true within ``wait`` seconds: for what the
    bus does without answering, such as reading a request it leaves silent."""
    deadline = time.monotonic() + wait
    while not check():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True
