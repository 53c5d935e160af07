"""Measure how fast and how true the virtual bus is: python -m belvan_sim.latency.

Without ``--rate``: the round trip on the instant bus. The host side does
what the link does (flush, write one frame, poll until END), so the figure
is request-out to answer-in on this machine.

With ``--rate 115200`` (or any rate the terminal takes): pacing accuracy.
The host sets that rate, asks the demo probe for its identity (4 bytes out,
28 back) and times every read: each answer byte is due once the request
and the bytes before it are off the wire, counted from just before the
write. How late each byte comes is the bus's own lateness plus the pty's
hand-over and the host's wake-up; a byte that comes early is counted too,
and must never be seen. The measuring host asks for the same real-time
priority as the bus, so that its own wake-ups do not swamp the figure.

``--busy N`` runs N processes that spin meanwhile, to see how the figures
hold on a loaded machine.
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import statistics
import termios
import time
import tty
from collections.abc import Sequence

from belvan_wire.codec import request_frame
from belvan_wire.terminal import byte_time, raise_priority

from .bus import VirtualBus
from .demo import COUNTER, DEMO_ADDRESS, IDENTITY, demo_modules

LINK_TIMEOUT = 0.010


def _spin() -> None:
    # Compete as an ordinary process even when the benchmark runs real-time.
    try:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except OSError:
        pass
    while True:
        pass


def _open(path: str, rate: int | None) -> int:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)
    if rate is not None:
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = getattr(termios, f"B{rate}")
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def _exchange(fd: int, poller: select.poll, request: bytes) -> tuple[float, list[tuple[float, int]]]:
    """Send one frame; (time before the write, [(time of the read, size)] up to END)."""
    termios.tcflush(fd, termios.TCIFLUSH)
    start = time.monotonic()
    os.write(fd, request)
    reads: list[tuple[float, int]] = []
    answer = b""
    while b"\xc0" not in answer:
        if not poller.poll(1000):
            raise RuntimeError("the bus did not answer within a second")
        data = os.read(fd, 256)
        reads.append((time.monotonic(), len(data)))
        answer += data
    return start, reads


def measure(count: int, priority: bool = True, rate: int | None = None) -> tuple[list[list[float]], str]:
    """``count`` exchanges with the demo probe. Instant bus (no ``rate``):
    [[round trip]] per exchange. Paced at ``rate`` bit/s: for each exchange
    how late each answer byte came, in seconds (negative: early)."""
    command = IDENTITY if rate is not None else COUNTER
    request = request_frame(bytes((DEMO_ADDRESS, command)))
    step = byte_time(rate)
    results: list[list[float]] = []
    bus = VirtualBus(demo_modules(), priority=priority, pace=rate is not None)
    if rate is not None and priority:
        raise_priority()
    with bus as path:
        fd = _open(path, rate)
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            for _ in range(count):
                start, reads = _exchange(fd, poller, request)
                if rate is None:
                    results.append([reads[-1][0] - start])
                    continue
                lateness, received = [], len(request)
                for arrived, size in reads:
                    for _ in range(size):
                        received += 1
                        lateness.append(arrived - (start + received * step))
                results.append(lateness)
        finally:
            os.close(fd)
    return results, bus.scheduling or "normal"


def _summary(name: str, seconds: list[float]) -> str:
    us = sorted(value * 1e6 for value in seconds)

    def at(share: float) -> float:
        return us[min(len(us) - 1, int(share * len(us)))]

    return (
        f"{name}: median {statistics.median(us):.0f} us, p99 {at(0.99):.0f} us,"
        f" p99.9 {at(0.999):.0f} us, max {us[-1]:.0f} us"
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m belvan_sim.latency",
        description=__doc__.splitlines()[0],
        epilog="examples:\n  python -m belvan_sim.latency --busy 2\n  python -m belvan_sim.latency --rate 115200 --rate 921600",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--count", type=int, default=None, help="exchanges to time (20000 instant, 2000 paced)")
    parser.add_argument("--busy", type=int, default=0, metavar="N", help="spinning processes meanwhile")
    parser.add_argument(
        "--rate", type=int, action="append", metavar="BITS", help="measure pacing at this rate in bit/s (repeatable)"
    )
    parser.add_argument("--no-priority", dest="priority", action="store_false")
    args = parser.parse_args(argv)
    for rate in args.rate or []:
        if not hasattr(termios, f"B{rate}"):
            parser.error(f"the terminal does not take {rate} bit/s")
    spinners = []
    try:
        for _ in range(args.busy):
            pid = os.fork()
            if pid == 0:
                _spin()
            spinners.append(pid)
        for rate in args.rate or [None]:
            count = args.count or (20000 if rate is None else 2000)
            results, scheduling = measure(count, args.priority, rate)
            where = f"bus scheduling {scheduling}, {args.busy} busy processes"
            if rate is None:
                times = [result[0] for result in results]
                late = sum(t > LINK_TIMEOUT for t in times)
                print(f"{len(times)} exchanges on the instant bus, {where}: {_summary('round trip', times)}, {late} over 10 ms")
                continue
            early = sum(value < 0 for result in results for value in result)
            print(f"{len(results)} answers paced at {rate} bit/s, {where}, {early} bytes early")
            print("  " + _summary("first byte late by", [result[0] for result in results]))
            print("  " + _summary("last byte late by", [result[-1] for result in results]))
            print("  " + _summary("latest byte late by", [max(result) for result in results]))
    finally:
        for pid in spinners:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
