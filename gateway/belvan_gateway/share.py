"""A worker's bus, shared with local programs on a Unix socket.

The socket is ``SHARE_DIR/BUS.sock``: SHARE_DIR is the gateway's
``share_dir``, else ``$RUNTIME_DIRECTORY`` (systemd's RuntimeDirectory=),
else /run/belvan-gateway for root, else ``$XDG_RUNTIME_DIR/belvan-gateway``.
It is owned by the service's user and ``share_group``, mode 0660: the file
permissions are the access control. The network is never served.

The protocol is ``belvan_share.protocol``'s. Each connection has one
request outstanding: its next line is not read before the answer has gone
out, so that a client that floods or never reads holds up only itself.
Requests wait in their clients' connections and are taken round robin
(``next_request``); one that waits past its deadline (counted from when
the gateway took it off the socket, between two exchanges) is answered
"timed out" without being sent. An address that stays silent ``threshold`` times
in a row for the share's requests backs off as an offline module does:
while it does, its requests are answered DSC at once, without a byte on
the line, but for one probe per back-off step.
"""

from __future__ import annotations

import errno
import grp
import os
import select
import socket
import struct
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Optional

from belvan_share import protocol
from belvan_share.protocol import MAX_LINE, MAX_TIMEOUT, ProtocolError

from .log import Log

MAX_CLIENTS = 64
MAX_WATCH_BUFFER = 1 << 20  # bytes of events a watcher may fall behind before it is dropped
MAX_CLIENT_STATS = 32  # clients (by user and program) the bus health keeps apart; the rest are "other"
SILENCE = frozenset({"DSC", "EER"})
_UCRED = struct.Struct("3i")


def share_dir(configured: Optional[str]) -> str:
    """Where the buses' sockets go (see the module's docstring)."""
    if configured:
        return configured
    if os.environ.get("RUNTIME_DIRECTORY"):
        return os.environ["RUNTIME_DIRECTORY"].split(":")[0]
    if os.geteuid() == 0 or not os.environ.get("XDG_RUNTIME_DIR"):
        return "/run/belvan-gateway"
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "belvan-gateway")


@dataclass(eq=False)
class Request:
    client: Client
    id: Any
    method: str
    args: tuple[Any, ...]
    request: bytes
    arrived: float
    deadline: float
    sent: bool = False  # handed to the bus: it is answered when its exchange is over


@dataclass(eq=False)
class Client:
    sock: socket.socket
    pid: int
    uid: int
    gid: int
    label: str  # who asked, in the log and the watchers' events
    stats_key: str
    inbox: bytes = b""
    outbox: bytes = b""
    request: Optional[Request] = None
    watching: bool = False
    closed: bool = False

    def fileno(self) -> int:
        return self.sock.fileno()


@dataclass
class Backoff:
    """An address that stayed silent for the share's requests."""

    silent: int = 0  # silences in a row
    step: float = 0.0
    until: float = 0.0  # answered DSC at once before this time


@dataclass
class ClientStats:
    exchanges: Counter[str] = field(default_factory=Counter)
    waited: float = 0.0  # seconds its requests waited for their turn
    timed_out: int = 0
    backed_off: int = 0

    def snapshot(self) -> dict[str, Any]:
        return {"exchanges": dict(self.exchanges), "waited": round(self.waited, 6), "timed_out": self.timed_out,
                "backed_off": self.backed_off}


class ShareServer:
    def __init__(self, sock: socket.socket, path: str, bus: str, device: str, log: Log, *, threshold: int,
                 backoff: float, backoff_max: float) -> None:
        self.listener = sock
        self.path = path
        self.bus = bus
        self.device = device
        self.log = log
        self.threshold = threshold
        self.backoff_initial = backoff
        self.backoff_max = backoff_max
        self.clients: list[Client] = []
        self.turn = 0  # where the round robin goes on
        self.backoffs: dict[int, Backoff] = {}
        self.stats: dict[str, ClientStats] = {}
        self._poller = select.poll()
        self._poller.register(sock.fileno(), select.POLLIN)

    @classmethod
    def open(cls, folder: str, bus: str, device: str, group: Optional[str], log: Log, **options: Any) -> ShareServer:
        """Bind the bus's socket; OSError (with a reason) when it cannot be."""
        path = os.path.join(folder, f"{bus}.sock")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        gid = -1
        if group is not None:
            try:
                gid = grp.getgrnam(group).gr_gid
            except KeyError:
                raise OSError(errno.EINVAL, f"no group {group!r}") from None
        _remove_stale(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(path)
        except BaseException:
            sock.close()
            raise
        try:
            os.chown(path, -1, gid)  # EPERM: the service's user is not in that group
            os.chmod(path, 0o660)
            sock.listen(16)
            sock.setblocking(False)
        except BaseException:
            sock.close()
            os.unlink(path)
            raise
        return cls(sock, path, bus, device, log, **options)

    def close(self, reason: str) -> None:
        for client in list(self.clients):
            if client.request is not None:
                self._error(client.request, "ShareError", reason)
            self._flush(client)
            self._drop(client)
        self.listener.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    # -- the connections ----------------------------------------------------------

    def fileno(self) -> int:
        return self.listener.fileno()

    def readers(self) -> list[Any]:
        """What the worker's wait watches: the listener and every client."""
        return [self.listener, *self.clients]

    def writers(self) -> list[Any]:
        return [client for client in self.clients if client.outbox]

    def service(self) -> None:
        """Accept, read what clients sent (one request each at most), write
        what waits to go out. Never blocks."""
        for fd, _ in self._poller.poll(0):
            if fd == self.listener.fileno():
                self._accept()
        for client in list(self.clients):
            self._flush(client)
            if not client.closed:
                self._receive(client)
        self.expire(time.monotonic())

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:  # out of descriptors, say: the others are served on
                self.log.warning("share_refused", f"share of {self.bus}: cannot accept a client: {exc.strerror}")
                return
            pid, uid, gid = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
            if len(self.clients) >= MAX_CLIENTS:
                self.log.warning("share_refused", f"share of {self.bus}: refused pid {pid} uid {uid}: "
                                 f"{MAX_CLIENTS} clients are connected")
                sock.close()
                continue
            sock.setblocking(False)
            program = _program(pid)
            label = f"pid {pid} uid {uid}" + (f" ({program})" if program else "")
            key = f"uid {uid} {program or '?'}"
            if key not in self.stats and len(self.stats) >= MAX_CLIENT_STATS:
                key = "other"
            client = Client(sock, pid, uid, gid, label, key)
            self.clients.append(client)
            self.log.info("share_client", f"share of {self.bus}: client {label} connected (gid {gid})")
            self._send(client, {"share": protocol.VERSION, "bus": self.bus, "device": self.device,
                                "rdev": _rdev(self.device), "max_line": MAX_LINE, "max_timeout": MAX_TIMEOUT})

    def _receive(self, client: Client) -> None:
        # One request at a time: nothing more is taken from a client whose
        # request waits, or whose answer has not gone out yet.
        while not client.closed and client.request is None and not client.outbox:
            line, newline, rest = client.inbox.partition(b"\n")
            if newline:
                client.inbox = rest
                self._message(client, line)
                continue
            if len(client.inbox) >= MAX_LINE:
                self._refuse(client, f"a message is longer than {MAX_LINE} bytes: the connection is closed")
                return
            try:
                chunk = client.sock.recv(MAX_LINE)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                chunk = b""
            if not chunk:
                self._gone(client)
                return
            if client.watching:
                continue  # a watcher has nothing more to say; what it sends is dropped
            client.inbox += chunk

    def _message(self, client: Client, line: bytes) -> None:
        if client.watching or not line.strip():
            return
        try:
            message = protocol.decode(line)
        except ProtocolError as exc:
            self._send(client, {"id": None, "error": "ShareError", "message": str(exc)})
            return
        ident = message.get("id")
        if not isinstance(ident, (int, str, type(None))) or isinstance(ident, bool):
            ident = None
        if message.get("watch") is True:
            client.watching = True
            self.log.info("share_watch", f"share of {self.bus}: client {client.label} watches the bus")
            return
        method = message.get("call")
        if not isinstance(method, str) or method not in protocol.METHODS:
            self._send(client, {"id": ident, "error": "ShareError",
                                "message": f"call is one of {', '.join(protocol.METHODS)}"})
            return
        timeout = message.get("timeout", protocol.DEFAULT_TIMEOUT)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= MAX_TIMEOUT:
            self._send(client, {"id": ident, "error": "ShareError",
                                "message": f"timeout is more than 0 and at most {MAX_TIMEOUT:g} seconds"})
            return
        try:
            args = protocol.check_arguments(method, message.get("args", []))
        except (TypeError, ProtocolError) as exc:
            kind = "TypeError" if isinstance(exc, TypeError) else "ShareError"
            self._send(client, {"id": ident, "error": kind, "message": str(exc)})
            return
        now = time.monotonic()
        try:
            request = protocol.request_bytes(method, args)
        except (TypeError, ValueError, OverflowError):
            request = b""
        client.request = Request(client, ident, method, args, request, now, now + timeout)

    def _refuse(self, client: Client, reason: str) -> None:
        self.log.warning("share_refused", f"share of {self.bus}: client {client.label}: {reason}")
        self._send(client, {"id": None, "error": "ShareError", "message": reason})
        self._flush(client)
        self._drop(client)

    def _gone(self, client: Client) -> None:
        if client.request is not None:
            self.log.info("share_client", f"share of {self.bus}: client {client.label} left; its request is not sent")
        else:
            self.log.info("share_client", f"share of {self.bus}: client {client.label} left")
        self._drop(client)

    def _drop(self, client: Client) -> None:
        client.closed = True
        client.request = None
        client.outbox = b""
        if client in self.clients:
            self.clients.remove(client)
        client.sock.close()

    def _send(self, client: Client, message: dict[str, Any]) -> None:
        if client.closed:
            return
        try:
            client.outbox += protocol.encode(message)
        except ProtocolError:
            client.outbox += protocol.encode({"id": message.get("id"), "error": "ShareError",
                                              "message": "the answer is too long for the share"})
        self._flush(client)

    def _flush(self, client: Client) -> None:
        if client.closed or not client.outbox:
            return
        try:
            sent = client.sock.send(client.outbox)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError:
            self._gone(client)
            return
        client.outbox = client.outbox[sent:]
        if len(client.outbox) > MAX_WATCH_BUFFER:
            self.log.warning("share_refused", f"share of {self.bus}: client {client.label} does not read what it "
                             "is sent: the connection is closed")
            self._drop(client)

    # -- the requests ---------------------------------------------------------------

    def wake_time(self) -> Optional[float]:
        """The earliest deadline of a waiting request (it is answered then)."""
        deadlines = [client.request.deadline for client in self.clients
                     if client.request is not None and not client.request.sent]
        return min(deadlines) if deadlines else None

    def waiting(self) -> bool:
        """Whether a request waits to be sent."""
        return any(client.request is not None and not client.request.sent for client in self.clients)

    def expire(self, now: float) -> None:
        """Answer "timed out" every request that waited past its deadline,
        whether or not the share may go now."""
        for client in list(self.clients):
            request = client.request
            if request is not None and not request.sent and now > request.deadline:
                stats = self._stats(client)
                stats.timed_out += 1
                stats.waited += now - request.arrived
                self._error(request, "ShareError", f"timed out: waited {now - request.arrived:.3f} s for the bus; "
                            "not sent")

    def next_request(self, now: float) -> Optional[Request]:
        """The next request to send, round robin over the clients. Requests
        past their deadline are answered "timed out", and those to an
        address that backs off DSC, unsent, on the way."""
        count = len(self.clients)
        for offset in range(count):
            index = (self.turn + offset) % count
            client = self.clients[index]
            request = client.request
            if request is None or request.sent:
                continue
            stats = self._stats(client)
            if now > request.deadline:
                self.expire(now)
                continue
            if self._backed_off(request, now):
                stats.backed_off += 1
                self._error(request, "ErrSignal", "DSC")
                continue
            self.turn = index + 1
            stats.waited += now - request.arrived
            return request
        return None

    def _address(self, request: Request) -> Optional[int]:
        return request.request[0] if request.request else None

    def _backed_off(self, request: Request, now: float) -> bool:
        address = self._address(request)
        state = self.backoffs.get(address) if address is not None else None
        if state is None or state.silent < self.threshold:
            return False
        if now >= state.until:
            state.until = now + state.step  # this one is the probe; the next waits a step
            return False
        return True

    def done(self, request: Request, kind: str, value: Any) -> None:
        """Answer a request that was sent: ``kind`` as the port gives it."""
        self._stats(request.client).exchanges[kind] += 1
        self._account(request, kind, time.monotonic())
        if kind == "value":
            self._answer(request, {"value": protocol.wire_value(value)})
        elif kind == "DONE":
            self._answer(request, {"value": 0})
        elif kind == "BUSY":
            self._answer(request, {"value": 1})
        elif kind == "interrupted":
            self._error(request, "ErrFatal", os.strerror(errno.EINTR))
        else:
            self._error(request, "ErrSignal", kind)

    def refused(self, request: Request, kind: str, message: str) -> None:
        """Answer a request with an error: the module's (TypeError, ValueError
        before sending) or the share's."""
        self._error(request, kind, message)

    def _account(self, request: Request, kind: str, now: float) -> None:
        address = self._address(request)
        if address is None or kind == "interrupted":
            return
        if kind not in SILENCE:
            self.backoffs.pop(address, None)
            return
        state = self.backoffs.setdefault(address, Backoff())
        state.silent += 1
        if state.silent == self.threshold:
            state.step = self.backoff_initial
            state.until = now + state.step
            self.log.warning("share_backoff", f"share of {self.bus}: address {address} gave {kind} "
                             f"{self.threshold} times in a row: answered DSC unsent, but for a probe at most "
                             f"every {self.backoff_max:g} s")
        elif state.silent > self.threshold:
            state.step = min(state.step * 2, self.backoff_max)
            state.until = now + state.step

    def _error(self, request: Request, kind: str, message: str) -> None:
        self._answer(request, {"error": kind, "message": message})

    def _answer(self, request: Request, fields: dict[str, Any]) -> None:
        client = request.client
        if client.request is not request:
            return  # answered already (the bus went away while it was on the wire)
        client.request = None
        self._send(client, {"id": request.id, **fields})
        if not client.closed:
            self._receive(client)  # its next request, if it has sent one

    def fail_all(self, reason: str) -> None:
        """Answer every waiting request with ShareError (the bus went away)."""
        for client in list(self.clients):
            if client.request is not None:
                self._error(client.request, "ShareError", reason)

    def _stats(self, client: Client) -> ClientStats:
        return self.stats.setdefault(client.stats_key, ClientStats())

    def snapshot(self) -> dict[str, Any]:
        return {"path": self.path, "connected": len(self.clients),
                "clients": {key: stats.snapshot() for key, stats in self.stats.items()}}

    # -- the watchers -----------------------------------------------------------------

    def watched(self) -> bool:
        return any(client.watching for client in self.clients)

    def exchanged(self, event: dict[str, Any]) -> None:
        """Tell the watchers of an exchange the worker made (see belvan_share.events)."""
        for client in list(self.clients):
            if client.watching:
                self._send(client, event)


def _remove_stale(path: str) -> None:
    """Remove a socket left by a gateway that did not end cleanly; OSError
    when one that answers is there (another gateway serves it)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except FileNotFoundError:
        return
    except OSError:
        os.unlink(path)
        return
    finally:
        probe.close()
    raise OSError(errno.EADDRINUSE, f"{path} is served by another program")


def _rdev(device: str) -> Optional[int]:
    try:
        return os.stat(device).st_rdev
    except OSError:
        return None


def _program(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.read(64).strip()
    except OSError:
        return ""
