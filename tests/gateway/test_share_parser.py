"""The share's side of its socket, without a bus: whatever a client sends,
the worker's share answers it with one bounded, well-formed line (or closes
the connection), never raises, and queues only well-formed requests."""

from __future__ import annotations

import io
import json
import operator
import socket

import pytest
from belvan_gateway.log import Log
from belvan_gateway.share import ShareServer
from belvan_share import protocol
from hypothesis import given, settings
from hypothesis import strategies as st

JSON = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=20),
                    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
                    max_leaves=12)
REQUESTS = st.fixed_dictionaries({}, optional={
    "id": JSON, "call": st.sampled_from([*protocol.METHODS, "reboot", ""]) | JSON,
    "args": st.lists(st.integers(-300, 300) | st.binary(max_size=8).map(protocol.wire_value) | JSON, max_size=4),
    "timeout": st.floats(-1, 100) | JSON, "watch": JSON})


class Pair:
    """A share with one client connected through a socket pair."""

    def __init__(self) -> None:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)  # never listens: the pair is accepted by hand
        self.server = ShareServer(listener, "/nonexistent.sock", "bus1", "/dev/null", Log("bus1", stream=io.StringIO()),
                                  threshold=3, backoff=1.0, backoff_max=1.0)
        ours, theirs = socket.socketpair()
        self.client_sock = ours
        self.server.listener = _Once(theirs)
        self.server._accept()
        self.server.listener = listener
        self.stream = ours.makefile("rb")
        self.greeting = json.loads(self.stream.readline())

    def send(self, data: bytes) -> None:
        self.client_sock.sendall(data)
        self.server.service()

    def close(self) -> None:
        self.client_sock.close()
        self.server.close("done")


class _Once:
    """A listener that hands over one connection."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def accept(self) -> tuple[socket.socket, str]:
        if self.sock is None:
            raise BlockingIOError
        sock, self.sock = self.sock, None
        return sock, ""

    def fileno(self) -> int:
        return -1


@pytest.fixture
def pair():
    made = Pair()
    yield made
    made.close()


def test_the_greeting_names_the_version_and_the_limits(pair):
    assert pair.greeting["share"] == protocol.VERSION and pair.greeting["max_line"] == protocol.MAX_LINE


@settings(max_examples=300, deadline=None)
@given(request=REQUESTS)
def test_any_request_is_queued_well_formed_or_answered(request):
    pair = Pair()
    try:
        pair.send(json.dumps(request).encode() + b"\n")
        client = pair.server.clients[0]
        if client.request is not None:
            queued = client.request
            assert queued.method in protocol.METHODS
            assert protocol.check_arguments(queued.method, queued.args) == queued.args
            assert 0 < queued.deadline - queued.arrived <= protocol.MAX_TIMEOUT
        elif not client.watching:
            line = pair.stream.readline()
            assert len(line) <= protocol.MAX_LINE
            answer = json.loads(line)
            assert answer["error"] in ("ShareError", "TypeError") and answer["message"]
    finally:
        pair.close()


@settings(max_examples=200, deadline=None)
@given(data=st.binary(max_size=300))
def test_any_bytes_get_an_answer_per_line_and_nothing_raises(data):
    pair = Pair()
    try:
        pair.send(data.replace(b"\n", b"") + b"\n")
        client = pair.server.clients[0]
        if client.request is None and not client.watching and data.replace(b"\n", b"").strip():
            assert json.loads(pair.stream.readline())["error"] in ("ShareError", "TypeError")
    finally:
        pair.close()


def test_a_second_request_waits_until_the_first_is_answered(pair):
    ask = b'{"id": %d, "call": "askWord", "args": [5, 16]}\n'
    pair.send(ask % 1 + ask % 2)
    first = pair.server.next_request(0.0)
    assert first is not None and first.id == 1
    assert pair.server.clients[0].inbox == ask % 2  # one outstanding per connection: the next is not taken yet
    pair.server.done(first, "value", 4660)
    assert json.loads(pair.stream.readline()) == {"id": 1, "value": 4660}
    second = pair.server.next_request(0.0)
    assert second is not None and second.id == 2


# Long runs of what escapes to six or twelve bytes: ids whose answers would not fit.
LONG_TEXT = st.builds(operator.mul, st.sampled_from(["€", "\U0001f600", "\u2028", '"', "\\", "x"]), st.integers(0, 2700))
IDS = st.none() | st.integers() | st.integers(-(10 ** 900), 10 ** 900) | st.text(max_size=50) | LONG_TEXT
OUTCOMES = st.sampled_from(["value", "DONE", "BUSY", "DSC", "EER", "NAK", "ACN", "interrupted"])
VALUES = st.integers(-(1 << 64), 1 << 64) | st.binary(max_size=255)
EXCHANGES = st.lists(st.tuples(REQUESTS, IDS, OUTCOMES, VALUES, st.booleans()), min_size=1, max_size=6)


def _lines(sock: socket.socket) -> tuple[list[bytes], bool]:
    """The lines waiting at the client's end, and whether the share closed it."""
    data = b""
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except BlockingIOError:
            return data.split(b"\n")[:-1], False
        except ConnectionResetError:  # closed with what the client sent unread
            chunk = b""
        if not chunk:
            return data.split(b"\n")[:-1], True
        data += chunk


@settings(max_examples=300, deadline=None)
@given(exchanges=EXCHANGES)
def test_every_request_gets_an_answer_that_fits_or_its_client_is_closed(exchanges):
    # Requests of every shape, with ids of any length, answered with any
    # outcome the bus can give: each line back fits the bound, and the
    # share never faults, whatever came before.
    pair = Pair()
    pair.client_sock.setblocking(False)
    closed = False
    try:
        for request, ident, kind, value, give_up in exchanges:
            line = json.dumps({**request, "id": ident}, ensure_ascii=False).encode() + b"\n"
            try:
                pair.client_sock.sendall(line)
            except (BlockingIOError, BrokenPipeError):
                break
            pair.server.service()
            queued = pair.server.next_request(0.0)
            if queued is not None:
                queued.sent = True
                if give_up:
                    pair.server.refused(queued, "ShareError", "the bus went offline during the exchange")
                else:
                    pair.server.done(queued, kind, value if kind == "value" else None)
            lines, closed = _lines(pair.client_sock)
            for answer_line in lines:
                assert len(answer_line) + 1 <= protocol.MAX_LINE
                answer = json.loads(answer_line)
                assert set(answer) >= {"id"} and ("value" in answer or answer["error"] in protocol.ERRORS)
            if closed:
                break
        log = pair.server.log.stream.getvalue()
        assert "after a fault" not in log, log
        if not closed and pair.server.clients and not pair.server.clients[0].watching:
            pair.client_sock.sendall(b'{"id": "last", "call": "askWord", "args": [5, 16]}\n')  # it goes on
            pair.server.service()
            for _ in range(3):
                last = pair.server.next_request(0.0)
                if last is not None:
                    break
                pair.server.service()
            assert last is not None and last.id == "last"
    finally:
        pair.close()
