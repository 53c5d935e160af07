"""A worker's bus, shared with local programs on a Unix socket.

The socket is ``SHARE_DIR/BUS.sock``: SHARE_DIR is the gateway's
``share_dir``, else ``$RUNTIME_DIRECTORY`` (systemd's RuntimeDirectory=),
else /run/belvan-gateway for root, else ``$XDG_RUNTIME_DIR/belvan-gateway``.
It is owned by the service's user and ``share_group``, mode 0660: the file
permissions are the access control. The network is never served. The socket
is made with its mode (a umask around ``bind``) and given its group without
following a link, in a folder that only the service's user may write to:
nobody else can swap a file in under it.

The protocol is ``belvan_share.protocol``'s. Each connection has one
request outstanding: its next line is not read before the answer has gone
out, so that a client that floods or never reads holds up only itself. Each
look takes a bounded part of what clients send (``MAX_ACCEPTS_PER_LOOK``
connections, one read of at most ``MAX_LINE`` bytes and
``MAX_LINES_PER_LOOK`` lines a client), so that the bus, MQTT and the stop
signals keep their turn whatever a client does; what is left waits for the
next look (``ready``). A fault in the handling of one client closes that
client, never the worker.
Requests wait in their clients' connections and are taken round robin
(``next_request``); one that waits past its deadline (counted from when
the gateway took it off the socket, between two exchanges) is answered
"timed out" without being sent. An address that stays silent (DSC) ``threshold``
times in a row for the share's requests backs off as an offline module
does: while it does, its requests are answered DSC at once, without a byte
on the line, but for one probe per back-off step. Any answer ends it, one to
the gateway's own reads too (``answered``); a damaged answer is an answer.
"""

from __future__ import annotations

import contextlib
import errno
import grp
import os
import select
import socket
import stat
import struct
import time
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Optional

from belvan_share import protocol
from belvan_share.backoff import Backoff, SilentAddresses  # noqa: F401 - Backoff for the tests' sake
from belvan_share.protocol import MAX_ID, MAX_LINE, MAX_TIMEOUT, ProtocolError

from .log import Log, printable

MAX_CLIENTS = 64
MAX_CLIENTS_PER_USER = 16  # connections of one user: one program cannot keep every other user out
MAX_ACCEPTS_PER_LOOK = 4  # connections taken in one look; the rest wait in the listener's backlog
MAX_LINES_PER_LOOK = 16  # lines of one client handled in one look (blank and malformed ones count)
MAX_WATCH_BUFFER = 1 << 20  # bytes of events a watcher may fall behind before it is dropped
MAX_CLIENT_STATS = 32  # clients (by user and program) the bus health keeps apart; the rest are "other"
SILENCE = "DSC"  # what backs an address off: a damaged answer (EER) shows someone there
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
    outbox: bytearray = field(default_factory=bytearray)  # appended to at the end, sent from the front: never copied whole
    request: Optional[Request] = None
    watching: bool = False
    closed: bool = False

    def fileno(self) -> int:
        return self.sock.fileno()

    def wants_input(self) -> bool:
        """Whether its next line is taken now: no request of its waits, no answer is unsent."""
        return not self.closed and not self.watching and self.request is None and not self.outbox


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
        self.backoff_max = backoff_max
        self.silent = SilentAddresses(threshold, backoff, backoff_max)
        self.clients: list[Client] = []
        self.turn = 0  # where the round robin goes on
        self.backoffs = self.silent.states
        self.stats: dict[str, ClientStats] = {}
        self._poller = select.poll()
        self._poller.register(sock.fileno(), select.POLLIN)
        self.inode: Optional[tuple[int, int]] = None  # the socket's file at path, as bound: only it is removed

    @classmethod
    def open(cls, folder: str, bus: str, device: str, group: Optional[str], log: Log, **options: Any) -> ShareServer:
        """Bind the bus's socket; OSError (with a reason) when it cannot be."""
        path = os.path.join(folder, f"{bus}.sock")
        problem = folder_problem(folder)
        if problem is not None:
            raise OSError(errno.EPERM, problem)
        mask = os.umask(0o022)  # makedirs gives its mode to the last folder alone: those on the way take the umask's
        try:
            os.makedirs(folder, mode=0o755, exist_ok=True)
        finally:
            os.umask(mask)
        problem = folder_problem(folder)  # made by someone else meanwhile
        if problem is not None:
            raise OSError(errno.EPERM, problem)
        gid = -1
        if group is not None:
            try:
                gid = grp.getgrnam(group).gr_gid
            except KeyError:
                raise OSError(errno.EINVAL, f"no group {group!r}") from None
        _remove_stale(path)
        # Set up under a name of its own, then renamed into place: the
        # socket's path appears when it is ready, and a client that finds
        # it can connect.
        making = os.path.join(folder, f".{bus}.sock.{os.getpid()}")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(making)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mask = os.umask(0o117)  # the socket is made 0660: never chmod by its path
        try:
            sock.bind(making)
        except BaseException:
            sock.close()
            raise
        finally:
            os.umask(mask)
        try:
            if gid != -1:
                os.chown(making, -1, gid, follow_symlinks=False)  # EPERM: the service's user is not in that group
            sock.listen(16)
            sock.setblocking(False)
            made = os.lstat(making)
            os.rename(making, path)
        except BaseException:
            sock.close()
            with contextlib.suppress(OSError):
                os.unlink(making)
            raise
        server = cls(sock, path, bus, device, log, **options)
        server.inode = (made.st_dev, made.st_ino)
        return server

    def close(self, reason: str) -> None:
        for client in list(self.clients):
            with self._guarded(client):
                if client.request is not None:
                    self._error(client.request, "ShareError", reason)
                self._flush(client)
            self._drop(client)
        self.listener.close()
        try:
            info = os.lstat(self.path)
            if (info.st_dev, info.st_ino) == self.inode:  # not another program's, bound there since
                os.unlink(self.path)
        except OSError:
            pass

    @contextlib.contextmanager
    def _guarded(self, client: Client) -> Iterator[None]:
        """Whatever goes wrong while one client is handled ends that client
        alone: it is closed, with a line in the log, and the worker goes on."""
        try:
            yield
        except Exception as exc:  # noqa: BLE001 - one client's fault must never end the bus worker
            self.log.error("share_refused", f"share of {self.bus}: client {client.label}: closed after a fault: "
                           f"{type(exc).__name__}: {exc}")
            self._drop(client)

    # -- the connections ----------------------------------------------------------

    def fileno(self) -> int:
        return self.listener.fileno()

    def readers(self) -> list[Any]:
        """What the worker's wait watches: the listener and every client
        whose next bytes would be read now."""
        return [self.listener, *(client for client in self.clients if client.watching or client.wants_input())]

    def writers(self) -> list[Any]:
        return [client for client in self.clients if client.outbox]

    def ready(self) -> bool:
        """Whether a client has lines that a look left unread: the worker's
        wait must not sleep then, for no new byte may come to wake it."""
        return any(client.wants_input() and b"\n" in client.inbox for client in self.clients)

    def service(self) -> None:
        """Accept, read what clients sent (one request each at most), write
        what waits to go out. Never blocks; takes a bounded part of what
        waits (see the module's docstring)."""
        for fd, _ in self._poller.poll(0):
            if fd == self.listener.fileno():
                self._accept()
        for client in list(self.clients):
            with self._guarded(client):
                self._flush(client)
                if not client.closed:
                    self._receive(client)
        self.expire(time.monotonic())

    def _accept(self) -> None:
        for _ in range(MAX_ACCEPTS_PER_LOOK):
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:  # out of descriptors, say: the others are served on
                self.log.warning("share_refused", f"share of {self.bus}: cannot accept a client: {exc.strerror}")
                return
            try:
                self._greet(sock)
            except Exception as exc:  # noqa: BLE001 - a connection gone at once, say
                sock.close()
                self.log.warning("share_refused", f"share of {self.bus}: a connection failed at once: "
                                 f"{type(exc).__name__}: {exc}")

    def _greet(self, sock: socket.socket) -> None:
        pid, uid, gid = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
        if len(self.clients) >= MAX_CLIENTS:
            self._turn_away(sock, pid, uid, f"{MAX_CLIENTS} clients are connected")
            return
        if sum(client.uid == uid for client in self.clients) >= MAX_CLIENTS_PER_USER:
            self._turn_away(sock, pid, uid, f"{MAX_CLIENTS_PER_USER} connections of uid {uid} are open")
            return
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

    def _turn_away(self, sock: socket.socket, pid: int, uid: int, reason: str) -> None:
        """Refuse a connection, telling it why instead of a greeting."""
        self.log.warning("share_refused", f"share of {self.bus}: refused pid {pid} uid {uid}: {reason}")
        with contextlib.suppress(OSError):
            sock.setblocking(False)
            sock.send(protocol.encode({"id": None, "error": "ShareError", "message": f"refused: {reason}"}))
        sock.close()

    def _receive(self, client: Client) -> None:
        # One request at a time: nothing more is taken from a client whose
        # request waits, or whose answer has not gone out yet. One read and
        # MAX_LINES_PER_LOOK lines a look: the rest waits for the next.
        if client.watching:
            self._drain(client)
            return
        lines = 0
        read = False
        while client.wants_input():
            line, newline, rest = client.inbox.partition(b"\n")
            if newline:
                if lines == MAX_LINES_PER_LOOK:
                    return
                lines += 1
                client.inbox = rest
                self._message(client, line)
                continue
            if len(client.inbox) >= MAX_LINE:
                self._refuse(client, f"a message is longer than {MAX_LINE} bytes: the connection is closed")
                return
            if read:
                return
            read = True
            try:
                chunk = client.sock.recv(MAX_LINE - len(client.inbox))
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                chunk = b""
            if not chunk:
                self._gone(client)
                return
            client.inbox += chunk

    def _drain(self, client: Client) -> None:
        """A watcher has nothing more to say: what it sends is dropped, a read a look."""
        try:
            chunk = client.sock.recv(MAX_LINE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._gone(client)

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
            # Its answer could not be told from another's: nothing is sent.
            self._send(client, {"id": None, "error": "ShareError", "message": "an id is an integer or a string"})
            return
        if len(protocol.encode_value(ident)) > MAX_ID:
            self._send(client, {"id": None, "error": "ShareError",
                                "message": f"an id takes at most {MAX_ID} bytes as JSON"})
            return
        if message.get("watch") is True:
            client.watching = True
            client.inbox = b""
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
        request = protocol.request_bytes(method, args)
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
        client.outbox = bytearray()
        if client in self.clients:
            self.clients.remove(client)
        with contextlib.suppress(OSError):
            client.sock.close()

    def _send(self, client: Client, message: dict[str, Any]) -> None:
        if client.closed:
            return
        try:
            line = protocol.encode(message)
        except ProtocolError:
            # Ids are bounded (MAX_ID), so that this fits with the request's id.
            line = protocol.encode({"id": message.get("id"), "error": "ShareError",
                                    "message": "the answer is too long for the share"})
        client.outbox += line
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
        del client.outbox[:sent]
        if len(client.outbox) > MAX_WATCH_BUFFER:
            self._too_slow(client)

    def _too_slow(self, client: Client) -> None:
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
        whether or not the share may go now; never one that was sent."""
        for client in list(self.clients):
            with self._guarded(client):
                request = client.request
                if request is not None and not request.sent and now > request.deadline:
                    stats = self._stats(client)
                    stats.timed_out += 1
                    stats.waited += now - request.arrived
                    self._error(request, "ShareError", f"timed out: waited {now - request.arrived:.3f} s for the "
                                "bus; not sent")

    def next_request(self, now: float) -> Optional[Request]:
        """The next request to send, round robin over the clients. Requests
        past their deadline are answered "timed out", and those to an
        address that backs off DSC, unsent, on the way; answering them may
        drop their clients, so the round goes over the clients as they were."""
        clients = list(self.clients)
        if not clients:
            return None
        start = self.turn % len(clients)
        for client in clients[start:] + clients[:start]:
            if client.closed:
                continue
            with self._guarded(client):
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
                self.turn = self.clients.index(client) + 1
                stats.waited += now - request.arrived
                return request
        return None

    def _address(self, request: Request) -> Optional[int]:
        return request.request[0] if request.request else None

    def _backed_off(self, request: Request, now: float) -> bool:
        return self.silent.backed_off(self._address(request), now)

    def done(self, request: Request, kind: str, value: Any) -> None:
        """Answer a request that was sent: ``kind`` as the port gives it."""
        with self._guarded(request.client):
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
        with self._guarded(request.client):
            self._error(request, kind, message)

    def answered(self, address: int) -> None:
        """The gateway's own exchange with ``address`` had an answer: it is
        there, and backs off no more."""
        self.silent.answered(address)

    def _account(self, request: Request, kind: str, now: float) -> None:
        address = self._address(request)
        if address is None or kind == "interrupted":
            return
        if kind != SILENCE:
            self.silent.answered(address)
            return
        if self.silent.silence(address, now):
            self.log.warning("share_backoff", f"share of {self.bus}: address {address} gave {kind} "
                             f"{self.threshold} times in a row: answered DSC unsent, but for a probe at most "
                             f"every {self.backoff_max:g} s")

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
                with self._guarded(client):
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
        try:
            line = protocol.encode(event)  # once for every watcher
        except ProtocolError:  # the link's bounds keep requests and answers far shorter: cut, never fail
            event = {key: value for key, value in event.items() if key != "value"}
            event["request"] = event["request"][:64] + "..."
            line = protocol.encode(event)
        for client in list(self.clients):
            if client.watching:
                with self._guarded(client):
                    backlog = bool(client.outbox)
                    client.outbox += line
                    if not backlog:  # else the socket is full: the worker's wait says when it takes more
                        self._flush(client)
                    elif len(client.outbox) > MAX_WATCH_BUFFER:
                        self._too_slow(client)


def setup_errors(configured_dir: Optional[str], group: Optional[str]) -> list[str]:
    """What keeps this machine from sharing the buses as configured, as
    ``check`` and ``run`` report configuration errors: the folder, the group."""
    errors = []
    folder = share_dir(configured_dir)
    problem = folder_problem(folder)
    if problem is not None:
        where = "gateway.share_dir" if configured_dir else "gateway.share_dir (not set)"
        errors.append(f"{where}: the buses cannot be shared: {problem}; set share_dir to a folder of the "
                      "gateway's user, or share = false for each bus")
    if group is not None:
        try:
            gid = grp.getgrnam(group).gr_gid
        except KeyError:
            errors.append(f"gateway.share_group: no group {group!r} on this machine")
        else:
            if os.geteuid() != 0 and gid != os.getegid() and gid not in os.getgroups():
                errors.append(f"gateway.share_group: the gateway's user (uid {os.geteuid()}) is not in group "
                              f"{group!r}, so it cannot give it the sockets")
    return errors


def folder_problem(folder: str) -> Optional[str]:
    """Why the share must not put its sockets in ``folder``, or None: one
    that another user can write to (a link swapped in could take what the
    gateway sets up), or one the gateway cannot make."""
    try:
        info = os.stat(folder)
    except FileNotFoundError:
        parent = os.path.dirname(os.path.abspath(folder))
        while parent != os.path.dirname(parent) and not os.path.exists(parent):
            parent = os.path.dirname(parent)
        if not os.access(parent, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids):
            return f"{folder} cannot be made: uid {os.geteuid()} may not write to {parent}"
        return _replaceable(folder)
    except OSError as exc:
        return f"{folder}: {exc.strerror}"
    if not stat.S_ISDIR(info.st_mode):
        return f"{folder} is not a folder"
    if info.st_uid != os.geteuid():
        return f"{folder} is not owned by uid {os.geteuid()}, the gateway's user, but by uid {info.st_uid}"
    if info.st_mode & 0o022:
        return f"{folder}: others can write to it (mode {stat.S_IMODE(info.st_mode):04o}); make it 0755 or 0750"
    return _replaceable(folder)


_MAX_LINKS = 40


def _replaceable(folder: str) -> Optional[str]:
    """Why another user could put something else at ``folder``'s path, or
    None: a folder on the way (a link's target's included) that another
    user owns or may write to, where the next step is not kept by a sticky
    bit. A link made by another user in /tmp to /etc, say, passed the
    folder's own check and had the gateway unlink and bind in /etc."""
    trusted = (0, os.geteuid())
    pending = [part for part in os.path.abspath(folder).split("/") if part]
    current = "/"
    links = 0
    while pending:
        part = pending.pop(0)
        if part == ".":
            continue
        if part == "..":
            current = os.path.dirname(current)
            continue
        parent, current = current, os.path.join(current, part)
        try:
            parent_info = os.stat(parent)
            info: Optional[os.stat_result] = os.lstat(current)
        except FileNotFoundError:
            info = None  # the gateway makes it (and checks whose it is once made)
        except OSError as exc:
            return f"{current}: {exc.strerror}"
        owner = os.geteuid() if info is None else info.st_uid
        sticky_keeps = bool(parent_info.st_mode & stat.S_ISVTX) and owner in trusted
        if parent_info.st_uid not in trusted or (parent_info.st_mode & 0o022 and not sticky_keeps):
            return (f"{current} can be replaced by another user: {parent} is uid {parent_info.st_uid}'s, mode "
                    f"{stat.S_IMODE(parent_info.st_mode):04o}")
        if info is None:
            return None  # the rest is made by the gateway, in folders checked so far
        if stat.S_ISLNK(info.st_mode):
            links += 1
            if links > _MAX_LINKS:
                return f"{folder}: too many links"
            target = os.readlink(current)
            pending = [part for part in target.split("/") if part] + pending
            current = "/" if target.startswith("/") else parent
    return None


def _remove_stale(path: str) -> None:
    """Remove a socket left by a gateway that did not end cleanly; OSError
    when one that answers is there (another gateway serves it)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Never blocking: a blocking connect waits for room in a full backlog,
    # and anyone who may connect to that program can keep it full. A full
    # backlog (EAGAIN) is a program that serves the socket.
    probe.setblocking(False)
    try:
        probe.connect(path)
    except FileNotFoundError:
        return
    except BlockingIOError:
        pass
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
            # Any client names its process as it likes: escapes must not reach
            # the log, the health or the watchers' terminals.
            return printable(comm.read(64).strip())
    except OSError:
        return ""
