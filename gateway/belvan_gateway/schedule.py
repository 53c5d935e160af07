"""Which point to read next, and which modules are offline.

Each point has a due time. The next read is the point due earliest, so
that when the bus has no room for every period, the point that waited
longest goes first and none starves. A point's next due time is its last
due time plus its period, but never before the read that just started:
a bus that falls behind does not burst to catch up.

A module that fails ``threshold`` times in a row (silence or a damaged
answer: nobody answered) goes offline. Its points are then not read;
instead one of them is read as a probe, at back-off steps that double up
to a cap, so that a dead module costs the bus one silence per step. Its
first answer brings it back.
"""

from __future__ import annotations

import math
from operator import attrgetter
from dataclasses import dataclass, field
from typing import Optional

from .config import Module, Point

FAILURES = frozenset({"DSC", "EER"})  # outcomes that say nobody (intact) answered


@dataclass(eq=False)
class PointState:
    point: Point
    module: ModuleState
    due: float


_due = attrgetter("due")


@dataclass(eq=False)
class ModuleState:
    module: Module
    points: list[PointState] = field(default_factory=list)
    online: Optional[bool] = None  # None until it answered, or failed enough
    failures: int = 0  # failures in a row
    backoff: float = 0.0  # the probe step now in force
    probe_due: float = 0.0
    earliest: Optional[PointState] = None  # the point due first (the first of equals)

    def refresh(self) -> None:
        """Find the point due first again, after a due time changed."""
        self.earliest = min(self.points, key=_due) if self.points else None


class Schedule:
    def __init__(self, modules: list[Module], points: list[Point], *, threshold: int, backoff: float,
                 backoff_max: float, now: float) -> None:
        self.threshold = threshold
        self.backoff_initial = backoff
        self.backoff_max = backoff_max
        self.modules = {module.name: ModuleState(module) for module in modules}
        self.points: list[PointState] = []
        for point in points:
            state = PointState(point, self.modules[point.module], now)
            self.points.append(state)
            state.module.points.append(state)
        for module in self.modules.values():
            module.refresh()

    def next(self) -> Optional[tuple[float, PointState]]:
        """(due time, point) of the next read, or None when there are no points.
        An offline module takes part with one probe at its probe time."""
        # Called before every exchange: each module keeps its earliest
        # point, so this looks at modules only. Ties go to the first module.
        best: Optional[PointState] = None
        best_due = math.inf
        for module in self.modules.values():
            earliest = module.earliest
            if earliest is None:
                continue
            due = module.probe_due if module.online is False else earliest.due
            if due < best_due:
                best_due, best = due, earliest
        return None if best is None else (best_due, best)

    def all_due(self, now: float) -> None:
        """Every point due now (at the latest), as after the bus came back."""
        for state in self.points:
            state.due = min(state.due, now)
        for module in self.modules.values():
            module.refresh()

    def read_done(self, state: PointState, started: float) -> None:
        """A point was read (with whatever outcome): its next due time."""
        state.due = max(state.due + state.point.period, started)
        state.module.refresh()

    def taken_back(self, state: PointState, due: float) -> None:
        """A read handed over was taken back before it ran: due as before."""
        state.due = due
        state.module.refresh()

    def account(self, module_name: str, kind: str, now: float) -> Optional[bool]:
        """Count an outcome of an exchange with a module; returns True when
        it brought the module online, False when it took it offline, else
        None. An interrupted exchange counts for nothing."""
        module = self.modules[module_name]
        if kind == "interrupted":
            return None
        if kind not in FAILURES:
            module.failures = 0
            if module.online is not True:
                module.online = True
                return True
            return None
        module.failures += 1
        if module.online is False:
            # A failed probe: the next step is twice as long, up to the cap.
            module.backoff = min(module.backoff * 2, self.backoff_max)
            module.probe_due = now + module.backoff
            return None
        if module.failures >= self.threshold:
            module.online = False
            module.backoff = self.backoff_initial
            module.probe_due = now + module.backoff
            return False
        return None


class CommandShare:
    """How much of the bus commands may take while points are due.

    Commands go first, but not without bound: while points are due, they
    take at most ``share`` of the bus time and polling keeps the rest. Reads
    earn commands credit, ``share / (1 - share)`` seconds for each second of
    bus time a read takes; a command run while a point is due spends its own
    bus time. While the credit is below zero, the due point goes first. The
    credit is capped at ``burst`` seconds (or at what one read earns, if
    that is more), so that a quiet spell lets a few commands go at once, but
    a due point never waits more than that (and the exchange in progress)
    behind them. When no point is due, commands take the bus freely: that
    time is nobody's.
    """

    EPSILON = 1e-9  # seconds: sums of exchange times that come out at zero are zero

    def __init__(self, share: float, burst: float) -> None:
        assert 0 < share < 1
        self.rate = share / (1 - share)
        self.burst = burst
        self.credit = burst

    def may_go(self, point_due: bool) -> bool:
        """Whether a ready command goes before the point that is due (if any)."""
        return not point_due or self.credit > -self.EPSILON

    def read(self, busy: float) -> None:
        earned = busy * self.rate
        self.credit = min(max(self.burst, earned), self.credit + earned)

    def command(self, busy: float, point_due: bool) -> None:
        if point_due:
            self.credit -= busy
