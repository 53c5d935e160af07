#!/usr/bin/env python3
"""Good values and wrong values per second on a degraded line, for each
settling rule: the bare loop, the engine with the fixed settling, with the
quick rule after a damaged answer, and with the adaptive rule (listen
before talking; after a damaged answer that ends in a whole answer, settle
only until the line is quiet).

    .venv/bin/python bench/engine/degraded.py [--seconds 10] [--faults clean,noise=0.3,babble=0.02]
        [--late none,slow,turns-slow,bursts] [--rate 115,921]

16 word points (two modules of 8) at period 0 on the paced virtual bus with
one fault: ``noise`` (a share of answers followed by 1 to 16 garbage
bytes), ``babble`` (a device sending END every so many seconds) or none
(``clean``). Every value carries its point's index, so a value taken from
another point's answer (a late answer read as the next one's) is counted
wrong. ``--late``: how one module answers late, which the settling must
take off the line: ``slow`` (15 ms late in 20 % of its answers),
``turns-slow`` (fast for 500 answers, then every answer 40 ms late),
``bursts`` (runs of 8 answers 15 ms late, about a third of them in all).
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

SETTLE_WAIT, SETTLE_LIMIT = 0.1, 0.5  # the gateway's defaults
ADDRESSES = (0x21, 0x22)


def points() -> list[PointPlan]:
    return [PointPlan(f"m{address:02x}", address, f"p{index}", "word", command, index)
            for index, (address, command) in enumerate((a, c) for a in ADDRESSES for c in range(1, 9))]


LATE: dict[str, dict[str, Any]] = {
    "none": {},
    "slow": {"slow": 0.2},
    "turns-slow": {"slow_after": 500, "slow_delay": 0.04},
    "bursts": {"slow": 0.05, "burst": 8},
}
SHAPES = ("bare", "engine fixed", "engine quick", "engine adaptive")


def modules(plans: list[PointPlan], late: str) -> list[TruthModule]:
    return [TruthModule(address, [p for p in plans if p.address == address], seed=address,
                        **(LATE[late] if address == ADDRESSES[0] else {})) for address in ADDRESSES]


def right(plan: PointPlan, value: int) -> bool:
    return value >> 10 == plan.index


def bare(path: str, rate: int, plans: list[PointPlan], seconds: float) -> Counter[str]:
    device = belvan.RS485(path, rate)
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


def engine(path: str, rate: int, plans: list[PointPlan], seconds: float, quick: bool, settle_wait: float,
           busy: Counter[str], adaptive: bool = False) -> Counter[str]:
    """``busy``: the bus time of each kind of outcome, in seconds, and the late bytes after it."""
    counts: Counter[str] = Counter()
    with LineWatch(path) as watch:
        eng = belvan_engine.Engine(path, rate, watch.fd, settle_wait, SETTLE_LIMIT, quick, adaptive=adaptive)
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


def measure(fault: str, late: str, rate: int, seconds: float, settle_wait: float,
            shapes: tuple[str, ...] = SHAPES) -> list[dict[str, Any]]:
    plans = points()
    results = []
    name, _, share = fault.partition("=")
    faults = {} if name == "clean" else {name: float(share)}
    for shape in shapes:
        with VirtualBus(modules(plans, late), **faults, seed=1) as path:
            start = time.monotonic()
            busy: Counter[str] = Counter()
            if shape == "bare":
                counts = bare(path, rate, plans, seconds)
            else:
                counts = engine(path, rate, plans, seconds, shape == "engine quick", settle_wait, busy,
                                adaptive=shape == "engine adaptive")
            elapsed = time.monotonic() - start
        exchanges = sum(counts.values())
        results.append({"fault": fault, "late": late, "rate": rate, "settle_wait": settle_wait, "shape": shape,
                        "good_per_s": round(counts["good"] / elapsed, 1),
                        "exchanges_per_s": round(exchanges / elapsed, 1),
                        "wrong": counts["wrong"], "outcomes": dict(sorted(counts.items())),
                        "bus_seconds": {kind: round(spent, 3) for kind, spent in sorted(busy.items())}})
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--faults", default="clean,noise=0.3,babble=0.02",
                        help="comma-separated: clean, noise=SHARE, babble=SECONDS (default %(default)s)")
    parser.add_argument("--late", default="none", help=f"comma-separated, of {', '.join(LATE)} (default %(default)s)")
    parser.add_argument("--rate", default="115", help="comma-separated kbit/s, 115 or 921 (default %(default)s)")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated (default %(default)s)")
    parser.add_argument("--settle-wait", type=float, default=SETTLE_WAIT, help="the bus's settle_wait (default %(default)s)")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    shapes = tuple(args.shapes.split(","))
    for late in args.late.split(","):
        if late not in LATE:
            parser.error(f"--late: no {late!r}; one of {', '.join(LATE)}")
    for shape in shapes:
        if shape not in SHAPES:
            parser.error(f"--shapes: no {shape!r}; of {', '.join(SHAPES)}")
    results = []
    for rate in (int(r) for r in args.rate.split(",")):
        for late in args.late.split(","):
            for fault in args.faults.split(","):
                for result in measure(fault, late, rate, args.seconds, args.settle_wait, shapes):
                    results.append(result)
                    if not args.json:
                        base = next((r["good_per_s"] for r in results if r["shape"] == shapes[0] and
                                     (r["fault"], r["late"], r["rate"]) == (fault, late, rate)), 0.0)
                        share = f"{result['good_per_s'] / base:.2f}" if base else "-"
                        print(f"{rate:>4} {fault:<11} {late:<10} {result['shape']:<15} {result['good_per_s']:>7} good/s "
                              f"({share} of {shapes[0]})  wrong {result['wrong']}  {result['outcomes']}  "
                              f"{result['bus_seconds']}", flush=True)
    if args.json:
        print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
