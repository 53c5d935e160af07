#!/usr/bin/env python3
"""Good values per second on a degraded line: the bare loop, the engine
with the settling of today, and the engine with the quick rule after a
damaged answer.

    .venv/bin/python bench/engine/degraded.py [--seconds 10] [--faults noise=0.3,babble=0.02] [--slow 0.2]

16 word points (two modules of 8) at period 0, 115,200 bit/s, on the paced
virtual bus with one fault: ``noise`` (a share of answers followed by 1 to
16 garbage bytes) or ``babble`` (a device sending END every so many
seconds). Every value carries its point's index, so a value taken from
another point's answer (a late answer read as the next one's) is counted
wrong. ``--slow``: the share of one module's answers sent 15 ms late, which
the settling must take off the line.
"""

from __future__ import annotations

import argparse
import json
import select
import sys
import time
from collections import Counter
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gateway"))

from harness import PointPlan, TruthModule  # noqa: E402

import belvan  # noqa: E402
import belvan_engine  # noqa: E402
from belvan_sim import VirtualBus  # noqa: E402
from belvan_wire.settle import LineWatch  # noqa: E402

RATE = 115
SETTLE_WAIT, SETTLE_LIMIT = 0.1, 0.5  # the gateway's defaults
ADDRESSES = (0x21, 0x22)


def points() -> list[PointPlan]:
    return [PointPlan(f"m{address:02x}", address, f"p{index}", "word", command, index)
            for index, (address, command) in enumerate((a, c) for a in ADDRESSES for c in range(1, 9))]


def modules(plans: list[PointPlan], slow: float) -> list[TruthModule]:
    return [TruthModule(address, [p for p in plans if p.address == address], seed=address,
                        slow=slow if address == ADDRESSES[0] else 0.0) for address in ADDRESSES]


def right(plan: PointPlan, value: int) -> bool:
    return value >> 10 == plan.index


def bare(path: str, plans: list[PointPlan], seconds: float) -> Counter[str]:
    device = belvan.RS485(path, RATE)
    counts: Counter[str] = Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for plan in plans:
            try:
                value = device.askWord(plan.address, plan.command)
            except belvan.ErrSignal as exc:
                counts[str(exc)] += 1
            else:
                counts["good" if right(plan, value) else "wrong"] += 1
    return counts


def engine(path: str, plans: list[PointPlan], seconds: float, quick: bool, settle_wait: float,
           busy: Counter[str], adaptive: bool = False) -> Counter[str]:
    """``busy``: the bus time of each kind of outcome, in seconds, and the late bytes after it."""
    counts: Counter[str] = Counter()
    with LineWatch(path) as watch:
        eng = belvan_engine.Engine(path, RATE, watch.fd, settle_wait, SETTLE_LIMIT, quick, adaptive=adaptive)
        sent = 0

        def send() -> None:
            nonlocal sent
            plan = plans[sent % len(plans)]
            assert eng.submit(sent, "askWord", plan.address, plan.command)
            sent += 1

        done = 0
        end = time.monotonic() + seconds
        send()
        send()
        while done < sent:
            select.select([eng], [], [])
            for tag, kind, value, at, rtt, bus_time, late, error in eng.take():
                done += 1
                if kind == "value":
                    kind = "good" if right(plans[tag % len(plans)], value) else "wrong"
                counts[kind] += 1
                busy[kind] += bus_time
                busy[f"{kind} late bytes"] += late
                if time.monotonic() < end:
                    send()
        busy.update({f"stats {k}": v for k, v in eng.settle_stats().items()})
        eng.close()
    return counts


def measure(fault: str, share: float, slow: float, seconds: float, settle_wait: float) -> list[dict[str, Any]]:
    plans = points()
    results = []
    for shape in ("bare", "engine", "engine quick", "engine adaptive"):
        with VirtualBus(modules(plans, slow), **{fault: share}, seed=1) as path:
            start = time.monotonic()
            busy: Counter[str] = Counter()
            if shape == "bare":
                counts = bare(path, plans, seconds)
            else:
                counts = engine(path, plans, seconds, shape == "engine quick", settle_wait, busy,
                                adaptive=shape == "engine adaptive")
            elapsed = time.monotonic() - start
        exchanges = sum(counts.values())
        results.append({"fault": f"{fault} {share}", "slow": slow, "settle_wait": settle_wait, "shape": shape,
                        "good_per_s": round(counts["good"] / elapsed, 1),
                        "exchanges_per_s": round(exchanges / elapsed, 1),
                        "wrong": counts["wrong"], "outcomes": dict(sorted(counts.items())),
                        "bus_seconds": {kind: round(spent, 3) for kind, spent in sorted(busy.items())}})
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--faults", default="noise=0.3,babble=0.02")
    parser.add_argument("--slow", type=float, default=0.0)
    parser.add_argument("--settle-wait", type=float, default=SETTLE_WAIT, help="the bus's settle_wait (default %(default)s)")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    results = []
    for item in args.faults.split(","):
        fault, share = item.split("=")
        for result in measure(fault, float(share), args.slow, args.seconds, args.settle_wait):
            results.append(result)
            if not args.json:
                good = next(r["good_per_s"] for r in results if r["fault"] == result["fault"] and r["shape"] == "bare")
                print(f"{result['fault']:<12} {result['shape']:<13} {result['good_per_s']:>7} good/s "
                      f"({result['good_per_s'] / good:.2f} of bare)  {result['exchanges_per_s']:>7} exch/s  "
                      f"wrong {result['wrong']}  {result['outcomes']}  {result['bus_seconds']}", flush=True)
    if args.json:
        print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
