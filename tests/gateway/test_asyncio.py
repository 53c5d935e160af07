"""The asyncio client: many tasks on one bus, on the device itself or
through a gateway's share, each answer checked against the modules' truth;
cancellation that never loses, repeats or misdelivers a request; a dead
module that costs the live ones nothing; a loop that never blocks."""

from __future__ import annotations

import asyncio
import itertools
import json
import os
import subprocess
from collections import Counter
from pathlib import Path
from typing import Any, Callable

import belvan
import pytest
from belvan_share import ShareError
from belvan_share.aio import AsyncRS485
from belvan_sim import Module, VirtualBus
from belvan_sim.demo import demo_modules
from gwsupport import WAIT, eventually, gateway_config
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

REPO = Path(__file__).resolve().parents[2]
PROBE = [{"name": "probe", "bus": "bus1", "address": 5}]
COUNTER = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05}]
ADDRESSES = range(20, 30)
# 100 points: ten modules of ten commands each, every command id its own.
POINTS = [(address, 10 * (address - 20) + index + 0x40) for address in ADDRESSES for index in range(10)]
DEAD = 99


def truth(command: int) -> Callable[[], int]:
    """A long that names its point (the command id) and counts the requests
    the module received for it: a stale, repeated or misdelivered answer
    shows."""
    counter = itertools.count()
    return lambda: (command << 15) | (next(counter) & 0x7FFF)


def truth_modules() -> list[Module]:
    return [Module(address, ask_longs={command: truth(command) for a, command in POINTS if a == address})
            for address in ADDRESSES]


def frames_for(line: VirtualBus) -> Counter[tuple[int, int]]:
    return Counter((frame[0], frame[1]) for frame in line.received() if len(frame) >= 2)


@pytest.fixture(autouse=True)
def share_dirs(monkeypatch) -> None:
    monkeypatch.setenv("BELVAN_SHARE_DIRS", "")


@pytest.fixture
def device(start_bus) -> VirtualBus:
    return start_bus([*truth_modules(), *demo_modules()])


def share_of(tmp_path, broker, start_gateway, line: VirtualBus) -> str:
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], PROBE, COUNTER)
    started = start_gateway(config)
    path = Path(started.run_dir) / "bus1.sock"
    eventually(path.exists, what="the bus's socket")
    os.environ["BELVAN_SHARE_DIRS"] = str(started.run_dir)  # where the client looks for it; the fixture restores it
    return str(path)


async def every_point(bus: AsyncRS485, calls: int) -> dict[tuple[int, int], list[int]]:
    """``calls`` askLong of each of the 100 points, one task per point, all at once."""
    async def one(address: int, command: int) -> list[int]:
        return [await bus.askLong(address, command) for _ in range(calls)]

    answers = await asyncio.gather(*(one(address, command) for address, command in POINTS))
    return dict(zip(POINTS, answers))


def check_truth(answers: dict[tuple[int, int], list[int]], line: VirtualBus) -> None:
    received = frames_for(line)
    for (address, command), values in answers.items():
        assert values == [(command << 15) | n for n in range(len(values))], (address, command)
        assert received[(address, command)] == len(values)  # each sent once, none lost


def test_100_tasks_on_the_device(device: VirtualBus, tmp_path: Path) -> None:
    async def main() -> dict[tuple[int, int], list[int]]:
        async with await AsyncRS485.open(str(tmp_path / "bus"), 115) as bus:
            assert not bus.shared
            return await every_point(bus, 5)

    check_truth(asyncio.run(main()), device)


def test_100_tasks_through_a_gateway(device: VirtualBus, tmp_path: Path, broker, start_gateway) -> None:
    socket_path = share_of(tmp_path, broker, start_gateway, device)

    async def main(path: str) -> dict[tuple[int, int], list[int]]:
        async with await AsyncRS485.open(path, 115) as bus:
            assert bus.shared and bus.path == socket_path  # the held device leads to its socket
            return await every_point(bus, 3)

    check_truth(asyncio.run(main(str(tmp_path / "bus"))), device)


def test_a_held_device_that_is_not_shared_is_not_opened(device: VirtualBus, tmp_path: Path, broker,
                                                        start_gateway) -> None:
    share_of(tmp_path, broker, start_gateway, device)

    async def main() -> None:
        await AsyncRS485.open(str(tmp_path / "bus"), 115, share=False)

    with pytest.raises(belvan.ErrFatal, match="held by belvan-gateway .*not opened beside it"):
        asyncio.run(main())


# -- the same results and exceptions as the module's ------------------------------------------


CALLS = [("askByte", (5, 0x02)), ("askWord", (5, 0x10)), ("askData", (5, 0x20)), ("askRaw", (b"\x05\x10",)),
         ("sendSimpleCommand", (5, 0x30)), ("sendByteCommand", (5, 0x31, 7)), ("sendWordCommand", (5, 0x32, 700)),
         ("sendData", (5, b"\x01\x02")), ("askWord", (DEAD, 0x10)), ("askByte", (5, 0x10)),
         ("askWord", (-1, 16)), ("sendData", (5, b"x" * 300))]


def outcome(call: Callable[[], Any]) -> Any:
    try:
        return ("value", call())
    except Exception as exc:  # noqa: BLE001 - the class and message are what is compared
        return (type(exc).__name__, str(exc).split("\n")[0])


@pytest.mark.parametrize("through", ["device", "share"])
def test_each_call_gives_what_the_module_gives(start_bus, tmp_path: Path, broker, start_gateway, through) -> None:
    link = belvan.RS485(start_bus(demo_modules(), link="blocking").path, 115)  # a bus of its own: the calls change it
    line = start_bus(demo_modules())
    expected = [outcome(lambda m=method, a=args: getattr(link, m)(*a)) for method, args in CALLS]
    del link  # the device's own link closes
    path = share_of(tmp_path, broker, start_gateway, line) if through == "share" else line.path

    async def main() -> list[Any]:
        async with await AsyncRS485.open(path, 115) as bus:
            got = []
            for method, args in CALLS:
                try:
                    got.append(("value", await getattr(bus, method)(*args)))
                except Exception as exc:  # noqa: BLE001
                    got.append((type(exc).__name__, str(exc).split("\n")[0]))
            return got

    assert asyncio.run(main()) == expected


def test_a_wrong_argument_or_a_closed_bus_sends_nothing(device: VirtualBus, tmp_path: Path) -> None:
    async def main() -> None:
        bus = await AsyncRS485.open(device.path, 115)
        for bad in [("askWord", (5, "16")), ("askWord", (5, True)), ("askByte", (1 << 32, 1))]:
            with pytest.raises(TypeError):
                await getattr(bus, bad[0])(*bad[1])
        for timeout in (0, -1, 61, float("nan")):
            with pytest.raises(ValueError, match="timeout"):
                await bus.askWord(5, 0x10, timeout=timeout)
        await bus.close()
        with pytest.raises(ShareError, match="closed"):
            await bus.askWord(5, 0x10)

    asyncio.run(main())
    assert device.received() == []


# -- deadlines and a dead module --------------------------------------------------------------


def test_a_call_past_its_timeout_is_not_sent(start_bus, tmp_path: Path) -> None:
    # The dead address holds the bus for its silence and settling (0.3 s at
    # least); the calls queued behind it with 0.05 s are answered unsent.
    line = start_bus(demo_modules())

    async def main() -> list[Any]:
        async with await AsyncRS485.open(line.path, 115, settle_wait=0.3, settle_limit=0.3) as bus:
            dead = asyncio.ensure_future(bus.askWord(DEAD, 0x10))
            late = [asyncio.ensure_future(bus.askWord(5, 0x10, timeout=0.05)) for _ in range(3)]
            waiting = asyncio.ensure_future(bus.askWord(5, 0x10, timeout=30))
            return await asyncio.gather(dead, *late, waiting, return_exceptions=True)

    dead, *late, waiting = asyncio.run(main())
    assert isinstance(dead, belvan.ErrSignal) and str(dead) == "DSC"
    assert all(isinstance(result, ShareError) and "not sent" in str(result) for result in late)
    assert waiting == 0x1234
    assert frames_for(line) == Counter({(DEAD, 0x10): 1, (5, 0x10): 1})


def test_a_dead_module_costs_the_live_ones_nothing(device: VirtualBus) -> None:
    # Three silences back the address off; with a back-off step longer than
    # the test, no probe follows: the dead task's calls are answered DSC at
    # once, and the live ones are served all along.
    async def main() -> tuple[int, list[list[int]]]:
        async with await AsyncRS485.open(device.path, 115, settle_wait=0.05, settle_limit=0.05,
                                         probe_backoff=WAIT * 10, probe_backoff_max=WAIT * 10) as bus:
            stop = asyncio.Event()

            async def dead() -> int:
                silences = 0
                while not stop.is_set():
                    with pytest.raises(belvan.ErrSignal, match="DSC"):
                        await bus.askWord(DEAD, 0x10)
                    silences += 1
                return silences

            async def live(address: int, command: int) -> list[int]:
                values = [await bus.askLong(address, command) for _ in range(20)]
                return values

            dead_task = asyncio.ensure_future(dead())
            answers = await asyncio.gather(*(live(address, command) for address, command in POINTS[:10]))
            stop.set()
            return await dead_task, answers

    silences, answers = asyncio.run(main())
    for (_, command), values in zip(POINTS[:10], answers):
        assert values == [(command << 15) | n for n in range(20)]
    assert frames_for(device)[(DEAD, 0x10)] == 3  # the threshold's three, then nothing on the line
    assert silences > 3  # asked all along, answered unsent


def test_a_silent_address_is_probed_once_a_step(start_bus) -> None:
    line = start_bus([Module(7, ask_bytes={1: 0x42})])

    async def main() -> None:
        async with await AsyncRS485.open(line.path, 115, settle_wait=0.01, settle_limit=0.01, failure_threshold=2,
                                         probe_backoff=0.2, probe_backoff_max=0.2) as bus:
            for _ in range(2):
                with pytest.raises(belvan.ErrSignal, match="DSC"):
                    await bus.askByte(8, 1)
            with pytest.raises(belvan.ErrSignal, match="DSC"):
                await bus.askByte(8, 1)  # backed off: unsent
            assert frames_for(line)[(8, 1)] == 2
            await asyncio.sleep(0.2)  # a step later: the next is a probe
            with pytest.raises(belvan.ErrSignal, match="DSC"):
                await bus.askByte(8, 1)
            assert frames_for(line)[(8, 1)] == 3
            assert await bus.askByte(7, 1) == 0x42  # another address is not backed off

    asyncio.run(main())


# -- cancellation -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def shared_device(tmp_path_factory) -> Any:
    line = VirtualBus(truth_modules(), link=str(tmp_path_factory.mktemp("cancel") / "bus"))
    line.start()
    yield line
    line.close()


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(cuts=st.lists(st.tuples(st.integers(0, 9), st.floats(0, 0.004)), min_size=1, max_size=6))
def test_cancellations_lose_repeat_or_misdeliver_nothing(shared_device: VirtualBus, cuts) -> None:
    # Ten tasks, one point each, ask over and over; some are cancelled at
    # the moments drawn. Every answer names its own point and the next
    # count; each point's frames on the line are its answers, and at most
    # one more for each cancellation (a call cut short on the wire).
    points = POINTS[:10]
    before = frames_for(shared_device)

    async def main() -> tuple[list[list[int]], list[bool]]:
        async with await AsyncRS485.open(shared_device.path, 115) as bus:
            answers: list[list[int]] = [[] for _ in points]

            async def asker(index: int) -> None:
                address, command = points[index]
                for _ in range(8):
                    answers[index].append(await bus.askLong(address, command))

            tasks = [asyncio.ensure_future(asker(index)) for index in range(len(points))]
            for index, delay in cuts:
                await asyncio.sleep(delay)
                tasks[index].cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
            for result in results:
                if isinstance(result, Exception):  # not CancelledError: a late answer under load is DSC, named
                    raise result
            cancelled = [isinstance(result, asyncio.CancelledError) for result in results]
            # The line is free for the next: a call after all this gets its own answer.
            address, command = points[0]
            follow = await bus.askLong(address, command)
            answers[0].append(follow)
            return answers, cancelled

    answers, cancelled = asyncio.run(main())
    after = frames_for(shared_device)
    for index, (address, command) in enumerate(points):
        sent = after[(address, command)] - before[(address, command)]
        values = answers[index]
        assert all(value >> 15 == command for value in values)  # never another task's answer
        counts = [value & 0x7FFF for value in values]
        assert counts == sorted(set(counts)), counts  # none repeated, none stale
        first = before[(address, command)] & 0x7FFF
        if not cancelled[index] and index != 0:
            assert counts == [(first + n) & 0x7FFF for n in range(8)] and sent == 8  # nothing lost or repeated
        assert len(values) <= sent <= len(values) + (1 if cancelled[index] else 0)


def test_a_call_cancelled_while_queued_is_never_sent(start_bus) -> None:
    line = start_bus(demo_modules())

    async def main() -> int:
        async with await AsyncRS485.open(line.path, 115, settle_wait=0.3, settle_limit=0.3) as bus:
            dead = asyncio.ensure_future(bus.askWord(DEAD, 0x10))  # on the wire for 0.3 s at least
            queued = [asyncio.ensure_future(bus.askByte(5, 0x02)) for _ in range(4)]  # two in the engine's queue
            await asyncio.sleep(0.05)
            for task in queued:
                task.cancel()
            dead.cancel()  # on the wire: CancelledError at once
            with pytest.raises(asyncio.CancelledError):
                await dead
            return await bus.askWord(5, 0x10)  # waits for the silence to be settled, then has its own answer

    assert asyncio.run(main()) == 0x1234
    received = frames_for(line)
    assert received[(5, 0x02)] == 0 and received[(DEAD, 0x10)] == 1 and received[(5, 0x10)] == 1


# -- the loop is never blocked ----------------------------------------------------------------


def test_the_loop_runs_during_an_exchange(start_bus) -> None:
    # A silent address holds the engine for its settling (0.5 s at least);
    # meanwhile a ticker of the same loop runs again and again.
    line = start_bus(demo_modules())

    async def main() -> int:
        ticks = 0
        async with await AsyncRS485.open(line.path, 115, settle_wait=0.5, settle_limit=0.5) as bus:
            call = asyncio.ensure_future(bus.askWord(DEAD, 0x10))
            while not call.done():
                ticks += 1
                await asyncio.sleep(0.001)
            with pytest.raises(belvan.ErrSignal):
                call.result()
        return ticks

    assert asyncio.run(main()) >= 10


# -- from the other Pythons -------------------------------------------------------------------


OTHER_PROGRAM = '''
import asyncio, sys
from belvan_share import SharedRS485
from belvan_share.aio import AsyncRS485
from belvan_share.errors import HAS_MODULE, ErrSignal

assert not HAS_MODULE and "belvan" not in sys.modules
path = sys.argv[1]
with SharedRS485(path) as bus:
    print(bus.askWord(5, 0x10))
    try:
        bus.askWord(99, 0x10)
    except ErrSignal as exc:
        print("ErrSignal", exc)

async def main():
    async with await AsyncRS485.open(path) as bus:
        values = await asyncio.gather(*(bus.askWord(5, 0x10) for _ in range(20)))
        print(len(set(values)))
        try:
            await AsyncRS485.open(sys.argv[2])
        except Exception as exc:
            print(type(exc).__name__)

asyncio.run(main())
'''


def python_of(version: str) -> str:
    found = subprocess.run(["bash", "-c", 'source "$1" && find_python "$2"', "bash", str(REPO / "scripts" / "lib.sh"),
                            version], capture_output=True, text=True)
    assert found.returncode == 0, f"no CPython {version}: install it (pyenv install {version})"
    return found.stdout.strip()


@pytest.mark.parametrize("version", ["3.11", "3.12", "3.13"])
def test_the_shared_clients_run_on_later_pythons(start_bus, tmp_path: Path, broker, start_gateway, version) -> None:
    line = start_bus(demo_modules())
    socket_path = share_of(tmp_path, broker, start_gateway, line)
    free = start_bus(demo_modules(), link="free")
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "BELVAN_"))}
    result = subprocess.run([python_of(version), "-I", "-c", f"import sys; sys.path.insert(0, {str(REPO / 'pure')!r})\n"
                             + OTHER_PROGRAM, socket_path, free.path], capture_output=True, text=True, env=env,
                            timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["4660", "ErrSignal DSC", "1", "ErrFatal", ""]


# -- a hostile gateway ------------------------------------------------------------------------

GREETING = b'{"share":1,"bus":"bus1","device":"/dev/null","rdev":0}\n'


async def against(tmp_path: Path, greeting: bytes, answer: bytes | None, then: bool = True) -> tuple[list[str], Any]:
    """A fake share that greets with ``greeting`` and answers the first
    request with ``answer`` (None: closes instead); what it received, and
    what the call gave (the exception's class and message)."""
    received: list[str] = []

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(greeting)
        line = await reader.readline()
        received.append(line.decode())
        if answer is not None:
            writer.write(answer)
            await writer.drain()
            if answer.endswith(b"\n"):
                await reader.read()  # until the client closes
        writer.close()

    path = str(tmp_path / "fake.sock")
    server = await asyncio.start_unix_server(serve, path)
    try:
        try:
            bus = await AsyncRS485.open(path)
        except Exception as exc:  # noqa: BLE001
            return received, (type(exc).__name__, str(exc))
        try:
            result: Any = ("value", await asyncio.wait_for(bus.askWord(5, 0x10, timeout=1), WAIT))
        except Exception as exc:  # noqa: BLE001
            result = (type(exc).__name__, str(exc))
        after = None
        try:
            if then:  # a second call, which the fake never answers: it must fail at once
                await asyncio.wait_for(bus.askWord(5, 0x10), WAIT)
        except ShareError as exc:
            after = str(exc)
        await bus.close()
        return received, (result, after)
    finally:
        server.close()


@pytest.mark.parametrize("answer, error, message", [
    (b'{"id":1,"value":true}\n', "ShareError", "malformed value"),
    (b'{"id":1,"value":1.5}\n', "ShareError", "malformed value"),
    (b'{"id":1,"value":{"hex":"zz"}}\n', "ShareError", "malformed value"),
    (b'{"id":1,"value":"4660"}\n', "ShareError", "malformed value"),
    (b'{"id":2,"value":4660}\n', "ShareError", "answered another request"),
    (b'{"id":null,"error":"ShareError","message":"refused: too many"}\n', "ShareError", "refused: too many"),
    (b'{"id":1,"error":"SystemExit","message":"bye"}\n', "ShareError", "unknown error: 'SystemExit'"),
    (b'{"id":1,"error":["ErrSignal"],"message":"DSC"}\n', "ShareError", "unknown error: ['ErrSignal']"),
    (b"not json\n", "ShareError", "malformed message"),
    (b"[1]\n", "ShareError", "malformed message"),
    (b'{"id":1,"value":' + b"[" * 5000 + b"\n", "ShareError", "malformed message"),
    (b"x" * 9000 + b"\n", "ShareError", "too long"),
    (b'{"id":1', "ShareError", "in the middle of a message"),
    (None, "ShareError", "closed the connection"),
])
def test_a_hostile_answer_is_refused_with_a_reason(tmp_path: Path, answer, error, message) -> None:
    received, (result, after) = asyncio.run(against(tmp_path, GREETING, answer))
    assert [json.loads(line)["call"] for line in received] == ["askWord"]  # sent once, never again
    assert result[0] == error and message in result[1]
    if error == "ShareError":
        assert after is not None  # the connection is given up: the next call fails at once


def test_the_gateways_own_answers_come_through(tmp_path: Path) -> None:
    for answer, expected in [(b'{"id":1,"value":4660}\n', ("value", 4660)),
                             (b'{"id":1,"error":"ErrSignal","message":"DSC"}\n', ("ErrSignal", "DSC")),
                             (b'{"id":1,"error":"ShareError","message":"timed out: not sent"}\n',
                              ("ShareError", "timed out: not sent"))]:
        _, (result, _) = asyncio.run(against(tmp_path, GREETING, answer, then=False))
        assert result == expected


@pytest.mark.parametrize("greeting, message", [
    (b'{"share":2}\n', "not a share of protocol version 1"),
    (b"garbage\n", "malformed message"),
    (b'{"error":"ShareError","message":"refused: 16 connections of uid 0 are open"}\n', "refused: 16 connections"),
    (b"y" * 9000 + b"\n", "too long"),
])
def test_a_hostile_greeting_is_refused(tmp_path: Path, greeting: bytes, message: str) -> None:
    received, result = asyncio.run(against(tmp_path, greeting, None))
    assert result[0] == "ShareError" and message in result[1]


def test_tasks_take_turns(start_bus) -> None:
    # One task asks fifty times, another five: the second's calls go out
    # between the first's, one each, never behind its fifty.
    line = start_bus(demo_modules())

    async def main() -> None:
        async with await AsyncRS485.open(line.path, 115) as bus:
            async def ask(method: str, command: int, times: int) -> None:
                for _ in range(times):
                    await getattr(bus, method)(5, command)

            await asyncio.gather(ask("askByte", 0x02, 50), ask("askWord", 0x10, 5))

    asyncio.run(main())
    order = [frame[1] for frame in line.received()]
    assert order.count(0x10) == 5 and order.count(0x02) == 50
    assert max(index for index, command in enumerate(order) if command == 0x10) <= 2 * 5 + 2


def test_closing_answers_every_call_waiting(start_bus) -> None:
    # The exchange on the wire ends; the calls behind it fail, unsent.
    line = start_bus(demo_modules())

    async def main() -> list[Any]:
        bus = await AsyncRS485.open(line.path, 115, settle_wait=0.2, settle_limit=0.2)
        calls = [asyncio.ensure_future(bus.askWord(DEAD, 0x10))] + [
            asyncio.ensure_future(bus.askByte(5, 0x02)) for _ in range(5)]
        await asyncio.sleep(0.05)
        await bus.close()
        return await asyncio.gather(*calls, return_exceptions=True)

    dead, *waiting = asyncio.run(main())
    assert isinstance(dead, belvan.ErrSignal)
    assert all(isinstance(result, ShareError) and "closed" in str(result) for result in waiting)
    assert frames_for(line) == Counter({(DEAD, 0x10): 1})
