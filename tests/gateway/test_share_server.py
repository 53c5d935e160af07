"""The worker's share on a real socket in a folder of its own, without a
bus: the test plays the worker (it calls ``service``, takes requests with
``next_request`` and answers them with ``done``) and the clients, as
hostile as they like. Whatever a client does, the share answers within the
line bound or closes that client, never raises, and leaves the others, and
the worker's own turn, alone."""

from __future__ import annotations

import array
import contextlib
import fcntl
import io
import json
import os
import re
import select
import socket
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import pytest
from belvan_gateway import share as share_module
from belvan_gateway.log import Log
from belvan_gateway.share import ShareServer
from belvan_share import SharedRS485, ShareError, client as share_client, protocol
from belvan_share.events import exchange_event

ASK = b'{"id": %d, "call": "askWord", "args": [%d, 16]}\n'


class Share:
    """A share in ``folder`` and the log it writes."""

    def __init__(self, folder: Path, **options) -> None:
        self.output = io.StringIO()
        self.server = ShareServer.open(str(folder), "bus1", "/dev/null", None, Log("bus1", json_lines=True,
                                       stream=self.output), **{"threshold": 3, "backoff": 1.0, "backoff_max": 1.0,
                                                                **options})

    def connect(self) -> Peer:
        peer = Peer(self.server.path)
        for _ in range(100):  # accepted within a few looks, whatever the share's bound per look
            self.server.service()
            if peer.ready():
                break
        assert json.loads(peer.line())["share"] == protocol.VERSION
        return peer

    def events(self, name: str) -> list[dict]:
        return [record for record in map(json.loads, self.output.getvalue().splitlines()) if record["event"] == name]


class Peer:
    """A client's end of the socket."""

    def __init__(self, path: str) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(5)
        self.stream = self.sock.makefile("rb")

    def ready(self) -> bool:
        return bool(select.select([self.sock], [], [], 0)[0])

    def line(self) -> bytes:
        return self.stream.readline()

    def answer(self) -> dict:
        line = self.line()
        assert line.endswith(b"\n") and len(line) <= protocol.MAX_LINE, line[:200]
        return json.loads(line)

    def close(self) -> None:
        self.stream.close()
        self.sock.close()


@pytest.fixture
def share(tmp_path):
    made = Share(tmp_path)
    yield made
    made.server.close("done")


def unread(sock: socket.socket) -> int:
    """Bytes waiting in ``sock`` to be read."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def drain(stream) -> None:
    """Read answers until the connection ends."""
    with contextlib.suppress(OSError, ValueError):
        while stream.readline():
            pass


def fill(sock: socket.socket, data: bytes) -> int:
    """Send ``data`` over and over until the socket takes no more; how much went."""
    sock.setblocking(False)
    sent = 0
    try:
        while sent < 64 << 20:
            sent += sock.send(data)
    except BlockingIOError:
        pass
    return sent


# -- what a client sends cannot end the worker ------------------------------------------------


@pytest.mark.parametrize("ident", ["€" * 2000, "\U0001f600" * 1500, "x" * 7000, 10 ** 1000, -(10 ** 1000)])
@pytest.mark.parametrize("call", ["askWord", "reboot"])
def test_an_id_of_any_length_gets_an_answer_that_fits(share, ident, call):
    peer = share.connect()
    message = json.dumps({"id": ident, "call": call, "args": [5, 16]}, ensure_ascii=False).encode() + b"\n"
    assert len(message) <= protocol.MAX_LINE
    peer.sock.sendall(message)
    share.server.service()
    assert share.server.next_request(time.monotonic()) is None  # nothing for the bus
    answer = peer.answer()
    assert answer["error"] == "ShareError" and answer["id"] is None
    assert "id" in answer["message"] or call == "reboot", answer
    peer.sock.sendall(ASK % (2, 5))  # and the connection goes on
    share.server.service()
    request = share.server.next_request(time.monotonic())
    assert request is not None and request.id == 2


def test_an_id_at_its_bound_is_answered_with_it(share):
    peer = share.connect()
    for ident in ("€" * 10, "x" * 98, 10 ** 60):  # at most 100 bytes as JSON, quotes and escapes included
        assert len(json.dumps(ident)) <= 100
        peer.sock.sendall(json.dumps({"id": ident, "call": "askWord", "args": [5, 16]}).encode() + b"\n")
        share.server.service()
        request = share.server.next_request(time.monotonic())
        assert request is not None
        share.server.done(request, "value", 4660)
        assert peer.answer() == {"id": ident, "value": 4660}
    peer.sock.sendall(json.dumps({"id": "x" * 99, "call": "askWord"}).encode() + b"\n")
    share.server.service()
    assert peer.answer()["id"] is None  # one past the bound (its quotes count)


def _args(items: list[bytes]) -> bytes:
    return b'{"id": 7, "call": "askWord", "args": [' + b",".join(items) + b"]}\n"


@pytest.mark.parametrize("line, error, match", [
    # Arguments that the error's message would show past the line bound: it
    # shows a few, and the answer keeps its id.
    (_args([b"0"] * 3000), "TypeError", r"Invoked with: 0, 0, 0, 0, 0, 0, 0, 0, \.\.\. \(3000 arguments\)"),
    (_args([b'"\\u0000"'] * 800), "TypeError", r"\(800 arguments\)"),
    (_args([b'{"hex": "00"}'] * 500), "TypeError", r"\(500 arguments\)"),
    (_args([b"[]"] * 2000), "TypeError", r"\(2000 arguments\)"),
])
def test_an_argument_error_of_any_size_is_answered_with_its_id(share, line, error, match):
    assert len(line) <= protocol.MAX_LINE
    peer = share.connect()
    peer.sock.sendall(line)
    share.server.service()
    assert share.server.next_request(time.monotonic()) is None
    answer = peer.answer()
    assert answer["id"] == 7 and answer["error"] == error, answer
    assert re.search(match, answer["message"]), answer


ASK_TEXT = '{"id": 7, "call": "askWord", "args": [5, 16]}'


@pytest.mark.parametrize("line", [
    # A request in another encoding than UTF-8 is no request, though json.loads would guess it.
    ASK_TEXT.encode("utf-16-le") + b"\n",
    ASK_TEXT.encode("utf-16-be") + b"\n",
    ASK_TEXT.encode("utf-32-le") + b"\n",
    ASK_TEXT.encode("utf-16") + b"\n",
    b"\xef\xbb\xbf" + ASK_TEXT.encode() + b"\n",
    ASK_TEXT.encode().replace(b"askWord", b"ask\xc3Word") + b"\n",  # a UTF-8 sequence cut short
    ASK_TEXT.encode().replace(b"askWord", b"ask\xed\xa0\x80Word") + b"\n",  # a surrogate, encoded
])
def test_a_request_in_another_encoding_is_refused_and_never_sent(share, line):
    peer = share.connect()
    peer.sock.sendall(line)
    share.server.service()
    assert share.server.next_request(time.monotonic()) is None
    answer = peer.answer()
    assert answer["error"] == "ShareError" and answer["id"] is None, answer
    peer.sock.sendall(ASK_TEXT.encode() + b"\n")  # a stray byte of a wide newline ends the next line: skip it
    share.server.service()
    request = share.server.next_request(time.monotonic())
    if request is None:
        assert peer.answer()["error"] == "ShareError"
        peer.sock.sendall(ASK_TEXT.encode() + b"\n")
        share.server.service()
        request = share.server.next_request(time.monotonic())
    assert request is not None and request.id == 7


def test_descriptors_and_credentials_passed_with_requests_are_dropped(share):
    # A client may pass descriptors (SCM_RIGHTS) or credentials with what it
    # sends: the share reads bytes alone, so none lands in the gateway, and
    # who asked is what the kernel said at connect time.
    peer = share.connect()
    opened = len(os.listdir("/proc/self/fd"))
    passed = [os.open(os.devnull, os.O_RDONLY) for _ in range(64)]
    try:
        for index in range(8):
            peer.sock.sendmsg([ASK % (index, 5)], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", passed))])
            peer.sock.sendmsg([b"\n"], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS,
                                          array.array("i", [os.getpid(), os.getuid(), os.getgid()]))])
            share.server.service()
            request = share.server.next_request(time.monotonic())
            assert request is not None and request.id == index
            assert request.client.pid == os.getpid()
            share.server.done(request, "value", index)
            assert peer.answer() == {"id": index, "value": index}
    finally:
        for descriptor in passed:
            os.close(descriptor)
    assert len(os.listdir("/proc/self/fd")) == opened


def test_a_fault_in_one_clients_handling_drops_it_and_serves_the_others(share, monkeypatch):
    first, second = share.connect(), share.connect()

    def broken(method, args):
        raise RuntimeError("a fault of ours")

    monkeypatch.setattr(share_module.protocol, "request_bytes", broken)
    first.sock.sendall(ASK % (1, 5))
    share.server.service()  # raises nothing
    assert first.line() == b""  # closed
    assert len(share.server.clients) == 1
    faults = share.events("share_refused")
    assert len(faults) == 1 and "RuntimeError: a fault of ours" in faults[0]["message"]
    monkeypatch.undo()
    second.sock.sendall(ASK % (2, 5))
    share.server.service()
    request = share.server.next_request(time.monotonic())
    assert request is not None and request.id == 2


def test_clients_that_leave_while_the_round_robin_answers_them(share):
    # The first two ask a backed-off address and go before their DSC is
    # written: answering them drops them in the middle of the round.
    share.server.backoffs[9] = share_module.Backoff(silent=3, step=60, until=time.monotonic() + 60)
    leaving = [share.connect(), share.connect()]
    staying = share.connect()
    for index, peer in enumerate(leaving):
        peer.sock.sendall(ASK % (index, 9))
    staying.sock.sendall(ASK % (7, 5))
    share.server.service()
    for peer in leaving:
        peer.close()
    request = share.server.next_request(time.monotonic())
    assert request is not None and request.id == 7
    assert share.server.clients == [request.client]


# -- the round robin, and what was sent ---------------------------------------------------------


def test_no_client_goes_twice_before_another_that_waits(share):
    peers = [share.connect() for _ in range(3)]
    for peer in peers:
        peer.sock.sendall(b"".join(ASK % (index, 5) for index in range(4)))  # a stream of four each
    order = []
    for _ in range(12):
        share.server.service()
        request = share.server.next_request(time.monotonic())
        assert request is not None
        order.append(peers[share.server.clients.index(request.client)])
        share.server.done(request, "value", 1)  # its next request is read at once
    assert order == peers * 4
    for peer in peers:
        assert [peer.answer()["id"] for _ in range(4)] == [0, 1, 2, 3]


def test_a_request_on_the_wire_is_never_answered_timed_out(share):
    peer = share.connect()
    peer.sock.sendall(b'{"id": 1, "call": "askWord", "args": [5, 16], "timeout": 0.1}\n')
    share.server.service()
    start = time.monotonic()
    request = share.server.next_request(start)
    assert request is not None
    request.sent = True  # as the worker marks it once the engine has it
    share.server.expire(start + 30)
    assert share.server.next_request(start + 30) is None
    assert share.server.wake_time() is None
    assert not peer.ready()
    share.server.done(request, "value", 4660)
    assert peer.answer() == {"id": 1, "value": 4660}


def test_a_request_that_waits_past_its_deadline_is_answered_timed_out(share):
    peer = share.connect()
    peer.sock.sendall(b'{"id": 1, "call": "askWord", "args": [5, 16], "timeout": 0.5}\n')
    share.server.service()
    arrived = share.server.clients[0].request.arrived
    share.server.expire(arrived + 0.5)  # at its deadline: it still waits
    assert share.server.clients[0].request is not None
    share.server.expire(arrived + 0.51)
    answer = peer.answer()
    assert answer["id"] == 1 and answer["message"].startswith("timed out: waited 0.510 s")


# -- a flood takes a bounded part of each look ----------------------------------------------------


FLOODS = {
    "blank lines": b"\n" * 4096,
    "spaces": b" \r\t\n" * 1024,
    "malformed requests": b"not json\n" * 512,
    "calls that do not exist": b'{"id": 1, "call": "reboot"}\n' * 128,
    "big lines": b"[" * 8000 + b"]\n",
    "valid requests": ASK % (1, 5) * 64,
}


@pytest.mark.parametrize("data", FLOODS.values(), ids=FLOODS.keys())
def test_a_flood_is_taken_a_bounded_part_at_a_time(share, data):
    peer = share.connect()
    reader = threading.Thread(target=drain, args=(peer.stream,), daemon=True)
    reader.start()  # it reads its answers: nothing of its own holds it up
    sent = fill(peer.sock, data)
    server_side = share.server.clients[0].sock
    share.server.service()
    assert unread(server_side) > 0, f"one look took all {sent} bytes"
    assert len(share.server.clients[0].inbox) <= protocol.MAX_LINE
    for _ in range(10):
        share.server.service()  # and it goes on, look by look
    assert share.server.clients[0].closed is False or data.startswith(b"[")


def test_a_look_takes_sixteen_lines_of_a_client(share):
    peer = share.connect()
    peer.sock.sendall(b"x\n" * 20)
    share.server.service()
    peer.sock.setblocking(False)
    first = peer.sock.recv(1 << 20).count(b"\n")
    share.server.service()
    second = peer.sock.recv(1 << 20).count(b"\n")
    assert (first, second) == (16, 4)


def test_a_watcher_that_floods_is_read_a_bounded_part_at_a_time(share):
    peer = share.connect()
    peer.sock.sendall(b'{"watch": true}\n')
    share.server.service()
    fill(peer.sock, b"x" * 65536)
    share.server.service()
    assert unread(share.server.clients[0].sock) > 0


def test_connects_are_accepted_a_few_at_a_time(share):
    waiting = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(12)]
    for sock in waiting:
        sock.connect(share.server.path)
    share.server.service()
    assert len(share.server.clients) == 4  # a look accepts four
    for _ in range(12):
        share.server.service()
    assert len(share.server.clients) == 12
    for sock in waiting:
        sock.close()


def test_a_backlog_of_lines_is_worked_off_without_new_bytes(share):
    # What one look left in the connection's inbox is taken by the next
    # looks, though nothing more arrives: the worker is told not to wait.
    peer = share.connect()
    peer.sock.sendall(b"\n" * 4000 + ASK % (9, 5))
    for _ in range(4000):
        share.server.service()
        if unread(share.server.clients[0].sock) == 0 and not share.server.clients[0].inbox.count(b"\n") > 1:
            break
    looks = 0
    while share.server.clients[0].request is None:
        assert share.server.ready(), "lines wait, and the worker would sleep"
        share.server.service()
        looks += 1
        assert looks < 4000
    assert share.server.clients[0].request.id == 9
    assert not share.server.ready()


# -- a client that never reads ---------------------------------------------------------------------


def test_a_watcher_that_never_reads_is_dropped_without_blocking(share):
    watcher = share.connect()
    watcher.sock.sendall(b'{"watch": true}\n')
    share.server.service()
    start = time.monotonic()
    count = 0
    while share.server.clients:
        share.server.exchanged(exchange_event("poll", b"\x05\x10", "value", 4660, 0.001, 0))
        count += 1
        assert count < 100000
    assert time.monotonic() - start < 30  # never blocked: a guard, not a speed limit
    assert "does not read" in share.events("share_refused")[-1]["message"]


def test_an_event_too_long_for_a_line_is_cut_not_fatal(share):
    watcher = share.connect()
    watcher.sock.sendall(b'{"watch": true}\n')
    share.server.service()
    share.server.exchanged(exchange_event("poll", bytes(5000), "value", bytes(5000), 0.001, 0))
    event = watcher.answer()
    assert event["request"] == "00" * 32 + "..." and "value" not in event and event["outcome"] == "value"


def test_a_client_that_never_reads_its_answers_holds_up_only_itself(share):
    silent, other = share.connect(), share.connect()
    share.server.clients[0].sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    fill(silent.sock, ASK % (1, 5))
    for _ in range(100000):
        share.server.service()
        request = share.server.next_request(time.monotonic())
        if request is not None and request.client is share.server.clients[0]:
            share.server.done(request, "value", 1)
        if share.server.clients[0].outbox:
            break
    assert share.server.clients[0].outbox, "the silent client's answers back up in the share"
    other.sock.sendall(ASK % (2, 5))
    share.server.service()
    request = share.server.next_request(time.monotonic())
    assert request is not None and request.id == 2
    share.server.done(request, "value", 4660)
    assert other.answer() == {"id": 2, "value": 4660}


# -- who may connect, and how many -----------------------------------------------------------------


def test_one_user_cannot_take_every_connection(share):
    mine = []
    for _ in range(16 + 3):
        mine.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
        mine[-1].connect(share.server.path)
        for _ in range(5):
            share.server.service()
    assert len(share.server.clients) == 16
    refused = share.events("share_refused")
    assert f"16 connections of uid {os.getuid()}" in refused[-1]["message"] and len(refused) == 3
    turned_away = Peer(share.server.path)  # told why, instead of a greeting
    share.server.service()
    assert turned_away.answer() == {"id": None, "error": "ShareError",
                                    "message": f"refused: 16 connections of uid {os.getuid()} are open"}
    assert turned_away.line() == b""
    looking = threading.Thread(target=lambda: [share.server.service() or time.sleep(0.01) for _ in range(100)])
    looking.start()
    try:
        with pytest.raises(ShareError, match=r"bus1.sock: refused: 16 connections of uid \d+ are open$"):
            SharedRS485(share.server.path)
    finally:
        looking.join()
    for sock in mine[:2]:
        sock.close()
    for _ in range(5):
        share.server.service()
    assert len(share.server.clients) == 14
    another = Peer(share.server.path)  # room again
    for _ in range(5):
        share.server.service()
    assert json.loads(another.line())["share"] == 1
    for sock in mine:
        sock.close()


# -- an address backs off on silence only -----------------------------------------------------------


def ask(share: Share, peer: Peer, address: int, outcome: str, value=None):
    peer.sock.sendall(ASK % (1, address))
    share.server.service()
    request = share.server.next_request(time.monotonic())
    if request is None:
        return peer.answer()
    share.server.done(request, outcome, value)
    return peer.answer()


def test_damaged_answers_do_not_back_an_address_off(share):
    peer = share.connect()
    for _ in range(5):  # a client that asks a word of a byte's command, say
        assert ask(share, peer, 5, "EER") == {"id": 1, "error": "ErrSignal", "message": "EER"}
    assert share.server.backoffs == {}
    for _ in range(3):
        ask(share, peer, 9, "DSC")
    assert 9 in share.server.backoffs
    assert ask(share, peer, 9, "value", 1) == {"id": 1, "error": "ErrSignal", "message": "DSC"}  # unsent


def test_an_answer_to_the_gateways_own_read_ends_a_back_off(share):
    peer = share.connect()
    for _ in range(3):
        ask(share, peer, 9, "DSC")
    assert ask(share, peer, 9, "value", 1)["message"] == "DSC"  # backed off
    share.server.answered(9)  # the gateway's own read of it had its answer
    assert ask(share, peer, 9, "value", 7) == {"id": 1, "value": 7}
    share.server.answered(4)  # an address that never backed off
    assert 4 not in share.server.backoffs


# -- the folder and the socket's set-up -------------------------------------------------------------


def test_the_socket_is_the_groups_from_the_start(tmp_path):
    made = Share(tmp_path)
    try:
        info = os.stat(made.server.path)
        assert info.st_mode & 0o777 == 0o660 and info.st_gid == os.getegid()
    finally:
        made.server.close("done")


def test_a_link_planted_at_bind_time_changes_nothing_it_points_to(tmp_path, monkeypatch):
    victim = tmp_path / "secret"
    victim.write_text("root's alone\n")
    victim.chmod(0o600)
    folder = tmp_path / "share"
    folder.mkdir(mode=0o755)

    class Planted(socket.socket):
        def bind(self, address):
            super().bind(address)
            os.rename(address, str(folder / "moved.sock"))  # swapped before the socket is set up
            os.symlink(victim, address)

    monkeypatch.setattr(share_module.socket, "socket", Planted)
    try:
        ShareServer.open(str(folder), "bus1", "/dev/null", None, Log("bus1", stream=io.StringIO()),
                         threshold=3, backoff=1.0, backoff_max=1.0).close("done")
    except OSError:
        pass
    assert victim.stat().st_mode & 0o777 == 0o600
    assert os.stat(folder / "moved.sock").st_mode & 0o777 == 0o660


@pytest.mark.parametrize("mode, owner, problem", [
    (0o777, None, "others can write to it"),
    (0o775, None, "others can write to it"),
    (0o1777, None, "others can write to it"),
    (0o755, 65534, "not owned by uid"),
])
def test_a_folder_that_others_control_is_refused(tmp_path, mode, owner, problem):
    folder = tmp_path / "share"
    folder.mkdir()
    folder.chmod(mode)
    if owner is not None:
        os.chown(folder, owner, -1)
    assert problem in share_module.folder_problem(str(folder))
    with pytest.raises(OSError, match=problem):
        Share(folder)
    assert list(folder.iterdir()) == []


def test_a_folder_that_is_a_link_to_one_of_others_is_refused(tmp_path):
    target = tmp_path / "open"
    target.mkdir()
    target.chmod(0o777)
    (tmp_path / "link").symlink_to(target)
    assert "others can write to it" in share_module.folder_problem(str(tmp_path / "link"))


def test_a_folder_of_ours_is_taken(tmp_path):
    assert share_module.folder_problem(str(tmp_path)) is None
    assert share_module.folder_problem(str(tmp_path / "to" / "be" / "made")) is None


def _sticky_with_link_of(owner: int):
    def make(tmp_path: Path) -> Path:
        shared = tmp_path / "tmp"
        shared.mkdir()
        shared.chmod(0o1777)
        link = shared / "run"
        link.symlink_to(tmp_path / "victim")
        os.lchown(link, owner, owner)
        return link
    return make


def _inside(mode: int, owner: int = 0, made: bool = True):
    def make(tmp_path: Path) -> Path:
        outer = tmp_path / "outer"
        outer.mkdir()
        outer.chmod(mode)
        os.chown(outer, owner, -1)
        folder = outer / "share"
        if made:
            folder.mkdir()
        return folder
    return make


@pytest.mark.parametrize("make, problem", [
    # A link that another user planted in a sticky folder, to a folder of ours: /tmp/run -> /etc, say.
    (_sticky_with_link_of(65534), "can be replaced by another user"),
    # A folder of ours, in one that another user may write to or owns: they can rename ours away.
    (_inside(0o777), "can be replaced by another user"),
    (_inside(0o777, made=False), "can be replaced by another user"),
    (_inside(0o775), "can be replaced by another user"),
    (_inside(0o755, owner=65534), "can be replaced by another user"),
    (_inside(0o755, owner=65534, made=False), "can be replaced by another user"),
    # What only we (or root) can change.
    (_sticky_with_link_of(os.geteuid()), None),
    (_inside(0o1777), None),
    (_inside(0o755), None),
    (_inside(0o755, made=False), None),
])
def test_a_folder_whose_path_others_can_change_is_refused(tmp_path, make, problem):
    victim = tmp_path / "victim"  # a folder of the gateway's, where others must not steer its socket
    victim.mkdir()
    victim.chmod(0o755)
    (victim / "bus1.sock").write_text("not a socket")
    folder = make(tmp_path)
    found = share_module.folder_problem(str(folder))
    if problem is None:
        assert found is None
        Share(folder).server.close("done")
        return
    assert found is not None and problem in found, found
    with pytest.raises(OSError, match=problem):
        Share(folder)
    assert (victim / "bus1.sock").read_text() == "not a socket"  # neither unlinked nor bound over


def test_a_program_whose_backlog_is_kept_full_holds_up_no_open(tmp_path):
    # Another program serves the bus's socket, and someone keeps its backlog
    # full: the share's look at it must not wait for room (the worker would
    # wait with it, polling, MQTT and signals alike).
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.bind(str(tmp_path / "bus1.sock"))
    other.listen(0)
    fillers = []
    while True:
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(str(tmp_path / "bus1.sock"))
        except BlockingIOError:
            filler.close()
            break
        fillers.append(filler)
    outcome: list[BaseException] = []

    def open_share() -> None:
        try:
            Share(tmp_path)
        except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
            outcome.append(exc)

    thread = threading.Thread(target=open_share, daemon=True)
    thread.start()
    thread.join(30)  # it returns at once; a blocked connect would wait as long as the backlog stays full
    try:
        assert not thread.is_alive(), "the share waited for room in another program's backlog"
        assert len(outcome) == 1 and isinstance(outcome[0], OSError), outcome
        assert "served by another program" in str(outcome[0])
        assert stat.S_ISSOCK(os.lstat(tmp_path / "bus1.sock").st_mode)  # left to its program
    finally:
        for filler in fillers:
            filler.close()  # frees the backlog: a blocked open goes on, and fails the same way
        thread.join(10)
        other.close()


NAMED_CLIENT = """
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[2].encode("latin-1"))  # PR_SET_NAME: the comm that the share reads
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.makefile("rb").readline()
sock.sendall(b'{"id": 1, "call": "askWord", "args": [5, 16]}\\n')
sock.makefile("rb").readline()
"""


@pytest.mark.parametrize("name", ["\x1b]0;owned\x07", "a\nb\rc\x1b[2J", "\x9b31m\xe2\x80\xae"])
def test_a_clients_program_name_reaches_watchers_and_the_log_printable(share, name):
    # Any member of the group names its process as it likes; the name goes
    # into the log, the health and every watcher's events (which the
    # toolkit's monitor prints on a terminal): escapes must not.
    watcher = share.connect()
    watcher.sock.sendall(b'{"watch": true}\n')
    share.server.service()
    child = subprocess.Popen([sys.executable, "-c", NAMED_CLIENT, share.server.path, name])
    try:
        request = None
        end = time.monotonic() + 60  # a Python's start, however loaded the machine
        while request is None and time.monotonic() < end and child.poll() is None:
            share.server.service()
            request = share.server.next_request(time.monotonic())
            time.sleep(0.005)
        assert request is not None
        request.sent = True
        share.server.exchanged(exchange_event(request.client.label, request.request, "value", 4660, 0.001, 0))
        share.server.done(request, "value", 4660)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    who = watcher.answer()["who"]
    assert who.startswith(f"pid {child.pid} uid ")
    for text in (who, request.client.label, request.client.stats_key, *share.server.snapshot()["clients"]):
        assert not re.search(r"[\x00-\x1f\x7f-\x9f\u202e]", text), repr(text)


def test_the_folders_made_on_the_way_are_nobody_elses_whatever_the_umask(tmp_path):
    # makedirs gives its mode to the last folder only; the ones on the way
    # took 0777 less the umask: 0777 under a umask of 0.
    mask = os.umask(0)
    try:
        share = Share(tmp_path / "a" / "b" / "share")
    finally:
        os.umask(mask)
    share.server.close("done")
    for folder in (tmp_path / "a", tmp_path / "a" / "b", tmp_path / "a" / "b" / "share"):
        assert folder.stat().st_mode & 0o022 == 0, oct(folder.stat().st_mode)


def test_a_share_that_stops_leaves_another_programs_socket_at_its_path(tmp_path):
    # Its socket was removed meanwhile and another program serves the path
    # now (a second gateway of the same bus and folder took it): stopping
    # removes only the socket that this share made.
    own = Share(tmp_path / "own")
    own.server.close("the gateway is stopping")
    assert not os.path.lexists(own.server.path)  # its own goes
    share = Share(tmp_path)
    os.unlink(share.server.path)
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.bind(share.server.path)
    other.listen(1)
    try:
        share.server.close("the gateway is stopping")
        assert stat.S_ISSOCK(os.lstat(share.server.path).st_mode)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.connect(share.server.path)  # still the other program's
    finally:
        other.close()


# -- the client skips answers to the requests it gave up -------------------------------------------


def test_a_client_that_gave_up_on_a_request_recovers(share, monkeypatch):
    # The worker (a thread here) holds the first request on the wire past
    # the client's patience, then answers it: the client skips that answer.
    monkeypatch.setattr(share_client, "ANSWER_MARGIN", 0.05)
    gave_up = threading.Event()
    stop = threading.Event()

    def worker() -> None:
        held = None
        while not stop.is_set():
            share.server.service()
            request = share.server.next_request(time.monotonic())
            if request is not None:
                request.sent = True
                if held is None:
                    held = request
                    gave_up.wait(10)
                    share.server.done(held, "value", 1)  # too late
                else:
                    share.server.done(request, "value", request.args[0] * 100)
            time.sleep(0.001)

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    try:
        with SharedRS485(share.server.path, timeout=0.2) as bus:
            with pytest.raises(ShareError, match="did not answer in time"):
                bus.askWord(5, 0x10)
            monkeypatch.setattr(share_client, "ANSWER_MARGIN", 5.0)
            gave_up.set()
            assert [bus.askWord(address, 0x10) for address in (2, 3, 4)] == [200, 300, 400]
    finally:
        gave_up.set()
        stop.set()
        thread.join(5)
