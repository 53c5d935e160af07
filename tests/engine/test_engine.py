"""The exchange engine on the virtual bus: what each request gives, against
what the module's own method gives on the same bus; the bytes on the wire,
against fixed vectors; late answers, a lost adapter and stopping."""

from __future__ import annotations

import os
import select
import signal
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Callable, Optional

import pytest

import belvan
import belvan_engine
from belvan_sim import Module, Reply, Silence, VirtualBus, crc8, encode_frame
from belvan_wire.settle import LineWatch

WAIT = 10.0  # a guard for what must happen, not a speed limit


def wire(text: str) -> bytes:
    return bytes.fromhex(text)


class Done:
    """One completion, by name."""

    def __init__(self, record: tuple[Any, ...]) -> None:
        self.tag, self.kind, self.value, self.at, self.rtt, self.busy, self.late, self.error = record


@contextmanager
def engine_on(path: str, *, settle_wait: float = 0.1, settle_limit: float = 0.5, quick: bool = False,
              **options: Any) -> Iterator[belvan_engine.Engine]:
    with LineWatch(path) as watch:
        engine = belvan_engine.Engine(path, 115, watch.fd, settle_wait, settle_limit, quick, **options)
        try:
            yield engine
        finally:
            engine.close()


def completions(engine: belvan_engine.Engine, count: int) -> list[Done]:
    """Wait on the engine's descriptor, as a worker's loop does, for ``count`` completions."""
    got: list[Done] = []
    deadline = time.monotonic() + WAIT
    while len(got) < count:
        left = deadline - time.monotonic()
        assert left > 0, f"{count - len(got)} completions never came"
        readable, _, _ = select.select([engine], [], [], left)
        if readable:
            got += [Done(record) for record in engine.take()]
    return got


def run(engine: belvan_engine.Engine, operation: str, *args: Any, **keywords: Any) -> Done:
    assert engine.submit(0, operation, *args, **keywords)
    (done,) = completions(engine, 1)
    return done


def module_outcome(device: belvan.RS485, operation: str, *args: Any) -> tuple[str, Any]:
    """What the module's method gives, in the engine's terms."""
    try:
        result = getattr(device, operation)(*args)
    except belvan.ErrSignal as exc:
        return str(exc), None
    if operation.startswith("send"):
        return ("BUSY" if result == belvan.RS485.BUSY else "DONE"), None
    return "value", result


@pytest.fixture
def scripted() -> Iterator[Callable[..., tuple[VirtualBus, str]]]:
    buses: list[VirtualBus] = []

    def start(script: list[Any], **options: Any) -> tuple[VirtualBus, str]:
        bus = VirtualBus(script=script, **options)
        buses.append(bus)
        return bus, bus.start()

    yield start
    for bus in buses:
        bus.close()


# operation, the module's arguments, the engine's keywords, the answer on the line, the request on the wire
REQUESTS: list[tuple[str, tuple[Any, ...], dict[str, Any], bytes, str]] = [
    ("askByte", (5, 2), {"address": 5, "command": 2}, wire("01 02 fe b5 c0"), "05 02 4f c0"),
    ("askWord", (5, 0x10), {"address": 5, "command": 0x10}, wire("01 02 34 12 13 c0"), "05 10 31 c0"),
    ("askLong", (5, 0x11), {"address": 5, "command": 0x11}, wire("01 02 ff ff ff 41 c0"), "05 11 36 c0"),
    ("askWord", (5, 0x10), {"address": 5, "command": 0x10}, wire("b4 c0"), "05 10 31 c0"),  # ACN
    ("askWord", (5, 0x10), {"address": 5, "command": 0x10}, wire("01 02 fe b5 c0"), "05 10 31 c0"),  # one byte: EER
    ("askData", (5, 3), {"address": 5, "command": 3}, wire("01 02 61 62 63 11 c0"), "05 03 48 c0"),
    ("askData", (5, 3), {"address": 5, "command": 3}, wire("a5 c0"), "05 03 48 c0"),  # NOD: no data
    ("askRaw", (b"\x05\x03",), {"data": b"\x05\x03"}, wire("01 02 61 62 63 11 c0"), "05 03 48 c0"),
    ("askRaw", (b"\x05\x03",), {"data": b"\x05\x03"}, wire("a5 c0"), "05 03 48 c0"),  # NOD: a signal
    ("sendSimpleCommand", (5, 0x20), {"address": 5, "command": 0x20}, wire("87 c0"), "05 20 a1 c0"),
    ("sendByteCommand", (5, 0x21, 0xFF), {"address": 5, "command": 0x21, "argument": 0xFF}, wire("d2 c0"),
     "05 21 ff 88 c0"),  # ACW: busy
    ("sendWordCommand", (5, 0x22, -2), {"address": 5, "command": 0x22, "argument": -2}, wire("c3 c0"),
     "05 22 fe ff ea c0"),
    ("sendData", (5, b"\x01\x02\x03"), {"address": 5, "data": b"\x01\x02\x03"}, wire("96 c0"),
     "05 03 01 02 03 9f c0"),  # NAK
]


@pytest.mark.parametrize("operation, args, keywords, answer, request_wire", REQUESTS,
                         ids=[f"{r[0]}-{r[3].hex()}" for r in REQUESTS])
def test_the_engine_gives_what_the_module_gives(scripted: Callable[..., tuple[VirtualBus, str]], operation: str,
                                                args: tuple[Any, ...], keywords: dict[str, Any], answer: bytes,
                                                request_wire: str) -> None:
    bus, path = scripted([answer, answer])
    device = belvan.RS485(path, 115)
    expected = module_outcome(device, operation, *args)
    del device
    with engine_on(path) as engine:
        done = run(engine, operation, **keywords)
    assert (done.kind, done.value) == expected
    assert done.error is None
    assert bus.received() == [wire(request_wire)] * 2


def test_the_wire_carries_the_module_s_bytes(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    """Every request of the table, in one run, heard on the tap: the
    requests and the answers in wire order."""
    script = [answer for *_, answer, _ in REQUESTS]
    bus, path = scripted(script, tap=True)
    with open(bus.tap_path, "rb", buffering=0) as tap, engine_on(path, settle_wait=0.0, settle_limit=0.001) as engine:
        for operation, _, keywords, _, _ in REQUESTS:
            run(engine, operation, **keywords)
        bus.settle()
        heard = b""
        expected = b"".join(wire(request) + answer for *_, answer, request in REQUESTS)
        deadline = time.monotonic() + WAIT
        while len(heard) < len(expected) and time.monotonic() < deadline:
            if select.select([tap], [], [], 0.1)[0]:
                heard += tap.read(4096)
    assert heard.hex(" ") == expected.hex(" ")
    assert bus.received() == [wire(request) for *_, request in REQUESTS]


def test_a_data_answer_outside_the_lengths_is_damage(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    # A frame of zeros passes the CRC: "00 00 00" reads as an answer without data.
    _, path = scripted([wire("00 00 00 c0"), wire("01 02 61 62 63 11 c0"), wire("01 02 61 62 63 11 c0")])
    with engine_on(path, settle_wait=0.0, settle_limit=0.001) as engine:
        kinds = [(d.kind, d.value) for d in (run(engine, "askRaw", data=b"\x05\x03", lengths=lengths)
                                               for lengths in [(1, 16), (1, 3), (4, 16)])]
    assert kinds == [("EER", None), ("value", b"abc"), ("EER", None)]


def test_a_late_answer_never_becomes_the_next_request_s_value(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    # The first answer comes 30 ms late, after the link has given up on it.
    _, path = scripted([Reply(wire("01 02 34 12 13 c0"), delay=0.03), wire("01 02 fe b5 c0")])
    with engine_on(path) as engine:
        before = time.time()
        assert engine.submit(1, "askWord", 5, 0x10)
        assert engine.submit(2, "askByte", 5, 2)
        first, second = completions(engine, 2)
    # The time of reading: when each exchange began, the second after the first's settling.
    assert before <= first.at <= second.at
    assert (first.tag, first.kind, first.late) == (1, "DSC", len(wire("01 02 34 12 13 c0")))
    assert first.busy >= 0.03 and first.rtt < first.busy
    assert (second.tag, second.kind, second.value) == (2, "value", 0xFE)


def test_without_settling_the_late_answer_is_taken_for_the_next_one(
        scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    # What the settling is for, shown by turning it off: the answer comes
    # 15 ms late, while the next request waits for its own, and is taken
    # for it. A loaded machine can move the late answer ahead of the next
    # flush, where it is dropped: the pair is tried a few times.
    pairs = 5
    _, path = scripted([Reply(wire("01 02 34 12 13 c0"), delay=0.015), Silence()] * pairs)
    seen = []
    with engine_on(path, settle_after=()) as engine:
        for _ in range(pairs):
            assert engine.submit(1, "askWord", 5, 0x10) and engine.submit(2, "askWord", 5, 0x11)
            first, second = completions(engine, 2)
            seen.append((first.kind, first.late, second.kind, second.value))
            if seen[-1] == ("DSC", 0, "value", 0x1234):
                break
    assert seen[-1] == ("DSC", 0, "value", 0x1234), seen


def test_signals_of_the_interpreter_never_interrupt_an_exchange() -> None:
    # The module's own call fails with EINTR when a handled signal lands
    # in its wait; the engine's thread takes none.
    ticks = 0

    def tick(*_: object) -> None:
        nonlocal ticks
        ticks += 1

    previous = signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        with VirtualBus([Module(5, ask_words={0x10: 0x1234})]) as path, engine_on(path) as engine:
            kinds = set()
            for _ in range(100):
                kinds.add(run(engine, "askWord", 5, 0x10).kind)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ticks > 0
    assert kinds <= {"value", "DSC"}, kinds  # DSC: a pty held up by a loaded machine


def test_a_lost_adapter_is_reported_and_nothing_hangs(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    bus, path = scripted([])  # silence: each exchange settles for a while
    with engine_on(path, settle_wait=0.05, settle_limit=0.1) as engine:
        kinds: list[str] = []
        tag = 0
        deadline = time.monotonic() + WAIT
        closed = False
        while "lost" not in kinds:
            assert time.monotonic() < deadline, kinds
            while engine.submit(tag, "askWord", 5, 0x10):
                tag += 1
            if not closed and len(kinds) >= 2:
                bus.close()  # the adapter unplugged mid-run
                closed = True
            kinds += [Done(r).kind for r in engine.take()]
            select.select([engine], [], [], 0.05)
        lost = kinds.index("lost")
        assert set(kinds[:lost]) <= {"DSC"}
        assert engine.lost
        assert not engine.submit(tag, "askWord", 5, 0x10)
        kinds += [Done(r).kind for r in engine.take()]
        assert set(kinds[lost + 1:]) <= {"cancelled"}
        # The count of requests handed over equals the completions: none vanished.
        assert len(kinds) == tag


PF_EXITING = 0x4
"""The kernel's flag of a thread that has left its own code for good: set
before pthread_join can return, while the thread is still listed in /proc
for a moment after it, until the kernel has taken it down."""


def running_threads() -> set[int]:
    """This process's threads, by id, but those already ending."""
    running = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as stat:
                flags = int(stat.read().rpartition(")")[2].split()[6])  # the stat line's 9th field
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        if not flags & PF_EXITING:
            running.add(int(task))
    return running


def test_close_finishes_the_exchange_in_progress_and_cancels_the_queued_one(
        scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    before = running_threads()
    # The first answer is late: close() meets it being settled.
    bus, path = scripted([Reply(wire("01 02 34 12 13 c0"), delay=0.05), wire("01 02 fe b5 c0")])
    with LineWatch(path) as watch:
        engine = belvan_engine.Engine(path, 115, watch.fd, 0.2, 0.5)
        assert len(running_threads() - before) == 1, "the engine runs on one thread of its own"
        assert engine.submit(1, "askWord", 5, 0x10)
        assert engine.submit(2, "askByte", 5, 2)
        assert not engine.submit(3, "askByte", 5, 2), "a third request waited behind two"
        deadline = time.monotonic() + WAIT
        while not bus.received():  # the first exchange is under way
            assert time.monotonic() < deadline
            time.sleep(0.001)
        engine.close()
        assert running_threads() - before == set(), "close() returned before the engine's thread ended"
        done = [Done(r) for r in engine.take()]
        assert not engine.submit(4, "askByte", 5, 2)
        engine.close()
    assert [(d.tag, d.kind) for d in done] == [(1, "DSC"), (2, "cancelled")]
    assert done[0].late > 0, "the settling was cut off"


def test_close_from_many_threads_at_once_returns_in_each(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    # The answer is late: every close() meets the exchange in progress, and
    # each lets go of the interpreter lock while it waits.
    bus, path = scripted([Reply(wire("01 02 34 12 13 c0"), delay=0.05)])
    with LineWatch(path) as watch:
        engine = belvan_engine.Engine(path, 115, watch.fd, 0.2, 0.5)
        assert engine.submit(1, "askWord", 5, 0x10)
        deadline = time.monotonic() + WAIT
        while not bus.received():
            assert time.monotonic() < deadline
            time.sleep(0.001)
        closers = [threading.Thread(target=engine.close, daemon=True) for _ in range(8)]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join(WAIT)
        assert not any(closer.is_alive() for closer in closers), "a close() hung"
        assert [Done(r).tag for r in engine.take()] == [1], "one completion, whoever closed"
        assert not engine.submit(2, "askWord", 5, 0x10)


@pytest.mark.parametrize("arguments, error", [
    (("nosuch",), ValueError),
    (("askWord", -1), TypeError),
    (("askWord",), None),  # defaults: address 0, command 0
    (("askByte", 1, 2, 0, b"", (1, 2)), ValueError),  # lengths belong to askRaw
])
def test_bad_requests_are_refused_before_anything_is_sent(arguments: tuple[Any, ...], error: Optional[type]) -> None:
    with VirtualBus(script=[]) as path:
        with engine_on(path, settle_wait=0.0, settle_limit=0.001) as engine:
            if error is None:
                assert engine.submit(0, *arguments)
                (done,) = completions(engine, 1)
                assert done.kind == "DSC"
            else:
                with pytest.raises(error):
                    engine.submit(0, *arguments)
                assert engine.take() == []


def test_calls_from_many_threads_with_a_close_among_them_lose_no_request() -> None:
    # Eight threads submit, take and withdraw at once; one of them closes
    # the engine halfway, and all go on calling it closed. Every request
    # handed over completes exactly once: ran, or cancelled.
    with VirtualBus([Module(5, ask_words={0x10: 0x1234})]) as path, engine_on(path, settle_wait=0.005,
                                                                                settle_limit=0.01) as engine:
        lock = threading.Lock()
        handed: list[int] = []
        done: list[Done] = []

        def calls(first_tag: int) -> None:
            for step in range(400):
                tag = first_tag + step
                if step % 3 == 0 and engine.submit(tag, "askWord", 5 if step % 2 else 6, 0x10):
                    with lock:
                        handed.append(tag)
                elif step % 3 == 1:
                    taken = [Done(record) for record in engine.take()]
                    with lock:
                        done.extend(taken)
                else:
                    engine.withdraw()
                if first_tag == 0 and step == 200:
                    engine.close()

        threads = [threading.Thread(target=calls, args=(n * 1000,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT)
        assert not any(thread.is_alive() for thread in threads)
        done += [Done(record) for record in engine.take()]
    assert handed and sorted(d.tag for d in done) == sorted(handed)
    assert {d.kind for d in done} <= {"value", "DSC", "cancelled"}


def engine_cpu_seconds() -> float:
    """The CPU time that this process's engine thread (by its name, which it
    gives itself once it runs) has run."""
    (task,) = [task for task in running_threads()
               if open(f"/proc/self/task/{task}/comm").read().strip() == "belvan-engine"]
    return int(open(f"/proc/self/task/{task}/schedstat").read().split()[0]) / 1e9


def test_an_idle_engine_sleeps_after_staying_awake_a_moment_for_the_next_request() -> None:
    # After an exchange the thread waits awake for the next request, for a
    # bounded moment (0.2 ms); then it sleeps until one comes. A wait without
    # bound would burn a core for as long as the bus stays idle.
    with VirtualBus([Module(5, ask_words={0x10: 0x1234})]) as path, engine_on(path) as engine:
        for tag in range(20):
            assert run(engine, "askWord", 5, 0x10).kind == "value"
        before = engine_cpu_seconds()
        time.sleep(1.0)  # longer under load, never shorter: it only adds idle time
        used = engine_cpu_seconds() - before
        assert used < 0.25, f"the idle engine used {used:.3f} s of CPU in a second"
        assert run(engine, "askWord", 5, 0x10).value == 0x1234  # and a request still wakes it


def test_a_caller_that_comes_back_late_is_waited_for_asleep() -> None:
    # A caller that asks again 5 ms after each answer (a poll at its period)
    # is not waited for awake after every exchange: 150 such waits would
    # burn 30 ms; its exchanges themselves take some 50 us each.
    with VirtualBus([Module(5, ask_words={0x10: 0x1234})]) as path, engine_on(path) as engine:
        assert run(engine, "askWord", 5, 0x10).kind == "value"  # the thread has named itself
        before = engine_cpu_seconds()
        for _ in range(150):
            assert run(engine, "askWord", 5, 0x10).kind == "value"
            time.sleep(0.005)
        used = engine_cpu_seconds() - before
        assert used < 0.02, f"the engine used {used * 1000:.1f} ms of CPU for 150 exchanges"


@pytest.mark.parametrize("wait, limit, refused", [
    (float("nan"), 0.5, "settle_wait"), (0.1, float("nan"), "settle_limit"),
    (float("inf"), 0.5, "settle_wait"), (0.1, float("inf"), "settle_limit"),
    (-0.001, 0.5, "settle_wait"), (0.1, -1.0, "settle_limit"),
    (0.1, 3600.001, "settle_limit"), (0.1, 1e12, "settle_limit"),  # beyond the clock's range: no settling at all
    (0.0, 3600.0, None), (3600.0, 3600.0, None),  # the bounds themselves
])
def test_settling_times_the_clock_cannot_hold_are_refused(wait: float, limit: float, refused: Optional[str]) -> None:
    with VirtualBus(script=[]) as path, LineWatch(path) as watch:
        if refused is None:
            belvan_engine.Engine(path, 115, watch.fd, wait, limit).close()
            return
        with pytest.raises(ValueError, match=f"^{refused} must be 0 to 3600 seconds$"):
            belvan_engine.Engine(path, 115, watch.fd, wait, limit)


def test_a_request_the_core_refuses_is_not_sent(scripted: Callable[..., tuple[VirtualBus, str]]) -> None:
    bus, path = scripted([])
    with engine_on(path) as engine:
        done = run(engine, "askRaw", data=bytes(129))
        assert (done.kind, done.error) == ("refused", "request of 129 bytes exceeds the limit of 128 bytes")
        # A data block, with the limit that applies on the link, as the module names it.
        done = run(engine, "sendData", data=bytes(125))
        assert (done.kind, done.error) == ("refused", "data block of 125 bytes exceeds the limit of 124 bytes")
    assert bus.received() == []


def test_a_device_that_cannot_be_opened_raises_as_the_module_does(tmp_path) -> None:
    missing = str(tmp_path / "nothing")
    with pytest.raises(belvan.ErrFatal, match="No such file"):
        belvan_engine.Engine(missing, 115, 0, 0.1, 0.5)


class TurnsSlow(Module):
    """Word points whose values carry the point (high byte) and a count;
    after ``fast`` answers, every answer comes 40 ms late."""

    def __init__(self, address: int, commands: range, fast: int) -> None:
        super().__init__(address, ask_words={command: self._answer_for(command) for command in commands})
        self.fast = fast
        self.answered = 0

    def _answer_for(self, command: int) -> Callable[[], Any]:
        def answer() -> Any:
            self.answered += 1
            value = command << 8 | self.answered & 0xFF
            if self.answered <= self.fast:
                return value
            body = bytes(self.header) + value.to_bytes(2, "little")
            return Reply(encode_frame(body + bytes((crc8(body),))), delay=0.04)
        return answer


@pytest.mark.parametrize("adaptive", [True, False])
def test_a_module_that_turns_slow_on_a_noisy_line_is_never_read_wrong(adaptive: bool) -> None:
    # Garbage after 30 % of the answers, so that the adaptive rule cuts
    # settling short behind whole answers; one module turns slow halfway.
    # Every value must be its own point's.
    points = [(0x21, command) for command in range(1, 5)] + [(0x22, command) for command in range(5, 9)]
    modules = [TurnsSlow(0x21, range(1, 5), fast=150), TurnsSlow(0x22, range(5, 9), fast=10**9)]
    values = wrong = silent_in_a_row = 0
    with VirtualBus(modules, noise=0.3, seed=7) as path, engine_on(path, adaptive=adaptive) as engine:
        for tag in range(1000):
            address, command = points[tag % len(points)]
            done = run(engine, "askWord", address, command)
            if done.kind == "value":
                values += 1
                wrong += done.value >> 8 != command
            if address == 0x21:
                silent_in_a_row = 0 if done.kind == "value" else silent_in_a_row + 1
                if silent_in_a_row == 12:
                    break  # it has turned slow (the bus's modules run in its own process)
        stats = engine.settle_stats()
    assert wrong == 0
    assert values > 100 and silent_in_a_row == 12
    if adaptive:
        assert stats["short_settles"] > 0 and stats["widened"] > 0
    else:
        assert stats == {"short_settles": 0, "widened": 0, "waited_before_talk": 0}


@pytest.mark.parametrize("adaptive, wire_bytes", [
    # Garbage that met silence is ended by an END ahead of the next request
    # alone; plain silence is followed by the request as it is.
    (True, "05 10 31 c0 55 c0 05 10 31 c0 00 00 34 12 d3 c0 05 10 31 c0 05 10 31 c0 00 00 34 12 d3 c0"),
    # The fixed rule sends every request as it is: the garbage and the next
    # request make one frame to a module.
    (False, "05 10 31 c0 55 05 10 31 c0 00 00 34 12 d3 c0 05 10 31 c0 05 10 31 c0 00 00 34 12 d3 c0"),
], ids=["adaptive", "fixed"])
def test_garbage_that_met_silence_is_ended_before_the_next_request(adaptive: bool, wire_bytes: str) -> None:
    word = wire("00 00 34 12 d3 c0")
    bus = VirtualBus(script=[Reply(wire("55")), word, Silence(), word], tap=True)
    with bus as path, LineWatch(bus.tap_path) as tap, engine_on(path, settle_wait=0.02, adaptive=adaptive) as engine:
        assert [run(engine, "askWord", 5, 0x10).kind for _ in range(4)] == ["DSC", "value", "DSC", "value"]
        seen = b""
        deadline = time.monotonic() + WAIT
        while len(seen) < len(wire(wire_bytes)) and time.monotonic() < deadline:
            seen += tap.settle(WAIT, 0.05, WAIT).data  # the tap's copy comes a moment after the bytes
    assert seen.hex(" ") == wire_bytes
