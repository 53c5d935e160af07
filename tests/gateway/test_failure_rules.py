"""The rules of the failure handling (docs/gateway.md, "When things
fail"), each where it shows exactly: the settling on a port of its own
over a scripted bus, the back-offs on a clock of the test's, and what a
consumer sees end to end. Each test fails when its rule is changed."""

from __future__ import annotations

import io
import math
import os
import select
import time
from typing import Any

import pytest
from belvan_gateway import worker as worker_module
from belvan_gateway.config import Module as ModuleSettings
from belvan_gateway.config import Point, parse
from belvan_gateway.log import Log
from belvan_gateway.port import CAPACITY, Port
from belvan_gateway.schedule import Schedule
from belvan_gateway.share import Request
from belvan_gateway.supervisor import STABLE, Supervisor
from belvan_gateway.worker import Job, Pending, Worker
from belvan_sim import ACW, Module, Reply, Silence, crc8, data_frame, encode_frame
from belvan_wire.settle import LineWatch
from gwsupport import gateway_config, to_toml

# -- what shows a module alive ---------------------------------------------------------


@pytest.mark.parametrize("kind", ["value", "DONE", "BUSY", "ACW", "NAK", "NOD", "COL", "ACN", "UND"])
def test_any_answer_between_two_failures_keeps_the_module_online(kind):
    # Threshold 2: failure, answer, failure is one failure in a row, not three.
    schedule = Schedule([ModuleSettings(name="m", bus="b", address=1)],
                        [Point(module="m", name="p", operation="word", command=1, period=0.1)],
                        threshold=2, backoff=1.0, backoff_max=8.0, now=0.0)
    for at, outcome in enumerate(("DSC", kind, "EER")):
        schedule.account("m", outcome, float(at))
    state = schedule.modules["m"]
    assert (state.online, state.failures) == (True, 1)


# -- settling, on a port over a scripted bus -------------------------------------------

WORD = data_frame(b"\x34\x12")  # the answer 0x1234 to askWord
_CONTENT = b"\x00\x00\x34\x12"
DAMAGED = encode_frame(_CONTENT + bytes((crc8(_CONTENT) ^ 0x01,)))  # one bit off: EER
SHORT = data_frame(b"\x07")  # one data byte, below a min_length of 2
GARBAGE = b"\x55\x0f\x33\xaa\x11"  # no END, no ESC
BABBLE = b"\x55" * 8000  # 0.7 s of garbage at 115,200 bit/s


def then(frame: bytes, more: bytes, pause: float, delay: float = 0.0) -> Reply:
    """``frame``, then ``more`` after ``pause`` seconds."""
    return Reply(frame + more, delay=delay, split=len(frame), pause=pause)


# A silence is 10 ms without a byte; settle_wait is 0.3 s and settle_limit
# 1 s unless a case says otherwise. Every pause in a case is far from the
# limit it tests, so that a late byte (a busy machine) cannot change the case.
SETTLING = [
    # (what, script item, operation, lengths, outcome, bytes taken off the line)
    ("a late answer after a silence", Reply(WORD, delay=0.03), "word", None, "DSC", len(WORD)),
    ("garbage after a damaged answer", then(DAMAGED, GARBAGE, 0.02), "word", None, "EER", len(GARBAGE)),
    ("garbage after an answer shorter than min_length", then(SHORT, GARBAGE, 0.02), "data", (2, 8), "EER",
     len(GARBAGE)),
    ("garbage after a right answer: the next request's flush takes it", then(WORD, GARBAGE, 0.02), "word", None,
     "value", 0),
    # Bytes within 10 ms of a late frame belong to it; a frame over, the watch ends.
    ("bytes 3 ms after a late answer", then(WORD, GARBAGE, 0.003, delay=0.03), "word", None, "DSC",
     len(WORD) + len(GARBAGE)),
    ("bytes 250 ms after a late answer", then(WORD, GARBAGE, 0.25, delay=0.03), "word", None, "DSC", len(WORD)),
    # A stray END 20 ms in is no frame: the late answer 40 ms after it is still waited for.
    ("a stray END, then the late answer", then(b"\xc0", WORD, 0.04, delay=0.02), "word", None, "DSC",
     1 + len(WORD)),
    # settle_wait: nothing came in it, nothing after it is waited for.
    ("an answer later than settle_wait", Reply(WORD, delay=0.45), "word", None, "DSC", 0),
]


def exchange(start_bus, item: Any, operation: str, lengths: Any, wait: float = 0.3, limit: float = 1.0):
    bus = start_bus(script=[item])
    port = Port.open(bus.path, 115, wait, limit)
    try:
        return port.read_point(operation, 0x21, 0x01, lengths)
    finally:
        port.close()


@pytest.mark.parametrize("what, item, operation, lengths, kind, taken", SETTLING, ids=[c[0] for c in SETTLING])
def test_what_the_line_settling_takes_off(start_bus, what, item, operation, lengths, kind, taken):
    outcome = exchange(start_bus, item, operation, lengths)
    assert (outcome.kind, outcome.late) == (kind, taken), what


def test_a_quiet_line_holds_the_bus_for_settle_wait(start_bus):
    outcome = exchange(start_bus, Silence(), "word", None, wait=0.3)
    assert outcome.kind == "DSC" and outcome.late == 0
    assert outcome.busy >= 0.3


def test_settle_limit_ends_the_watch_on_a_line_that_keeps_sending(start_bus):
    # A damaged answer and 0.7 s of garbage: the bus is taken until the
    # limit, and given back before the garbage ends.
    outcome = exchange(start_bus, then(DAMAGED, BABBLE, 0.001), "word", None, wait=0.05, limit=0.2)
    assert outcome.kind == "EER"
    assert outcome.busy >= 0.2
    assert 0 < outcome.late < len(BABBLE) // 2


def test_bytes_that_come_while_the_bus_is_idle_are_taken_off_the_line(start_bus):
    bus = start_bus([Module(0x21, ask_words={0x01: 7})])
    port = Port.open(bus.path, 115, 0.1, 0.5)
    try:
        assert port.read_point("word", 0x21, 0x01).value == 7
        bus.inject(GARBAGE)
        poller = select.poll()
        poller.register(port.fileno(), select.POLLIN)
        assert poller.poll(5000), "the stray bytes did not come"
        port.check_line()
        # Taken: the idle loop, which waits for the line to be readable, does not spin on them.
        assert poller.poll(0) == []
    finally:
        port.close()


# -- back-offs, on the test's clock ---------------------------------------------------------


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch) -> Clock:
    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    return clock


def config(tmp_path, **gateway: Any):
    raw = gateway_config(1883, [{"name": "bus1", "device": str(tmp_path / "no-adapter")}],
                         [{"name": "m", "bus": "bus1", "address": 5}],
                         [{"module": "m", "name": "p", "operation": "word", "command": 1}], gateway=gateway)
    return parse(to_toml(raw))


class OpenPort:
    """What Port.open gives once the adapter is back."""

    def close(self) -> None:
        pass

    def settle_counts(self) -> dict[str, int]:
        return {}


def test_reopening_backs_off_doubling_to_its_cap_and_starts_again_after_an_open(tmp_path, clock, monkeypatch):
    worker = Worker(config(tmp_path, reopen_backoff=0.5, reopen_backoff_max=3.0), "bus1",
                    Log("bus1", stream=io.StringIO()))
    steps = []
    for _ in range(6):
        worker._open_port()  # the adapter is not there
        steps.append(worker.reopen_due - clock.now)
        clock.now = worker.reopen_due
    assert steps == [0.5, 1.0, 2.0, 3.0, 3.0, 3.0]
    monkeypatch.setattr(worker_module.Port, "open", classmethod(lambda cls, *args, **options: OpenPort()))
    worker._open_port()
    assert worker.port is not None
    worker._lost("the device hung up")
    assert worker.reopen_due - clock.now == 0.5


def test_the_bus_status_is_published_when_it_changes_not_at_each_attempt_to_reopen(tmp_path, clock, monkeypatch):
    worker = Worker(config(tmp_path), "bus1", Log("bus1", stream=io.StringIO()))
    topic = worker.topics.bus_status("bus1")

    def published() -> list[bytes]:  # what waits for the broker, in order (the test has none)
        return [message.payload for message in worker.mqtt.queue if message.topic == topic]

    absent = worker_module.Port.open
    for _ in range(4):
        worker._open_port()  # the adapter is not there
        clock.now = worker.reopen_due
    assert published() == [b"offline"]
    monkeypatch.setattr(worker_module.Port, "open", classmethod(lambda cls, *args, **options: OpenPort()))
    worker._open_port()
    assert published() == [b"offline", b"online"]
    worker._lost("the device hung up")
    monkeypatch.setattr(worker_module.Port, "open", absent)
    for _ in range(3):
        clock.now = worker.reopen_due
        worker._open_port()
    assert published() == [b"offline", b"online", b"offline"]


def test_a_worker_is_restarted_with_back_off_that_starts_again_after_a_stable_run(tmp_path, clock):
    supervisor = Supervisor(config(tmp_path, restart_backoff_max=4.0))
    supervisor.log = Log("gateway", stream=io.StringIO())
    slot = supervisor.slots["bus1"]
    delays = []
    # How long each worker ran before it ended: the delay doubles up to
    # the cap, and starts again at 1 s after a run of STABLE, not before.
    for ran in (1.0, 1.0, 1.0, 1.0, STABLE - 1.0, STABLE, 1.0):
        slot.started = clock.now - ran
        supervisor._reap(slot, "ended")
        delays.append(slot.restart_due - clock.now)
        clock.now += 100.0
    assert delays == [1.0, 2.0, 4.0, 4.0, 4.0, 1.0, 2.0]
    assert slot.restarts == 7


# -- what a consumer sees ------------------------------------------------------------------------


BUSY_MODULE = Module(0x21, ask_words={0x01: 7}, commands={0x30: ACW})  # its trigger is always BUSY
BASE = "belvan/gw/bus1/m"


def busy_gateway(tmp_path, broker, start_gateway, **bus_options):
    """A gateway whose module answers every try of its trigger BUSY, and tries again a minute later."""
    return start_gateway(gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus"), **bus_options}],
        [{"name": "m", "bus": "bus1", "address": 0x21}],
        [{"module": "m", "name": "p", "operation": "word", "command": 1, "period": 3600}],
        [{"module": "m", "name": "trigger", "operation": "simple", "command": 0x30, "busy_retries": 100,
          "busy_retry_delay": 60.0}], gateway={"health_interval": 0.1}))


def wait_busy(live, count: int) -> None:
    """Until the gateway has had ``count`` BUSY answers, each command then
    waiting for its next try: its health, which the worker publishes after
    it has handled the answers it counts, says so (the bus's own record of
    the frames comes before the gateway has the answer)."""
    live.wait_for("belvan/gw/bus1/health",
                  lambda m: m.json()["modules"]["m"]["outcomes"].get("BUSY", 0) >= count)


@pytest.mark.parametrize("event, error", [("the adapter goes away", "the bus went offline"),
                                          ("SIGTERM", "the gateway is stopping")])
def test_a_command_waiting_to_try_again_is_refused_when_the_bus_goes(
        tmp_path, broker, subscribe, start_bus, start_gateway, event, error):
    bus = start_bus([BUSY_MODULE])
    gateway = busy_gateway(tmp_path, broker, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    live.publish(f"{BASE}/trigger/set", "")
    # Answered BUSY once: it waits a minute for its next try.
    wait_busy(live, 1)
    if event == "SIGTERM":
        assert gateway.stop() == 0
    else:
        bus.close()
    result = live.wait_for(f"{BASE}/trigger/result").json()
    assert (result["outcome"], result["error"], result["attempts"]) == ("refused", error, 1)
    assert live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")


def test_at_most_command_queue_commands_wait_and_the_one_past_it_is_refused(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus([BUSY_MODULE])
    busy_gateway(tmp_path, broker, start_gateway, command_queue=3)
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    for waiting in range(3):  # each comes while `waiting` wait: the third at 2, below the bound
        live.publish(f"{BASE}/trigger/set", "")
        wait_busy(live, waiting + 1)
    assert live.on(f"{BASE}/trigger/result") == []  # all three taken, waiting for their next try
    live.publish(f"{BASE}/trigger/set", "")  # the fourth comes while three wait
    result = live.wait_for(f"{BASE}/trigger/result").json()
    assert (result["outcome"], result.get("attempts", 0)) == ("refused", 0), result
    assert result["error"].startswith("3 commands are already waiting")


def test_a_busy_answer_shows_an_offline_module_alive(tmp_path, broker, subscribe, start_bus, start_gateway):
    # Silent to its reads, BUSY to its trigger. Offline at its first
    # silence; a BUSY answer brings it online, as any answer does.
    start_bus([Module(0x21, ask_words={0x01: lambda: None}, commands={0x30: ACW})])
    start_gateway(gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], [{"name": "m", "bus": "bus1", "address": 0x21}],
        [{"module": "m", "name": "p", "operation": "word", "command": 1, "period": 3600}],
        [{"module": "m", "name": "trigger", "operation": "simple", "command": 0x30, "busy_retries": 0}],
        gateway={"failure_threshold": 1, "probe_backoff": 600.0, "probe_backoff_max": 600.0}))
    live = subscribe(broker.port, ("belvan/gw/#",))
    offline = live.wait_for(f"{BASE}/availability", lambda m: m.payload == b"offline")
    live.publish(f"{BASE}/trigger/set", "")
    assert live.wait_for(f"{BASE}/trigger/result").json()["outcome"] == "BUSY"
    live.wait_for(f"{BASE}/availability", lambda m: m.payload == b"online", after=offline.at)


# -- a busy engine is no lost bus ------------------------------------------------------


class UnbegunEngine:
    """The exchange engine while its thread has begun nothing handed to it
    (a loaded machine has not run it yet): requests wait, and a withdrawal
    takes back every one of them, as the engine's own does."""

    def __init__(self) -> None:
        self.queue: list[tuple[Any, ...]] = []
        self.done: list[tuple[Any, ...]] = []
        self.ready_r, self.ready_w = os.pipe()

    def submit(self, tag: int, operation: str, *request: Any) -> bool:
        if len(self.queue) >= CAPACITY:
            return False
        self.queue.append((tag, operation, *request))
        return True

    def withdraw(self) -> int:
        count = len(self.queue)
        self.done += [(tag, "cancelled", None, 0.0, 0.0, 0.0, 0, "") for tag, *_ in self.queue]
        self.queue.clear()
        return count

    def take(self) -> list[tuple[Any, ...]]:
        done, self.done = self.done, []
        return done

    def fileno(self) -> int:
        return self.ready_r

    def settle_stats(self) -> dict[str, int]:
        return {}

    def close(self) -> None:
        for fd in (self.ready_r, self.ready_w):
            os.close(fd)


class OneRequestShare:
    """The bus's share with one client's request waiting, until it is sent."""

    def __init__(self, request: Request) -> None:
        self.request = request
        self.answers: list[tuple[str, str]] = []

    def waiting(self) -> bool:
        return not self.request.sent

    def next_request(self, now: float) -> Request | None:
        return None if self.request.sent else self.request

    def refused(self, request: Request, kind: str, message: str) -> None:
        self.answers.append((kind, message))


@pytest.mark.parametrize("handed", ["command", "read-back", "client's request"])
def test_an_exchange_not_begun_when_the_read_behind_it_is_taken_back_goes_again_first(tmp_path, handed):
    # A command (a command's read-back, a client's request through the
    # share) was handed over, then the point's read behind it; the next
    # command takes the read back to go right after the exchange in
    # progress. On a loaded machine the engine's thread may not have begun
    # the first one yet: the withdrawal takes it back as well. It never went
    # out, and goes again, first: reported as if the bus had gone, a command
    # was lost to its sender under a flood of commands.
    raw = gateway_config(1883, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                         [{"name": "m", "bus": "bus1", "address": 5}],
                         [{"module": "m", "name": "p", "operation": "word", "command": 1, "period": 0}],
                         [{"module": "m", "name": "go", "operation": "simple", "command": 0x30}])
    worker = Worker(parse(to_toml(raw)), "bus1", Log("bus1", stream=io.StringIO()))
    published: list[tuple[str, bytes]] = []
    worker._publish = lambda topic, payload, retain=False: published.append((topic, payload))  # type: ignore[method-assign]
    engine = UnbegunEngine()
    master, slave = os.openpty()
    try:
        worker.port = Port("bus", engine, LineWatch(os.ttyname(slave)))  # type: ignore[arg-type]
        module = worker.modules["m"]
        second = Pending(worker.commands["m", "go"], module, None, None, None)
        first: Pending | Request = Pending(worker.commands["m", "go"], module, None, None, None)
        if handed == "command":
            worker.pending.append(first)
            again = ("sendSimpleCommand", 5, 0x30)
        elif handed == "read-back":
            (point,) = worker.config.points_of("m")
            worker.read_backs.append(Job(module, pending=first, read_back=point))
            again = ("askWord", 5, 1)
        else:
            first = Request(None, 1, "askByte", (5, 2), b"\x05\x02", 0.0, math.inf)  # type: ignore[arg-type]
            share = OneRequestShare(first)
            worker.sharing = share  # type: ignore[assignment]
            again = ("askByte", 5, 2)
        worker._fill(time.monotonic())
        assert [(job.shared or job.pending, job.point is not None) for job in worker.port.jobs()] == [
            (first, False), (None, True)]
        worker.pending.append(second)
        worker._fill(time.monotonic())
        assert published == [] and (handed != "client's request" or share.answers == [])
        assert [job.shared or job.pending for job in worker.port.jobs()] == [first, second]
        assert [request[1:] for request in engine.queue] == [again, ("sendSimpleCommand", 5, 0x30)]
    finally:
        worker.sharing = None
        if worker.port is not None:
            worker.port.close()
        os.close(master)
        os.close(slave)
