"""Measure how fast the virtual bus answers: python -m belvan_sim.latency.

The host side does what the link does (flush, write one frame, poll until
END), so the figure is request-out to answer-in on this machine. ``--busy N``
runs N processes that spin meanwhile, to see whether answers stay inside
the link's 10 ms on a loaded machine.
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

from .bus import VirtualBus
from .codec import request_frame
from .demo import COUNTER, DEMO_ADDRESS, demo_modules

LINK_TIMEOUT = 0.010


def _spin() -> None:
    # Compete as an ordinary process even when the benchmark runs real-time.
    try:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except OSError:
        pass
    while True:
        pass


def measure(count: int, priority: bool = True) -> tuple[list[float], str]:
    """Round-trip times in seconds of ``count`` exchanges with the demo probe."""
    request = request_frame(bytes((DEMO_ADDRESS, COUNTER)))
    times: list[float] = []
    bus = VirtualBus(demo_modules(), priority=priority)
    with bus as path:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd, termios.TCSANOW)
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            for _ in range(count):
                termios.tcflush(fd, termios.TCIFLUSH)
                start = time.perf_counter()
                os.write(fd, request)
                answer = b""
                while b"\xc0" not in answer:
                    if not poller.poll(1000):
                        raise RuntimeError("the bus did not answer within a second")
                    answer += os.read(fd, 256)
                times.append(time.perf_counter() - start)
        finally:
            os.close(fd)
    return times, bus.scheduling or "normal"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m belvan_sim.latency", description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000, help="exchanges to time")
    parser.add_argument("--busy", type=int, default=0, metavar="N", help="spinning processes meanwhile")
    parser.add_argument("--no-priority", dest="priority", action="store_false")
    args = parser.parse_args(argv)
    spinners = []
    try:
        for _ in range(args.busy):
            pid = os.fork()
            if pid == 0:
                _spin()
            spinners.append(pid)
        times, scheduling = measure(args.count, args.priority)
    finally:
        for pid in spinners:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    times.sort()
    us = [t * 1e6 for t in times]

    def at(share: float) -> float:
        return us[min(len(us) - 1, int(share * len(us)))]

    late = sum(t > LINK_TIMEOUT for t in times)
    print(
        f"{len(us)} exchanges, bus scheduling {scheduling}, {args.busy} busy processes: "
        f"median {statistics.median(us):.0f} us, p99 {at(0.99):.0f} us, p99.9 {at(0.999):.0f} us, "
        f"max {us[-1]:.0f} us, {late} over 10 ms"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
