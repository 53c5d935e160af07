"""The page's HTTP side against requests that a lenient server would guess
at: HTTP/0.9, repeated or odd framing headers, bodies shorter or slower
than they say, commands from pages elsewhere, a token that is changed in
its file while the gateway runs."""

from __future__ import annotations

import json
import os
import socket
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from belvan_gateway import page
from belvan_gateway.config import parse
from belvan_gateway.page import HEAD_DEADLINE
from belvan_sim.demo import demo_modules
from gwsupport import WAIT, eventually, free_port, gateway_config
from test_page import _connects, get, raw, serve, status

PRESS = json.dumps({"module": "probe", "command": "trigger"}).encode()


@pytest.fixture
def commands_page(tmp_path, broker, start_bus, start_gateway) -> int:
    """A gateway's page with commands on, and one simple command."""
    start_bus(demo_modules())
    port = free_port()
    start_gateway(gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus"), "share": False}],
        [{"name": "probe", "bus": "bus1", "address": 5}], [],
        [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30}],
        page={"port": port, "commands": True}))
    eventually(lambda: _connects(port), what="the page's port")
    return port


def command(port: int, headers: str, body: bytes = PRESS, length: str | None = None) -> bytes:
    length = str(len(body)) if length is None else length
    return (f"POST /command HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n{headers}\r\n").encode() + body


@pytest.mark.parametrize("request_of, expected, why", [
    # The page's own command, as its browser sends it: run.
    (lambda port: command(port, f"Origin: http://127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin\r\n"), 200, ""),
    (lambda port: command(port, ""), 200, ""),
    # HTTP/0.9 has no status line nor headers for the answer: no Content-Security-Policy, no nosniff.
    (lambda port: f"GET /\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode(), 400, "Bad Request"),
    # Framing headers given twice, or not in plain digits: each reader would take another one.
    (lambda port: command(port, "Content-Length: 9999\r\n"), 400, "a request names its Content-Length once"),
    (lambda port: command(port, "Host: evil.example\r\n"), 400, "a request names its Host once"),
    (lambda port: command(port, "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"), 400,
     "a request names its Authorization once"),
    (lambda port: command(port, "", length=f"0_{len(PRESS)}"), 411, "a command needs its Content-Length, in digits"),
    (lambda port: command(port, "", length=f"+{len(PRESS)}"), 411, "a command needs its Content-Length, in digits"),
    (lambda port: command(port, "Transfer-Encoding: chunked\r\n"), 411,
     "a command is sent with its Content-Length, not in chunks"),
    # A page elsewhere, as the browser names it: nothing run, whatever its content type.
    (lambda port: command(port, "Origin: http://evil.example\r\n"), 403,
     "a command is sent from the page itself, not from a page elsewhere"),
    (lambda port: command(port, "Origin: null\r\n"), 403,
     "a command is sent from the page itself, not from a page elsewhere"),
    (lambda port: command(port, "Sec-Fetch-Site: cross-site\r\n"), 403,
     "a command is sent from the page itself, not from a page elsewhere"),
])
def test_requests_the_page_refuses_rather_than_guess_at(commands_page, request_of, expected, why):
    answer = raw(commands_page, request_of(commands_page))
    assert status(answer) == expected, answer[:300]
    head, _, body = answer.partition(b"\r\n\r\n")
    assert b"Content-Security-Policy: default-src 'none'" in head
    if expected == 200:
        assert json.loads(body)["outcome"] == "DONE", body
    else:
        assert body == why.encode() + b"\n"


def test_a_body_shorter_than_its_length_runs_nothing(commands_page):
    with socket.create_connection(("127.0.0.1", commands_page), timeout=WAIT) as sock:
        sock.sendall(command(commands_page, "", length=str(len(PRESS) + 1)))
        sock.shutdown(socket.SHUT_WR)  # the body ends here, a byte before its length
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    assert status(answer) == 400 and answer.endswith(b"\r\n\r\nthe body ended before its Content-Length\n"), answer


def test_a_slow_body_is_cut_off_at_the_heads_deadline(commands_page):
    # Well within the deadline, however late the machine: run.
    with socket.create_connection(("127.0.0.1", commands_page), timeout=WAIT) as sock:
        sock.sendall(command(commands_page, "", body=b"", length=str(len(PRESS))))
        time.sleep(0.5)
        sock.sendall(PRESS)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    assert status(answer) == 200 and b'"outcome":"DONE"' in answer, answer
    # A byte a second for ever: cut off, never before its deadline.
    began = time.monotonic()  # before the page starts its clock, however late this test runs
    with socket.create_connection(("127.0.0.1", commands_page), timeout=WAIT) as slow:
        slow.sendall(command(commands_page, "", body=b"", length="2048"))
        slow.settimeout(1.0)
        while True:
            try:
                slow.sendall(b" ")  # a byte a second: each read is quick, the whole never comes
                if slow.recv(1) == b"":
                    break
            except socket.timeout:
                pass
            except OSError:
                break
            assert time.monotonic() - began < WAIT + HEAD_DEADLINE, "never cut off"
    assert time.monotonic() - began >= HEAD_DEADLINE - 1.0


def test_a_token_changed_in_its_file_takes_over_at_once(tmp_path, broker, start_bus, start_gateway):
    token = tmp_path / "token"
    token.write_text("the-first-token\n")
    token.chmod(0o600)
    port, _ = serve(tmp_path, broker, start_bus, start_gateway, token_file=str(token))

    def code(value: str) -> int:
        return get(port, "/page.css", {"Authorization": f"Bearer {value}"})[0]

    assert code("the-first-token") == 200
    replacement = tmp_path / "token.new"
    replacement.write_text("the-second-token\n")
    replacement.chmod(0o600)
    os.replace(replacement, token)  # as an operator swaps in a new token after the first one got out
    assert (code("the-first-token"), code("the-second-token")) == (401, 200)
    token.write_text("\n")  # a file emptied: no token opens the page, the empty one least
    assert (code(""), code(" "), code("the-second-token")) == (401, 401, 401)
    token.write_text("the-third-token")
    assert code("the-third-token") == 200
    token.unlink()
    assert (code(""), code("the-third-token")) == (401, 401)


@pytest.mark.parametrize("header, host", [
    ("127.0.0.1:9470", "127.0.0.1"), ("127.0.0.1", "127.0.0.1"), ("[::1]:9470", "::1"), ("[::1]", "::1"),
    ("LocalHost:80", "localhost"), ("::1", "::1"), ("evil.example:80", "evil.example"), ("", ""),
    # not a host and a port: no host at all
    ("[::1", ""), ("[::1].evil.example", ""), ("[::1]:80x", ""), ("[::1]80", ""), ("127.0.0.1:evil", ""),
    ("127.0.0.1:", "")])
def test_the_host_of_each_kind_of_host_header(header, host):
    assert page.host_of(header) == host


@given(st.sampled_from(["127.0.0.1", "localhost", "[::1]"]), st.text(max_size=30))
def test_a_host_header_is_a_loopback_name_only_when_nothing_but_a_port_follows(loopback, rest):
    host = page.host_of(loopback + rest)
    assert isinstance(host, str)
    if host == loopback.strip("[]"):
        assert rest.strip() == "" or rest.strip()[:1] == ":" and rest.strip()[1:].isdigit(), rest


def test_a_loopback_host_without_a_port_is_the_pages_own(tmp_path, broker, start_bus, start_gateway):
    port, _ = serve(tmp_path, broker, start_bus, start_gateway)
    for host in ("[::1]", "127.0.0.1", "localhost", f"[::1]:{port}"):
        assert status(raw(port, f"GET /page.css HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())) == 200, host
    assert status(raw(port, b"GET /page.css HTTP/1.0\r\nHost: [::1].evil.example\r\n\r\n")) == 421


class SlowToWrite:
    """A value that takes as long as the test wants to be written out for a live view."""

    def __init__(self) -> None:
        self.writing, self.release = threading.Event(), threading.Event()

    def __str__(self) -> str:
        if threading.current_thread().name == "viewer":
            self.writing.set()
            self.release.wait()
        return "slow"


def test_a_view_opening_never_holds_up_the_supervisors_feed():
    # A view's first messages hold every point's history: with many points, megabytes, written
    # out while the supervisor feeds the page. Each view opened must not make the feed wait.
    hub = page.Hub(parse('[gateway]\nid = "lab"\n[[buses]]\nname = "bus1"\ndevice = "/dev/x"\n'), "test")
    slow = SlowToWrite()
    hub.exchanges("bus1", [{"time": time.time(), "value": slow}], 0)
    viewer = threading.Thread(target=hub.subscribe, name="viewer", daemon=True)
    feeder = threading.Thread(target=lambda: (hub.exchanges("bus1", [{"time": time.time()}], 0),
                                              hub.log_line({"message": "fed"})), daemon=True)
    try:
        viewer.start()
        assert slow.writing.wait(WAIT)
        feeder.start()
        feeder.join(WAIT)
        assert not feeder.is_alive(), "the feed waited for a view's first messages"
    finally:
        slow.release.set()
    viewer.join(WAIT)
    assert hub.viewers() == 1


@pytest.mark.parametrize("header, token", [
    ("Bearer " + "pässwört".encode().decode("latin-1"), "pässwört".encode()),  # as the server reads its raw bytes
    ("Bearer plain", b"plain")])
def test_a_bearer_token_is_the_bytes_that_were_sent(header, token):
    assert page.token_of(header) == token


def test_a_token_of_any_letters_opens_the_page(tmp_path, broker, start_bus, start_gateway):
    token = tmp_path / "token"
    token.write_text("pässwört\n")
    token.chmod(0o600)
    port, _ = serve(tmp_path, broker, start_bus, start_gateway, token_file=str(token))
    for authorization, expected in [("Bearer pässwört", 200), ("Bearer passwort", 401), ("Bearer pässwörter", 401)]:
        request = f"GET /page.css HTTP/1.0\r\nAuthorization: {authorization}\r\n\r\n".encode()
        assert status(raw(port, request)) == expected, authorization


FRAGMENTS = ["GET", "POST", "HEAD", "PRI", " ", "\t", "/", "/events", "/command", "/capture.pcapng?bus=bus1&seconds=",
             "HTTP/1.0", "HTTP/1.1", "HTTP/0.9", "HTTP/2.0", "HTTP/9", "\r\n", "\n", "\r", "\x00", "\xff", "%00",
             "%2f", ":", "Host: 127.0.0.1", "Host: [::1]", "Host:", "Content-Length: 5", "Content-Length: -1",
             "Content-Length: 99999999999999999999", "Transfer-Encoding: chunked", "Content-Type: application/json",
             "Authorization: Basic ", "Origin: null", "{}", "nan", "1e999", "-5", "\r\n\r\n"]


def half_closed(port: int, data: bytes) -> bytes:
    """What the page answers to ``data`` sent on a connection closed for writing after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def test_any_request_gets_an_answer_with_the_pages_headers_or_none(tmp_path, broker, start_bus, start_gateway):
    port, _ = serve(tmp_path, broker, start_bus, start_gateway, commands=True)

    @settings(max_examples=200, deadline=None)
    @given(st.lists(st.sampled_from(FRAGMENTS), max_size=25))
    def check(fragments: list[str]) -> None:
        answer = half_closed(port, "".join(fragments).encode("latin-1"))
        head = answer.partition(b"\r\n\r\n")[0]
        assert not answer or head.startswith(b"HTTP/1.0 ") and b"Content-Security-Policy: " in head, answer[:200]

    check()
    assert status(raw(port, f"GET /page.css HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())) == 200
