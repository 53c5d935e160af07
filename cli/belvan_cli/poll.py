"""``belvan poll``: one exchange again and again, with statistics at the end."""

from __future__ import annotations

import math
import statistics
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Any

import belvan

from .common import EXIT_OK, EXIT_REFUSED, Failure, Interrupts, is_interrupt, system_failure
from .engine_bus import SETTLE_AFTER, EngineBus
from .operations import Call, Outcome, outcome_fields, perform, request_failure, value_text
from .output import Output, clock


def percentile(ordered: list[float], share: float) -> float:
    """Nearest-rank percentile of sorted values: the smallest value that at
    least ``share`` of them do not exceed."""
    rank = max(1, math.ceil(share * len(ordered)))
    return ordered[rank - 1]


def rtt_summary(rtts: list[float]) -> dict[str, float] | None:
    """min, median, p99 and max in milliseconds, or None without values."""
    if not rtts:
        return None
    ordered = sorted(rtts)
    figures = {
        "min": ordered[0],
        "median": statistics.median(ordered),
        "p99": percentile(ordered, 0.99),
        "max": ordered[-1],
    }
    return {name: round(seconds * 1000, 3) for name, seconds in figures.items()}


@dataclass
class PollStats:
    outcomes: Counter[str] = field(default_factory=Counter)
    rtts: list[float] = field(default_factory=list)
    exchanges: int = 0
    late: int = 0  # exchanges after which a late answer (or bytes of one) was taken off the line
    settling: float = 0.0  # seconds spent letting the line settle
    started: float = field(default_factory=time.monotonic)

    def add(self, outcome: Outcome) -> None:
        self.exchanges += 1
        self.outcomes[outcome.kind] += 1
        if outcome.answered:
            self.rtts.append(outcome.rtt)

    @property
    def all_ok(self) -> bool:
        return all(kind in ("value", "DONE") for kind in self.outcomes)

    def fields(self) -> dict[str, Any]:
        return {
            "type": "summary",
            "exchanges": self.exchanges,
            "seconds": round(time.monotonic() - self.started, 3),
            "outcomes": dict(self.outcomes),
            "answered": len(self.rtts),
            "rtt_ms": rtt_summary(self.rtts),
            "late": self.late,
            "settling_ms": round(self.settling * 1000, 3),
        }


def _outcomes_text(outcomes: Counter[str]) -> str:
    order = {"value": 0, "DONE": 1, "BUSY": 2}
    kinds = sorted(outcomes, key=lambda kind: (order.get(kind, 3), kind))
    return ", ".join(f"{kind} {outcomes[kind]}" for kind in kinds) or "none"


def print_summary(out: Output, call: Call, device: str, stats: PollStats) -> None:
    fields = stats.fields()
    if out.json:
        out.record(fields)
        return
    plural = "" if stats.exchanges == 1 else "s"
    out.line(f"{call.label} on {device}: {stats.exchanges} exchange{plural} in {fields['seconds']:.2f} s")
    out.line(f"  outcomes: {_outcomes_text(stats.outcomes)}")
    rtt = fields["rtt_ms"]
    if rtt is not None:
        out.line(
            f"  round trip of {fields['answered']} answered: min {rtt['min']:.3f} ms, median {rtt['median']:.3f} ms, "
            f"p99 {rtt['p99']:.3f} ms, max {rtt['max']:.3f} ms"
        )
    if stats.late:
        out.line(f"  late answers: {stats.late} taken off the line after the link had given up, "
                 f"in {fields['settling_ms'] / 1000:.2f} s of settling")


def report_late(out: Output, stats: PollStats) -> None:
    """The note on stderr when answers came late, as scan gives it."""
    if not stats.late:
        return
    exchanges = "exchange" if stats.late == 1 else "exchanges"
    out.error(f"answers came late: after {stats.late} {exchanges} that met silence (DSC) or damage (EER), an answer "
              "came once the link had given up: it was taken off the line, never counted for the next exchange",
              "an adapter's latency timer holds answers back, or a module is too slow for the link's 10 ms: "
              "`belvan doctor` measures both")


def run_poll(
    bus: belvan.RS485,
    call: Call,
    out: Output,
    interrupts: Interrupts,
    *,
    device: str,
    interval: float,
    count: int | None,
) -> int:
    """Exchange until ``count`` is reached or Ctrl-C, then print the summary.

    On an ``EngineBus`` the engine takes a late answer off the line after a
    silence or a damaged answer, so that the next exchange never takes it
    for its own, and the summary counts it; elsewhere someone else settles
    the line (a gateway that shares its bus).

    Exit status 0 when every exchange gave a value or DONE, 1 when any gave
    BUSY, a signal or silence, 2 when the system failed (after the summary).
    """
    stats = PollStats()
    failure: Failure | None = None
    due = time.monotonic()
    wall_offset = time.time() - due
    try:
        while count is None or stats.exchanges < count:
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            started = time.monotonic()
            try:
                outcome = perform(bus, call)
            except belvan.ErrFatal as exc:
                if is_interrupt(exc):
                    interrupts.mark()
                    break
                failure = system_failure(exc, device)
                break
            except ValueError as exc:
                raise request_failure(exc) from None
            stats.add(outcome)
            _report(out, call, stats.exchanges, started + wall_offset, outcome)
            if isinstance(bus, EngineBus):
                # Bytes after a silence or a damaged answer may be a late
                # answer; those let end before a request that followed an
                # answer are the garbage after it, no sign of lateness.
                settled = bus.settled
                if settled.late and outcome.kind in SETTLE_AFTER:
                    stats.late += 1
                if settled.late or outcome.kind in SETTLE_AFTER:  # else nothing was settled
                    stats.settling += settled.seconds
            # A fixed schedule, but never a burst to catch up after a late exchange.
            due = max(due + interval, time.monotonic() if interval else due)
    except KeyboardInterrupt:
        interrupts.mark()
    # A second Ctrl-C from here on is ignored: the summary is on its way.
    if isinstance(bus, EngineBus):
        bus.close()  # waits for an exchange that a Ctrl-C left on the line
    print_summary(out, call, device, stats)
    report_late(out, stats)
    if failure is not None:
        raise failure
    return EXIT_OK if stats.all_ok else EXIT_REFUSED


def _report(out: Output, call: Call, number: int, wall: float, outcome: Outcome) -> None:
    if out.json:
        out.record({"type": "exchange", "n": number, "time": round(wall, 6), **outcome_fields(call.op, outcome),
                    "rtt_ms": round(outcome.rtt * 1000, 3) if outcome.answered else None})
        out.flush()
    else:
        rtt = f"{outcome.rtt * 1000:8.3f} ms" if outcome.answered else " " * 11
        out.line(f"{number:6d}  {clock(wall)}  {rtt}  {value_text(call.op, outcome)}")
        out.flush()
