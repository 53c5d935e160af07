"""The page's configuration and its HTTP server, attacked as a hostile
client would: foreign addresses without a token, wrong tokens, bad
methods, paths out of the page, huge and slow heads, more connections and
live views than it takes; and the bounds that keep a slow view from
holding anything up."""

from __future__ import annotations

import base64
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from hypothesis import given
from hypothesis import strategies as st
from belvan_gateway.config import ConfigError, parse
from belvan_gateway.page import (CLIENT_QUEUE, HEAD_DEADLINE, HEAD_LIMIT, Client, Hub, capture_request, redacted,
                                 to_json, token_of)
from belvan_sim.demo import demo_modules
from gwsupport import WAIT, eventually, free_port, gateway_config

GOOD = """
[gateway]
id = "lab"
[[buses]]
name = "bus1"
device = "/dev/serial/by-id/usb-x"
"""


def page_errors(lines: str) -> list[str]:
    with pytest.raises(ConfigError) as info:
        parse(GOOD + "[page]\n" + lines)
    return info.value.errors


@pytest.mark.parametrize("address, refused", [
    ("127.0.0.1", False), ("127.3.4.5", False), ("::1", False), ("localhost", False),
    ("0.0.0.0", True), ("::", True), ("192.0.2.7", True), ("gateway.example.org", True)])
def test_a_page_other_machines_may_reach_needs_a_token(tmp_path, address, refused):
    text = f'address = "{address}"\n'
    if not refused:
        assert parse(GOOD + "[page]\n" + text).page.address == address
        return
    (error,) = page_errors(text)
    assert error.startswith(f"page: a page on {address}, which other machines may reach, needs "
                            f"token_file"), error
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    token.chmod(0o640)
    config = parse(GOOD + "[page]\n" + text + f'token_file = "{token}"\n')
    assert config.page.token() == b"s3cret-token"
    assert "s3cret" not in repr(config) and "s3cret" not in json.dumps(redacted(config))
    assert redacted(config)["page"]["token_file"] == "set"
    assert parse(GOOD + "[page]\n" + text + "enabled = false\n").page.enabled is False


def test_the_token_file_has_the_password_files_rules(tmp_path):
    token = tmp_path / "token"
    token.write_text("abc\n")
    token.chmod(0o644)
    (error,) = page_errors(f'token_file = "{token}"\n')
    assert error.startswith(f"page.token_file: permissions 0644 for {token} are too open") and "abc" not in error
    token.write_text("\n")
    token.chmod(0o600)
    assert page_errors(f'token_file = "{token}"\n') == [f"page.token_file: {token} is empty"]


def test_check_refuses_a_page_on_every_address_without_a_token(tmp_path):
    path = tmp_path / "gateway.toml"
    path.write_text(GOOD + '[page]\naddress = "0.0.0.0"\n')
    checked = subprocess.run([sys.executable, "-m", "belvan_gateway", "check", str(path)], capture_output=True,
                             text=True, timeout=WAIT)
    assert checked.returncode == 2
    assert "a page on 0.0.0.0, which other machines may reach, needs token_file" in checked.stderr


def test_the_configuration_shown_holds_no_secret(tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("hunter2\n")
    secret.chmod(0o600)
    config = parse(GOOD + f'[broker]\nusername = "u"\npassword_file = "{secret}"\n')
    shown = redacted(config)
    assert shown["broker"]["password_file"] == "set" and shown["broker"]["password_env"] == "not set"
    assert str(secret) not in json.dumps(shown) and shown["broker"]["username"] == "u"


def test_a_live_view_that_cannot_keep_up_is_dropped_not_waited_for():
    config = parse(GOOD)
    hub = Hub(config, "test")
    slow, _ = hub.subscribe()
    started = time.monotonic()
    for _ in range(CLIENT_QUEUE):
        hub.log_line({"time": 0, "level": "info", "source": "gateway", "event": "x", "message": "x"})
    assert not slow.dropped
    hub.log_line({"time": 0, "level": "info", "source": "gateway", "event": "x", "message": "one more"})
    assert slow.dropped and time.monotonic() - started < WAIT
    assert isinstance(slow, Client)


def test_live_views_beyond_clients_are_refused():
    hub = Hub(parse(GOOD + "[page]\nclients = 2\n"), "test")
    first, second = hub.subscribe(), hub.subscribe()
    assert first and second and hub.subscribe() is None
    hub.unsubscribe(first[0])
    assert hub.subscribe() is not None


# -- against a running gateway ----------------------------------------------------------------


def serve(tmp_path, broker, start_bus, start_gateway, **page):
    start_bus(demo_modules())
    port = free_port()
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "probe", "bus": "bus1", "address": 5}],
                            [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
                              "period": 0.05}], page={"port": port, **page})
    gateway = start_gateway(config)
    eventually(lambda: _connects(port), what="the page's port")
    return port, gateway


def _connects(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def raw(port: int, data: bytes, wait: float = WAIT) -> bytes:
    """What the page answers to ``data``, up to its closing the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as sock:
        try:
            sock.sendall(data)
        except OSError:
            pass
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def status(answer: bytes) -> int:
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0


def get(port: int, path: str, headers: dict[str, str] | None = None) -> tuple[int, bytes]:
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def stream(port: int, headers: str = "") -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    sock.sendall(f"GET /events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n".encode())
    return sock


def read_until(sock: socket.socket, marker: bytes) -> bytes:
    seen = b""
    while marker not in seen:
        chunk = sock.recv(65536)
        if not chunk:
            break
        seen += chunk
    return seen


def test_a_wrong_token_gets_nothing_and_the_right_one_everything(tmp_path, broker, start_bus, start_gateway):
    token = tmp_path / "token"
    token.write_text("the-right-token\n")
    token.chmod(0o600)
    port, _ = serve(tmp_path, broker, start_bus, start_gateway, token_file=str(token))
    basic = "Basic " + base64.b64encode(b"anyone:the-right-token").decode()
    wrong = [{}, {"Authorization": "Bearer the-wrong-token"}, {"Authorization": "Bearer the-right-toke"},
             {"Authorization": "Bearer the-right-token-and-more"},
             {"Authorization": "Basic " + base64.b64encode(b"the-right-token").decode()},
             {"Authorization": "Basic !!!"}, {"Authorization": "Digest the-right-token"}]
    for path in ("/", "/page.js", "/events", "/capture.pcapng?bus=bus1", "/nothing"):
        for headers in wrong:
            code, body = get(port, path, headers)
            assert code == 401 and body == b"the page needs its token\n", (path, headers, code, body)
    assert get(port, "/", {"Authorization": "Bearer the-right-token"})[0] == 200
    assert get(port, "/page.js", {"Authorization": basic})[0] == 200
    with stream(port, f"Authorization: {basic}\r\n") as sock:
        assert b'"id":"gw"' in read_until(sock, b"event: state")


def test_hostile_requests_get_a_short_refusal_and_nothing_of_the_gateway(tmp_path, broker, start_bus, start_gateway):
    port, _ = serve(tmp_path, broker, start_bus, start_gateway)
    host = f"Host: 127.0.0.1:{port}\r\n"
    cases = [
        # methods the page has not, and a POST anywhere but to /command
        (f"POST / HTTP/1.0\r\n{host}Content-Length: 5\r\n\r\nhello", 404),
        (f"PUT /page.js HTTP/1.0\r\n{host}\r\n", 501),
        (f"DELETE / HTTP/1.0\r\n{host}\r\n", 501),
        (f"TRACE / HTTP/1.0\r\n{host}\r\n", 501),
        (f"<script>alert(1)</script> / HTTP/1.0\r\n{host}\r\n", 501),
        # paths out of the page
        (f"GET /../../etc/passwd HTTP/1.0\r\n{host}\r\n", 404),
        (f"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n{host}\r\n", 404),
        (f"GET /static/page.js HTTP/1.0\r\n{host}\r\n", 404),
        (f"GET /page.py HTTP/1.0\r\n{host}\r\n", 404),
        (f"GET //etc/passwd HTTP/1.0\r\n{host}\r\n", 404),
        # captures asked for wrongly
        (f"GET /capture.pcapng?bus=../bus1 HTTP/1.0\r\n{host}\r\n", 404),
        (f"GET /capture.pcapng?bus=bus1&seconds=0 HTTP/1.0\r\n{host}\r\n", 400),
        (f"GET /capture.pcapng?bus=bus1&seconds=301 HTTP/1.0\r\n{host}\r\n", 400),
        (f"GET /capture.pcapng?bus=bus1&seconds=nan HTTP/1.0\r\n{host}\r\n", 400),
        (f"GET /capture.pcapng?bus=bus1&{'&'.join(['a=1'] * 10)} HTTP/1.0\r\n{host}\r\n", 400),
        # heads beyond their bound
        (f"GET /{'a' * (HEAD_LIMIT + 10)} HTTP/1.0\r\n\r\n", 431),
        (f"GET / HTTP/1.0\r\n{host}X-Big: {'b' * HEAD_LIMIT}\r\n\r\n", 431),
        (f"GET / HTTP/1.0\r\n{host}" + "".join(f"X-{i}: {i}\r\n" for i in range(150)) + "\r\n", 431),
        # a page elsewhere that rebinds its name to 127.0.0.1
        ("GET / HTTP/1.0\r\nHost: evil.example:80\r\n\r\n", 421),
        ("GET / HTTP/1.0\r\n\r\n", 421),
        # not HTTP at all
        ("\x00\xff\x16\x03\x01 binary\r\n\r\n", 400),
    ]
    for request, expected in cases:
        answer = raw(port, request.encode("latin-1"))
        assert status(answer) == expected, (request[:80], answer[:200])
        assert b"<script>" not in answer and b"etc/passwd" not in answer and b'"gateway"' not in answer
    assert status(raw(port, f"GET / HTTP/1.0\r\n{host}\r\n".encode())) == 200
    # Exactly at the bound, a head is served.
    line = f"GET / HTTP/1.0\r\n{host}"
    filler = HEAD_LIMIT - len(line) - len("X-Fill: \r\n\r\n")
    assert status(raw(port, f"{line}X-Fill: {'f' * filler}\r\n\r\n".encode())) == 200


def test_a_slow_head_is_cut_off_at_its_deadline_while_others_are_served(tmp_path, broker, start_bus, start_gateway):
    port, _ = serve(tmp_path, broker, start_bus, start_gateway)
    host = f"Host: 127.0.0.1:{port}\r\n"
    # Well within the deadline, however late the machine: served.
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        for piece in ("GET / HTTP/1.0\r\n", host, "\r\n"):
            sock.sendall(piece.encode())
            time.sleep(0.5)
        assert read_until(sock, b"</html>").startswith(b"HTTP/1.0 200")
    # A byte a second for ever: cut off, never before its deadline.
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT + HEAD_DEADLINE) as slow:
        slow.sendall(b"GET / HTTP/1.0\r\nX-Slow: ")
        began = time.monotonic()
        served = False
        while True:
            try:
                slow.sendall(b"s")
                slow.settimeout(1.0)
                if slow.recv(1) == b"":
                    break
            except socket.timeout:
                if not served:
                    assert status(raw(port, f"GET /page.css HTTP/1.0\r\n{host}\r\n".encode())) == 200
                    served = True
            except OSError:
                break
            assert time.monotonic() - began < WAIT + HEAD_DEADLINE, "never cut off"
        assert time.monotonic() - began >= HEAD_DEADLINE - 1.0 and served


def test_a_flood_of_connections_and_views_is_refused_and_the_page_recovers(tmp_path, broker, start_bus, start_gateway):
    port, _ = serve(tmp_path, broker, start_bus, start_gateway, clients=2)
    views = [stream(port), stream(port)]
    for view in views:
        assert read_until(view, b"event: state").startswith(b"HTTP/1.0 200")
    third = raw(port, f"GET /events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    assert status(third) == 503 and b"2 live views are open already" in third
    flood = []
    try:
        for _ in range(1000):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            flood.append(sock)
        # The views go on getting the buses' states meanwhile.
        views[0].settimeout(WAIT)
        seen = b""
        while seen.count(b"event: state") < 3:
            chunk = views[0].recv(65536)
            assert chunk, "a view was dropped by the flood"
            seen += chunk
    finally:
        for sock in flood:
            sock.close()
    for view in views:
        view.close()

    def served() -> bool:
        try:
            with stream(port) as view:
                return read_until(view, b"\r\n").startswith(b"HTTP/1.0 200")
        except OSError:
            return False

    # The view closed is found gone at the next write; then a new one is served.
    eventually(served, what="a live view after the flood")


# -- the parsers, fed anything ------------------------------------------------------------------


@given(st.text(max_size=300))
def test_any_authorization_header_gives_a_token_or_none(header):
    token = token_of(header)
    assert token is None or isinstance(token, bytes)


@pytest.mark.parametrize("header, token", [
    ("Bearer abc", b"abc"), ("bearer  abc ", b"abc"), ("Basic " + base64.b64encode(b"u:abc").decode(), b"abc"),
    ("Basic " + base64.b64encode(b":a:b").decode(), b"a:b"), ("Basic " + base64.b64encode(b"abc").decode(), b""),
    ("Basic abc!", None), ("Basic ÿÿ", None), ("Token abc", None), ("", None), ("abc", None)])
def test_the_token_of_each_kind_of_header(header, token):
    assert token_of(header) == token


@given(st.text(max_size=300))
def test_any_capture_query_gives_a_bus_and_seconds_or_a_refusal(query):
    asked = capture_request(query, {"bus1"}, 300.0)
    assert asked[0] == "bus1" and 1 <= asked[1] <= 300 or asked[0] in (400, 404)


@pytest.mark.parametrize("query, asked", [
    ("bus=bus1", ("bus1", 300.0)), ("bus=bus1&seconds=60", ("bus1", 60.0)), ("bus=bus1&seconds=1", ("bus1", 1.0)),
    ("bus=bus1&seconds=300", ("bus1", 300.0)), ("bus=bus1&seconds=0.99", (400, "seconds: from 1 to 300, the history kept")),
    ("bus=bus1&seconds=300.01", (400, "seconds: from 1 to 300, the history kept")),
    ("bus=bus1&seconds=inf", (400, "seconds: from 1 to 300, the history kept")),
    ("bus=bus2", (404, "no such bus")), ("", (404, "no such bus")),
    ("a=1&a=2&a=3&a=4&bus=bus1", (400, "too many fields"))])
def test_a_capture_query_from_each_side_of_its_bounds(query, asked):
    assert capture_request(query, {"bus1"}, 300.0) == asked


def post(port: int, body: bytes, content_type: str = "application/json", host: str | None = None) -> tuple[int, bytes]:
    head = (f"POST /command HTTP/1.0\r\nHost: {host or f'127.0.0.1:{port}'}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    answer = raw(port, head + body)
    return status(answer), answer.partition(b"\r\n\r\n")[2]


def test_commands_from_the_page_only_where_enabled_and_only_those_configured(
        tmp_path, broker, start_bus, start_gateway):
    trigger = [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30}]
    ports = {}
    for enabled in (False, True):
        start_bus(demo_modules(), link=f"bus{int(enabled)}")
        ports[enabled] = free_port()
        start_gateway(gateway_config(
            broker.port, [{"name": f"bus{int(enabled)}", "device": str(tmp_path / f"bus{int(enabled)}"),
                           "share": False}],
            [{"name": "probe", "bus": f"bus{int(enabled)}", "address": 5}], [], trigger,
            page={"port": ports[enabled], "commands": enabled}))
        eventually(lambda: _connects(ports[enabled]), what="the page's port")
    press = json.dumps({"module": "probe", "command": "trigger"}).encode()
    assert post(ports[False], press) == (403, b"commands from the page are off ([page] commands = false)\n")
    port = ports[True]
    cases = [
        (press, "text/plain", 415), (press, "application/x-www-form-urlencoded", 415),
        (b"x" * 2049, "application/json", 413), (b"{", "application/json", 400), (b"[1]", "application/json", 400),
        (json.dumps({"module": "probe", "command": "reboot"}).encode(), "application/json", 400),
        (json.dumps({"module": "probe", "command": ["trigger"]}).encode(), "application/json", 400),
        (json.dumps({"module": "ghost", "command": "trigger"}).encode(), "application/json", 400),
        (b'{"module": "probe", "command": "trigger", "payload": "\\ud800"}', "application/json", 400),
    ]
    for body, content_type, expected in cases:
        code, _ = post(port, body, content_type)
        assert code == expected, (body[:60], content_type, code)
    assert post(port, press, host="evil.example")[0] == 421
    code, answer = post(port, press)
    assert code == 200 and json.loads(answer)["outcome"] == "DONE", answer
    code, answer = post(port, json.dumps({"module": "probe", "command": "trigger", "payload": "5"}).encode())
    assert code == 200 and json.loads(answer) == {
        "command": "trigger", "module": "probe", "outcome": "refused", "time": json.loads(answer)["time"],
        "error": 'a simple command takes no argument: send an empty payload or "PRESS"'}, answer


def test_sigterm_ends_the_gateway_cleanly_with_live_views_open(tmp_path, broker, start_bus, start_gateway):
    port, gateway = serve(tmp_path, broker, start_bus, start_gateway)
    views = [stream(port) for _ in range(3)]
    for view in views:
        read_until(view, b"event: state")
    slow = socket.create_connection(("127.0.0.1", port), timeout=WAIT)  # a head that never ends
    slow.sendall(b"GET / HTTP/1.0\r\n")
    assert gateway.stop() == 0
    for view in views:
        view.settimeout(WAIT)
        while view.recv(65536):
            pass  # the stream ends with the gateway
        view.close()
    slow.close()


def test_the_history_keeps_the_last_seconds_of_exchanges_and_a_capture_takes_what_it_asks():
    hub = Hub(parse(GOOD + "[page]\nhistory = 60\n"), "test")
    now = time.time()
    events = [{"event": "exchange", "time": now - age, "who": "poll", "request": "0510", "outcome": "DSC",
               "rtt_ms": 0.0} for age in (90, 61, 59, 30, 1)]
    hub.exchanges("bus1", events, 0)
    assert [round(now - e["time"]) for e in hub.recent("bus1", 60)] == [59, 30, 1]  # 61 s and older are gone
    assert [round(now - e["time"]) for e in hub.recent("bus1", 31)] == [30, 1]
    hub.exchanges("nobus", events, 0)  # a bus the configuration has not: ignored
    hub.exchanges("bus1", "not a list", 0)  # type: ignore[arg-type]
    assert len(hub.recent("bus1", 60)) == 3


@given(st.text(max_size=200), st.floats())
def test_an_event_is_one_line_of_json_whatever_its_text_and_numbers(text, number):
    line = to_json({"message": text, "value": number, "raw": text.encode("utf-8", "replace")})
    # A line break would end the event's data and let the rest pose as an event of its own.
    assert "\n" not in line and "\r" not in line
    decoded = json.loads(line)
    assert decoded["message"] == text and (decoded["value"] == number or decoded["value"] is None)
