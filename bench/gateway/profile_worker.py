#!/usr/bin/env python3
"""Where the worker's time goes per value: the bench's gateway (50 points
at period 0 on the paced virtual bus, Mosquitto on loopback) with its
worker run under cProfile, the functions by their own time per value.

    .venv/bin/python bench/gateway/profile_worker.py [--rate 921] [--seconds 10] [--qos 1] [--top 30]
                                                     [--config-json '{"page": {"enabled": false}}']

The profiler slows the worker down (some three times): the shares
between functions are the figure, not the totals; bench/gateway/run.py
gives those.
"""

from __future__ import annotations

import argparse
import json
import pstats
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import BusPlan, eventually, load_average  # noqa: E402
from run import Rig  # noqa: E402

PATCH = """
import cProfile, os, time
from belvan_gateway import worker

_run = worker.Worker.run

def run(self):
    profile = cProfile.Profile(time.thread_time)  # CPU, not the time spent waiting
    try:
        return profile.runcall(_run, self)
    finally:
        profile.dump_stats({out!r} + "." + str(os.getpid()))

worker.Worker.run = run
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, default=921, help="line rate in kbit/s (115, 921)")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--qos", type=int, default=1)
    parser.add_argument("--top", type=int, default=30, help="functions shown")
    parser.add_argument("--config-json", default="{}", help="sections merged into the bench's configuration")
    args = parser.parse_args()
    sections = json.loads(args.config_json)
    sections.setdefault("broker", {})["qos"] = args.qos
    with tempfile.TemporaryDirectory(prefix="belvan-gwprofile-") as name:
        folder = Path(name)
        out = str(folder / "worker.prof")
        rig = Rig(folder, args.rate, BusPlan())
        try:
            rig.runs += 1
            from harness import Gateway, gateway_config
            config = gateway_config(rig.broker.port, rig.link, rig.rate, rig.plan, **sections)
            gateway = Gateway(folder, config, name="profiled", patch=PATCH.format(out=out)).start()
            try:
                eventually(gateway.worker, what="the gateway's worker")
                rig.bus.clear()
                load = load_average()
                time.sleep(args.seconds)
                values = len(rig.bus.received())
            finally:
                gateway.stop()
            dumps = list(folder.glob("worker.prof.*"))
            eventually(lambda: dumps or list(folder.glob("worker.prof.*")), what="the worker's profile")
            dumps = list(folder.glob("worker.prof.*"))
        finally:
            rig.close()
        stats = pstats.Stats(str(dumps[0]))
        total = sum(row[2] for row in stats.stats.values())  # type: ignore[attr-defined]
        print(f"{values} exchanges in {args.seconds:g} s at {args.rate} kbit/s, QoS {args.qos}, load {load:.2f}; "
              f"profiled worker time {1e6 * total / max(values, 1):.1f} µs per exchange (with the profiler's own)")
        rows = sorted(stats.stats.items(), key=lambda item: item[1][2], reverse=True)  # type: ignore[attr-defined]
        print(f"{'own µs/value':>12} {'calls/value':>11}  function")
        for (path, line, function), (_, calls, own, _, _) in rows[:args.top]:
            print(f"{1e6 * own / max(values, 1):12.2f} {calls / max(values, 1):11.2f}  {Path(path).name}:{line} {function}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
