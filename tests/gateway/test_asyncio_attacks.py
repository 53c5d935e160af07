"""The asyncio client against a careless caller and a hostile gateway: the
device always goes back (a bad or cancelled open, a cancelled or second
close, a bus never closed), a call from another loop or on a bus never
opened is refused unsent, an argument is taken as the module takes it, and
a gateway that lies, resets or is too busy to take a connection is refused
with ShareError, never with anything else."""

from __future__ import annotations

import array
import asyncio
import enum
import fcntl
import gc
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable

import belvan
import pytest
from belvan_share import ShareError
from belvan_share.aio import AsyncRS485
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from gwsupport import WAIT, busy_share, eventually, gateway_config
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

DEAD = 99
GREETING = b'{"share":1,"bus":"bus1","device":"/dev/null","rdev":0}\n'
DOCUMENTED = (belvan.ErrSignal, belvan.ErrFatal, belvan.ErrDriver, TypeError, ValueError, OverflowError)


@pytest.fixture(autouse=True)
def share_dirs(monkeypatch) -> None:
    monkeypatch.setenv("BELVAN_SHARE_DIRS", "")


@pytest.fixture
def line(start_bus) -> VirtualBus:
    return start_bus(demo_modules())


def lockable(path: str) -> bool:
    """Whether a gateway could take the device now: nobody holds a lock on it."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


def engine_threads() -> int:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            names.append(Path(f"/proc/self/task/{task}/comm").read_text().strip())
        except OSError:
            continue  # ended meanwhile
    return names.count("belvan-engine")


async def on_the_wire(line: VirtualBus) -> None:
    """Once the bus has the request: the exchange has begun, and cannot be taken back."""
    for _ in range(int(WAIT / 0.005)):
        if line.received():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("the request never reached the bus")


def given_back(path: str, fds: set[str]) -> None:
    """The device is free for a gateway, and no descriptor or engine thread is left."""
    gc.collect()
    assert lockable(path)
    assert open_fds() <= fds
    assert engine_threads() == 0


# -- the device always goes back --------------------------------------------------------------


@pytest.mark.parametrize("options, error", [
    ({"rate": "115"}, TypeError),
    ({"settle_wait": float("nan")}, ValueError),
    ({"settle_limit": -1.0}, ValueError),
    ({"rate": 7}, belvan.ErrFatal),
])
def test_a_bad_open_gives_the_device_back(line: VirtualBus, options: dict[str, Any], error: type) -> None:
    fds = open_fds()
    with pytest.raises(error):
        asyncio.run(AsyncRS485.open(line.path, **options))
    given_back(line.path, fds)


@pytest.mark.parametrize("turns", [1, 2, 3, 5, 8, 13, 40])
def test_a_cancelled_open_gives_the_device_back(line: VirtualBus, turns: int) -> None:
    # Cancelled after some turns of the loop: while the device is looked at,
    # while the engine opens it, or not at all. Whatever it had taken goes
    # back by the time the loop ends.
    fds = open_fds()

    async def main() -> None:
        opening = asyncio.ensure_future(AsyncRS485.open(line.path, 115))
        for _ in range(turns):
            await asyncio.sleep(0)
        if opening.done():
            await (await opening).close()
            return
        opening.cancel()
        with pytest.raises(asyncio.CancelledError):
            await opening

    asyncio.run(main())
    given_back(line.path, fds)


def test_a_bus_left_open_gives_the_device_back_when_dropped(line: VirtualBus) -> None:
    fds = open_fds()

    async def main() -> None:
        bus = await AsyncRS485.open(line.path, 115)
        assert await bus.askWord(5, 0x10) == 0x1234
        assert not lockable(line.path)  # held while open: no gateway takes it

    asyncio.run(main())  # never closed: the loop ends first
    given_back(line.path, fds)


def test_a_cancelled_close_still_answers_every_call_and_gives_the_device_back(line: VirtualBus) -> None:
    # The silent address holds the bus 0.3 s at least; close is given up
    # long before. The call on the wire still gets its answer, the one
    # queued behind it ShareError, and the device goes back.
    fds = open_fds()

    async def main() -> list[Any]:
        bus = await AsyncRS485.open(line.path, 115, settle_wait=0.3, settle_limit=0.3)
        calls = [asyncio.ensure_future(bus.askWord(DEAD, 0x10)), asyncio.ensure_future(bus.askWord(5, 0x10))]
        await on_the_wire(line)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(bus.close(), 0.01)
        results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), WAIT)
        await bus.close()  # waits for the first close, which goes on
        assert lockable(line.path)
        return results

    dead, queued = asyncio.run(main())
    assert isinstance(dead, belvan.ErrSignal) and str(dead) == "DSC"
    assert isinstance(queued, ShareError) and "not sent" in str(queued)
    given_back(line.path, fds)


def test_a_second_close_waits_for_the_first(line: VirtualBus) -> None:
    async def main() -> None:
        bus = await AsyncRS485.open(line.path, 115, settle_wait=0.3, settle_limit=0.3)
        dead = asyncio.ensure_future(bus.askWord(DEAD, 0x10))  # on the wire and settling for 0.3 s at least
        await on_the_wire(line)
        first = asyncio.ensure_future(bus.close())
        await asyncio.sleep(0)
        await bus.close()
        assert dead.done() and lockable(line.path)  # closed means given back
        await first

    asyncio.run(main())


def test_a_bus_that_goes_away_mid_call_ends_every_call_and_leaves_nothing_open(start_bus) -> None:
    # The virtual bus stops while one call is on the wire (its answer 0.2 s
    # late) and more wait: each ends with one of the documented errors, the
    # next is refused at once, and close leaves no descriptor behind.
    line = start_bus(demo_modules(), latency=0.2)
    fds = open_fds()

    async def main() -> tuple[list[Any], BaseException]:
        bus = await AsyncRS485.open(line.path, 115)
        calls = [asyncio.ensure_future(bus.askWord(5, 0x10)) for _ in range(5)]
        await asyncio.sleep(0.05)
        await asyncio.get_running_loop().run_in_executor(None, line.close)
        results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), WAIT)
        with pytest.raises(ShareError, match="went offline") as after:
            await bus.askWord(5, 0x10)
        await asyncio.wait_for(bus.close(), WAIT)
        return results, after.value

    results, _ = asyncio.run(main())
    assert all(isinstance(result, (belvan.ErrSignal, belvan.ErrFatal)) for result in results), results
    assert isinstance(results[-1], ShareError) and "offline" in str(results[-1])  # never sent
    gc.collect()
    assert open_fds() <= fds and engine_threads() == 0


# -- refused, unsent --------------------------------------------------------------------------


def test_a_call_cancelled_while_the_loop_is_busy_is_never_sent(line: VirtualBus) -> None:
    # One call on the wire, one waiting in the engine's queue. The second is
    # cancelled, and the loop stays busy a while before it runs again (a
    # program's own work): meanwhile the first exchange ends. The second,
    # not begun when it was cancelled, must not begin then.
    async def main() -> int:
        async with await AsyncRS485.open(line.path, 115) as bus:
            first = asyncio.ensure_future(bus.askWord(5, 0x10))
            second = asyncio.ensure_future(bus.askByte(5, 0x02))
            await asyncio.sleep(0)  # both handed to the engine
            second.cancel()
            for _ in range(200):  # busy, for up to a second: long enough for the first to end, and more
                if any(frame[1] == 0x02 for frame in line.received()):
                    break
                time.sleep(0.005)
            assert await first == 0x1234
            with pytest.raises(asyncio.CancelledError):
                await second
            return await bus.askWord(5, 0x10)

    assert asyncio.run(main()) == 0x1234
    assert [frame[:2] for frame in line.received()] == [bytes((5, 0x10))] * 2


def test_a_call_from_another_loop_is_refused_unsent(line: VirtualBus) -> None:
    # The refused call would have gone to the engine ahead of the loop's
    # own; the line shows the loop's own alone.
    refused: list[BaseException] = []

    async def elsewhere(bus: AsyncRS485) -> None:
        with pytest.raises(RuntimeError, match="event loop that opened it") as raised:
            await bus.askByte(5, 0x02)
        refused.append(raised.value)

    async def main() -> int:
        async with await AsyncRS485.open(line.path, 115) as bus:
            thread = threading.Thread(target=asyncio.run, args=(elsewhere(bus),))
            thread.start()
            await asyncio.get_running_loop().run_in_executor(None, thread.join)
            return await bus.askWord(5, 0x10)

    assert asyncio.run(main()) == 0x1234
    assert len(refused) == 1
    assert [frame[:2] for frame in line.received()] == [bytes((5, 0x10))]


def test_a_bus_used_after_its_loop_ended_is_refused_unsent(line: VirtualBus) -> None:
    async def first() -> AsyncRS485:
        return await AsyncRS485.open(line.path, 115)

    bus = asyncio.run(first())

    async def later() -> None:
        with pytest.raises(RuntimeError, match="event loop that opened it"):
            await bus.askByte(5, 0x02)
        with pytest.raises(RuntimeError, match="event loop that opened it"):
            await bus.close()

    asyncio.run(later())
    del bus
    gc.collect()
    assert lockable(line.path)
    assert line.received() == []  # none was taken, and no exchange was running: nothing to wait for


def test_a_bus_never_opened_refuses_calls() -> None:
    async def main() -> None:
        bus = AsyncRS485()
        with pytest.raises(ShareError, match="not open: make it with await AsyncRS485.open"):
            await asyncio.wait_for(bus.askWord(5, 0x10), WAIT)
        await bus.close()
        with pytest.raises(ShareError, match="closed"):
            await bus.askWord(5, 0x10)

    asyncio.run(main())


# -- arguments as the module takes them -------------------------------------------------------


class Command(enum.IntEnum):
    STATUS = 0x02
    COUNTER = 0x10


class Liar(int):
    """An int whose methods all lie: its value is what goes on the wire, as the module sends it."""

    def __index__(self) -> int:
        return 9

    def __int__(self) -> int:
        return 9

    def __eq__(self, other: object) -> bool:
        raise AssertionError("an argument's own methods are never run")

    __hash__ = int.__hash__


ARGUMENTS = [
    ("askWord", (5, Command.COUNTER)),
    ("askByte", (Liar(5), Liar(2))),
    ("sendWordCommand", (5, 0x32, Liar(700))),
    ("askRaw", (bytearray(b"\x05\x10"),)),
    ("askRaw", (memoryview(b"\x00\x05\x10")[1:],)),
    ("askRaw", (array.array("B", [5, 0x02]),)),
    ("sendData", (5, array.array("B", [1, 2]))),
    ("askRaw", ({"hex": "0510"},)),
    ("askWord", ({"hex": "zz"}, 0x10)),
    ("sendData", (5, [1, 2])),
    ("askRaw", ("0510",)),
]


def outcome(call: Callable[[], Any]) -> Any:
    try:
        return ("value", call())
    except Exception as exc:  # noqa: BLE001 - the class and the first line are what is compared
        return (type(exc).__name__, str(exc).split("\n")[0])


def test_arguments_are_taken_as_the_module_takes_them(start_bus) -> None:
    # The same outcome as the module's, and the same frames on the line: an
    # IntEnum is its value at once, any buffer is bytes, a dict or a list is
    # no buffer.
    theirs = start_bus(demo_modules(), link="theirs")
    link = belvan.RS485(theirs.path, 115)
    expected = [outcome(lambda m=method, a=args: getattr(link, m)(*a)) for method, args in ARGUMENTS]
    del link
    ours = start_bus(demo_modules(), link="ours")

    async def main() -> list[Any]:
        async with await AsyncRS485.open(ours.path, 115) as bus:
            got = []
            for method, args in ARGUMENTS:
                try:
                    got.append(("value", await getattr(bus, method)(*args)))
                except Exception as exc:  # noqa: BLE001
                    got.append((type(exc).__name__, str(exc).split("\n")[0]))
            return got

    assert asyncio.run(main()) == expected
    assert ours.received() == theirs.received()


class Loud(str):
    def __repr__(self) -> str:
        raise AssertionError("a wrong argument's own methods are never run either")


@pytest.mark.parametrize("args", [(Loud("5"), 0x10), (5, Loud("16")), (5.0, 0x10)])
def test_a_wrong_argument_is_refused_without_running_its_methods(line: VirtualBus, args: tuple[Any, ...]) -> None:
    async def main() -> None:
        async with await AsyncRS485.open(line.path, 115) as bus:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                await bus.askWord(*args)

    asyncio.run(main())
    assert line.received() == []


# -- a hostile gateway ------------------------------------------------------------------------


async def fake_share(path: str, greeting: bytes, answer: Callable[[dict[str, Any]], bytes | None]) -> Any:
    """A share that greets with ``greeting`` and answers each request with
    ``answer(request)`` (None: no answer)."""
    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(greeting)
        while line := await reader.readline():
            reply = answer(json.loads(line))
            if reply is not None:
                writer.write(reply)
                await writer.drain()
        writer.close()

    return await asyncio.start_unix_server(serve, path)


async def one_call(path: str, method: str = "askWord", args: tuple[Any, ...] = (5, 0x10), timeout: float = 1) -> Any:
    """What opening the share and one call give: the value, or the exception."""
    try:
        bus = await AsyncRS485.open(path)
    except Exception as exc:  # noqa: BLE001
        return exc
    try:
        return await asyncio.wait_for(getattr(bus, method)(*args, timeout=timeout), WAIT)
    except Exception as exc:  # noqa: BLE001
        return exc
    finally:
        await bus.close()


def answer_with(template: bytes) -> Callable[[dict[str, Any]], bytes]:
    return lambda request: template.replace(b"ID", str(request["id"]).encode())


@pytest.mark.parametrize("greeting, answer, method, message", [
    (b'{"share":true}\n', b'{"id":ID,"value":1}\n', "askWord", "not a share of protocol version 1"),
    (b'{"share":1.0}\n', b'{"id":ID,"value":1}\n', "askWord", "not a share of protocol version 1"),
    (GREETING, b'{"id":true,"value":7}\n', "askWord", "answered another request"),
    (GREETING, b'{"id":1.0,"value":7}\n', "askWord", "answered another request"),
    (GREETING, b'{"id":ID,"value":{"hex":"3412"}}\n', "askWord", "malformed value: bytes for askWord"),
    (GREETING, b'{"id":ID,"value":4660}\n', "askData", "malformed value: int for askData"),
    (GREETING, b'{"id":ID,"value":4660}\n', "askRaw", "malformed value: int for askRaw"),
])
def test_a_gateway_that_lies_is_refused(tmp_path: Path, greeting: bytes, answer: bytes, method: str,
                                        message: str) -> None:
    args = (b"\x05\x10",) if method == "askRaw" else (5, 0x10)

    async def main() -> Any:
        path = str(tmp_path / "liar.sock")
        async with await fake_share(path, greeting, answer_with(answer)):
            return await one_call(path, method, args)

    result = asyncio.run(main())
    assert isinstance(result, ShareError) and message in str(result), result


def test_the_right_kind_of_value_comes_through(tmp_path: Path) -> None:
    async def main() -> list[Any]:
        path = str(tmp_path / "share.sock")
        async with await fake_share(path, GREETING, answer_with(b'{"id":ID,"value":{"hex":"3412"}}\n')):
            data = await one_call(path, "askData", (5, 0x20))
        os.unlink(path)
        async with await fake_share(path, GREETING, answer_with(b'{"id":ID,"value":4660}\n')):
            word = await one_call(path)
        return [data, word]

    assert asyncio.run(main()) == [b"\x34\x12", 4660]


def test_a_full_backlog_is_waited_out_within_the_greeting_wait(tmp_path: Path) -> None:
    # A full backlog fails connect at once with EAGAIN, which the loop's own
    # connect takes for a connection under way: the client tries again
    # until its greeting wait is over.
    path = str(tmp_path / "busy.sock")

    async def main() -> tuple[bool, str]:
        async with await AsyncRS485.open(path) as bus:
            return bus.shared, bus.path

    with busy_share(path, GREETING):
        assert asyncio.run(main()) == (True, path)


JSON = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=12),
                    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
                    max_leaves=8)
ANSWERS = st.fixed_dictionaries({}, optional={
    "id": st.sampled_from([1, 2, True, 1.0, "1", None]) | JSON,
    "error": st.sampled_from(["ErrSignal", "ErrFatal", "ShareError", "TypeError", "KeyError", "SystemExit"]) | JSON,
    "message": JSON,
    "value": st.integers(-(1 << 40), 1 << 40) | st.binary(max_size=8).map(lambda b: {"hex": b.hex()}) | JSON,
})
LINES = st.one_of(ANSWERS.map(lambda answer: json.dumps(answer).encode() + b"\n"),
                  st.binary(max_size=40).map(lambda raw: raw + b"\n"), st.binary(max_size=40))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(lines=st.lists(LINES, max_size=3), method=st.sampled_from(["askWord", "askData", "sendSimpleCommand"]))
def test_whatever_a_gateway_answers_a_call_gets_a_documented_outcome(tmp_path: Path, lines: list[bytes],
                                                                      method: str) -> None:
    # Any lines, then the connection closes: the call ends, with the
    # method's own kind of value or a documented error, never another.
    async def main() -> Any:
        path = str(tmp_path / "any.sock")
        if os.path.exists(path):
            os.unlink(path)

        async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            writer.write(GREETING)
            await reader.readline()
            for raw in lines:
                writer.write(raw)
            await writer.drain()
            writer.close()

        async with await asyncio.start_unix_server(serve, path):
            return await one_call(path, method)

    result = asyncio.run(main())
    if isinstance(result, BaseException):
        assert isinstance(result, DOCUMENTED), repr(result)
    else:
        assert type(result) is (bytes if method == "askData" else int)


def test_a_gateway_that_never_answers_ends_the_call(tmp_path: Path) -> None:
    # Bounded by the call's timeout and the margin beyond it (5 s), then
    # the connection is given up.
    async def main() -> Any:
        path = str(tmp_path / "mute.sock")
        async with await fake_share(path, GREETING, lambda request: None):
            return await one_call(path, timeout=0.01)

    result = asyncio.run(main())
    assert isinstance(result, ShareError) and "did not answer in time" in str(result)


# -- a gateway that starts on the device meanwhile -------------------------------------------


PROBE = [{"name": "probe", "bus": "bus1", "address": 5}]
COUNTER = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05}]


def test_a_gateway_started_meanwhile_stays_off_until_the_bus_is_closed(line: VirtualBus, tmp_path: Path, broker,
                                                                      start_gateway, monkeypatch) -> None:
    # The client polls all along while the gateway starts and is refused;
    # once it closes, the gateway takes the bus, and the next open of the
    # device goes through its share.
    device = str(tmp_path / "bus")
    config = gateway_config(broker.port, [{"name": "bus1", "device": device}], PROBE, COUNTER)

    async def main() -> tuple[list[int], str, int]:
        loop = asyncio.get_running_loop()
        async with await AsyncRS485.open(device, 115) as bus:
            assert not bus.shared
            gateway = await loop.run_in_executor(None, start_gateway, config)
            refused = loop.run_in_executor(None, lambda: eventually(lambda: gateway.events("bus_offline"),
                                                                    what="the gateway refused"))
            values = [await bus.askWord(5, 0x10)]
            while not refused.done():
                values.append(await bus.askWord(5, 0x10))
            message = (await refused)[0]["message"]
        await loop.run_in_executor(None, lambda: eventually(lambda: gateway.events("bus_online"),
                                                            what="the gateway on the bus once it was closed"))
        socket_path = Path(gateway.run_dir) / "bus1.sock"
        await loop.run_in_executor(None, lambda: eventually(socket_path.exists, what="the bus's socket"))
        monkeypatch.setenv("BELVAN_SHARE_DIRS", str(gateway.run_dir))
        async with await AsyncRS485.open(device, 115) as bus:
            assert bus.shared and bus.path == str(socket_path)
            return values, message, await bus.askWord(5, 0x10)

    values, message, shared = asyncio.run(main())
    assert "holds its lock" in message
    assert values == [0x1234] * len(values) and shared == 0x1234


# -- fork -------------------------------------------------------------------------------------


FORKED = '''
import asyncio, gc, os, sys
from belvan_share.aio import AsyncRS485


async def opened(path):
    bus = await AsyncRS485.open(path, 115)
    assert await bus.askWord(5, 0x10) == 0x1234
    return bus


bus = asyncio.run(opened(sys.argv[1]))  # its loop ended: a running one would be the parent's in the child too
pid = os.fork()
if pid == 0:  # the child has the bus, but not the engine's thread
    async def child():
        try:
            await bus.askByte(5, 0x02)
        except RuntimeError as exc:
            print("child:", exc, flush=True)
    asyncio.run(child())
    del bus  # and its engine with it
    gc.collect()
    print("child: let go", flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("parent:", os.waitstatus_to_exitcode(status), flush=True)
'''


def test_a_forked_child_ends_cleanly_and_leaves_the_bus_to_its_parent(line: VirtualBus) -> None:
    # The engine's thread is not in the child: its end must not wait for
    # it, nor touch the device that its parent still uses.
    result = subprocess.run([sys.executable, "-c", FORKED, line.path], capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child: the bus belongs to the event loop that opened it; open one for this loop", "child: let go",
        "parent: 0"]
    assert [frame[:2] for frame in line.received()] == [bytes((5, 0x10))]
