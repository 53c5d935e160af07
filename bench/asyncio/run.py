"""The asyncio client against the bare blocking loop on the same bus.

    .venv/bin/python bench/asyncio/run.py [--calls 3000] [--rounds 3] [--rate 115 921]

For each rate, on a fresh paced virtual bus with the demo probe, every arm
makes ``askWord(5, 0x10)`` ``--calls`` times, in ``--rounds`` rounds that
take turns (each figure is the median of its rounds, so that a machine
busy for a moment weighs on every arm alike):

- bare: ``belvan.RS485`` in a plain loop;
- 1, 10 and 100 tasks: ``AsyncRS485`` on the device, the calls split among
  the tasks, all at once; exchanges per second and their ratio to bare;
- the floor of one task: the exchange engine driven by one task that
  awaits a bare future per call, without the client: what a task that
  awaits each answer before it asks again costs, whatever the client does;
- the loop's lag while 100 tasks keep the bus saturated: a ticker that
  sleeps 1 ms and records how late it woke, and the loop's reaction to a
  descriptor that a thread writes every millisecond (how long a ready
  callback waits: what a blocked loop shows); beside them, the same ticker
  on an idle loop that the same thread wakes, the lag that asyncio's own
  selector gives (p50, p99, max);
- through a gateway: one task's round trip through the share against one
  task's on the device (p50), and the blocking ``SharedRS485``'s.

Prints the load average before and after, one table per rate, and with
--json one object.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "gateway"))

import belvan  # noqa: E402
import belvan_engine  # noqa: E402
import gwsupport  # noqa: E402
from belvan_share import SharedRS485  # noqa: E402
from belvan_share.aio import AsyncRS485  # noqa: E402
from belvan_share.errors import ErrSignal  # noqa: E402
from belvan_sim import VirtualBus  # noqa: E402
from belvan_sim.demo import demo_modules  # noqa: E402

WAIT = 30.0
TICK = 0.001
COST = "share's cost ms"


def percentile(ordered: list[float], share: float) -> float:
    return ordered[max(0, min(len(ordered) - 1, round(share * len(ordered)) - 1))]


# Answers that the loaded machine made late (DSC), by arm: counted, not
# fatal; each costs its round the link's 10 ms, which the median of the
# rounds leaves out.
SILENCES: dict[str, int] = {}


def silenced(arm: str) -> None:
    SILENCES[arm] = SILENCES.get(arm, 0) + 1


def bare(path: str, rate: int, calls: int) -> float:
    bus = belvan.RS485(path, rate)

    def ask() -> None:
        try:
            bus.askWord(5, 0x10)
        except belvan.ErrSignal:
            silenced("bare")

    for _ in range(20):
        ask()
    start = time.perf_counter()
    for _ in range(calls):
        ask()
    elapsed = time.perf_counter() - start
    del bus
    return calls / elapsed


async def tasks_rate(bus: AsyncRS485, tasks: int, calls: int) -> float:
    async def one(count: int) -> None:
        for _ in range(count):
            try:
                await bus.askWord(5, 0x10)
            except ErrSignal:
                silenced(f"{tasks} tasks")

    await one(20)
    start = time.perf_counter()
    await asyncio.gather(*(one(calls // tasks) for _ in range(tasks)))
    return (calls // tasks * tasks) / (time.perf_counter() - start)


async def floor_rate(path: str, rate: int, calls: int) -> float:
    """One task, the engine, a bare future per call: no client."""
    loop = asyncio.get_running_loop()
    lock = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    engine = belvan_engine.Engine(path, rate, lock, 0.1, 0.5)
    waiting: list[asyncio.Future[Any]] = []

    def ready() -> None:
        for completion in engine.take():
            waiting.pop().set_result(completion[2])

    loop.add_reader(engine.fileno(), ready)
    try:
        for tag in range(20 + calls):
            if tag == 20:
                start = time.perf_counter()
            waiting.append(loop.create_future())
            engine.submit(tag, "askWord", 5, 0x10)
            await waiting[0]
        return calls / (time.perf_counter() - start)
    finally:
        loop.remove_reader(engine.fileno())
        engine.close()
        os.close(lock)


def summary(lags: list[float]) -> dict[str, float]:
    ordered = sorted(lags)
    return {"p50_ms": round(statistics.median(ordered) * 1000, 3), "p99_ms": round(percentile(ordered, 0.99) * 1000, 3),
            "max_ms": round(ordered[-1] * 1000, 3), "samples": len(ordered)}


class Poker:
    """A thread that writes the time to a socket about every millisecond
    (0.5 to 1.5 ms, drawn, so that its writes fall at every moment of a
    tick); the loop's reader records how long each write waited for it."""

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        self.ours, self.theirs = socket.socketpair()
        self.ours.setblocking(False)
        self.waits: list[float] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._write, daemon=True)

    def __enter__(self) -> Poker:
        self.loop.add_reader(self.ours.fileno(), self._read)
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.thread.join()
        self.loop.remove_reader(self.ours.fileno())
        self.ours.close()
        self.theirs.close()

    def _write(self) -> None:
        while not self.stop.is_set():
            time.sleep(random.uniform(0.5, 1.5) * TICK)
            self.theirs.send(struct.pack("d", time.perf_counter()))

    def _read(self) -> None:
        now = time.perf_counter()
        while True:
            try:
                sent = self.ours.recv(8)
            except BlockingIOError:
                return
            self.waits.append(now - struct.unpack("d", sent)[0])


async def ticks(until: Any) -> list[float]:
    """How late each 1 ms sleep woke, until ``until()``."""
    loop = asyncio.get_running_loop()
    lags = []
    while not until():
        before = loop.time()
        await asyncio.sleep(TICK)
        lags.append(loop.time() - before - TICK)
    return lags


async def lag(bus: AsyncRS485, calls: int) -> dict[str, Any]:
    done = asyncio.Event()

    async def saturate() -> None:
        await tasks_rate(bus, 100, calls)
        done.set()

    lags, _ = await asyncio.gather(ticks(done.is_set), saturate())
    # Apart: the thread's writes would wake the loop, cutting the ticker's waits short.
    done.clear()
    with Poker() as poker:
        await saturate()
    # The control: no bus, the loop woken at the same pace by the same thread.
    end = time.perf_counter() + 1.0
    with Poker():
        idle = await ticks(lambda: time.perf_counter() >= end)
    return {"ticker": summary(lags), "reaction": summary(poker.waits), "idle ticker": summary(idle)}


async def round_trips(bus: AsyncRS485, calls: int) -> float:
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        await bus.askWord(5, 0x10)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000


ARMS = ("1 tasks", "10 tasks", "100 tasks", "floor")


def direct_arms(rate: int, calls: int, rounds: int) -> dict[str, Any]:
    runs: dict[str, list[float]] = {"bare": [], **{arm: [] for arm in ARMS}}
    with VirtualBus(demo_modules()) as path:

        async def tasks_round() -> None:
            async with await AsyncRS485.open(path, rate) as bus:
                for tasks in (1, 10, 100):
                    runs[f"{tasks} tasks"].append(await tasks_rate(bus, tasks, calls))

        async def floor_round() -> None:
            runs["floor"].append(await floor_rate(path, rate, calls))

        for _ in range(rounds):
            runs["bare"].append(bare(path, rate, calls))
            asyncio.run(tasks_round())
            asyncio.run(floor_round())

        async def main() -> dict[str, Any]:
            async with await AsyncRS485.open(path, rate) as bus:
                return {"lag": await lag(bus, calls),
                        "direct p50 ms": round(await round_trips(bus, min(calls, 1000)), 3)}

        arms: dict[str, Any] = asyncio.run(main())
    bare_rate = statistics.median(runs["bare"])
    arms["bare"] = round(bare_rate)
    arms["silences"] = dict(SILENCES)
    SILENCES.clear()
    for arm in ARMS:
        per_second = statistics.median(runs[arm])
        arms[arm] = round(per_second)
        arms[f"{arm} ratio"] = round(per_second / bare_rate, 3)
    return arms


def shared_arms(rate: int, calls: int, folder: Path, broker: gwsupport.Broker) -> dict[str, float]:
    points = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 3600.0}]
    with VirtualBus(demo_modules(), link=str(folder / f"bus{rate}")):
        config = gwsupport.gateway_config(broker.port, [{"name": "bus1", "device": str(folder / f"bus{rate}"),
                                                         "rate": rate}],
                                          [{"name": "probe", "bus": "bus1", "address": 5}], points)
        gateway = gwsupport.Gateway(folder, config, name=f"gateway-{rate}").start()
        try:
            socket_path = str(gateway.run_dir / "bus1.sock")
            gwsupport.eventually(Path(socket_path).exists, WAIT, "the bus's socket")

            async def main() -> float:
                async with await AsyncRS485.open(socket_path) as bus:
                    await round_trips(bus, 20)
                    return await round_trips(bus, min(calls, 1000))

            shared_p50 = asyncio.run(main())
            with SharedRS485(socket_path) as blocking:
                samples = []
                for _ in range(min(calls, 1000)):
                    start = time.perf_counter()
                    blocking.askWord(5, 0x10)
                    samples.append(time.perf_counter() - start)
            return {"shared p50 ms": round(shared_p50, 3),
                    "blocking shared p50 ms": round(statistics.median(samples) * 1000, 3)}
        finally:
            gateway.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", type=int, nargs="+", default=[115, 921], choices=(115, 230, 460, 921))
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    results: dict[int, dict[str, Any]] = {}
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="belvan-asyncio-bench-") as tmp:
        folder = Path(tmp)
        broker = gwsupport.Broker(folder).start()
        try:
            for rate in args.rate:
                results[rate] = direct_arms(rate, args.calls, args.rounds)
                results[rate].update(shared_arms(rate, args.calls, folder, broker))
                shared = results[rate]
                shared[COST] = round(shared["shared p50 ms"] - shared["direct p50 ms"], 3)
        finally:
            broker.stop()
    load = {"before": [round(x, 2) for x in load_before], "after": [round(x, 2) for x in os.getloadavg()]}
    if args.json:
        print(json.dumps({"calls": args.calls, "rounds": args.rounds, "load": load, "rates": results}))
        return 0
    print(f"load average (1, 5, 15 min): before {load['before']}, after {load['after']}; {os.cpu_count()} cores")
    for rate, arms in results.items():
        print(f"askWord(5, 0x10), {args.calls} calls at {rate} kbit/s, median of {args.rounds} rounds")
        print(f"  bare blocking loop        {arms['bare']:>8} exchanges/s")
        for arm in ARMS:
            name = "one task's floor" if arm == "floor" else f"{arm:>9}"
            print(f"  {name:<25} {arms[arm]:>8} exchanges/s  {arms[f'{arm} ratio']:.3f} of bare")
        for name, what in (("ticker", "the 1 ms ticker, saturated"), ("reaction", "reaction to a descriptor, saturated"),
                           ("idle ticker", "the 1 ms ticker, no bus")):
            lagged = arms["lag"][name]
            print(f"  {what:<36} p50 {lagged['p50_ms']:.3f} ms  p99 {lagged['p99_ms']:.3f} ms  "
                  f"max {lagged['max_ms']:.3f} ms  ({lagged['samples']})")
        if arms["silences"]:
            print(f"  answers the machine made late (DSC), by arm: {arms['silences']}")
        print(f"  one task, p50: direct {arms['direct p50 ms']:.3f} ms, through the share "
              f"{arms['shared p50 ms']:.3f} ms (the share's cost {arms[COST]:.3f} ms); "
              f"blocking SharedRS485 {arms['blocking shared p50 ms']:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
