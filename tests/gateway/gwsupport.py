"""What the gateway's tests, its bench (bench/gateway/harness.py) and the
docs' sessions share: real Mosquitto brokers on loopback at free ports, a
subscriber that records what the gateway publishes, a gateway run as its
users run it (``python -m belvan_gateway run CONFIG``), and a small TOML
writer for the configurations they make.

It needs only the standard library and paho-mqtt. A set-up that fails (no
mosquitto, a broker that ends, a subscriber that cannot subscribe) raises
RuntimeError, and what does not happen in time TimeoutError: a test fails
on either, and the bench reports it as its own failure."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, NamedTuple, Optional, TypeVar

import paho.mqtt.client as paho
from paho.mqtt.enums import CallbackAPIVersion

ROOT = Path(__file__).resolve().parents[2]
WAIT = 20.0  # seconds to wait for something that must happen; a guard, never a speed limit
SECRET = "s3cret-Pa55word"  # the password of the tests' brokers
# start() gives back what it started, a subclass (the bench's) as such
AnyBroker = TypeVar("AnyBroker", bound="Broker")
AnyGateway = TypeVar("AnyGateway", bound="Gateway")


def mosquitto_binary() -> str:
    path = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/usr/local/sbin")
    if not path:
        raise RuntimeError("mosquitto is not installed (Debian: apt-get install mosquitto); ./scripts/test installs it")
    return path


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(folder: Path) -> Path:
    """A CA, a server certificate for 127.0.0.1 and a client certificate in
    ``folder``, with a password file for the user "gateway"."""
    assert shutil.which("openssl"), "openssl is not installed (Debian: apt-get install openssl)"
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=belvan test CA",
            cwd=folder)
    for name, extension in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=belvan {name}", cwd=folder)
        (folder / f"{name}.ext").write_text(extension + "\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=folder)
    passwords(folder / "passwd", {"gateway": SECRET})
    return folder


def passwords(path: Path, users: dict[str, str]) -> Path:
    """A Mosquitto password file for ``users`` (name: password)."""
    path.unlink(missing_ok=True)
    for user, password in users.items():
        subprocess.run(["mosquitto_passwd", "-b", *(["-c"] if not path.exists() else []), str(path), user, password],
                       check=True, capture_output=True, timeout=60)
    return path


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def eventually(check: Callable[[], Any], wait: float = WAIT, what: str = "") -> Any:
    """The first true result of ``check()`` within ``wait`` seconds; TimeoutError otherwise."""
    deadline = time.monotonic() + wait
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(f"did not happen within {wait:g} s: {what}")
        time.sleep(0.02)


class Broker:
    """A Mosquitto broker on 127.0.0.1 at a port of its own, without a store,
    so that a restart forgets every retained message, as a broker that
    crashed without persistence does. ``extra``: more lines of configuration."""

    def __init__(self, folder: Path, extra: str = "", port: Optional[int] = None, anonymous: bool = True) -> None:
        self.folder = folder
        self.extra = extra
        self.port = port or free_port()
        self.conf = folder / f"mosquitto-{self.port}.conf"
        # Deep queues: a test's subscriber on a busy machine can fall behind a
        # gateway that reads at period 0, and the broker would drop, past its
        # default of 1,000, what the test waits for (a command's result, say).
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous {str(anonymous).lower()}\n"
                             f"persistence false\nlog_dest stderr\nmax_queued_messages 100000\n"
                             f"{self._user()}{extra}")
        self.log = folder / f"mosquitto-{self.port}.log"
        self.process: Optional[subprocess.Popen[bytes]] = None

    @staticmethod
    def _user() -> str:
        # Started as root, mosquitto drops to its own user unless told to
        # stay: the test's files lie in folders only we may read.
        return "user root\n" if os.getuid() == 0 else ""

    def start(self: AnyBroker) -> AnyBroker:
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([mosquitto_binary(), "-c", str(self.conf)], stdout=log, stderr=log)
        eventually(self._listening, what=f"mosquitto listening on {self.port}")
        return self

    def _listening(self) -> bool:
        assert self.process is not None
        if self.process.poll() is not None:
            raise RuntimeError(f"mosquitto ended: {self.log.read_text()[-2000:]}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid if self.process is not None else None

    def kill(self) -> None:
        """Gone at once, as a crashed broker goes (paused or not): no last
        words to anyone. ``start()`` brings up a fresh one at the same port,
        without the old store."""
        if self.process is not None:
            self.process.kill()
            self.process.wait(10)
            self.process = None

    def pause(self) -> None:
        """Stopped (SIGSTOP): its connections stay open and nothing on them
        is read or answered, as a hung broker's."""
        assert self.process is not None
        self.process.send_signal(signal.SIGSTOP)
        eventually(lambda: self._state() == "T", what="mosquitto stopped")

    def _state(self) -> str:
        assert self.process is not None
        return Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]

    def resume(self) -> None:
        assert self.process is not None
        self.process.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
            self.process = None


class Received(NamedTuple):  # a tuple: a soak keeps hundreds of thousands
    topic: str
    payload: bytes
    retain: bool
    at: float  # when it arrived, on the subscriber's clock
    properties: Any = None  # MQTT 5 properties

    def json(self) -> Any:
        return json.loads(self.payload)


class Subscriber:
    """A client of our own that records every message it gets. It runs
    paho's network thread: this process never calls the module.

    ``clock``: the time each message is stamped with as it arrives.
    ``reconnect_delay``: (least, most) seconds between attempts to reconnect,
    paho's own when None. ``confirm``: whether ``publish`` waits until the
    broker has the message."""

    def __init__(self, port: int, topics: Iterable[str] = ("#",), *, version5: bool = True,
                 tls: Optional[dict[str, Any]] = None, client_id: str = "",
                 credentials: Optional[tuple[str, str]] = None, clock: Callable[[], float] = time.monotonic,
                 reconnect_delay: Optional[tuple[float, float]] = None, confirm: bool = True) -> None:
        self.messages: list[Received] = []
        self.lock = threading.Lock()
        self.clock = clock
        self.confirm = confirm
        protocol = paho.MQTTv5 if version5 else paho.MQTTv311
        self.client = paho.Client(CallbackAPIVersion.VERSION2, client_id=client_id, protocol=protocol)
        if tls:
            self.client.tls_set(**tls)
        if credentials:
            self.client.username_pw_set(*credentials)
        if reconnect_delay:
            self.client.reconnect_delay_set(*reconnect_delay)  # type: ignore[arg-type]  # seconds; paho sleeps them as they are
        self.topics = list(topics)
        self.subscribed = threading.Event()
        self.client.on_connect = self._connected
        self.client.on_message = self._message
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        if not self.subscribed.wait(WAIT):
            raise RuntimeError("the subscriber could not subscribe")

    def _connected(self, client: paho.Client, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        client.subscribe([(topic, 1) for topic in self.topics])

    def _message(self, client: paho.Client, userdata: Any, message: paho.MQTTMessage) -> None:
        at = self.clock()
        with self.lock:
            self.messages.append(Received(message.topic, bytes(message.payload), bool(message.retain), at,
                                          getattr(message, "properties", None)))

    def on(self, topic: str) -> list[Received]:
        with self.lock:
            return [m for m in self.messages if m.topic == topic]

    def last(self, topic: str) -> Optional[Received]:
        found = self.on(topic)
        return found[-1] if found else None

    def wait_for(self, topic: str, check: Callable[[Received], bool] = lambda m: True, wait: float = WAIT,
                 after: float = 0.0) -> Received:
        """The first message on ``topic`` (arrived after ``after``) that passes ``check``."""
        def find() -> Optional[Received]:
            return next((m for m in self.on(topic) if m.at >= after and check(m)), None)

        return eventually(find, wait, f"a message on {topic}")

    def publish(self, topic: str, payload: bytes | str, *, retain: bool = False, properties: Any = None) -> None:
        info = self.client.publish(topic, payload, qos=1, retain=retain, properties=properties)
        if self.confirm:
            info.wait_for_publish(WAIT)

    def close(self) -> None:
        # Disconnect first: it wakes the network thread, which then ends at
        # once; stopped first, the thread sits out its second of select.
        self.client.disconnect()
        self.client.loop_stop()


def retained_store(port: int) -> dict[str, bytes]:
    """The broker's whole retained store: topic: payload. A fresh subscriber
    to everything gets it at its subscribe, before a message of its own
    that it publishes afterwards."""
    subscriber = Subscriber(port, ("#",))
    try:
        marker = f"gwsupport/end-of-store/{os.getpid()}-{time.monotonic_ns()}"
        subscriber.publish(marker, b"")
        subscriber.wait_for(marker)
        with subscriber.lock:
            return {m.topic: m.payload for m in subscriber.messages if m.retain}
    finally:
        subscriber.close()


def read_ok(message: Received) -> bool:
    """Whether a point's state comes from a read that gave a value. On a busy
    machine the virtual bus can answer late, and a read then fails: tests of
    values wait for a read that worked."""
    return message.json().get("state") == "ok"


def toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    raise TypeError(f"no TOML for {value!r}")


def to_toml(config: dict[str, Any]) -> str:
    """TOML for the configurations of the tests: tables of plain values,
    and lists of tables."""
    lines: list[str] = []

    def table(name: str, values: dict[str, Any]) -> None:
        plain = {k: v for k, v in values.items() if not isinstance(v, dict)}
        lines.extend(f"{k} = {toml_value(v)}" for k, v in plain.items())
        for key, sub in values.items():
            if isinstance(sub, dict):
                lines.append(f"[{name}.{key}]")
                table(f"{name}.{key}", sub)

    for key, value in config.items():
        if isinstance(value, dict):
            lines.append(f"[{key}]")
            table(key, value)
        elif isinstance(value, list):
            for item in value:
                lines.append(f"[[{key}]]")
                table(key, item)
        else:
            raise TypeError("top-level values are tables or lists of tables")
    return "\n".join(lines) + "\n"


def gateway_config(broker_port: int, buses: list[dict[str, Any]], modules: list[dict[str, Any]],
                   points: list[dict[str, Any]], commands: Optional[list[dict[str, Any]]] = None,
                   **sections: dict[str, Any]) -> dict[str, Any]:
    """A configuration with short back-offs, as the tests need."""
    config: dict[str, Any] = {
        "gateway": {"id": "gw", "reopen_backoff": 0.2, "reopen_backoff_max": 1.0, "probe_backoff": 0.2,
                    "probe_backoff_max": 1.0, "restart_backoff_max": 1.0, "health_interval": 0.5},
        "broker": {"host": "127.0.0.1", "port": broker_port, "reconnect_backoff": 0.1, "reconnect_backoff_max": 0.5},
        "homeassistant": {"discovery": False},
        "page": {"port": free_port()},  # each gateway its own: the default port is one a machine
    }
    for name, values in sections.items():
        config.setdefault(name, {}).update(values)
    config["buses"] = buses
    config["modules"] = modules
    config["points"] = points
    if commands:
        config["commands"] = commands
    return config


class Gateway:
    """``python -m belvan_gateway run CONFIG --json``, in a session of its
    own, its log (JSON lines) in a file."""

    def __init__(self, folder: Path, config: dict[str, Any], *, env: Optional[dict[str, str]] = None,
                 name: str = "gateway") -> None:
        self.path = folder / f"{name}.toml"
        self.path.write_text(to_toml(config))
        self.log_path = folder / f"{name}.log"
        # Its runtime directory, as systemd's RuntimeDirectory= gives one: the buses' sockets go there.
        self.run_dir = folder / f"{name}-run"
        self.env = {**os.environ, "RUNTIME_DIRECTORY": str(self.run_dir), **(env or {})}
        self.process: Optional[subprocess.Popen[bytes]] = None

    def start(self: AnyGateway) -> AnyGateway:
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([sys.executable, "-m", "belvan_gateway", "run", "--json", str(self.path)],
                                            stdout=log, stderr=log, env=self.env, start_new_session=True)
        return self

    @property
    def pid(self) -> int:
        assert self.process is not None
        return self.process.pid

    def log(self) -> list[dict[str, Any]]:
        records = []
        for line in self.log_path.read_text(errors="replace").splitlines():
            try:
                records.append(json.loads(line))
            except json.JSONDecodeError:
                records.append({"event": "text", "message": line})
        return records

    def events(self, event: str) -> list[dict[str, Any]]:
        return [record for record in self.log() if record.get("event") == event]

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self, sig: int = signal.SIGTERM, wait: float = 30.0, group: bool = False) -> Optional[int]:
        """Signal the supervisor (``group``: every process of the gateway, as
        Ctrl-C on a terminal does) and wait for it; its exit status, or None
        when it did not end within ``wait`` and had to be killed."""
        assert self.process is not None
        if group:
            os.killpg(self.process.pid, sig)
        else:
            self.process.send_signal(sig)
        try:
            return self.process.wait(wait)
        except subprocess.TimeoutExpired:
            return None
        finally:
            self.kill()

    def kill(self) -> None:
        """Kill the supervisor and its workers at once, as a crash does."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(10)
        self.process = None

    def workers(self) -> list[int]:
        """Process ids of the supervisor's children."""
        assert self.process is not None
        try:
            children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text().split()
        except OSError:
            return []
        return [int(pid) for pid in children if _is_worker(int(pid))]


def _is_worker(pid: int) -> bool:
    """A worker: spawned by multiprocessing, which it says until it takes its title."""
    try:
        command = Path(f"/proc/{pid}/cmdline").read_text()
    except OSError:
        return False
    return "spawn_main" in command or command.startswith("belvan-gateway: worker ")


def wire_frames(received: list[bytes]) -> list[str]:
    """Frames as hex text, for comparison with fixed vectors."""
    return [frame.hex(" ") for frame in received]


# -- floods of a share's socket, from processes of their own ----------------------------------

FLOODS = ("blank lines", "malformed requests", "big lines", "valid requests", "connects", "watchers that never read")
_FLOOD = r'''
import socket, sys, threading, time
kind, path = sys.argv[1], sys.argv[2]
data = {"blank lines": b"\n" * 65536, "malformed requests": b"not json\n" * 8192,
        "big lines": (b"[" * 8000 + b"]\n") * 8,
        "valid requests": b'{"id": 1, "call": "askByte", "args": [5, 2]}\n' * 1000}.get(kind)

def drain(sock):
    try:
        while sock.recv(1 << 20):
            pass
    except OSError:
        pass

def connection():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock

first = connection()
print("flooding", flush=True)
if kind == "watchers that never read":  # five at a time, the oldest let go as a new one comes
    watchers = [first]
    first.sendall(b'{"watch": true}\n')
    while True:
        time.sleep(0.05)
        try:
            watchers.append(connection())
            watchers[-1].sendall(b'{"watch": true}\n')
        except OSError:
            pass
        if len(watchers) > 5:
            watchers.pop(0).close()
if data is None:  # connects: open and close as fast as it can
    first.close()
    while True:
        try:
            connection().close()
        except OSError:
            pass
threading.Thread(target=drain, args=(first,), daemon=True).start()  # it reads its answers: nothing holds it up
while True:
    first.sendall(data)
'''


def start_floods(kind: str, path: str, processes: int = 3) -> list[subprocess.Popen[str]]:
    """``processes`` programs that flood the share at ``path`` with
    ``kind`` (one of FLOODS) as fast as they can, until killed; each has
    connected once this returns. Valid requests ask 05 02, never the
    tests' polled point 05 10."""
    assert kind in FLOODS, kind
    started = [subprocess.Popen([sys.executable, "-c", _FLOOD, kind, path], stdout=subprocess.PIPE, text=True)
               for _ in range(processes)]
    try:
        for flood in started:
            if flood.stdout is None or flood.stdout.readline() != "flooding\n":
                raise RuntimeError(f"a flood of {kind} did not start")
    except BaseException:
        stop_floods(started)
        raise
    return started


def stop_floods(floods: list[subprocess.Popen[str]]) -> None:
    for flood in floods:
        flood.kill()
    for flood in floods:
        flood.wait(WAIT)
        if flood.stdout is not None:
            flood.stdout.close()


@contextlib.contextmanager
def busy_share(path: str, greeting: bytes, busy: float = 0.1) -> Iterator[None]:
    """A Unix listener at ``path`` whose backlog is full, as a gateway busy
    with an exchange or a storm of connects leaves it: for ``busy`` seconds
    a connect fails at once with EAGAIN, then every connection is taken and
    greeted with ``greeting``."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    held: list[socket.socket] = []
    while True:
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(path)
        except BlockingIOError:
            filler.close()
            break
        held.append(filler)
    stop = threading.Event()

    def serve() -> None:
        stop.wait(busy)
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.sendall(greeting)
            held.append(conn)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(WAIT)
        for sock in held:
            sock.close()
        listener.close()
