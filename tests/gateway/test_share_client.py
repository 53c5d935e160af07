"""``SharedRS485`` against a gateway that is broken or hostile: a fake one,
on a socket of the test's, that greets wrongly, answers other ids or
kinds, sends a byte at a time or lines too long. The client raises its
documented errors (ShareError, or the class an answer names), never
hangs past its timeout, and never gives one call another's answer."""

from __future__ import annotations

import array
import enum
import io
import json
import re
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from belvan_cli import hostview
from belvan_cli.output import Output
from belvan_share import SharedRS485, ShareError, client as share_client
from gwsupport import busy_share

GREETING = b'{"share":1,"bus":"bus1","device":"/dev/null","rdev":null}\n'


class FakeGateway:
    """One connection at a time, each served by ``script(conn)``."""

    def __init__(self, path: Path, script: Callable[[socket.socket], None]) -> None:
        self.path = str(path)
        self.script = script
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    self.script(conn)
                except OSError:
                    pass

    def close(self) -> None:
        self.stop.set()
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(10)


@pytest.fixture
def fake(tmp_path) -> Iterator[Callable[[Callable[[socket.socket], None]], FakeGateway]]:
    made: list[FakeGateway] = []

    def make(script: Callable[[socket.socket], None]) -> FakeGateway:
        made.append(FakeGateway(tmp_path / "fake.sock", script))
        return made[-1]

    yield make
    for gateway in made:
        gateway.close()


def answers(line: bytes) -> Callable[[socket.socket], None]:
    """Greets, then answers the first request with ``line``."""
    def script(conn: socket.socket) -> None:
        conn.sendall(GREETING)
        conn.recv(65536)
        conn.sendall(line)
        conn.recv(65536)  # until the client closes
    return script


@pytest.mark.parametrize("line, error, match", [
    # An error class that is no string (unhashable, say) is the share's error.
    (b'{"id":1,"error":["ErrSignal"],"message":"DSC"}\n', ShareError, "DSC"),
    (b'{"id":1,"error":{"a":1},"message":"DSC"}\n', ShareError, "DSC"),
    (b'{"id":1,"error":7}\n', ShareError, None),
    (b'{"id":1,"error":"NoSuchClass","message":"m"}\n', ShareError, "m"),
    # The id must be the request's, as an int: true and 1.0 are another's.
    (b'{"id":true,"value":5}\n', ShareError, "another request"),
    (b'{"id":1.0,"value":5}\n', ShareError, "another request"),
    (b'{"id":"1","value":5}\n', ShareError, "another request"),
    (b'{"id":2,"value":5}\n', ShareError, "another request"),
    # A result of another kind than the call's.
    (b'{"id":1,"value":"5"}\n', ShareError, "malformed value"),
    (b'{"id":1,"value":true}\n', ShareError, "malformed value"),
    (b'{"id":1,"value":5.0}\n', ShareError, "malformed value"),
    (b'{"id":1,"value":{"hex":"05"}}\n', ShareError, "malformed value"),
    (b'{"id":1,"value":[5]}\n', ShareError, "malformed value"),
    (b'{"id":1}\n', ShareError, "malformed value"),
    (b'{"id":1,"value":{"hex":"0"}}\n', ShareError, "malformed value"),
    # Lines that are no message, or too long for one.
    (b'[1]\n', ShareError, "malformed message"),
    (b'\xff\xfe\n', ShareError, "malformed message"),
    (b'{"id":1,"value":5' + b' ' * 70000 + b'}\n', ShareError, "too long|malformed"),
    (b' ' * 200000, ShareError, "too long"),
])
def test_a_broken_answer_raises_a_documented_error(fake, line, error, match):
    gateway = fake(answers(line))
    with SharedRS485(gateway.path, timeout=1) as bus, pytest.raises(error, match=match):
        bus.askWord(5, 0x10)


@pytest.mark.parametrize("line, result", [
    (b'{"id":1,"value":4660}\n', 4660),
    (b'{"id":1,"error":"ErrSignal","message":"DSC"}\n', "ErrSignal"),
    (b'{"id":1,"error":"TypeError","message":"askWord(): ..."}\n', "TypeError"),
])
def test_a_good_answer_is_the_calls(fake, line, result):
    gateway = fake(answers(line))
    with SharedRS485(gateway.path, timeout=1) as bus:
        if isinstance(result, int):
            assert bus.askWord(5, 0x10) == result
        else:
            with pytest.raises(Exception) as raised:
                bus.askWord(5, 0x10)
            assert type(raised.value).__name__ == result


def test_bytes_calls_take_bytes_only(fake):
    gateway = fake(answers(b'{"id":1,"value":4660}\n'))
    with SharedRS485(gateway.path, timeout=1) as bus, pytest.raises(ShareError, match="malformed value"):
        bus.askData(5, 0x01)


class Command(enum.IntEnum):
    COUNTER = 0x10


def recorded(requests: list[dict]) -> Callable[[socket.socket], None]:
    """Greets, and answers every request 4660 (bytes 3412 for askRaw), keeping what it received."""
    def script(conn: socket.socket) -> None:
        conn.sendall(GREETING)
        for line in conn.makefile("rb"):
            requests.append(json.loads(line))
            value = b'{"hex":"3412"}' if requests[-1]["call"] == "askRaw" else b"4660"
            conn.sendall(b'{"id":%d,"value":%s}\n' % (requests[-1]["id"], value))
    return script


def test_arguments_go_as_the_module_takes_them(fake):
    # An IntEnum as its value (a range looked it up one step at a time: 30 s
    # for a command id), any buffer as bytes, a dict as no bytes at all.
    requests: list[dict] = []
    with SharedRS485(fake(recorded(requests)).path, timeout=1) as bus:
        assert bus.askWord(5, Command.COUNTER) == 4660
        assert bus.sendData(5, array.array("B", [1, 2])) == 4660
        assert bus.askRaw(memoryview(b"\x05\x10")) == b"\x34\x12"
        for bad in ({"hex": "zz"}, {"hex": "0510"}):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                bus.askRaw(bad)
    assert [(r["call"], r["args"]) for r in requests] == [
        ("askWord", [5, 16]), ("sendData", [5, {"hex": "0102"}]), ("askRaw", [{"hex": "0510"}])]


DRIP_SECONDS = 30.0  # far past every patience the client has


def drip(before: bytes, after: bytes) -> Callable[[socket.socket], None]:
    """Sends ``before``, then a line a byte at a time (spaces, then ``after``),
    each byte well within the client's patience for one read, the line
    whole only after DRIP_SECONDS: the old client took it then."""
    def script(conn: socket.socket) -> None:
        if before:
            conn.sendall(before)
            conn.recv(65536)
        end = time.monotonic() + DRIP_SECONDS
        while time.monotonic() < end:
            conn.sendall(b" ")
            time.sleep(0.2)
        conn.sendall(after)
        conn.recv(65536)
    return script


@pytest.mark.parametrize("before, after", [
    (b"", GREETING),  # the greeting
    (GREETING, b'{"id":1,"value":4660}\n'),  # the answer
], ids=["greeting", "answer"])
def test_a_gateway_that_sends_a_byte_at_a_time_cannot_hold_a_call_past_its_timeout(fake, monkeypatch, before,
                                                                                   after):
    monkeypatch.setattr(share_client, "ANSWER_MARGIN", 0.5)
    gateway = fake(drip(before, after))
    with pytest.raises(ShareError, match="did not answer in time"):
        with SharedRS485(gateway.path, timeout=0.5) as bus:
            bus.askWord(5, 0x10)


def test_answers_that_never_end_are_no_call_s_answer(fake, monkeypatch):
    # Answers to the request given up, again and again: the first is skipped, the next is another's.
    def script(conn: socket.socket) -> None:
        conn.sendall(GREETING)
        conn.recv(65536)  # the first request, never answered
        conn.recv(65536)  # the second
        conn.sendall(b'{"id":1,"value":1}\n' * 1000)
        conn.recv(65536)

    gateway = fake(script)
    with SharedRS485(gateway.path, timeout=0.2) as bus:
        monkeypatch.setattr(share_client, "ANSWER_MARGIN", 0.2)
        with pytest.raises(ShareError, match="did not answer in time"):
            bus.askWord(5, 0x10)
        monkeypatch.setattr(share_client, "ANSWER_MARGIN", 5.0)
        with pytest.raises(ShareError, match="another request"):
            bus.askWord(6, 0x10)


@pytest.mark.parametrize("greeting, match", [
    (b'{"share":2}\n', "not a share of protocol version 1"),
    (b'{"share":true}\n', "not a share of protocol version 1"),
    (b'{"id":null,"error":"ShareError","message":"refused: 16 connections"}\n', "refused: 16 connections"),
    (b'{"id":null,"error":"ShareError","message":"' + b'x' * 8000 + b'"}\n', "xxx"),
    (b'"share"\n', "malformed message"),
    (b'', "closed the connection"),
])
def test_a_wrong_greeting_raises_share_error(fake, greeting, match):
    def script(conn: socket.socket) -> None:
        conn.sendall(greeting)

    gateway = fake(script)
    with pytest.raises(ShareError, match=match) as raised:
        SharedRS485(gateway.path, timeout=1)
    assert len(str(raised.value)) <= 400


def test_a_full_backlog_is_waited_out_within_the_greeting_wait(tmp_path):
    # A full backlog fails connect at once with EAGAIN: the client tries
    # again until its greeting wait is over.
    path = str(tmp_path / "busy.sock")
    with busy_share(path, GREETING), SharedRS485(path, timeout=1) as bus:
        assert bus.greeting["share"] == 1


JSON = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=12),
                    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
                    max_leaves=8)
ANSWERS = st.fixed_dictionaries({}, optional={
    "id": st.sampled_from([1, 2, True, 1.0, "1", None]) | JSON,
    "error": st.sampled_from([*share_client.ERRORS, "KeyError", "SystemExit"]) | JSON,
    "message": JSON,
    "value": st.integers(-(1 << 40), 1 << 40) | st.binary(max_size=8).map(lambda b: {"hex": b.hex()}) | JSON,
})
DOCUMENTED = tuple(share_client.ERRORS.values())


@pytest.fixture
def scripted(fake) -> tuple[FakeGateway, list[bytes]]:
    """A fake gateway that answers each connection's first request with the line in ``script[0]``."""
    script = [b""]
    return fake(lambda conn: answers(script[0])(conn)), script


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(answer=ANSWERS, method=st.sampled_from(["askWord", "askData"]))
def test_any_answer_is_the_calls_result_or_a_documented_error(scripted, answer, method):
    gateway, script = scripted
    script[0] = json.dumps(answer).encode() + b"\n"
    with SharedRS485(gateway.path, timeout=1) as bus:
        try:
            value = getattr(bus, method)(5, 0x10)
        except DOCUMENTED as exc:
            if type(exc) is not ShareError:  # the class the answer named, for the call's own id
                assert answer.get("error") == type(exc).__name__
                assert type(answer.get("id")) is int and answer["id"] == 1
        else:
            assert type(answer.get("id")) is int and answer["id"] == 1 and "error" not in answer
            assert type(value) is (bytes if method == "askData" else int)


HOSTILE_EVENTS = [
    {"event": "exchange", "time": 1.0, "who": "pid 1 \x1b]0;owned\x07 \x1b[2J", "request": "0510",
     "outcome": "value", "value": 4660, "rtt_ms": 0.5},
    {"event": "exchange", "time": 1.0, "who": "x", "request": "0510", "outcome": "\x1b[31mNAK\u202e", "rtt_ms": 0.5},
    {"event": "exchange", "time": "soon", "who": ["x"], "request": "zz", "outcome": "value",
     "value": {"hex": "0"}, "rtt_ms": "fast"},
    {"event": "exchange", "time": 1e300, "request": 5, "outcome": None},
    {"event": "exchange", "time": 1.0, "who": "x", "request": "05", "outcome": "value", "value": "\x1b[2J"},
    {"event": "exchange", "time": 2.0, "who": "last", "request": "0510", "outcome": "DSC"},
]


@pytest.mark.parametrize("json_mode", [False, True], ids=["text", "json"])
def test_the_toolkits_monitor_takes_a_hostile_gateways_events(fake, json_mode):
    # `belvan monitor --via` prints what a gateway's watcher is sent: events
    # malformed or full of escapes are shown, escaped, and the monitor goes on.
    def script(conn: socket.socket) -> None:
        conn.sendall(GREETING)
        conn.settimeout(2)
        if b"watch" in conn.recv(65536):
            conn.sendall(b"".join(json.dumps(event).encode() + b"\n" for event in HOSTILE_EVENTS))
            conn.shutdown(socket.SHUT_WR)
            conn.recv(65536)

    gateway = fake(script)
    result = subprocess.run([sys.executable, "-m", "belvan_cli", *(["--json"] if json_mode else []), "monitor",
                             "--via", gateway.path], capture_output=True, text=True, timeout=60)
    assert "Traceback" not in result.stderr, result.stderr
    assert result.returncode == 2, result.stderr  # the gateway went away
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f\u202e]", result.stdout), repr(result.stdout)
    lines = result.stdout.splitlines()
    if json_mode:  # a system error ends --json with its own record, after the summary
        assert json.loads(lines.pop())["type"] == "error", result.stdout
    assert len(lines) == len(HOSTILE_EVENTS) + 1 and "last" in lines[-2], result.stdout


@pytest.mark.parametrize("stray", [b'{"id":99,"value":1}\n', b'{"id":null,"error":"ShareError","message":"m"}\n'])
def test_a_stray_answer_fails_one_call_and_the_next_gets_its_own(fake, stray):
    # A line before the call's own answer fails that call; its answer, when
    # it comes, is skipped: the calls do not fall one answer behind for good.
    def script(conn: socket.socket) -> None:
        conn.sendall(GREETING)
        stream = conn.makefile("rb")
        first = json.loads(stream.readline())
        conn.sendall(stray + b'{"id":%d,"value":5}\n' % first["id"])
        for line in stream:
            conn.sendall(b'{"id":%d,"value":%d}\n' % (json.loads(line)["id"], 100 + json.loads(line)["args"][0]))

    gateway = fake(script)
    with SharedRS485(gateway.path, timeout=1) as bus:
        with pytest.raises(ShareError):
            bus.askWord(5, 0x10)
        assert [bus.askWord(address, 0x10) for address in (6, 7, 8)] == [106, 107, 108]


EVENT_FIELDS = st.fixed_dictionaries({"event": st.just("exchange")}, optional={
    "time": st.floats(allow_nan=False) | st.integers() | JSON,
    "who": st.text() | JSON,
    "request": st.binary(max_size=8).map(bytes.hex) | st.text() | JSON,
    "outcome": st.sampled_from(["value", "DSC", "DONE", "BUSY", "NAK", "EER"]) | st.text() | JSON,
    "value": st.integers() | st.binary(max_size=8).map(lambda b: {"hex": b.hex()}) | st.text() | JSON,
    "rtt_ms": st.floats(allow_nan=False) | JSON,
})


@settings(max_examples=300, deadline=None)
@given(event=EVENT_FIELDS, json_mode=st.booleans())
def test_any_event_makes_one_printable_line(event, json_mode):
    line = hostview.event_line(Output(json_mode, io.StringIO(), io.StringIO()), event)
    assert "\n" not in line and not re.search(r"[\x00-\x1f\x7f-\x9f\u202e]", line), repr(line)
