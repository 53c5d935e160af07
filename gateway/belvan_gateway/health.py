"""Bus health: exchanges by outcome, round trips, the duty cycle and the
counts of what went wrong, per bus and per module.

A worker keeps one ``BusHealth`` and sends its ``snapshot()`` (plain data)
to the supervisor, which serves it to Prometheus, and publishes it on the
bus's health topic.
"""

from __future__ import annotations

import bisect
import time
from collections import Counter, deque
from dataclasses import dataclass, field
from typing import Any, Optional

RTT_BUCKETS = (0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.015, 0.02, 0.05, 0.1, 0.25)
"""Upper bounds in seconds of the round-trip histogram (the link gives up
10 ms after the last byte, so most answers lie below 0.02)."""

DUTY_WINDOW = 10.0  # seconds over which the duty cycle is reported
# The engine's counts of its adaptive settling, as the health reports them:
# damaged answers settled short (the module's answer had come whole), late
# answers that widened a module's settling back to settle_wait, requests
# held back while bytes were arriving.
SETTLE_COUNTS = ("short_settles", "widened", "waited_before_talk")
READ_TIME_WEIGHT = 0.2  # how much each read moves a point's estimate of its bus time


@dataclass
class Histogram:
    counts: list[int] = field(default_factory=lambda: [0] * (len(RTT_BUCKETS) + 1))
    total: float = 0.0

    def observe(self, seconds: float) -> None:
        self.counts[bisect.bisect_left(RTT_BUCKETS, seconds)] += 1
        self.total += seconds

    def snapshot(self) -> dict[str, Any]:
        """Cumulative counts per upper bound, as Prometheus has them."""
        cumulative, running = [], 0
        for count in self.counts:
            running += count
            cumulative.append(running)
        return {"buckets": list(RTT_BUCKETS), "cumulative": cumulative, "sum": self.total, "count": running}


@dataclass
class PointHealth:
    numeric: bool
    period: float = 0.0
    value: Any = None  # the last good value
    last_success: Optional[float] = None  # wall time of the last good value
    state: Optional[str] = None  # "ok" or why the last read gave no value
    read_time: Optional[float] = None  # seconds of bus time a read takes, a moving mean of the latest

    def snapshot(self) -> dict[str, Any]:
        return {"numeric": self.numeric, "period": self.period, "value": self.value,
                "last_success": self.last_success, "state": self.state}


@dataclass
class ModuleHealth:
    points: dict[str, PointHealth] = field(default_factory=dict)
    outcomes: Counter[str] = field(default_factory=Counter)
    rtt: Histogram = field(default_factory=Histogram)
    online: Optional[bool] = None  # None until the module has answered or failed enough
    failures: int = 0  # failed exchanges in a row

    def snapshot(self) -> dict[str, Any]:
        return {"online": self.online, "failures": self.failures, "outcomes": dict(self.outcomes),
                "rtt": self.rtt.snapshot(), "points": {name: p.snapshot() for name, p in self.points.items()}}


class BusHealth:
    def __init__(self, bus: str, modules: list[str], points: list[tuple[str, str, bool, float]],
                 settle: str = "adaptive") -> None:
        """``points``: (module, point, numeric, period) of every point; ``settle``: the bus's rule."""
        self.bus = bus
        self.settle = settle
        self._settle_counts: Counter[str] = Counter()  # of the engines closed since the start
        self.modules = {name: ModuleHealth() for name in modules}
        for module, name, numeric, period in points:
            self.modules[module].points[name] = PointHealth(numeric, period)
        self.open = False
        self.reopens = 0  # times the device was opened again after it failed
        self.late_bytes = 0  # bytes taken off the line after silence or a damaged answer
        self.commands: Counter[str] = Counter()  # command outcomes, "refused" included
        self.busy_total = 0.0  # seconds the bus was taken, since the start
        self.command_busy_total = 0.0  # of which by commands (and their read-backs)
        self.started = time.monotonic()
        self._marks: deque[tuple[float, float, float]] = deque()  # (monotonic, busy_total, command_busy_total)

    def exchange(self, module: str, kind: str, rtt: float, busy: float, late: int, command: bool = False) -> None:
        health = self.modules[module]
        health.outcomes[kind] += 1
        if kind != "DSC" and kind != "interrupted":
            health.rtt.observe(rtt)
        self.busy_total += busy
        if command:
            self.command_busy_total += busy
        self.late_bytes += late

    def shared(self, busy: float, late: int) -> None:
        """An exchange for a client of the share: bus time that counts with the commands'."""
        self.busy_total += busy
        self.command_busy_total += busy
        self.late_bytes += late

    def point(self, module: str, name: str, state: str, value: Any = None, wall: Optional[float] = None) -> None:
        point = self.modules[module].points[name]
        point.state = state
        if state == "ok":
            point.value, point.last_success = value, wall

    def read(self, module: str, name: str, busy: float) -> None:
        """A point was read (whatever the outcome), taking ``busy`` seconds of the bus."""
        point = self.modules[module].points[name]
        if point.read_time is None:
            point.read_time = busy
        else:
            point.read_time += READ_TIME_WEIGHT * (busy - point.read_time)

    def poll_demand(self) -> float:
        """The share of the bus time that the points' periods ask for: each
        point's recent bus time per read over its period, summed. Over 1 the
        bus has no room for them. Points with period 0 (read whenever the bus
        is free), points not read yet and those of offline modules, which
        are probed instead, ask for nothing."""
        return sum(point.read_time / point.period
                   for module in self.modules.values() if module.online is not False
                   for point in module.points.values() if point.period > 0 and point.read_time is not None)

    def shares(self, now: Optional[float] = None) -> tuple[float, float]:
        """(duty cycle, command share) over the last DUTY_WINDOW seconds: the
        share of the time the bus was taken, and the share of that taken by
        commands."""
        now = time.monotonic() if now is None else now
        self._marks.append((now, self.busy_total, self.command_busy_total))
        while len(self._marks) > 2 and now - self._marks[1][0] >= DUTY_WINDOW:
            self._marks.popleft()
        then, busy_then, command_then = self._marks[0]
        busy = self.busy_total - busy_then
        duty = min(1.0, busy / (now - then)) if now - then > 0 else 0.0
        commands = min(1.0, (self.command_busy_total - command_then) / busy) if busy > 0 else 0.0
        return duty, commands

    def duty_cycle(self, now: Optional[float] = None) -> float:
        """Share of the last DUTY_WINDOW seconds that the bus was taken."""
        return self.shares(now)[0]

    def settle_closed(self, counts: dict[str, int]) -> None:
        """The adaptive settling's counts of an engine that closed (the device lost or given back)."""
        self._settle_counts.update(counts)

    def snapshot(self, mqtt: dict[str, Any], settle_counts: Optional[dict[str, int]] = None) -> dict[str, Any]:
        """``settle_counts``: those of the engine open now."""
        duty, command_share = self.shares()
        counts = self._settle_counts + Counter(settle_counts or {})
        return {
            "bus": self.bus,
            "time": round(time.time(), 3),
            "open": self.open,
            "reopens": self.reopens,
            "duty_cycle": round(duty, 4),
            "command_share": round(command_share, 4),
            "poll_demand": round(self.poll_demand(), 4),
            "late_bytes": self.late_bytes,
            "settle": {"rule": self.settle, **{name: counts[name] for name in SETTLE_COUNTS}},
            "commands": dict(self.commands),
            "mqtt": mqtt,
            "modules": {name: module.snapshot() for name, module in self.modules.items()},
        }
