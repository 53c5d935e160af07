"""The in-process arms of the benchmark. Each opens the line, checks one
answer, and times exchanges in a loop of the same shape, so that the Python
loop costs every arm the same.

Run as a script, `python arms.py ARM DEVICE COUNT` makes COUNT exchanges and
nothing else; bench/run.py counts its instructions under callgrind.
"""

from __future__ import annotations

import os
import sys
import termios
import tty
from pathlib import Path
from time import perf_counter
from typing import Protocol

ADDRESS, COMMAND, WORD = 0x05, 0x10, 0x1234


class Arm(Protocol):
    name: str

    def __init__(self, device: str) -> None: ...

    def run(self, count: int) -> float:
        """Makes `count` exchanges and returns the seconds they took."""
        ...

    def close(self) -> None: ...


def _check(word: int, arm: str) -> None:
    if word != WORD:
        raise RuntimeError(f"{arm}: answer 0x{word:x} instead of 0x{WORD:x}")


def open_raw(device: str) -> int:
    """Opens the line and sets it up the way the link does: non-blocking,
    raw, 115200 bit/s, reads that return at once."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] |= termios.CLOCAL | termios.CREAD
    attrs[4] = attrs[5] = termios.B115200
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


class BelvanArm:
    name = "belvan"

    def __init__(self, device: str) -> None:
        import belvan

        self.link = belvan.RS485(device, 115)
        _check(self.link.askWord(ADDRESS, COMMAND), self.name)

    def run(self, count: int) -> float:
        ask, address, command = self.link.askWord, ADDRESS, COMMAND
        start = perf_counter()
        for _ in range(count):
            ask(address, command)
        return perf_counter() - start

    def close(self) -> None:
        del self.link


class MinimalExtensionArm:
    name = "minimal extension"

    def __init__(self, device: str) -> None:
        import minext

        self.exchange = minext.exchange
        self.fd = open_raw(device)
        _check(self.exchange(self.fd), self.name)

    def run(self, count: int) -> float:
        exchange, fd = self.exchange, self.fd
        start = perf_counter()
        for _ in range(count):
            exchange(fd)
        return perf_counter() - start

    def close(self) -> None:
        os.close(self.fd)


class PurePythonArm:
    name = "pure Python (pyserial)"
    method = "ask_word"

    def __init__(self, device: str) -> None:
        from pure_python import PySerialLink

        self.link = PySerialLink(device)
        _check(getattr(self.link, self.method)(ADDRESS, COMMAND), self.name)

    def run(self, count: int) -> float:
        ask, address, command = getattr(self.link, self.method), ADDRESS, COMMAND
        start = perf_counter()
        for _ in range(count):
            ask(address, command)
        return perf_counter() - start

    def close(self) -> None:
        self.link.close()


class PurePythonReadUntilArm(PurePythonArm):
    name = "pure Python, read_until"
    method = "ask_word_read_until"


IN_PROCESS: dict[str, type[Arm]] = {
    "belvan": BelvanArm,
    "minext": MinimalExtensionArm,
    "pure": PurePythonArm,
    "pure-read-until": PurePythonReadUntilArm,
}


def main(argv: list[str]) -> int:
    if len(argv) != 4 or argv[1] not in IN_PROCESS:
        print(f"usage: {argv[0]} {{{','.join(IN_PROCESS)}}} DEVICE COUNT", file=sys.stderr)
        return 2
    arm = IN_PROCESS[argv[1]](argv[2])
    arm.run(int(argv[3]))
    arm.close()
    return 0


if __name__ == "__main__":
    # minext lives in the bench build tree, named by the driver.
    if "BELVAN_BENCH_BUILD" in os.environ:
        sys.path.insert(0, str(Path(os.environ["BELVAN_BENCH_BUILD"])))
    sys.exit(main(sys.argv))
