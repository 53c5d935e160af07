"""How the gateway's own polling fares while local programs flood its
share: for each kind of flood, the largest gap between two reads of a
point of period 0.5 s, as the module saw them (the target: never more
than two periods, 1.0 s).

A virtual bus with the demo probe, which writes down the time of every
request it answers; a gateway that polls one point of the probe every
0.5 s and shares the bus; then, one after the other, three processes
flood the share for ``--seconds`` with each kind (blank lines, malformed
requests, big lines, valid requests, connects and closes), with a quiet
spell before each.

examples:
  .venv/bin/python bench/gateway/share_flood.py
  .venv/bin/python bench/gateway/share_flood.py --seconds 10 --json
  .venv/bin/python bench/gateway/share_flood.py --flood "valid requests" --flood connects
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
from harness import gwsupport  # noqa: E402
from belvan_sim import VirtualBus  # noqa: E402

PERIOD = 0.5
QUIET = 2.0  # seconds of quiet polling before each flood


def read_times(records: Path) -> list[float]:
    """When the probe was asked for the polled point (its word 0x10)."""
    times = []
    for line in records.read_text().splitlines():
        stamp, request, _ = line.split(" ", 2)
        if request.startswith("0510"):
            times.append(float(stamp))
    return times


def largest_gap(times: list[float], start: float, end: float) -> tuple[float, int]:
    """The largest gap between reads from ``start`` to ``end`` (the edges
    count as reads' neighbours), and the number of reads in between."""
    inside = [t for t in times if start <= t <= end]
    edges = [max([t for t in times if t < start], default=start), *inside,
             min([t for t in times if t > end], default=end)]
    return max(b - a for a, b in zip(edges, edges[1:])), len(inside)


def measure(seconds: float, processes: int, kinds: list[str]) -> list[dict[str, Any]]:
    with tempfile.TemporaryDirectory(prefix="belvan-share-flood-") as name:
        folder = Path(name)
        records = folder / "records.txt"
        probe = harness.RecordingProbe()
        probe.records = str(records)
        broker = harness.Broker(folder).start()
        bus = VirtualBus([probe], link=str(folder / "bus"))
        bus.start()
        gateway = None
        try:
            config = gwsupport.gateway_config(
                broker.port, [{"name": "bus1", "device": str(folder / "bus")}],
                [{"name": "probe", "bus": "bus1", "address": 5}],
                [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": PERIOD}])
            gateway = harness.Gateway(folder, config).start()
            path = str(gateway.run_dir / "bus1.sock")
            gwsupport.eventually(lambda: Path(path).exists() and records.exists(), what="the share and a first read")
            results = []
            for kind in kinds:
                time.sleep(QUIET)
                start = time.time()
                floods = gwsupport.start_floods(kind, path, processes) if kind != "none" else []
                try:
                    time.sleep(seconds)
                finally:
                    gwsupport.stop_floods(floods)
                end = time.time()
                gap, reads = largest_gap(read_times(records), start, end)
                results.append({"flood": kind, "seconds": round(end - start, 2), "reads": reads,
                                "largest_gap_s": round(gap, 3), "within_target": gap <= 2 * PERIOD,
                                "worker_alive": bool(gateway.workers())})
            return results
        finally:
            if gateway is not None:
                gateway.stop()
            bus.close()
            broker.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="how long each flood lasts (default 10)")
    parser.add_argument("--processes", type=int, default=3, help="flooding processes at once (default 3)")
    parser.add_argument("--flood", action="append", choices=["none", *gwsupport.FLOODS],
                        help="a kind of flood to measure (again for more; default: none and every kind)")
    parser.add_argument("--json", action="store_true", help="one JSON object per flood")
    args = parser.parse_args(argv)
    results = measure(args.seconds, args.processes, args.flood or ["none", *gwsupport.FLOODS])
    for result in results:
        if args.json:
            print(json.dumps(result))
        else:
            print(f"{result['flood']:<20} {result['reads']:4d} reads in {result['seconds']:5.2f} s, "
                  f"largest gap {result['largest_gap_s']:.3f} s{'' if result['within_target'] else '  OVER 1.0 s'}")
    return 0 if all(r["within_target"] and r["worker_alive"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
