#!/usr/bin/env python3
"""What the live page costs the gateway: its exchange rate with five live
views open against none, and the cost of the event stream per exchange.

    .venv/bin/python bench/gateway/page.py [--rate 921] [--rounds 3] [--seconds 10]

On the paced virtual bus with the bench's 50 points at period 0 (as
run.py), interleaved rounds of three gateways: the page off, the page on
with no view open, the page on with five live views (clients reading
/events as a browser does, each on a thread of this process). Prints the
median rates, their ratio (target: five views against none ≥ 0.98) and the
CPU per exchange of the worker and the supervisor; exit status 1 when the
target is missed.
"""

from __future__ import annotations

import argparse
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import BusPlan, cpu_seconds, eventually, load_average  # noqa: E402
from run import Rig  # noqa: E402

from gwsupport import free_port  # noqa: E402

VIEWS = 5
TARGET = 0.98


class View(threading.Thread):
    """A live view: reads the page's event stream as fast as it comes."""

    def __init__(self, port: int) -> None:
        super().__init__(daemon=True)
        self.port = port
        self.bytes = 0
        self.stop = threading.Event()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"GET /events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())

    def run(self) -> None:
        try:
            while not self.stop.is_set():
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.bytes += len(chunk)
        except OSError:
            pass

    def close(self) -> None:
        self.stop.set()
        self.sock.close()


def one_run(rig: Rig, seconds: float, page: bool, views: int) -> dict[str, Any]:
    port = free_port()
    gateway = rig.gateway(page={"enabled": page, "port": port, "clients": max(views, 1)})
    opened: list[View] = []
    try:
        worker = rig.flowing(gateway)
        for _ in range(views):
            view = View(port)
            view.start()
            opened.append(view)
        if views:
            eventually(lambda: all(v.bytes > 0 for v in opened), what="the views reading")
        pids = {"worker": worker, "supervisor": gateway.pid}
        cpu0 = {name: cpu_seconds(pid) for name, pid in pids.items()}
        rig.bus.clear()
        start = time.monotonic()
        time.sleep(seconds)
        exchanges = len(rig.bus.received())
        elapsed = time.monotonic() - start
        cpu = {name: cpu_seconds(pid) - cpu0[name] for name, pid in pids.items()}
        dropped = sum(1 for v in opened if not v.is_alive())
    finally:
        for view in opened:
            view.close()
        status = gateway.stop()
    if status != 0:
        raise RuntimeError(f"the gateway ended with {status}: {gateway.log_path}")
    return {"rate": exchanges / elapsed, "views_dropped": dropped,
            "cpu_us": {name: 1e6 * spent / exchanges for name, spent in cpu.items()},
            "bytes_per_view": statistics.mean(v.bytes for v in opened) if opened else 0}


def stream_cost(count: int = 100_000) -> float:
    """µs per exchange of what the worker does for the page alone: the
    event built, batched and pickled onto its pipe (as multiprocessing does)."""
    import pickle

    from belvan_share.events import exchange_event

    start = time.perf_counter()
    batch: list[dict[str, Any]] = []
    for number in range(count):
        batch.append(exchange_event("poll", b"\x05\x10", "value", number, 0.00104, 0, 1797328856.4 + number))
        if len(batch) == 400:  # a tenth of a second at 4,000 exchanges a second
            pickle.dumps(("page", batch, [], 0), protocol=pickle.HIGHEST_PROTOCOL)
            batch = []
    return 1e6 * (time.perf_counter() - start) / count


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, default=921, help="the line rate in kbit/s (default 921)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0, help="the measuring window of each run")
    args = parser.parse_args(argv)
    kinds = {"off": (False, 0), "none": (True, 0), "five": (True, VIEWS)}
    runs: dict[str, list[dict[str, Any]]] = {kind: [] for kind in kinds}
    with tempfile.TemporaryDirectory(prefix="belvan-pagebench-") as folder:
        rig = Rig(Path(folder), args.rate, BusPlan())
        try:
            for number in range(args.rounds):
                load = load_average()
                for kind, (page, views) in kinds.items():
                    runs[kind].append(one_run(rig, args.seconds, page, views))
                print(f"round {number + 1} (load {load:.2f}): " + ", ".join(
                    f"{kind} {runs[kind][-1]['rate']:.0f}/s" for kind in kinds), file=sys.stderr)
        finally:
            rig.close()
    med = statistics.median
    ratio = med(five["rate"] / none["rate"] for five, none in zip(runs["five"], runs["none"]))
    print(f"| views | exchanges/s | worker µs/exchange | supervisor µs/exchange |")
    print("|---|---|---|---|")
    for kind, label in (("off", "page off"), ("none", "page on, no view"), ("five", f"page on, {VIEWS} views")):
        print(f"| {label} | {med(r['rate'] for r in runs[kind]):,.0f} | "
              f"{med(r['cpu_us']['worker'] for r in runs[kind]):.1f} | "
              f"{med(r['cpu_us']['supervisor'] for r in runs[kind]):.1f} |")
    stream = med(r["cpu_us"]["worker"] for r in runs["none"]) - med(r["cpu_us"]["worker"] for r in runs["off"])
    print(f"\n{VIEWS} views against none: {ratio:.3f} of the rate (target ≥ {TARGET}); the event stream costs the "
          f"worker {stream:.1f} µs per exchange; views dropped: {sum(r['views_dropped'] for r in runs['five'])}")
    print(f"the event built, batched and pickled alone: {stream_cost():.1f} µs per exchange")
    return 0 if ratio >= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
