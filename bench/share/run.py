"""The shared bus's cost: a call's round trip through a gateway's socket
against the same call made on the device directly, p50 and p99, on an idle
bus and on a bus saturated by polling (a point always due, the gateway's
default command share of 0.5).

    .venv/bin/python bench/share/run.py [--calls 2000] [--rate 115]

Each arm runs on a fresh paced virtual bus with the demo probe, and makes
``askWord(5, 0x10)`` (a 4-byte request, a 5-byte answer) ``--calls``
times, as fast as it goes. Times are ``time.perf_counter`` around the call
in this process. Prints one table, and with --json one object.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "gateway"))

import belvan  # noqa: E402
import gwsupport  # noqa: E402
from belvan_share import SharedRS485  # noqa: E402
from belvan_sim import VirtualBus  # noqa: E402
from belvan_sim.demo import demo_modules  # noqa: E402

WAIT = 30.0


def percentile(ordered: list[float], share: float) -> float:
    return ordered[max(0, min(len(ordered) - 1, round(share * len(ordered)) - 1))]


def figures(samples: list[float]) -> dict[str, float]:
    ordered = sorted(samples)
    return {"p50_ms": round(statistics.median(ordered) * 1000, 3), "p99_ms": round(percentile(ordered, 0.99) * 1000, 3)}


def timed(call, count: int) -> list[float]:
    for _ in range(20):  # warm up: the first calls pay for imports and caches
        call()
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


def direct(count: int, rate: int) -> list[float]:
    with VirtualBus(demo_modules()) as path:
        bus = belvan.RS485(path, rate)
        try:
            return timed(lambda: bus.askWord(5, 0x10), count)
        finally:
            del bus


def shared(count: int, rate: int, folder: Path, broker: gwsupport.Broker, saturated: bool) -> list[float]:
    points = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
               "period": 0.001 if saturated else 3600.0}]
    with VirtualBus(demo_modules(), link=str(folder / "bus")):
        config = gwsupport.gateway_config(broker.port, [{"name": "bus1", "device": str(folder / "bus"), "rate": rate}],
                                          [{"name": "probe", "bus": "bus1", "address": 5}], points)
        gateway = gwsupport.Gateway(folder, config, name=f"gateway-{int(saturated)}").start()
        try:
            socket_path = gateway.run_dir / "bus1.sock"
            gwsupport.eventually(socket_path.exists, WAIT, "the bus's socket")
            with SharedRS485(str(socket_path)) as bus:
                return timed(lambda: bus.askWord(5, 0x10), count)
        finally:
            gateway.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rate", type=int, default=115, choices=(115, 921))
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="belvan-share-bench-") as tmp:
        folder = Path(tmp)
        broker = gwsupport.Broker(folder).start()
        try:
            results = {
                "direct": figures(direct(args.calls, args.rate)),
                "shared, idle bus": figures(shared(args.calls, args.rate, folder, broker, saturated=False)),
                "shared, saturated bus": figures(shared(args.calls, args.rate, folder, broker, saturated=True)),
            }
        finally:
            broker.stop()
    if args.json:
        print(json.dumps({"calls": args.calls, "rate": args.rate, "arms": results}))
        return 0
    print(f"askWord(5, 0x10), {args.calls} calls at {args.rate} kbit/s")
    print(f"{'arm':<24}{'p50 ms':>10}{'p99 ms':>10}")
    for arm, figure in results.items():
        print(f"{arm:<24}{figure['p50_ms']:>10.3f}{figure['p99_ms']:>10.3f}")
    cost = results["shared, idle bus"]["p50_ms"] - results["direct"]["p50_ms"]
    print(f"the share's own cost on an idle bus: {cost:.3f} ms at p50")
    return 0


if __name__ == "__main__":
    sys.exit(main())
