#!/usr/bin/env python3
"""What separates two exchanges on the wire, for each shape of a bus loop.

    .venv/bin/python bench/engine/gaps.py [--rates 115,921] [--seconds 5] [--json]

Three loops run the bench's 50 points (bench/gateway/harness.BusPlan) in
turn on the paced virtual bus, each in a process of its own, for the same
time; the tap gives the wire's timing:

- ``bare``: a Python loop calling the module's methods, nothing else;
- ``executor``: a process that owns the device reads requests from a pipe,
  calls the module, settles after DSC/EER and writes each outcome to a pipe;
  a coordinator keeps two requests in flight and decodes the outcomes;
- ``engine``: belvan_engine's thread runs the exchanges; a Python loop
  keeps two requests in flight, waits on its descriptor and takes the
  completions.

For each: the exchange rate, the idle time between the end of an answer
and the start of the next request on the wire (p50, p99), and the CPU per
exchange of each process. The loops do nothing with the values, so the
figures are each shape's floor: what the gateway's own work adds comes on
top in the bare loop and the executor's coordinator, and beside the bus in
the engine.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gateway"))

from harness import BusPlan, Tap, idle_gaps, percentile  # noqa: E402

from belvan_sim import VirtualBus  # noqa: E402

METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}

COMMON = """
import json, os, select, struct, sys, time
path, rate, seconds, calls = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), json.loads(sys.argv[4])
work_s = float(sys.argv[5]) / 1e6
def work():
    # The owner's own work for one outcome (decoding, payloads, MQTT), as CPU
    # time under the interpreter lock.
    until = time.perf_counter() + work_s
    while time.perf_counter() < until:
        pass
"""

BARE = COMMON + """
import belvan
device = belvan.RS485(path, rate)
bound = [(getattr(device, method), address, command) for method, address, command in calls]
count = 0
start = time.perf_counter()
end = start + seconds
while time.perf_counter() < end:
    for call, address, command in bound:
        try:
            call(address, command)
        except belvan.ErrSignal:
            pass
        work()
    count += len(bound)
print(json.dumps({"exchanges": count, "seconds": time.perf_counter() - start,
                  "cpu": {"loop": time.process_time()}}))
"""

# The executor: requests are (index of the call) as 2 bytes; outcomes are
# (index, kind, length) and the value's bytes.
EXECUTOR = COMMON + """
import belvan
from belvan_wire.settle import LineWatch
watch = LineWatch(path)
device = belvan.RS485(path, rate)
bound = [(getattr(device, method), address, command) for method, address, command in calls]
requests, outcomes = 0, 1
pending = b""
while True:
    while len(pending) < 2:
        chunk = os.read(requests, 4096)
        if not chunk:
            os.write(2, json.dumps({"executor": time.process_time()}).encode())
            sys.exit(0)
        pending += chunk
    index = int.from_bytes(pending[:2], "little")
    pending = pending[2:]
    call, address, command = bound[index]
    start = time.monotonic()
    try:
        value = call(address, command)
        kind = 0
    except belvan.ErrSignal as exc:
        kind, value = 1, str(exc).encode()
        watch.settle(0.1, 0.01, 0.5, since=start, for_frame=True)
    data = value if isinstance(value, bytes) else value.to_bytes(4, "little", signed=True)
    os.write(outcomes, struct.pack("<HBB", index, kind, len(data)) + data)
"""

COORDINATOR = COMMON + """
import subprocess
executor = subprocess.Popen([sys.executable, "-c", sys.argv[6], *sys.argv[1:5], "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
to_executor, from_executor = executor.stdin.fileno(), executor.stdout.fileno()
n = len(calls)
sent = 0
def send():
    global sent
    os.write(to_executor, (sent % n).to_bytes(2, "little"))
    sent += 1
count = 0
pending = b""
start = time.perf_counter()
end = start + seconds
send(); send()
while True:
    pending += os.read(from_executor, 4096)
    while len(pending) >= 4 and len(pending) >= 4 + pending[3]:
        index, kind, length = struct.unpack("<HBB", pending[:4])
        value = pending[4:4 + length]
        if kind == 0 and calls[index][0] != "askData":
            value = int.from_bytes(value, "little", signed=True)
        pending = pending[4 + length:]
        count += 1
        work()
        if time.perf_counter() < end:
            send()
    if count == sent:
        break
seconds_run = time.perf_counter() - start
executor.stdin.close()
cpu_executor = json.loads(executor.stderr.read())["executor"]
executor.wait()
print(json.dumps({"exchanges": count, "seconds": seconds_run,
                  "cpu": {"coordinator": time.process_time(), "executor": cpu_executor}}))
"""

ENGINE = COMMON + """
import belvan_engine
from belvan_wire.settle import LineWatch
watch = LineWatch(path)
engine = belvan_engine.Engine(path, rate, watch.fd, 0.1, 0.5)
poller = select.poll()
poller.register(engine.fileno(), select.POLLIN)
n = len(calls)
sent = 0
def send():
    global sent
    method, address, command = calls[sent % n]
    engine.submit(sent, method, address, command)
    sent += 1
count = 0
start = time.perf_counter()
end = start + seconds
send(); send()
while count < sent:
    poller.poll()
    for tag, kind, value, at, rtt, busy, late, error in engine.take():
        count += 1
        if time.perf_counter() < end:
            send()
        work()
seconds_run = time.perf_counter() - start
def thread_cpu(tid):
    fields = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
engine_thread = sum(thread_cpu(t) for t in os.listdir("/proc/self/task") if int(t) != os.getpid())
total = time.process_time()
engine.close()
print(json.dumps({"exchanges": count, "seconds": seconds_run,
                  "cpu": {"loop": total - engine_thread, "engine thread": engine_thread}}))
"""

SHAPES = {"bare": [BARE], "executor": [COORDINATOR, EXECUTOR], "engine": [ENGINE]}


def measure(shape: str, rate: int, seconds: float, work_us: float, plan: BusPlan, folder: Path) -> dict[str, Any]:
    calls = [(METHODS[p.operation], p.address, p.command) for p in plan.points]
    bus = VirtualBus(plan.sim_modules(), tap=True)
    path = bus.start()
    try:
        tap = Tap(bus.tap_path, rate, folder)
        time.sleep(0.5)  # the monitor opens the tap
        began = time.time()
        script, *extra = SHAPES[shape]
        done = subprocess.run([sys.executable, "-c", script, path, str(rate), str(seconds), json.dumps(calls), str(work_us), *extra],
                              capture_output=True, text=True, timeout=seconds + 60)
        ended = time.time()
        time.sleep(0.2)
        tap.stop()
    finally:
        bus.close()
    if done.returncode != 0:
        raise RuntimeError(f"{shape}: {done.stderr}")
    result = json.loads(done.stdout)
    gaps = idle_gaps(tap.frames, began, ended)
    exchanges = result["exchanges"]
    return {
        "shape": shape,
        "rate_kbit": rate,
        "work_us": work_us,
        "exchanges_per_s": round(exchanges / result["seconds"], 1),
        "idle_us_p50": round(1e6 * percentile(gaps, 0.5), 1),
        "idle_us_p99": round(1e6 * percentile(gaps, 0.99), 1),
        "gaps": len(gaps),
        "cpu_us_per_exchange": {name: round(1e6 * spent / exchanges, 1) for name, spent in result["cpu"].items()},
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rates", default="115,921")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--shapes", default="bare,executor,engine")
    parser.add_argument("--work-us", default="0,160",
                        help="the owner's CPU per outcome, in us (160: the gateway's, paho's publish included)")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    plan = BusPlan()
    results = []
    with tempfile.TemporaryDirectory(prefix="belvan-gaps-") as folder:
        runs = [(int(rate), float(work), shape) for rate in args.rates.split(",")
                for work in args.work_us.split(",") for shape in args.shapes.split(",")]
        for rate, work_us, shape in runs:
            result = measure(shape, rate, args.seconds, work_us, plan, Path(folder))
            results.append(result)
            if not args.json:
                print(f"{rate:>4} work {work_us:>4.0f} us {shape:<9} {result['exchanges_per_s']:>8} exch/s  "
                      f"idle p50 {result['idle_us_p50']:>7} us  p99 {result['idle_us_p99']:>7} us  cpu/exch "
                      + ", ".join(f"{k} {v} us" for k, v in result["cpu_us_per_exchange"].items()), flush=True)
    if args.json:
        print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
