#!/usr/bin/env python3
"""The gateway's benchmark: exchange rate against `belvan poll`, publish and
command latency on a saturated bus, CPU per exchange, memory over a long run.

    .venv/bin/python bench/gateway/run.py [--rates 115,921] [--rounds 3] [--only rate,latency,memory]
                                          [--cpus N] [--spinners K]

--cpus N confines what a small board would run (the gateway, the broker,
the bare loop, belvan poll) to N of the CPUs the bench may use; the
virtual bus and the subscriber, which stand for the modules and for
consumers elsewhere, run in the bench's own threads on the other CPUs.
--spinners K runs K processes that spin on the N CPUs meanwhile, as other
work on the board would.

Every figure is taken on the paced virtual bus (belvan-sim) with the
bench's 50 points (harness.BusPlan), all at period 0, against Mosquitto on
loopback, with a loopback subscriber taking every message. See
bench/README.md, "The gateway", for what each figure means and how it is
taken. Exit status 0 when every target is met, 1 when one is missed, 2 on
a failure of the bench itself.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from bisect import bisect_left
from collections import defaultdict
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    BUS,
    COMMAND_ID,
    GATEWAY_ID,
    Broker,
    BusPlan,
    Gateway,
    Listener,
    Subscriber,
    Tap,
    cpu_seconds,
    idle_gaps,
    eventually,
    gateway_config,
    load_average,
    percentile,
    point_topic,
    rss_kib,
    thread_cpu_seconds,
)

import paho.mqtt.client as paho  # noqa: E402
from belvan_sim import VirtualBus, decode_frame  # noqa: E402
from paho.mqtt.enums import CallbackAPIVersion  # noqa: E402

POLL_OPERATIONS = {"byte": "ask-byte", "word": "ask-word", "long": "ask-long", "data": "ask-data"}
LOOP_METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}
TARGETS = {115: 0.97, 921: 0.93}  # gateway rate / bare loop rate, at QoS 1, on every CPU
SMALL_TARGETS = {115: 0.97, 921: 0.90}  # the same on one or two CPUs
CROWDED_TARGETS = {115: 0.97, 921: 0.85}  # the same beside spinning processes
WORKER_CPU_US = 50.0  # worker CPU (its engine thread included) per value at QoS 1
TARGET_QOS = 1
PUBLISH_P99_MS = 5.0
COMMAND_SLACK_MS = 5.0  # command p99 <= one exchange + this
MEMORY_GROWTH_KIB = 1024
WARM_UP_S = 2.0
COMMAND_MODULE = "truth21"
COMMAND_NAME = "knob"

LOOP = """
import json, sys, time, belvan
path, rate, seconds, calls = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), json.loads(sys.argv[4])
device = belvan.RS485(path, rate)
calls = [(getattr(device, method), address, command) for method, address, command in calls]
count, failed = 0, 0
start = time.perf_counter()
end = start + seconds
while True:
    for call, address, command in calls:
        try:
            call(address, command)
        except belvan.ErrSignal:
            failed += 1
    count += len(calls)
    if time.perf_counter() >= end:
        break
print(json.dumps({"exchanges": count, "seconds": time.perf_counter() - start, "failed": failed}))
"""

class Commander:
    """An MQTT client without a network thread: ``publish`` sends at once,
    from the caller, so that the time taken before it is the time the
    command went out."""

    def __init__(self, port: int) -> None:
        self.client = paho.Client(CallbackAPIVersion.VERSION2, protocol=paho.MQTTv5)
        self.client.connect("127.0.0.1", port, keepalive=30)
        eventually(lambda: self.client.loop(0.05) == 0 and self.client.is_connected(), what="the commander connected")

    def publish(self, topic: str, payload: str) -> float:
        at = time.time()
        self.client.publish(topic, payload, qos=1)
        return at

    def wait(self, seconds: float) -> None:
        """Let ``seconds`` pass, taking the broker's acknowledgements meanwhile."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            self.client.loop(min(left, 0.05))

    def close(self) -> None:
        self.client.disconnect()


SUMMARY = re.compile(r": (\d+) exchanges? in ([0-9.]+) s")


class Rig:
    """A broker, the virtual bus at a link path, and a loopback subscriber."""

    def __init__(self, folder: Path, rate: int, plan: BusPlan, *, tap: bool = False) -> None:
        self.folder = folder
        self.rate = rate
        self.plan = plan
        self.link = str(folder / "bus")
        self.broker = Broker(folder).start()
        self.bus = VirtualBus(plan.sim_modules(), link=self.link, tap=tap)
        self.bus.start()
        self.subscriber = Subscriber(self.broker.port, (f"belvan/{GATEWAY_ID}/#",))
        self.runs = 0
        free_helpers()

    def gateway(self, **sections: dict[str, Any]) -> Gateway:
        self.runs += 1
        config = gateway_config(self.broker.port, self.link, self.rate, self.plan, **sections)
        return Gateway(self.folder, config, name=f"gateway{self.runs}").start()

    def flowing(self, gateway: Gateway) -> int:
        """Wait until values flow; the worker's process id."""
        worker = eventually(gateway.worker, what="the gateway's worker")
        before = self.subscriber.count()
        eventually(lambda: self.subscriber.count() > before + 200, what="values from the gateway")
        time.sleep(WARM_UP_S)
        return worker

    def close(self) -> None:
        self.subscriber.close()
        self.bus.close()
        self.broker.stop()


# -- the exchange rate --------------------------------------------------------------------


ENGINE_THREAD = "belvan-engine"  # the name of the worker's exchange thread


def idle_figures(tap: Tap, since: float, until: float) -> dict[str, float]:
    """The bus's idle time between two exchanges, p50 and p99, in µs."""
    gaps = idle_gaps(tap.frames, since, until)
    return {"p50_us": 1e6 * percentile(gaps, 0.5), "p99_us": 1e6 * percentile(gaps, 0.99), "count": len(gaps)}


def gateway_rate(rig: Rig, seconds: float, **sections: dict[str, Any]) -> dict[str, Any]:
    gateway = rig.gateway(**sections)
    tap: Optional[Tap] = None
    try:
        worker = rig.flowing(gateway)
        assert rig.broker.pid is not None
        pids = {"worker": worker, "supervisor": gateway.pid, "broker": rig.broker.pid}
        tap = Tap(rig.bus.tap_path, rig.rate, rig.folder)
        free_helpers(tap.process.pid)
        time.sleep(0.5)  # the monitor opens the tap
        cpu0 = {name: cpu_seconds(pid) for name, pid in pids.items()}
        engine0 = thread_cpu_seconds(worker, ENGINE_THREAD)
        rig.bus.clear()
        start, began = time.monotonic(), time.time()
        time.sleep(seconds)
        exchanges = len(rig.bus.received())
        elapsed, ended = time.monotonic() - start, time.time()
        cpu = {name: cpu_seconds(pid) - cpu0[name] for name, pid in pids.items()}
        engine = thread_cpu_seconds(worker, ENGINE_THREAD) - engine0
    finally:
        status = gateway.stop()
        if tap is not None:
            tap.stop()
    if status != 0:
        raise RuntimeError(f"the gateway ended with {status}: {gateway.log_path}")
    cpu["worker: engine thread"] = engine
    return {"exchanges": exchanges, "seconds": elapsed, "rate": exchanges / elapsed,
            "cpu_us_per_exchange": {name: 1e6 * spent / exchanges for name, spent in cpu.items()},
            "idle": idle_figures(tap, began, ended)}


def poll_rate(rig: Rig, per_point: float, guess: float) -> dict[str, Any]:
    """`belvan poll --interval 0 --count N` on each point in turn; the rate
    from the summaries' own counts and times (start-up not included)."""
    count = max(100, int(guess * per_point))
    exchanges, seconds = 0, 0.0
    for point in rig.plan.points:
        command = [sys.executable, "-m", "belvan_cli", "poll", "--device", rig.bus.path, "--rate", str(rig.rate),
                   "--interval", "0", "--count", str(count), POLL_OPERATIONS[point.operation],
                   str(point.address), hex(point.command)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        found = SUMMARY.search(done.stdout)
        if found is None or done.returncode not in (0, 1):
            raise RuntimeError(f"belvan poll gave no summary: {done.stdout}{done.stderr}")
        exchanges += int(found.group(1))
        seconds += float(found.group(2))
    return {"exchanges": exchanges, "seconds": seconds, "rate": exchanges / seconds, "count_per_point": count}


def loop_rate(rig: Rig, seconds: float) -> dict[str, Any]:
    """A bare Python loop over the module's calls, the 50 points in turn."""
    calls = [(LOOP_METHODS[p.operation], p.address, p.command) for p in rig.plan.points]
    tap = Tap(rig.bus.tap_path, rig.rate, rig.folder)
    free_helpers(tap.process.pid)
    try:
        time.sleep(0.5)  # the monitor opens the tap
        began = time.time()
        done = subprocess.run([sys.executable, "-c", LOOP, rig.bus.path, str(rig.rate), str(seconds),
                               json.dumps(calls)], capture_output=True, text=True, timeout=seconds + 60, check=True)
        ended = time.time()
    finally:
        tap.stop()
    result = json.loads(done.stdout)
    result["rate"] = result["exchanges"] / result["seconds"]
    result["idle"] = idle_figures(tap, began, ended)
    return result


def measure_rate(rate: int, rounds: int, window: float, per_point: float, qos_levels: list[int],
                 say: Any, sections: Optional[dict[str, dict[str, Any]]] = None) -> list[dict[str, Any]]:
    """Interleaved rounds of the bare loop, belvan poll and the gateway (at
    each QoS); one result per QoS, each ratio the median of the ratios
    within the rounds."""
    plan = BusPlan()
    rounds_done: list[dict[str, Any]] = []
    with tempfile.TemporaryDirectory(prefix="belvan-gwbench-") as folder:
        rig = Rig(Path(folder), rate, plan, tap=True)
        try:
            for number in range(rounds):
                load = load_average()
                loop = loop_rate(rig, window)
                poll = poll_rate(rig, per_point, loop["rate"])
                gateways = {qos: gateway_rate(rig, window, **{**(sections or {}), "broker": {"qos": qos}})
                            for qos in qos_levels}
                rounds_done.append({"load": load, "loop": loop, "poll": poll, "gateway": gateways})
                say(f"  {rate} kbit/s round {number + 1} (load {load:.2f}): poll {poll['rate']:.0f}/s, "
                    f"loop {loop['rate']:.0f}/s, " + ", ".join(
                        f"gateway QoS {qos} {g['rate']:.0f}/s ({g['rate'] / loop['rate']:.3f} of the loop)"
                        for qos, g in gateways.items()))
        finally:
            rig.close()
    results = []
    for qos in qos_levels:
        med = statistics.median
        results.append({
            "rate": rate,
            "qos": qos,
            "gateway": med(r["gateway"][qos]["rate"] for r in rounds_done),
            "poll": med(r["poll"]["rate"] for r in rounds_done),
            "loop": med(r["loop"]["rate"] for r in rounds_done),
            "vs_poll": med(r["gateway"][qos]["rate"] / r["poll"]["rate"] for r in rounds_done),
            "vs_loop": med(r["gateway"][qos]["rate"] / r["loop"]["rate"] for r in rounds_done),
            "cpu_us": {name: med(r["gateway"][qos]["cpu_us_per_exchange"][name] for r in rounds_done)
                       for name in ("worker", "worker: engine thread", "supervisor", "broker")},
            "idle_us": {shape: {share: med(r[shape]["idle"][share] if shape == "loop" else r[shape][qos]["idle"][share]
                                           for r in rounds_done) for share in ("p50_us", "p99_us")}
                        for shape in ("loop", "gateway")},
            "load": [round(r["load"], 2) for r in rounds_done],
            "rounds": rounds_done,
        })
    return results


# -- publish on change ----------------------------------------------------------------

ON_CHANGE_SHARE = 0.15  # MQTT messages per read at most, values changing one read in ten
CHANGE_EVERY = 10


def measure_on_change(rate: int, seconds: float, say: Any) -> dict[str, Any]:
    """The truth modules' 44 points published on change, their values
    changing one read in ten: MQTT messages (all of them, health
    included) per read, and the worker's CPU per read."""
    plan = BusPlan(probe=False, change_every=CHANGE_EVERY, on_change=True)
    with tempfile.TemporaryDirectory(prefix="belvan-gwbench-") as folder:
        rig = Rig(Path(folder), rate, plan)
        try:
            load = load_average()
            gateway = rig.gateway(broker={"qos": TARGET_QOS})
            try:
                worker = eventually(gateway.worker, what="the gateway's worker")
                eventually(lambda: rig.subscriber.count() > 100, what="values from the gateway")
                time.sleep(WARM_UP_S)
                assert rig.broker.pid is not None
                pids = {"worker": worker, "broker": rig.broker.pid}
                cpu0 = {name: cpu_seconds(pid) for name, pid in pids.items()}
                engine0 = thread_cpu_seconds(worker, ENGINE_THREAD)
                rig.bus.clear()
                messages0 = rig.subscriber.count()
                start = time.monotonic()
                time.sleep(seconds)
                reads = len(rig.bus.received())
                messages = rig.subscriber.count() - messages0
                elapsed = time.monotonic() - start
                cpu = {name: cpu_seconds(pid) - cpu0[name] for name, pid in pids.items()}
                cpu["worker: engine thread"] = thread_cpu_seconds(worker, ENGINE_THREAD) - engine0
            finally:
                gateway.stop()
        finally:
            rig.close()
    result = {"rate": rate, "load": round(load, 2), "reads_per_s": reads / elapsed,
              "messages_per_s": messages / elapsed, "messages_per_read": messages / max(reads, 1),
              "cpu_us_per_read": {name: 1e6 * spent / max(reads, 1) for name, spent in cpu.items()}}
    say(f"  on change at {rate} kbit/s (load {load:.2f}): {result['reads_per_s']:.0f} reads/s, "
        f"{result['messages_per_s']:.0f} messages/s ({result['messages_per_read']:.3f} of the reads)")
    return result


# -- latency --------------------------------------------------------------------------


def tap_exchanges(tap: Tap) -> dict[bytes, list[tuple[float, Optional[float]]]]:
    """(request start, answer end or None) of every exchange on the tap, by request."""
    found: dict[bytes, list[tuple[float, Optional[float]]]] = defaultdict(list)
    frames = tap.frames
    for i, frame in enumerate(frames):
        if frame.role != "request":
            continue
        content = decode_frame(frame.wire.lstrip(b"\xc0"))[:-1]
        answer = frames[i + 1] if i + 1 < len(frames) and frames[i + 1].role == "answer" else None
        found[content].append((frame.start, answer.end if answer is not None else None))
    return found


def measure_latency(rate: int, seconds: float, commands_per_second: float, qos: int, say: Any) -> dict[str, Any]:
    command = {"module": COMMAND_MODULE, "name": COMMAND_NAME, "operation": "word", "command": COMMAND_ID,
               "busy_retries": 0}
    plan = BusPlan(commands=[command])
    points = {point_topic(p.module, p.name): bytes((p.address, p.command)) for p in plan.points}
    address = plan.module_addresses[COMMAND_MODULE]
    rng = random.Random(1)
    with tempfile.TemporaryDirectory(prefix="belvan-gwbench-") as folder:
        rig = Rig(Path(folder), rate, plan, tap=True)
        tap = Tap(rig.bus.tap_path, rate, Path(folder))
        listener = Listener(rig.broker.port, Path(folder), (f"belvan/{GATEWAY_ID}/#",))
        commander = Commander(rig.broker.port)
        try:
            load = load_average()
            gateway = rig.gateway(broker={"qos": qos})
            try:
                rig.flowing(gateway)
                rig.subscriber.close()  # from here on only the listener, in its own process
                started = time.time()
                sent: list[tuple[float, int]] = []
                topic = f"belvan/{GATEWAY_ID}/{BUS}/{COMMAND_MODULE}/{COMMAND_NAME}/set"
                while time.time() < started + seconds:
                    argument = len(sent) & 0xFFFF
                    sent.append((commander.publish(topic, str(argument)), argument))
                    commander.wait(rng.expovariate(commands_per_second))
                ended = time.time()
                commander.wait(1.0)
            finally:
                status = gateway.stop()
            time.sleep(0.2)
        finally:
            messages = listener.stop()
            tap.stop()
            commander.close()
            rig.close()
    if status != 0:
        raise RuntimeError(f"the gateway ended with {status}")
    exchanges = tap_exchanges(tap)
    starts = {request: [start for start, _ in found] for request, found in exchanges.items()}

    def exchange_after(request: bytes, when: float) -> Optional[tuple[float, Optional[float]]]:
        i = bisect_left(starts.get(request, []), when)
        return exchanges[request][i] if i < len(starts.get(request, [])) else None

    read_to_subscriber, done_to_subscriber, unmatched = [], [], 0
    for message in messages:
        request = points.get(message.topic)
        if request is None or message.retain:
            continue
        state = json.loads(message.payload)
        if not started <= state["timestamp"] <= ended:
            continue
        read_to_subscriber.append(message.at - state["timestamp"])
        exchange = exchange_after(request, state["timestamp"])
        if exchange is None or exchange[1] is None:
            unmatched += 1
            continue
        done_to_subscriber.append(message.at - exchange[1])
    command_latency, lost = [], 0
    for at, argument in sent:
        request = bytes((address, COMMAND_ID, argument & 0xFF, argument >> 8))
        exchange = exchange_after(request, at)
        if exchange is None:
            lost += 1
            continue
        command_latency.append(exchange[0] - at)
    point_requests = set(points.values())
    by_point = {request: [end - start for start, end in found if end is not None]
                for request, found in exchanges.items() if request in point_requests}
    durations = [duration for found in by_point.values() for duration in found]
    # One exchange, as a command may find it in progress: the longest
    # point's (its p99, so that one stall of the machine does not count).
    longest = max(percentile(found, 0.99) for found in by_point.values() if found)
    all_starts = sorted(start for found in exchanges.values() for start, _ in found if started <= start <= ended)
    cycles = [b - a for a, b in zip(all_starts, all_starts[1:])]

    def ms(values: list[float], share: float) -> float:
        return round(1000 * percentile(values, share), 3)

    return {
        "rate": rate,
        "qos": qos,
        "load": round(load, 2),
        "exchanges_per_s": round(len(all_starts) / (ended - started), 1),
        "publish": {"count": len(done_to_subscriber), "unmatched": unmatched,
                    "done_p50_ms": ms(done_to_subscriber, 0.5), "done_p99_ms": ms(done_to_subscriber, 0.99),
                    "done_max_ms": ms(done_to_subscriber, 1.0),
                    "read_p50_ms": ms(read_to_subscriber, 0.5), "read_p99_ms": ms(read_to_subscriber, 0.99)},
        "command": {"count": len(command_latency), "lost": lost, "p50_ms": ms(command_latency, 0.5),
                    "p99_ms": ms(command_latency, 0.99), "max_ms": ms(command_latency, 1.0)},
        "exchange": {"p50_ms": ms(durations, 0.5), "p99_ms": ms(durations, 0.99), "max_ms": ms(durations, 1.0),
                     "longest_ms": round(1000 * longest, 3),
                     "cycle_p50_ms": ms(cycles, 0.5), "cycle_p99_ms": ms(cycles, 0.99)},
    }


# -- memory -----------------------------------------------------------------------------


def exchanges_so_far(subscriber: Subscriber) -> Optional[int]:
    health = subscriber.on(f"belvan/{GATEWAY_ID}/{BUS}/health")
    if not health:
        return None
    snapshot = json.loads(health[-1].payload)
    return sum(sum(module["outcomes"].values()) for module in snapshot["modules"].values())


def measure_memory(rate: int, exchanges: int, warm_up: int, say: Any) -> dict[str, Any]:
    """RSS of the worker and the supervisor, sampled once a second while the
    gateway makes ``warm_up`` + ``exchanges`` exchanges; the growth is taken
    from the first sample after the warm-up to the end."""
    plan = BusPlan()
    samples: list[tuple[float, int, int, int]] = []  # (seconds, exchanges, worker KiB, supervisor KiB)
    with tempfile.TemporaryDirectory(prefix="belvan-gwbench-") as folder:
        rig = Rig(Path(folder), rate, plan)
        try:
            load = load_average()
            gateway = rig.gateway()
            try:
                worker = rig.flowing(gateway)
                start = time.monotonic()
                next_say = start
                counted: Optional[int] = None  # exchanges at the first sample after the warm-up
                cpu_base: dict[str, float] = {}
                while True:
                    done = exchanges_so_far(rig.subscriber)
                    if done is not None:
                        samples.append((time.monotonic() - start, done, rss_kib(worker), rss_kib(gateway.pid)))
                        if counted is None and done >= warm_up:
                            counted = done
                            cpu_base = {"worker": cpu_seconds(worker), "supervisor": cpu_seconds(gateway.pid)}
                        if counted is not None and done >= counted + exchanges:
                            break
                        if time.monotonic() >= next_say:
                            next_say += 30
                            say(f"  memory: {done} exchanges, worker {samples[-1][2]} KiB, "
                                f"supervisor {samples[-1][3]} KiB")
                    time.sleep(1.0)
                cpu = {"worker": cpu_seconds(worker) - cpu_base["worker"],
                       "supervisor": cpu_seconds(gateway.pid) - cpu_base["supervisor"]}
            finally:
                status = gateway.stop()
        finally:
            rig.close()
    if status != 0:
        raise RuntimeError(f"the gateway ended with {status}")
    after = [s for s in samples if s[1] >= warm_up]
    base = after[0]
    last = after[-1]
    return {
        "rate": rate,
        "load": round(load, 2),
        "exchanges": last[1] - base[1],
        "warm_up_exchanges": base[1],
        "seconds": round(last[0] - base[0], 1),
        "worker_kib": {"start": samples[0][2], "after_warm_up": base[2], "end": last[2],
                       "max": max(s[2] for s in after), "growth": last[2] - base[2]},
        "supervisor_kib": {"start": samples[0][3], "after_warm_up": base[3], "end": last[3],
                           "max": max(s[3] for s in after), "growth": last[3] - base[3]},
        "cpu_s": cpu,  # from the first sample after the warm-up to the end
        "cpu_us_per_exchange": {name: round(1e6 * spent / (last[1] - base[1]), 2) for name, spent in cpu.items()},
        "samples": samples,
    }


# -- the report ---------------------------------------------------------------------------


def verdicts(report: dict[str, Any]) -> list[tuple[bool, str]]:
    found = []
    targets = CROWDED_TARGETS if report.get("spinners") else SMALL_TARGETS if report.get("cpus", 99) <= 2 else TARGETS
    for result in report.get("rate", []):
        if result["qos"] != TARGET_QOS:
            continue  # given too, without a target
        target = targets[result["rate"]]
        found.append((result["vs_loop"] >= target, f"{result['rate']} kbit/s QoS {result['qos']}: gateway rate / bare "
                      f"loop rate {result['vs_loop']:.3f} (target >= {target})"))
        worker = result["cpu_us"]["worker"]
        found.append((worker <= WORKER_CPU_US, f"{result['rate']} kbit/s QoS {result['qos']}: worker CPU per value "
                      f"{worker:.1f} µs (target <= {WORKER_CPU_US:g} µs)"))
    for result in report.get("latency", []):
        publish, command, exchange = result["publish"], result["command"], result["exchange"]
        found.append((publish["done_p99_ms"] <= PUBLISH_P99_MS, f"{result['rate']} kbit/s QoS {result['qos']}: "
                      f"publish latency p99 {publish['done_p99_ms']:.2f} ms (target <= {PUBLISH_P99_MS} ms)"))
        limit = exchange["longest_ms"] + COMMAND_SLACK_MS
        found.append((command["p99_ms"] <= limit, f"{result['rate']} kbit/s QoS {result['qos']}: command latency "
                      f"p99 {command['p99_ms']:.2f} ms (target <= one exchange, the longest point's "
                      f"{exchange['longest_ms']:.2f} ms, + {COMMAND_SLACK_MS:g} ms)"))
    for result in report.get("on_change", []):
        found.append((result["messages_per_read"] <= ON_CHANGE_SHARE, f"{result['rate']} kbit/s on change: "
                      f"MQTT messages per read {result['messages_per_read']:.3f} (target <= {ON_CHANGE_SHARE})"))
    memory = report.get("memory")
    if memory:
        for name in ("worker", "supervisor"):
            growth = memory[f"{name}_kib"]["growth"]
            found.append((growth <= MEMORY_GROWTH_KIB, f"memory of the {name}: {growth} KiB over "
                          f"{memory['exchanges']} exchanges after the warm-up (target <= {MEMORY_GROWTH_KIB} KiB)"))
    return found


def print_report(report: dict[str, Any]) -> None:
    print(f"\nPython {sys.version.split()[0]}, on {report.get('cpus', os.cpu_count())} of {os.cpu_count()} CPUs "
          f"beside {report.get('spinners', 0)} spinning processes, 50 points at period 0 on the paced virtual bus\n")
    if report.get("rate"):
        print("| rate | QoS | gateway exchanges/s | belvan poll exchanges/s | bare loop exchanges/s | gateway / poll | "
              "gateway / loop | worker CPU µs/exchange (of it the engine thread) | supervisor CPU µs/exchange | "
              "broker CPU µs/exchange | idle between exchanges p50 / p99 µs: gateway; bare loop | load |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
        for r in report["rate"]:
            idle = r["idle_us"]
            print(f"| {r['rate']} kbit/s | {r['qos']} | {r['gateway']:,.0f} | {r['poll']:,.0f} | {r['loop']:,.0f} | "
                  f"{r['vs_poll']:.3f} | {r['vs_loop']:.3f} | {r['cpu_us']['worker']:.1f} "
                  f"({r['cpu_us']['worker: engine thread']:.1f}) | {r['cpu_us']['supervisor']:.2f} | "
                  f"{r['cpu_us']['broker']:.1f} | {idle['gateway']['p50_us']:.0f} / {idle['gateway']['p99_us']:.0f}; "
                  f"{idle['loop']['p50_us']:.0f} / {idle['loop']['p99_us']:.0f} | {', '.join(map(str, r['load']))} |")
        print()
    if report.get("latency"):
        print("| rate | QoS | exchanges/s | publish: done → subscriber p50 / p99 / max ms | read → subscriber p50 / p99 ms "
              "| command → request on the tap p50 / p99 / max ms | exchange p50 / p99 / max ms; longest point's p99 | load |")
        print("|---|---|---:|---|---|---|---|---|")
        for r in report["latency"]:
            p, c, e = r["publish"], r["command"], r["exchange"]
            print(f"| {r['rate']} kbit/s | {r['qos']} | {r['exchanges_per_s']:,.0f} | {p['done_p50_ms']:.2f} / "
                  f"{p['done_p99_ms']:.2f} / {p['done_max_ms']:.2f} ({p['count']}) | {p['read_p50_ms']:.2f} / "
                  f"{p['read_p99_ms']:.2f} | {c['p50_ms']:.2f} / {c['p99_ms']:.2f} / {c['max_ms']:.2f} ({c['count']}) | "
                  f"{e['p50_ms']:.2f} / {e['p99_ms']:.2f} / {e['max_ms']:.2f}; {e['longest_ms']:.2f} | {r['load']} |")
        print()
    if report.get("on_change"):
        print(f"| rate | reads/s | MQTT messages/s | messages per read | worker CPU µs/read (engine thread) | "
              f"broker CPU µs/read | load |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for r in report["on_change"]:
            cpu = r["cpu_us_per_read"]
            print(f"| {r['rate']} kbit/s | {r['reads_per_s']:,.0f} | {r['messages_per_s']:,.0f} | "
                  f"{r['messages_per_read']:.3f} | {cpu['worker']:.1f} ({cpu['worker: engine thread']:.1f}) | "
                  f"{cpu['broker']:.1f} | {r['load']} |")
        print()
    memory = report.get("memory")
    if memory:
        print(f"Memory at {memory['rate']} kbit/s: {memory['exchanges']:,} exchanges in {memory['seconds']} s after a "
              f"warm-up of {memory['warm_up_exchanges']:,} (load {memory['load']} at the start); CPU per exchange "
              f"over them: worker {memory['cpu_us_per_exchange']['worker']} µs, supervisor "
              f"{memory['cpu_us_per_exchange']['supervisor']} µs")
        print("| process | RSS at start KiB | after warm-up | end | max | growth |")
        print("|---|---:|---:|---:|---:|---:|")
        for name in ("worker", "supervisor"):
            m = memory[f"{name}_kib"]
            print(f"| {name} | {m['start']:,} | {m['after_warm_up']:,} | {m['end']:,} | {m['max']:,} | {m['growth']:,} |")
        print()
    for ok, text in verdicts(report):
        print(f"{'PASS' if ok else 'MISS'}  {text}")


ELSEWHERE: set[int] = set()  # the CPUs of the bench's own threads while confined


def confine(cpus: Optional[int]) -> list[int]:
    """Confine the main thread, and so every process it starts, to ``cpus``
    of the CPUs the bench may use (all when None); the CPUs it keeps."""
    allowed = sorted(os.sched_getaffinity(0))
    if cpus is not None:
        if not 1 <= cpus < len(allowed):
            raise RuntimeError(f"--cpus {cpus}: the bench may use {len(allowed)} CPUs, and needs one more for "
                               "the virtual bus")
        ELSEWHERE.update(allowed[:-cpus])
        allowed = allowed[-cpus:]  # the last ones: CPU 0 takes most of the machine's interrupts
        os.sched_setaffinity(0, allowed)  # Linux: the calling thread
    return allowed


def free_helpers(*pids: int) -> None:
    """Move the bench's threads but the main one (the virtual bus, the
    subscriber), and the processes ``pids`` (the tap's monitor), off the
    confined CPUs; call after starting any."""
    if not ELSEWHERE:
        return
    main = threading.main_thread().native_id
    for task in [int(task) for task in os.listdir("/proc/self/task") if int(task) != main] + list(pids):
        try:
            os.sched_setaffinity(task, ELSEWHERE)
        except OSError:
            pass  # a thread that ended meanwhile


SPIN = "while True: pass"


def start_spinners(count: int) -> list[subprocess.Popen[bytes]]:
    """``count`` processes that keep a CPU busy each, on the CPUs this one may use."""
    return [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default="rate,latency,memory,change",
                        help="which figures: rate, latency, memory, change (publish on change)")
    parser.add_argument("--rates", default="115,921", help="line rates in kbit/s (115, 921)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the rate figure")
    parser.add_argument("--window", type=float, default=10.0, help="seconds the gateway and the loop run per round")
    parser.add_argument("--per-point", type=float, default=0.5, help="seconds belvan poll runs on each point")
    parser.add_argument("--latency-seconds", type=float, default=30.0, help="seconds of the latency figure")
    parser.add_argument("--commands", type=float, default=20.0, help="commands per second in the latency figure")
    parser.add_argument("--qos", default="1,0", help="QoS levels of the gateway's messages to measure (1 is its default)")
    parser.add_argument("--exchanges", type=int, default=100_000, help="exchanges of the memory figure, after the warm-up")
    parser.add_argument("--warm-up", type=int, default=20_000, help="exchanges before the memory figure's first sample")
    parser.add_argument("--memory-rate", type=int, default=921, help="line rate of the memory figure")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--config-json", default="{}", help="sections merged into the gateway's configuration "
                        "in the rate figure, as '{\"page\": {\"enabled\": false}}'")
    parser.add_argument("--cpus", type=int, help="confine everything to this many CPUs (default: all)")
    parser.add_argument("--spinners", type=int, default=0, help="processes spinning on those CPUs meanwhile")
    args = parser.parse_args(argv)
    only = set(args.only.split(","))
    qos_levels = [int(q) for q in args.qos.split(",")]
    rates = [int(rate) for rate in args.rates.split(",")]

    def say(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    cpus = confine(args.cpus)
    report: dict[str, Any] = {"load_at_start": load_average(), "cpus": len(cpus), "spinners": args.spinners}
    say(f"load average {report['load_at_start']:.2f} at the start; on {len(cpus)} CPUs ({cpus}), "
        f"{args.spinners} spinning beside")
    spinners = start_spinners(args.spinners)
    try:
        measure(args, rates, qos_levels, only, report, say)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    print_report(report)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1))
    return 0 if all(ok for ok, _ in verdicts(report)) else 1


def measure(args: argparse.Namespace, rates: list[int], qos_levels: list[int], only: set[str],
            report: dict[str, Any], say: Any) -> None:
    if "rate" in only:
        report["rate"] = [result for rate in rates for result in
                          measure_rate(rate, args.rounds, args.window, args.per_point, qos_levels, say,
                                       json.loads(args.config_json))]
    if "latency" in only:
        report["latency"] = []
        for rate in rates:
            for qos in qos_levels:
                say(f"  latency at {rate} kbit/s, QoS {qos}")
                report["latency"].append(measure_latency(rate, args.latency_seconds, args.commands, qos, say))
    if "change" in only:
        report["on_change"] = [measure_on_change(rate, args.window, say) for rate in rates]
    if "memory" in only:
        report["memory"] = measure_memory(args.memory_rate, args.exchanges, args.warm_up, say)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, TimeoutError) as exc:
        print(f"bench failed: {exc}", file=sys.stderr)
        sys.exit(2)
