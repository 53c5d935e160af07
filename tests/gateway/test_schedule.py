"""The schedule on its own clock: which point goes next, no starvation,
offline after exactly N failures, probes at doubling steps up to the cap."""

from __future__ import annotations

import random

import pytest
from belvan_gateway.config import Module, Point
from belvan_gateway.schedule import Schedule


def make(periods: dict[str, float], modules=("m",), threshold=3, backoff=1.0, backoff_max=8.0) -> Schedule:
    points = [Point(module=name.split(".")[0], name=name.split(".")[1], operation="word", command=1, period=period)
              for name, period in periods.items()]
    mods = [Module(name=m, bus="b", address=i + 1) for i, m in enumerate(modules)]
    return Schedule(mods, points, threshold=threshold, backoff=backoff, backoff_max=backoff_max, now=0.0)


def run(schedule: Schedule, until: float, cost: float) -> list[str]:
    """Read whatever is due, each read taking ``cost`` seconds; the order of reads."""
    now, order = 0.0, []
    while now < until:
        due, state = schedule.next()
        now = max(now, due)
        schedule.read_done(state, now)
        schedule.account(state.module.module.name, "value", now)
        order.append(state.point.name)
        now += cost
    return order


def test_points_keep_their_periods_while_the_bus_has_room():
    order = run(make({"m.fast": 0.1, "m.slow": 1.0}), until=10.0, cost=0.001)
    assert order.count("fast") == pytest.approx(100, abs=1)
    assert order.count("slow") == pytest.approx(10, abs=1)


def test_no_point_starves_when_the_bus_has_no_room():
    # Three points want 100 reads a second each; the bus manages 50 in all.
    order = run(make({"m.a": 0.01, "m.b": 0.01, "m.c": 0.0}), until=10.0, cost=0.02)
    counts = [order.count(name) for name in "abc"]
    assert min(counts) >= max(counts) - 1, counts
    # Round robin: every point within each three reads.
    assert all(len(set(order[i:i + 3])) == 3 for i in range(0, len(order) - 3))


def test_a_late_read_does_not_burst_to_catch_up():
    schedule = make({"m.p": 1.0})
    _, state = schedule.next()
    schedule.read_done(state, 0.0)
    schedule.read_done(state, 5.0)  # read five seconds late
    assert state.due == 5.0  # due at once, but only once
    schedule.read_done(state, 5.0)
    assert state.due == 6.0


def test_offline_after_exactly_the_threshold_of_failures_in_a_row():
    schedule = make({"m.p": 0.1}, threshold=3)
    assert schedule.account("m", "DSC", 0.0) is None
    assert schedule.account("m", "EER", 0.1) is None
    assert schedule.account("m", "NAK", 0.2) is True  # an answer: the count starts again, and it is online
    assert schedule.account("m", "DSC", 0.3) is None
    assert schedule.account("m", "DSC", 0.4) is None
    assert schedule.account("m", "DSC", 0.5) is False
    assert schedule.modules["m"].online is False


@pytest.mark.parametrize("kind", ["value", "DONE", "BUSY", "ACW", "NAK", "COL", "NOD", "ACN", "UND"])
def test_any_answer_is_a_sign_of_life(kind):
    schedule = make({"m.p": 0.1}, threshold=2)
    schedule.account("m", "DSC", 0.0)
    schedule.account("m", kind, 0.1)
    assert schedule.account("m", "DSC", 0.2) is None  # one failure in a row again, not two
    assert (schedule.modules["m"].online, schedule.modules["m"].failures) == (True, 1)  # None says offline too


def test_probes_double_their_step_up_to_the_cap_and_an_answer_ends_them():
    schedule = make({"m.p": 0.1, "n.q": 0.1}, modules=("m", "n"), threshold=1, backoff=1.0, backoff_max=8.0)
    assert schedule.account("m", "DSC", 0.0) is False
    steps = []
    now = 0.0
    for _ in range(7):
        due = schedule.modules["m"].probe_due
        steps.append(due - now)
        now = due
        schedule.account("m", "DSC", now)
    assert steps == [1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0]
    # While offline, its points wait for the probe; the other module's do not.
    due, state = schedule.next()
    assert state.module.module.name == "n"
    assert schedule.account("m", "value", now) is True
    assert schedule.modules["m"].failures == 0


def test_an_interrupted_exchange_counts_for_nothing():
    schedule = make({"m.p": 0.1}, threshold=1)
    assert schedule.account("m", "interrupted", 0.0) is None
    assert schedule.modules["m"].online is None and schedule.modules["m"].failures == 0


def reference_next(schedule: Schedule):
    """The next read worked out from scratch: the earliest due point of the
    modules that are not offline, or an offline module's probe; ties go to
    the first module, and within it to the first point."""
    best = None
    for module in schedule.modules.values():
        if not module.points:
            continue
        earliest = min(module.points, key=lambda p: p.due)
        due = module.probe_due if module.online is False else earliest.due
        if best is None or due < best[0]:
            best = (due, earliest)
    return best


def test_the_next_read_is_always_the_one_worked_out_from_scratch():
    # Random periods, outcomes, failures and returns of the bus: the
    # schedule's own bookkeeping must never fall behind what it stands for.
    rng = random.Random(4)
    periods = {f"{m}.p{i}": rng.choice([0.0, 0.0, 0.05, 0.1, 1.0]) for m in "abcd" for i in range(rng.randint(1, 4))}
    schedule = make(periods, modules=("a", "b", "c", "d", "e"), threshold=2, backoff=0.2, backoff_max=1.0)
    now = 0.0
    for step in range(5000):
        expected = reference_next(schedule)
        assert schedule.next() == expected, step
        due, state = expected
        now = max(now, due) + rng.choice([0.0, 0.001, 0.003])
        schedule.read_done(state, now)
        kind = rng.choice(["value"] * 6 + ["DSC", "EER", "NAK"])
        schedule.account(state.module.module.name, kind, now)
        if rng.random() < 0.005:
            schedule.all_due(now)
