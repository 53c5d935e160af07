"""The asyncio client against the bare blocking loop on the same bus.

    .venv/bin/python bench/asyncio/run.py [--calls 3000] [--rate 115 921]

For each rate, on a fresh paced virtual bus with the demo probe, every arm
makes ``askWord(5, 0x10)`` ``--calls`` times:

- bare: ``belvan.RS485`` in a plain loop;
- 1, 10 and 100 tasks: ``AsyncRS485`` on the device, the calls split among
  the tasks, all at once; exchanges per second and their ratio to bare;
- the loop's lag: a ticker that sleeps 1 ms and records how late it woke,
  while 100 tasks keep the bus saturated (p50, p99, max);
- through a gateway: one task's round trip through the share against one
  task's on the device (p50), and the blocking ``SharedRS485``'s.

Prints one table per rate, and with --json one object.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "gateway"))

import belvan  # noqa: E402
import gwsupport  # noqa: E402
from belvan_share import SharedRS485  # noqa: E402
from belvan_share.aio import AsyncRS485  # noqa: E402
from belvan_sim import VirtualBus  # noqa: E402
from belvan_sim.demo import demo_modules  # noqa: E402

WAIT = 30.0
TICK = 0.001
COST = "share's cost ms"


def percentile(ordered: list[float], share: float) -> float:
    return ordered[max(0, min(len(ordered) - 1, round(share * len(ordered)) - 1))]


def bare(path: str, rate: int, calls: int) -> float:
    bus = belvan.RS485(path, rate)
    for _ in range(20):
        bus.askWord(5, 0x10)
    start = time.perf_counter()
    for _ in range(calls):
        bus.askWord(5, 0x10)
    elapsed = time.perf_counter() - start
    del bus
    return calls / elapsed


async def tasks_rate(bus: AsyncRS485, tasks: int, calls: int) -> float:
    async def one(count: int) -> None:
        for _ in range(count):
            await bus.askWord(5, 0x10)

    await one(20)
    start = time.perf_counter()
    await asyncio.gather(*(one(calls // tasks) for _ in range(tasks)))
    return (calls // tasks * tasks) / (time.perf_counter() - start)


async def lag(bus: AsyncRS485, calls: int) -> dict[str, float]:
    lags: list[float] = []
    done = asyncio.Event()

    async def ticker() -> None:
        loop = asyncio.get_running_loop()
        while not done.is_set():
            before = loop.time()
            await asyncio.sleep(TICK)
            lags.append(loop.time() - before - TICK)

    async def saturate() -> None:
        await tasks_rate(bus, 100, calls)
        done.set()

    await asyncio.gather(ticker(), saturate())
    ordered = sorted(lags)
    return {"p50_ms": round(statistics.median(ordered) * 1000, 3), "p99_ms": round(percentile(ordered, 0.99) * 1000, 3),
            "max_ms": round(ordered[-1] * 1000, 3), "ticks": len(ordered)}


async def round_trips(bus: AsyncRS485, calls: int) -> float:
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        await bus.askWord(5, 0x10)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000


def direct_arms(rate: int, calls: int) -> dict[str, Any]:
    with VirtualBus(demo_modules()) as path:
        bare_rate = bare(path, rate, calls)

        async def main() -> dict[str, Any]:
            async with await AsyncRS485.open(path, rate) as bus:
                arms: dict[str, Any] = {"bare": round(bare_rate)}
                for tasks in (1, 10, 100):
                    per_second = await tasks_rate(bus, tasks, calls)
                    arms[f"{tasks} tasks"] = round(per_second)
                    arms[f"{tasks} tasks ratio"] = round(per_second / bare_rate, 3)
                arms["lag"] = await lag(bus, calls)
                arms["direct p50 ms"] = round(await round_trips(bus, min(calls, 1000)), 3)
                return arms

        return asyncio.run(main())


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
    parser.add_argument("--rate", type=int, nargs="+", default=[115, 921], choices=(115, 230, 460, 921))
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    results: dict[int, dict[str, Any]] = {}
    with tempfile.TemporaryDirectory(prefix="belvan-asyncio-bench-") as tmp:
        folder = Path(tmp)
        broker = gwsupport.Broker(folder).start()
        try:
            for rate in args.rate:
                results[rate] = direct_arms(rate, args.calls)
                results[rate].update(shared_arms(rate, args.calls, folder, broker))
                shared = results[rate]
                shared[COST] = round(shared["shared p50 ms"] - shared["direct p50 ms"], 3)
        finally:
            broker.stop()
    if args.json:
        print(json.dumps({"calls": args.calls, "rates": results}))
        return 0
    for rate, arms in results.items():
        print(f"askWord(5, 0x10), {args.calls} calls at {rate} kbit/s")
        print(f"  bare blocking loop        {arms['bare']:>8} exchanges/s")
        for tasks in (1, 10, 100):
            print(f"  {tasks:>3} tasks                 {arms[f'{tasks} tasks']:>8} exchanges/s  "
                  f"{arms[f'{tasks} tasks ratio']:.3f} of bare")
        lagged = arms["lag"]
        print(f"  the loop's lag, saturated p50 {lagged['p50_ms']:.3f} ms  p99 {lagged['p99_ms']:.3f} ms  "
              f"max {lagged['max_ms']:.3f} ms  ({lagged['ticks']} ticks)")
        print(f"  one task, p50: direct {arms['direct p50 ms']:.3f} ms, through the share "
              f"{arms['shared p50 ms']:.3f} ms (the share's cost {arms[COST]:.3f} ms); "
              f"blocking SharedRS485 {arms['blocking shared p50 ms']:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
