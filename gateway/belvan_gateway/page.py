"""The gateway's own live page, served by the supervisor on a listener of
its own (``[page]``), beside the Prometheus endpoint but apart from it.

The supervisor feeds a ``Hub`` with what its workers send: their health
each second, and in batches every tenth of a second the exchanges they
made and the lines they logged. The hub keeps the recent past (the
exchanges of the last ``history`` seconds, bounded; the last log lines;
each numeric point's recent values) and pushes every change to the open
live views as server-sent events, each through a bounded queue of its own:
a view that cannot keep up is dropped, never waited for. The HTTP side is
the standard library's threaded server with every request bounded: its
head in size and time, the connections and live views in number, every
write in time. It runs in the supervisor's process, so nothing it does
can stall a bus: the workers only ever send it batches that they bound
themselves.
"""

from __future__ import annotations

import base64
import binascii
import hmac
import io
import itertools
import json
import math
import os
import queue
import socket
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any, Callable, Optional
from urllib.parse import parse_qs, urlsplit

from belvan_share.events import write_capture

from .config import Config, is_loopback
from .log import Log
from .topics import Topics

HEAD_LIMIT = 8192  # bytes of a request's line and headers together
HEAD_DEADLINE = 10.0  # seconds a client has to send its request's head (and a command its body)
WRITE_TIMEOUT = 10.0  # seconds one write to a client may take before the client is dropped
EXTRA_CONNECTIONS = 16  # connections beside the live views: the page's assets, captures, slow clients
CLIENT_QUEUE = 256  # messages waiting for one live view; one more drops the view
KEEP_ALIVE = 15.0  # seconds between two comments on a quiet stream, so that a gone client is found
LOG_LINES = 1000  # log lines kept
EXCHANGES_KEPT = 50_000  # exchanges kept per bus, within the history's seconds
FIRST_EXCHANGES = 500  # exchanges per bus a live view gets when it opens
COMMAND_BODY = 2048  # bytes of a command's request from the page
COMMANDS_WAITING = 16  # the page's commands on their way to the workers at once
COMMAND_WAIT = 60.0  # seconds the page waits for a command's result
POINT_SAMPLES = 600  # values kept per numeric point for its chart
ONCE = ("Host", "Authorization", "Content-Length", "Content-Type", "Origin", "Transfer-Encoding")  # at most once a request
SECRETS = frozenset({"password_file", "password_env", "token_file", "key_file"})
ASSETS = {"/": ("index.html", "text/html; charset=utf-8"), "/page.css": ("page.css", "text/css; charset=utf-8"),
          "/page.js": ("page.js", "text/javascript; charset=utf-8")}
SECURITY_HEADERS = (
    ("Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)


def redacted(config: Config) -> dict[str, Any]:
    """The configuration as loaded, its secrets shown only as set or not set."""

    def walk(value: Any) -> Any:
        if isinstance(value, dict):
            return {key: ("set" if item is not None else "not set") if key in SECRETS else walk(item)
                    for key, item in value.items()}
        if isinstance(value, list):
            return [walk(item) for item in value]
        return value

    return walk(config.model_dump(mode="json"))


def _jsonable(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return str(value)


def _finite(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item) for item in value]
    return value


def to_json(value: Any) -> str:
    """JSON that a browser parses: a number that is not finite becomes null."""
    try:
        return json.dumps(value, separators=(",", ":"), default=_jsonable, allow_nan=False)
    except ValueError:
        return json.dumps(_finite(value), separators=(",", ":"), default=_jsonable, allow_nan=False)


class Client:
    """One live view: its queue of messages, bounded."""

    def __init__(self) -> None:
        self.queue: queue.Queue[Optional[tuple[str, str]]] = queue.Queue(CLIENT_QUEUE)
        self.dropped = False

    def offer(self, message: Optional[tuple[str, str]]) -> None:
        try:
            self.queue.put_nowait(message)
        except queue.Full:
            self.dropped = True  # it cannot keep up: its stream ends


class Hub:
    """What the page shows, kept and pushed. Fed by the supervisor's loop,
    read by the server's threads: every method takes the lock briefly and
    never waits for a client."""

    def __init__(self, config: Config, version: str, wake: Callable[[], None] = lambda: None) -> None:
        self.config = config
        self.wake = wake  # tells the supervisor that commands wait
        self._tickets = 0
        self._outbox: deque[tuple[int, str, str, bytes]] = deque()
        self._waiting: dict[int, tuple[threading.Event, list[dict[str, Any]]]] = {}
        self.version = version
        self.started = time.time()
        self.history = config.page.history
        self.limit = config.page.clients
        self._lock = threading.Lock()
        self._clients: set[Client] = set()
        self._exchanges: dict[str, deque[dict[str, Any]]] = {b.name: deque(maxlen=EXCHANGES_KEPT) for b in config.buses}
        self._dropped: dict[str, int] = {b.name: 0 for b in config.buses}
        self._logs: deque[dict[str, Any]] = deque(maxlen=LOG_LINES)
        self._samples: dict[str, deque[tuple[float, float]]] = {}
        self._since: dict[str, float] = {}  # "bus/module": when it last went online or offline
        self._online: dict[str, Optional[bool]] = {}
        self._state: dict[str, Any] = {}
        self._setup = to_json({"config": redacted(config), "version": version, "started": self.started})

    # -- fed by the supervisor ---------------------------------------------------------

    def exchanges(self, bus: str, events: list[dict[str, Any]], dropped: int) -> None:
        if bus not in self._exchanges or not isinstance(events, list):
            return
        with self._lock:
            kept = self._exchanges[bus]
            kept.extend(events)
            horizon = time.time() - self.history
            while kept and kept[0].get("time", 0) < horizon:
                kept.popleft()
            self._dropped[bus] += dropped
        self._push("exchanges", to_json({"bus": bus, "events": events, "dropped": dropped}))

    def log(self, records: list[dict[str, Any]]) -> None:
        with self._lock:
            self._logs.extend(records)
        self._push("log", to_json(records))

    def log_line(self, record: dict[str, Any]) -> None:
        self.log([record])

    def state(self, buses: dict[str, dict[str, Any]]) -> None:
        """The supervisor's state of every bus (see Supervisor.state)."""
        now = time.time()
        samples: dict[str, list[float]] = {}
        with self._lock:
            for bus, entry in buses.items():
                snapshot = entry.get("snapshot") or {}
                for name, module in snapshot.get("modules", {}).items():
                    key = f"{bus}/{name}"
                    if self._online.get(key, "unset") != module.get("online"):
                        self._online[key] = module.get("online")
                        self._since[key] = now
                    for point, health in module.get("points", {}).items():
                        when = health.get("last_success")
                        if not health.get("numeric") or when is None:
                            continue
                        series = self._samples.setdefault(f"{key}/{point}", deque(maxlen=POINT_SAMPLES))
                        if not series or series[-1][0] != when:
                            series.append((when, float(health["value"])))
                            samples[f"{key}/{point}"] = [when, float(health["value"])]
            self._state = {"time": now, "buses": buses, "since": dict(self._since),
                           "dropped": dict(self._dropped)}
            text = to_json(self._state)
        self._push("state", text)
        if samples:
            self._push("samples", to_json(samples))

    def results(self, results: list[tuple[int, dict[str, Any]]]) -> None:
        with self._lock:
            for ticket, fields in results:
                waiting = self._waiting.get(ticket)
                if waiting is not None:
                    waiting[1].append(fields)
                    waiting[0].set()

    def commands(self) -> list[tuple[int, str, str, bytes]]:
        """The page's commands that wait for the supervisor to send them on."""
        with self._lock:
            taken = list(self._outbox)
            self._outbox.clear()
        return taken

    def command(self, bus: str, topic: str, payload: bytes) -> Optional[dict[str, Any]]:
        """Send a command and wait for its result (None: none came in time).
        Called by the server's threads."""
        with self._lock:
            if len(self._waiting) >= COMMANDS_WAITING:
                return {"outcome": "refused", "error": f"{COMMANDS_WAITING} commands from the page are waiting "
                                                       f"already; try again later"}
            self._tickets += 1
            ticket = self._tickets
            done: tuple[threading.Event, list[dict[str, Any]]] = (threading.Event(), [])
            self._waiting[ticket] = done
            self._outbox.append((ticket, bus, topic, payload))
        self.wake()
        try:
            return done[1][0] if done[0].wait(COMMAND_WAIT) else None
        finally:
            with self._lock:
                self._waiting.pop(ticket, None)

    def close(self) -> None:
        with self._lock:
            clients = list(self._clients)
        for client in clients:
            client.offer(None)

    # -- read by the server ------------------------------------------------------------------

    def _push(self, name: str, text: str) -> None:
        with self._lock:
            clients = list(self._clients)
        for client in clients:
            client.offer((name, text))

    def subscribe(self) -> Optional[tuple[Client, list[tuple[str, str]]]]:
        """A new live view and what it starts with; None when ``clients`` are open already."""
        with self._lock:
            if len(self._clients) >= self.limit:
                return None
            client = Client()
            self._clients.add(client)
            # Copied here, written out below: the supervisor's feed waits for this lock, and a
            # view's first messages (every point's history) may take a while to write out.
            state = self._state
            history = {key: list(series) for key, series in self._samples.items()}
            logs = list(self._logs)
            recent = {bus: list(itertools.islice(reversed(kept), FIRST_EXCHANGES))[::-1]
                      for bus, kept in self._exchanges.items()}
        # The history a series at a time: one long write holds every other thread of the process up.
        written = "{" + ",".join(f"{to_json(key)}:{to_json(series)}" for key, series in history.items()) + "}"
        first = [("setup", self._setup), ("state", to_json(state)), ("history", written),
                 ("log", to_json(logs))]
        first += [("exchanges", to_json({"bus": bus, "events": events, "dropped": 0})) for bus, events in recent.items()]
        return client, first

    def unsubscribe(self, client: Client) -> None:
        with self._lock:
            self._clients.discard(client)

    def viewers(self) -> int:
        with self._lock:
            return len(self._clients)

    def recent(self, bus: str, seconds: float) -> list[dict[str, Any]]:
        horizon = time.time() - seconds
        with self._lock:
            return [event for event in self._exchanges[bus] if event.get("time", 0) >= horizon]


def token_of(header: str) -> Optional[bytes]:
    """The token of an ``Authorization`` header: ``Bearer TOKEN``, or Basic
    with any user name and the token as password (what a browser asks
    for); None for anything else."""
    scheme, _, value = header.partition(" ")
    if scheme.lower() == "bearer":
        # A header's bytes come decoded as Latin-1: encoded back, they are the token's UTF-8 as sent.
        return value.strip().encode("latin-1", "replace")
    if scheme.lower() == "basic":
        try:
            decoded = base64.b64decode(value.strip().encode("ascii"), validate=True)
        except (binascii.Error, ValueError, UnicodeEncodeError):
            return None
        return decoded.partition(b":")[2]
    return None


def host_of(header: str) -> str:
    """The host of a ``Host`` header, without its port: ``[::1]:80``,
    ``[::1]`` and ``127.0.0.1:80`` give ``::1``, ``::1`` and ``127.0.0.1``."""
    header = header.strip().lower()
    if header.startswith("["):
        host, bracket, port = header[1:].partition("]")
        if not bracket:
            return ""
    elif header.count(":") == 1:
        host, port = header.split(":")
        port = ":" + port
    else:
        host, port = header, ""  # a name, or an IPv6 address without its brackets
    return host if port == "" or port[:1] == ":" and port[1:].isascii() and port[1:].isdigit() else ""


def capture_request(query: str, buses: set[str], history: float) -> tuple[str, float] | tuple[int, str]:
    """(bus, seconds) of a capture's query, or (status, why) to refuse it."""
    try:
        fields = parse_qs(query, max_num_fields=4)
    except ValueError:
        return 400, "too many fields"
    bus = (fields.get("bus") or [""])[0]
    if bus not in buses:
        return 404, "no such bus"
    try:
        seconds = float((fields.get("seconds") or [str(history)])[0])
    except ValueError:
        seconds = -1.0
    if not 1 <= seconds <= history:
        return 400, f"seconds: from 1 to {history:g}, the history kept"
    return bus, seconds


def command_request(body: bytes, config: Config) -> tuple[str, str, bytes] | str:
    """(bus, topic, payload) of a command the page sends, as JSON
    ``{"module": ..., "command": ..., "payload": "..."}``, or why it is refused.
    Only a configured command goes: the allow-list of MQTT's commands."""
    try:
        asked = json.loads(body)
    except (ValueError, RecursionError):
        return "not JSON"
    if not isinstance(asked, dict):
        return "a command is a JSON object"
    module, name, payload = asked.get("module"), asked.get("command"), asked.get("payload", "")
    if not isinstance(module, str) or not isinstance(name, str) or not isinstance(payload, str):
        return "module, command and payload are strings"
    if not any(c.module == module and c.name == name for c in config.commands):
        return "no such command is configured"
    bus = next(m.bus for m in config.modules if m.name == module)
    topics = Topics(config.gateway.topic_prefix, config.gateway.id, config.homeassistant.prefix)
    try:
        return bus, topics.command_set(bus, module, name), payload.encode("utf-8")
    except UnicodeEncodeError:
        return "the payload is not UTF-8 text"


class HeadTooLarge(Exception):
    pass


class _BoundedHead:
    """The request's stream, of which the head may take HEAD_LIMIT bytes."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.left = HEAD_LIMIT

    def readline(self, size: int = -1) -> bytes:
        if self.left <= 0:
            raise HeadTooLarge
        line = self.stream.readline(self.left if size < 0 else min(size, self.left))
        self.left -= len(line)
        if self.left <= 0 and not line.endswith(b"\n"):
            raise HeadTooLarge
        return line

    def read(self, size: int = -1) -> bytes:
        return b""  # only a command has a body worth reading (body)

    def body(self, size: int) -> bytes:
        return self.stream.read(size)

    def close(self) -> None:
        self.stream.close()


class PageHandler(BaseHTTPRequestHandler):
    server: PageServer
    server_version = "belvan-gateway"
    sys_version = ""

    def version_string(self) -> str:
        return self.server_version
    protocol_version = "HTTP/1.0"  # one request a connection: each is bounded on its own
    timeout = HEAD_DEADLINE

    def setup(self) -> None:
        super().setup()
        self.head = _BoundedHead(self.rfile)
        self.rfile = self.head  # type: ignore[assignment]
        # A client that sends its head a byte at a time is cut off, however it paces itself.
        self._deadline = threading.Timer(HEAD_DEADLINE, self._too_slow)
        self._deadline.daemon = True
        self._deadline.start()

    def _too_slow(self) -> None:
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def finish(self) -> None:
        self._deadline.cancel()
        try:
            super().finish()
        except OSError:
            pass

    def handle_one_request(self) -> None:
        self.command, self.request_version, self.requestline = "", "HTTP/1.0", ""
        try:
            super().handle_one_request()
        except HeadTooLarge:
            self.close_connection = True
            self._plain(431, f"a request's head is at most {HEAD_LIMIT} bytes")
            self._drain()
        except OSError:
            self.close_connection = True  # the client went, or was too slow

    def _drain(self) -> None:
        """Take in a little of what the client still sends, so that closing
        does not reset the connection before it has read the refusal."""
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(0.2)
            for _ in range(16):
                if not self.connection.recv(65536):
                    break
        except OSError:
            pass

    def log_message(self, format: str, *args: Any) -> None:
        pass  # quiet: a page's requests are no events of the gateway

    def parse_request(self) -> bool:
        ok = super().parse_request()
        if ok and self.request_version == "HTTP/0.9":
            # Its answer would have no status line, nor the page's headers (its Content-Security-Policy).
            self.send_error(400)
            return False
        if self.command != "POST":
            self._deadline.cancel()  # a command's body is sent within the same deadline as its head
        self.connection.settimeout(WRITE_TIMEOUT)
        return ok

    # -- answers ---------------------------------------------------------------------------

    def _headers(self, status: int, content_type: str, length: Optional[int], extra: tuple[tuple[str, str], ...] = ()
                 ) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in SECURITY_HEADERS + extra:
            self.send_header(name, value)
        self.end_headers()

    def _body(self, status: int, content_type: str, body: bytes, extra: tuple[tuple[str, str], ...] = ()) -> None:
        self._headers(status, content_type, len(body), extra)
        if self.command != "HEAD":
            self.wfile.write(body)

    def _plain(self, status: int, text: str, extra: tuple[tuple[str, str], ...] = ()) -> None:
        self._body(status, "text/plain; charset=utf-8", (text + "\n").encode(), extra)

    def send_error(self, code: int, message: Optional[str] = None, explain: Optional[str] = None) -> None:
        # The standard library's errors, as plain text with the page's headers: nothing of the request echoed.
        self.close_connection = True
        self.request_version = "HTTP/1.0"  # a status line even for what looked like HTTP/0.9
        self._plain(code, self.responses.get(code, ("error",))[0])
        self._drain()

    # -- requests ----------------------------------------------------------------------------

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_POST(self) -> None:
        problem = self._refusal()
        if problem is not None:
            self._plain(*problem)
            return
        if urlsplit(self.path).path != "/command":
            self._plain(404, "no such page")
            return
        if not self.server.hub.config.page.commands:
            self._plain(403, "commands from the page are off ([page] commands = false)")
            return
        # A browser says where a request comes from: a page elsewhere gets nothing run, whatever it sends.
        origin = self.headers.get("Origin")
        if self.headers.get("Sec-Fetch-Site") in ("cross-site", "same-site") or origin == "null" or (
                origin is not None and self.server.settings.token_file is None
                and host_of(urlsplit(origin).netloc) not in self.server.hosts):
            self._plain(403, "a command is sent from the page itself, not from a page elsewhere")
            return
        # A page elsewhere can post a form, but not JSON without asking first (which is never answered).
        if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
            self._plain(415, "a command is sent as application/json")
            return
        if self.headers.get("Transfer-Encoding") is not None:
            self._plain(411, "a command is sent with its Content-Length, not in chunks")
            return
        given = self.headers.get("Content-Length") or ""
        if not (given.isascii() and given.isdigit()):  # int() would take " 1_0 " and "+10"
            self._plain(411, "a command needs its Content-Length, in digits")
            return
        length = int(given)
        if not 0 <= length <= COMMAND_BODY:
            self._plain(413, f"a command's request is at most {COMMAND_BODY} bytes")
            return
        body = self.head.body(length)
        self._deadline.cancel()
        if len(body) != length:
            self._plain(400, "the body ended before its Content-Length")
            return
        asked = command_request(body, self.server.hub.config)
        if isinstance(asked, str):
            self._plain(400, asked)
            return
        result = self.server.hub.command(*asked)
        if result is None:
            result = {"outcome": "pending", "error": "no result within "
                      f"{COMMAND_WAIT:g} s; it may still run: its result goes to its MQTT topic"}
        self._body(200, "application/json", to_json(result).encode())

    def do_GET(self) -> None:
        problem = self._refusal()
        if problem is not None:
            status, text, extra = problem
            self._plain(status, text, extra)
            return
        url = urlsplit(self.path)
        if url.path in ASSETS:
            name, content_type = ASSETS[url.path]
            self._body(200, content_type, self.server.assets[name])
        elif url.path == "/events" and self.command == "GET":
            self._stream()
        elif url.path == "/capture.pcapng":
            self._capture(url.query)
        elif url.path == "/favicon.ico":
            self._body(204, "image/x-icon", b"")
        else:
            self._plain(404, "no such page")

    def _refusal(self) -> Optional[tuple[int, str, tuple[tuple[str, str], ...]]]:
        """Why the request gets nothing, if it does: a header that two
        readers could each take another of, a foreign Host on an open
        loopback page (a web page elsewhere that rebinds its name to
        127.0.0.1), or no right token."""
        for name in ONCE:
            if len(self.headers.get_all(name) or ()) > 1:
                return 400, f"a request names its {name} once", ()
        if self.server.settings.token_file is None:
            if host_of(self.headers.get("Host") or "") not in self.server.hosts:
                return 421, "this page answers to its own address only", ()
            return None
        token = self.server.current_token()
        given = token_of(self.headers.get("Authorization") or "")
        if not token or given is None or not hmac.compare_digest(given, token):
            return 401, "the page needs its token", (("WWW-Authenticate", 'Basic realm="belvan-gateway"'),)
        return None

    def _stream(self) -> None:
        subscribed = self.server.hub.subscribe()
        if subscribed is None:
            self._plain(503, f"{self.server.hub.limit} live views are open already (clients): close one")
            return
        client, first = subscribed
        try:
            self._headers(200, "text/event-stream; charset=utf-8", None, (("X-Accel-Buffering", "no"),))
            for name, text in first:
                self._event(name, text)
            while not client.dropped:
                try:
                    message = client.queue.get(timeout=KEEP_ALIVE)
                except queue.Empty:
                    self.wfile.write(b": still here\n\n")
                    continue
                if message is None:
                    break
                self._event(*message)
        except OSError:
            pass  # gone, or too slow to take a write: dropped
        finally:
            self.server.hub.unsubscribe(client)
            self.close_connection = True

    def _event(self, name: str, text: str) -> None:
        self.wfile.write(f"event: {name}\ndata: {text}\n\n".encode())

    def _capture(self, query: str) -> None:
        hub = self.server.hub
        asked = capture_request(query, {bus.name for bus in hub.config.buses}, hub.history)
        if isinstance(asked[0], int):
            self._plain(asked[0], str(asked[1]))
            return
        bus, seconds = str(asked[0]), float(asked[1])
        stream = io.BytesIO()
        write_capture(stream, hub.recent(bus, seconds), bus, application=f"belvan-gateway {hub.version}")
        stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
        disposition = f'attachment; filename="belvan-{hub.config.gateway.id}-{bus}-{stamp}.pcapng"'
        self._body(200, "application/x-pcapng", stream.getvalue(), (("Content-Disposition", disposition),))


class PageServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, config: Config, hub: Hub, log: Log) -> None:
        settings = config.page
        self.hub = hub
        self.log = log
        self.settings = settings
        self.token = settings.token()  # as read last (see current_token)
        self._token_seen: Optional[tuple[int, int, int]] = None
        self._token_lock = threading.Lock()
        self.hosts = {"127.0.0.1", "localhost", "::1", settings.address.lower()}
        self.max_connections = settings.clients + EXTRA_CONNECTIONS
        self.assets = {name: resources.files(__package__).joinpath("static").joinpath(name).read_bytes()
                       for name, _ in ASSETS.values()}
        self._active = 0
        self._count_lock = threading.Lock()
        if ":" in settings.address:
            self.address_family = socket.AF_INET6
        super().__init__((settings.address, settings.port), PageHandler)

    def current_token(self) -> bytes:
        """The token in token_file now: a token changed there (one that got
        out) takes over at once, without a restart. Empty when the file
        cannot be read or holds none: then no token opens the page."""
        assert self.settings.token_file is not None
        try:
            seen = os.stat(self.settings.token_file)
        except OSError:
            return b""
        with self._token_lock:
            stamp = (seen.st_ino, seen.st_mtime_ns, seen.st_size)
            if stamp != self._token_seen:
                try:
                    self.token = self.settings.token() or b""
                except ValueError:
                    self.token = b""
                self._token_seen = stamp
            return self.token or b""

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._count_lock:
            full = self._active >= self.max_connections
            if not full:
                self._active += 1
        if full:
            # Refused at once, without a thread and without waiting for the client.
            try:
                request.setblocking(False)
                request.send(b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._count_lock:
                self._active -= 1

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a client's broken request ends its connection, nothing more

    def start(self) -> threading.Thread:
        thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.5}, name="page",
                                  daemon=True)
        thread.start()
        return thread
