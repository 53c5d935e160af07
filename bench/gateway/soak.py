#!/usr/bin/env python3
"""Soak the gateway under faults, checking every value it publishes against
what the module answered at the time it was read.

    .venv/bin/python bench/gateway/soak.py [--exchanges N | --seconds S] [--rate 115|921] [--seed N]

The gateway (``python -m belvan_gateway run``) polls the bench's bus
(harness.BusPlan: the demo probe and four modules whose values change with
every request, 50 points at period 0, three of those modules answering
late: now and then, in runs, or all the time for a while after running
fast; and a configured module that never answers), publishes to
Mosquitto, and takes a command every 0.3 s. Meanwhile the soak goes
through generations of the bus, each with faults of its own:

- every generation ends with the adapter lost: the virtual bus killed
  (SIGKILL, or stopped) and, a second later, a new one at the same link;
- in some, one module is missing (it goes offline and comes back in the
  next generation);
- line faults the CRC-8 always detects or that end in silence: answers
  with an odd number of flipped bits, dropped and split answers, a
  latency timer that makes answers late, a babbling device;
- garbage after damaged answers: a module's driver that fails sends its
  answer with a bit flipped, then holds the line low for a few byte
  times, which the host reads as zero bytes (harness.held_low_reply);
- bursts of END bytes at random moments;
- the broker killed and restarted at the same port, without its store.

Every module writes down each answer with the time the request reached it
(harness.Recording). A published value must be the module's answer to the
first request for that point made after the time of reading in the
payload: a stale value, a late answer taken for the next point's, a value
credited to another point or a failed read published as a value all
differ from it.

Faults to which the CRC-8 is blind are left out: through them a wrong
value can pass any host, which is not what this soak is about. They are
even bit flips, garbage frames, leading zeros, and garbage after a good
answer (belvan-sim's noise): the gateway asks again within the
millisecond before such garbage comes, and in the next exchange it
passes the CRC-8 one time in 256 when it comes ahead of the answer, or,
where it collides with the request, can AND it into another valid
request. The zero bytes after a damaged answer would pass the CRC-8 ahead
of the next answer too (its initial value is 0), but a host that lets the
line settle after a damaged answer takes them off first: a gateway that
does not is caught (soak.BROKEN).

Exit status 0 when nothing is wrong (0 wrong values, no worker restart, a
clean stop), 1 otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import statistics
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    BUS,
    GATEWAY_ID,
    Broker,
    BusPlan,
    Gateway,
    Subscriber,
    Truth,
    check,
    eventually,
    gateway_config,
    point_topic,
    rss_kib,
)

from belvan_sim import VirtualBus  # noqa: E402

SLOW_ADDRESS = 0x23  # the module that answers 15 ms late now and then
# Modules late in other ways: one that turns slow (40 ms) for 20 answers
# after every 200 in time, one whose late answers (15 ms) come in runs of 6.
LATE_WAYS = {0x24: {"slow_after": 200, "slow_for": 20, "slow_delay": 0.04}, 0x22: {"slow": 0.03, "burst": 6}}
COMMAND = {"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30, "read_back": "counter"}
COMMAND_EVERY = 0.3  # seconds between two commands
BURST_EVERY = 0.7  # mean seconds between two bursts of END bytes
BURST_MOST = 40  # END bytes in a burst, at most
UNPLUGGED = 1.0  # seconds the adapter stays away
BROKER_DOWN = 1.0  # seconds the broker stays away
WARM_UP = 5.0  # seconds before the first memory sample counted
TRIGGER = bytes((5, 0x30))


# Ways to break the gateway on purpose, each as code that a sitecustomize
# module runs in the supervisor and in the worker: the soak must report
# wrong values for each of them.
BROKEN = {
    # After a silence the next request goes out at once: a late answer is
    # taken for the next point's.
    "no settle after a silence": """
from belvan_gateway import port
port.SETTLE_AFTER = frozenset()
""",
    # After a damaged answer the next request goes out at once: the zero
    # bytes of a line held low after it are taken for the next answer's
    # header, and that header for data.
    "no settle after a damaged answer": """
from belvan_gateway import port
port.SETTLE_AFTER = port.SETTLE_AFTER - {"EER"}
""",
    # A read that failed is published as the value 0.
    "a failed read published as 0": """
from belvan_gateway import worker
_publish_point = worker.Worker._publish_point
def publish_point(self, module, point, outcome, wall):
    if outcome.kind in ("DSC", "EER"):
        outcome = outcome._replace(kind="value", value=b"" if point.operation == "data" else 0)
    return _publish_point(self, module, point, outcome, wall)
worker.Worker._publish_point = publish_point
""",
    # Now and then a value is credited to the point read after it.
    "a value credited to the next point": """
from belvan_gateway import worker
_publish_point = worker.Worker._publish_point
held = []
values = [0]
def publish_point(self, module, point, outcome, wall):
    if held and outcome.kind == "value" and type(held[0].value) is type(outcome.value) and outcome.value != held[0].value:
        outcome = held.pop()
    elif not held and outcome.kind == "value":
        values[0] += 1
        if values[0] % 20 == 0:
            held.append(outcome)
    return _publish_point(self, module, point, outcome, wall)
worker.Worker._publish_point = publish_point
""",
    # A read that failed publishes the point's last good value again, with the new time.
    "the last good value again after a failed read": """
from belvan_gateway import worker
_publish_point = worker.Worker._publish_point
last = {}
def publish_point(self, module, point, outcome, wall):
    key = (module.name, point.name)
    if outcome.kind == "value":
        last[key] = outcome
    elif key in last:
        outcome = last[key]
    return _publish_point(self, module, point, outcome, wall)
worker.Worker._publish_point = publish_point
""",
}


@dataclass(frozen=True)
class Generation:
    """One life of the bus: its faults, and what else happens meanwhile."""

    name: str
    share: float  # of the soak's time
    faults: dict[str, Any] = field(default_factory=dict)  # VirtualBus keywords
    held_low: float = 0.0  # share of the truth modules' answers damaged, then the line held low
    absent: tuple[int, ...] = ()  # truth modules left out
    bursts: bool = False
    broker_restart: bool = False
    kill: bool = True  # the bus process killed; else stopped, its link removed


GENERATIONS = (
    Generation("clean", 0.2),
    Generation("corrupted, dropped and split answers, the line held low after some; a module missing; "
               "the broker restarted", 0.3, dict(corrupt=0.03, drop=0.01, split=0.01), held_low=0.02,
               absent=(0x24,), bursts=True, broker_restart=True, kill=False),
    Generation("answers late behind a 9.5 ms latency timer", 0.15, dict(latency_timer=0.0095), bursts=True),
    Generation("a babbling device; corrupted answers", 0.35, dict(babble=0.002, corrupt=0.02), bursts=True,
               broker_restart=True),
)


@dataclass
class SoakResult:
    seconds: float = 0.0
    exchanges: int = 0
    verdict: dict[str, Any] = field(default_factory=dict)
    broker_restarts: int = 0
    adapter_losses: int = 0
    reconnect_s: list[float] = field(default_factory=list)
    reopen_s: list[float] = field(default_factory=list)
    commands: dict[str, int] = field(default_factory=dict)
    acknowledged_triggers: int = 0
    availability: dict[str, int] = field(default_factory=dict)  # "offline"/"online" messages of the modules
    memory: dict[str, Any] = field(default_factory=dict)
    worker_restarts: int = 0
    exit_status: Optional[int] = None
    late_bytes: int = 0
    settle: dict[str, Any] = field(default_factory=dict)  # the settling's rule and counts (last health)
    generations: list[str] = field(default_factory=list)
    bursts: int = 0
    held_low: int = 0  # answers sent damaged, then the line held low
    sim_errors: list[str] = field(default_factory=list)

    def problems(self) -> list[str]:
        found = []
        if self.verdict.get("wrong"):
            found.append(f"{self.verdict['wrong']} wrong values, e.g. {self.verdict['wrong_examples'][:3]}")
        if not self.verdict.get("values"):
            found.append("no value was published")
        if self.worker_restarts:
            found.append(f"the worker was restarted {self.worker_restarts} times")
        if self.exit_status != 0:
            found.append(f"the gateway did not stop cleanly on SIGTERM (exit status {self.exit_status})")
        if len(self.reconnect_s) < self.broker_restarts:
            found.append(f"{self.broker_restarts - len(self.reconnect_s)} broker restarts without a reconnect")
        if len(self.reopen_s) < self.adapter_losses:
            found.append(f"{self.adapter_losses - len(self.reopen_s)} adapter losses without values after")
        if self.commands.get("DONE", 0) > self.acknowledged_triggers:
            found.append(f"{self.commands['DONE']} commands DONE, but the module acknowledged only "
                         f"{self.acknowledged_triggers}")
        if self.sim_errors:
            found.append(f"module handlers failed: {self.sim_errors[0][-300:]}")
        return found

    def table(self) -> str:
        v = self.verdict
        failures = ", ".join(f"{kind} {count:,}" for kind, count in v.get("failures", {}).items()) or "none"

        def times(values: list[float]) -> str:
            if not values:
                return "none"
            return (f"{len(values)}: median {statistics.median(values):.2f} s, max {max(values):.2f} s")

        memory = self.memory
        rows = [
            ("run", f"{self.seconds:.0f} s, {len(self.generations)} generations of the bus"),
            ("exchanges (on the bus)", f"{self.exchanges:,}"),
            ("values published and checked", f"{v.get('values', 0):,}"),
            ("failed reads published, by kind", failures),
            ("wrong values", f"{v.get('wrong', 0)}"),
            ("late bytes taken off the line (last health)", f"{self.late_bytes:,}"),
            ("settling (last health): rule; short settles, widened, waited before talking",
             f"{self.settle.get('rule', '?')}; {self.settle.get('short_settles', 0):,}, "
             f"{self.settle.get('widened', 0):,}, {self.settle.get('waited_before_talk', 0):,}"),
            ("broker restarts; reconnect (broker back → first live message)",
             f"{self.broker_restarts}; {times(self.reconnect_s)}"),
            ("adapter losses; reopen (bus back → first read on it)", f"{self.adapter_losses}; {times(self.reopen_s)}"),
            ("bursts of END bytes", f"{self.bursts}"),
            ("answers damaged, then the line held low", f"{self.held_low:,}"),
            ("module availability messages", ", ".join(f"{k} {n}" for k, n in sorted(self.availability.items()))),
            ("commands (trigger with read-back), by outcome",
             ", ".join(f"{k} {n}" for k, n in sorted(self.commands.items())) or "none"),
            ("worker restarts; exit status on SIGTERM", f"{self.worker_restarts}; {self.exit_status}"),
        ]
        for name in ("worker", "supervisor"):
            m = memory.get(name)
            if m:
                rows.append((f"{name} RSS (KiB): after warm-up → end (max)",
                             f"{m['after_warm_up']:,} → {m['end']:,} ({m['max']:,}); growth {m['growth']:+,}"))
        return "\n".join(["| | |", "|---|---|"] + [f"| {a} | {b} |" for a, b in rows])


class Soak:
    def __init__(self, folder: Path, rate: int, seed: int, say: Callable[[str], None], patch: Optional[str],
                 settings: Optional[dict[str, Any]] = None) -> None:
        self.folder = folder
        self.rate = rate
        self.rng = random.Random(seed)
        self.seed = seed
        self.say = say
        self.link = str(folder / "bus")
        self.records = folder / "records.txt"
        self.plan = BusPlan(dead=True, slow_address=SLOW_ADDRESS, late=LATE_WAYS, commands=[COMMAND])
        self.broker = Broker(folder).start()
        self.subscriber = Subscriber(self.broker.port, (f"belvan/{GATEWAY_ID}/#",))
        config = gateway_config(self.broker.port, self.link, rate, self.plan, gateway=settings or {})
        self.gateway = Gateway(folder, config, patch=patch)
        self.bus: Optional[VirtualBus] = None
        self.result = SoakResult()
        self.bus_starts: list[float] = []
        self.broker_starts: list[float] = []
        self.samples: list[tuple[float, int, int]] = []  # (seconds, worker KiB, supervisor KiB)
        self.commands_sent = 0

    # -- the bus ---------------------------------------------------------------------

    def start_bus(self, generation: Generation, number: int) -> None:
        modules = self.plan.sim_modules(records=str(self.records), base=self.rng.randrange(1 << 32),
                                        seed=self.seed * 1000 + number, held_low=generation.held_low,
                                        absent=generation.absent)
        self.bus = VirtualBus(modules, link=self.link, seed=self.seed + number, **generation.faults)
        self.bus.start()
        self.bus_starts.append(time.time())

    def count_exchanges(self) -> None:
        if self.bus is not None:
            self.result.exchanges += len(self.bus.received())
            self.bus.clear()

    def lose_bus(self, generation: Generation) -> None:
        """The adapter goes away: the bus process killed or stopped."""
        assert self.bus is not None
        self.count_exchanges()
        errors = self.bus.errors()
        self.result.sim_errors += errors
        if generation.kill and self.bus.pid is not None:
            os.kill(self.bus.pid, signal.SIGKILL)
        self.bus.close()  # reaps it, and removes the link a killed bus leaves
        self.bus = None

    # -- the loop --------------------------------------------------------------------

    def run(self, seconds: float, generations: tuple[Generation, ...] = GENERATIONS, cycles: int = 1) -> SoakResult:
        started = time.time()
        self.start_bus(generations[0], 0)
        self.gateway.start()
        eventually(self.gateway.worker, what="the gateway's worker")
        number = 0
        try:
            for cycle in range(cycles):
                for index, generation in enumerate(generations):
                    if number > 0:
                        time.sleep(UNPLUGGED)
                        self.start_bus(generation, number)
                    self.result.generations.append(generation.name)
                    self.say(f"  generation {number + 1}: {generation.name}")
                    self.live(generation, seconds * generation.share / cycles, started)
                    last = cycle == cycles - 1 and index == len(generations) - 1
                    if not last:
                        self.lose_bus(generation)
                        self.result.adapter_losses += 1
                    number += 1
            self.count_exchanges()
        finally:
            self.result.exit_status = self.gateway.stop()
            time.sleep(0.5)  # the last messages reach the subscriber
            if self.bus is not None:
                self.result.sim_errors += self.bus.errors()
                self.bus.close()
            self.subscriber.close()
            self.broker.stop()
        self.result.seconds = time.time() - started
        self.finish()
        return self.result

    def live(self, generation: Generation, seconds: float, started: float) -> None:
        """Let the gateway work on this generation's bus for ``seconds``."""
        now = time.time()
        end = now + seconds
        next_command = now
        next_burst = now + self.rng.expovariate(1 / BURST_EVERY) if generation.bursts else float("inf")
        restart_at = now + seconds / 2 if generation.broker_restart else float("inf")
        next_sample = now
        next_count = now + 5.0
        while now < end:
            if now >= next_command:
                self.subscriber.publish(f"belvan/{GATEWAY_ID}/{BUS}/probe/trigger/set", "")
                self.commands_sent += 1
                next_command = now + COMMAND_EVERY
            if now >= next_burst:
                assert self.bus is not None
                self.bus.inject(b"\xc0" * self.rng.randint(1, BURST_MOST))
                self.result.bursts += 1
                next_burst = now + self.rng.expovariate(1 / BURST_EVERY)
            if now >= restart_at:
                self.restart_broker()
                restart_at = float("inf")
            if now >= next_sample:
                self.sample(now - started)
                next_sample = now + 1.0
            if now >= next_count:
                self.count_exchanges()  # keeps the bus's own record of frames short
                next_count = now + 5.0
            time.sleep(0.02)
            now = time.time()

    def restart_broker(self) -> None:
        self.broker.kill()
        self.result.broker_restarts += 1
        time.sleep(BROKER_DOWN)
        self.broker.start()
        self.broker_starts.append(time.time())

    def sample(self, at: float) -> None:
        worker = self.gateway.worker()
        if worker is None:
            return
        try:
            self.samples.append((at, rss_kib(worker), rss_kib(self.gateway.pid)))
        except (OSError, ValueError):
            pass

    # -- the verdict -------------------------------------------------------------------

    def finish(self) -> None:
        result = self.result
        messages = list(self.subscriber.messages)
        truth = Truth(self.records)
        result.verdict = check(messages, self.plan, truth).as_dict()
        result.acknowledged_triggers = truth.count(TRIGGER, "signal")
        result.held_low = sum(truth.count(request, "reply") for request in truth.records)
        outcomes: Counter[str] = Counter()
        availability: Counter[str] = Counter()
        prefix = f"belvan/{GATEWAY_ID}/{BUS}/"
        for message in messages:
            if message.topic == prefix + "probe/trigger/result":
                outcomes[json.loads(message.payload)["outcome"]] += 1
            elif message.topic.endswith("/availability") and not message.retain:
                availability[message.payload.decode()] += 1
        result.commands = dict(outcomes)
        result.availability = dict(availability)
        health = [m for m in messages if m.topic == prefix + "health"]
        if health:
            last = json.loads(health[-1].payload)
            result.late_bytes = last["late_bytes"]
            result.settle = last.get("settle", {})
        result.worker_restarts = sum(1 for record in self.gateway.log() if record.get("event") == "worker_restart")
        # Reconnect: from the broker's start to the first live (not retained) message of the gateway.
        for start in self.broker_starts:
            first = next((m.at for m in messages if m.at >= start and not m.retain and m.topic.startswith(prefix)), None)
            if first is not None:
                result.reconnect_s.append(first - start)
        # Reopen: from the new bus's start to the first read on it (the payload's time of reading).
        points = {point_topic(p.module, p.name) for p in self.plan.points}
        read_times = sorted(json.loads(m.payload)["timestamp"] for m in messages if m.topic in points)
        for start in self.bus_starts[1:]:
            first = next((t for t in read_times if t >= start), None)
            if first is not None:
                result.reopen_s.append(first - start)
        after = [s for s in self.samples if s[0] >= WARM_UP] or self.samples
        if after:
            for name, column in (("worker", 1), ("supervisor", 2)):
                result.memory[name] = {"after_warm_up": after[0][column], "end": after[-1][column],
                                       "max": max(s[column] for s in after),
                                       "growth": after[-1][column] - after[0][column]}
            result.memory["samples"] = self.samples


def soak(seconds: float, *, rate: int = 115, seed: int = 1, say: Callable[[str], None] = print,
         patch: Optional[str] = None, generations: tuple[Generation, ...] = GENERATIONS, cycles: int = 1,
         folder: Optional[Path] = None, settings: Optional[dict[str, Any]] = None) -> SoakResult:
    """Soak for ``seconds``; ``settings``: more of the gateway's [gateway] table."""
    with tempfile.TemporaryDirectory(prefix="belvan-gwsoak-") as temporary:
        return Soak(folder or Path(temporary), rate, seed, say, patch, settings).run(seconds, generations, cycles)


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=120.0, help="length of one cycle of generations")
    parser.add_argument("--cycles", type=int, default=1, help="cycles of the generations (each cycle --seconds long)")
    parser.add_argument("--rate", type=int, default=115, choices=(115, 921), help="line rate in kbit/s")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", metavar="FILE", help="also write the result as JSON to FILE")
    args = parser.parse_args(argv)
    say = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
    say(f"soak: {args.cycles} x {args.seconds:g} s at {args.rate} kbit/s, load average {os.getloadavg()[0]:.2f}")
    result = soak(args.seconds * args.cycles, rate=args.rate, seed=args.seed, say=say, cycles=args.cycles)
    print(result.table())
    problems = result.problems()
    for problem in problems:
        print(f"PROBLEM  {problem}")
    if args.json:
        Path(args.json).write_text(json.dumps(result.__dict__, indent=1, default=str))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
