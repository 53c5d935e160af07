"""A bus that a gateway shares: the nine methods of ``belvan.RS485``, each
call made by the gateway between its own exchanges."""

from __future__ import annotations

import os
import socket
import stat
import time
from collections.abc import Iterator
from typing import Any

from . import protocol
from .errors import BUSY, DONE, ERRORS, NONE, ErrFatal, ShareError
from .protocol import DEFAULT_TIMEOUT, MAX_LINE, MAX_TIMEOUT, ProtocolError

SHARE_DIRS_ENV = "BELVAN_SHARE_DIRS"
GREETING_WAIT = 2.0  # seconds a gateway has to greet a new connection
ANSWER_MARGIN = 5.0  # seconds beyond a request's timeout before the gateway counts as hung


def share_dirs() -> list[str]:
    """Where gateways' sockets are looked for: ``$BELVAN_SHARE_DIRS`` (a
    colon list), else /run/belvan-gateway and $XDG_RUNTIME_DIR/belvan-gateway,
    each with its subfolders (one per service instance)."""
    listed = os.environ.get(SHARE_DIRS_ENV)
    if listed is not None:
        bases = [part for part in listed.split(":") if part]
    else:
        bases = ["/run/belvan-gateway"]
        if os.environ.get("XDG_RUNTIME_DIR"):
            bases.append(os.path.join(os.environ["XDG_RUNTIME_DIR"], "belvan-gateway"))
    found: list[str] = []
    for base in bases:
        found.append(base)
        try:
            found.extend(sorted(entry.path for entry in os.scandir(base) if entry.is_dir(follow_symlinks=False)))
        except OSError:
            continue
    return found


def _sockets(folder: str) -> list[str]:
    try:
        return sorted(entry.path for entry in os.scandir(folder)
                      if entry.name.endswith(".sock") and stat.S_ISSOCK(entry.stat(follow_symlinks=False).st_mode))
    except OSError:
        return []


class _Line:
    """A connection, read and written a JSON line at a time."""

    def __init__(self, path: str, wait: float = GREETING_WAIT) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.buffer = b""
        try:
            deadline = time.monotonic() + wait  # connected and greeted within it
            self._connect(path, deadline)
            self.greeting = self.read(deadline)
        except BaseException:
            self.sock.close()
            raise
        version = self.greeting.get("share")
        if type(version) is not int or version != protocol.VERSION:  # true is no version
            self.sock.close()
            if self.greeting.get("error") == "ShareError":  # turned away, with the reason
                raise ShareError(f"{path}: {self.greeting.get('message', '')}"[:300])
            raise ShareError(f"{path}: not a share of protocol version {protocol.VERSION}: {self.greeting!r:.100}")

    def _connect(self, path: str, deadline: float) -> None:
        # A Unix socket's connect does not wait for room in a full backlog
        # (a gateway busy with an exchange, a storm of connects): it fails
        # at once with EAGAIN. Tried again until the deadline.
        while True:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                self.sock.connect(path)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise ShareError(f"{path}: the gateway did not take the connection in time") from None
                time.sleep(0.005)

    def read(self, deadline: float | None) -> dict[str, Any]:
        """The next message, whole by ``deadline`` (monotonic; None: no
        limit): a gateway that sends a byte at a time cannot hold it longer."""
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_LINE:
                raise ShareError("the gateway sent a message that is too long")
            try:
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout
                    self.sock.settimeout(left)
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise ShareError("the gateway did not answer in time") from None
            if not chunk:
                raise ShareError("the gateway closed the connection")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        try:
            return protocol.decode(line)
        except ProtocolError as exc:
            raise ShareError(f"the gateway sent a malformed message: {exc}") from None

    def write(self, message: dict[str, Any]) -> None:
        self.sock.sendall(protocol.encode(message))

    def close(self) -> None:
        self.sock.close()


def find_socket(device: str) -> str | None:
    """The socket of the gateway that serves ``device`` (the same device
    node, by any name), or None."""
    try:
        info = os.stat(device)
    except OSError:
        return None
    for folder in share_dirs():
        for path in _sockets(folder):
            try:
                line = _Line(path)
            except (OSError, ShareError):
                continue
            line.close()
            if line.greeting.get("rdev") == info.st_rdev and stat.S_ISCHR(info.st_mode):
                return path
    return None


class SharedRS485:
    """``belvan.RS485`` through a gateway that holds the bus: the same nine
    methods, arguments, results and exceptions.

    ``path`` is the gateway's socket, or the bus's device, whose socket is
    then looked for (``share_dirs``). ``rate`` is taken for the signature's
    sake: the gateway's bus has its own. ``timeout``: how long a call may
    wait for its turn; one that waits longer raises ShareError, unsent.

    Unlike a bus of one's own, a call waits for its turn: the gateway's
    polling keeps its share, and commands and other clients take turns.
    """

    NONE = NONE
    DONE = DONE
    BUSY = BUSY

    def __init__(self, path: str, rate: int | None = None, *, timeout: float = DEFAULT_TIMEOUT) -> None:
        if not 0 < timeout <= MAX_TIMEOUT:
            raise ValueError(f"timeout is more than 0 and at most {MAX_TIMEOUT:g} seconds")
        self.timeout = timeout
        socket_path = path
        try:
            is_socket = stat.S_ISSOCK(os.stat(path).st_mode)
        except OSError as exc:
            raise ErrFatal(exc.strerror or str(exc)) from None
        if not is_socket:
            found = find_socket(path)
            if found is None:
                raise ShareError(f"{path}: no gateway's socket serves it")
            socket_path = found
        try:
            self._line = _Line(socket_path)
        except OSError as exc:
            raise ShareError(f"{socket_path}: {exc.strerror or exc}") from None
        self.socket_path = socket_path
        self.greeting = self._line.greeting
        self._next_id = 0
        self._given_up: set[int] = set()  # requests whose answers were not waited for: skipped when they come

    def close(self) -> None:
        self._line.close()

    def __enter__(self) -> SharedRS485:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _call(self, method: str, *args: Any) -> Any:
        values = protocol.check_values(method, args)  # nothing is sent for a wrong argument
        self._next_id += 1
        request = {"id": self._next_id, "call": method, "args": [protocol.wire_value(v) for v in values],
                   "timeout": self.timeout}
        deadline = time.monotonic() + self.timeout + ANSWER_MARGIN  # for the answer, skipped ones and all
        self._line.sock.settimeout(self.timeout + ANSWER_MARGIN)
        try:
            self._line.write(request)
        except ProtocolError as exc:
            raise ValueError(str(exc)) from None  # a block far too long for any frame
        except OSError as exc:
            raise ShareError(f"the gateway went away: {exc.strerror or exc}") from None
        while True:
            try:
                answer = self._line.read(deadline)
            except ShareError:
                self._given_up.add(self._next_id)  # its answer may still come: the next call skips it
                raise
            ident = answer.get("id")
            if type(ident) is int and ident == self._next_id:  # never true or 1.0 for 1
                break
            if ident is None and "error" in answer:  # the gateway refused the connection's traffic
                self._given_up.add(self._next_id)
                raise ShareError(str(answer.get("message", ""))[:300])
            if not (type(ident) is int and ident in self._given_up):
                # Its own answer may still come: the next call skips it, and gets its own.
                self._given_up.add(self._next_id)
                raise ShareError("the gateway answered another request")
            self._given_up.discard(ident)
        if "error" in answer:
            kind = answer["error"]
            error = ERRORS.get(kind, ShareError) if isinstance(kind, str) else ShareError
            raise error(str(answer.get("message", ""))[:MAX_LINE])
        try:
            return protocol.response_value(method, answer.get("value"))
        except ProtocolError as exc:
            raise ShareError(f"the gateway sent a malformed value: {exc}") from None

    def askByte(self, address: int, command: int) -> int:
        return self._call("askByte", address, command)

    def askWord(self, address: int, command: int) -> int:
        return self._call("askWord", address, command)

    def askLong(self, address: int, command: int) -> int:
        return self._call("askLong", address, command)

    def askData(self, address: int, command: int) -> bytes:
        return self._call("askData", address, command)

    def askRaw(self, bytes: bytes) -> bytes:  # noqa: A002 - the module's own parameter name
        return self._call("askRaw", bytes)

    def sendSimpleCommand(self, address: int, command: int) -> int:
        return self._call("sendSimpleCommand", address, command)

    def sendByteCommand(self, address: int, command: int, value: int) -> int:
        return self._call("sendByteCommand", address, command, value)

    def sendWordCommand(self, address: int, command: int, value: int) -> int:
        return self._call("sendWordCommand", address, command, value)

    def sendData(self, address: int, bytes: bytes) -> int:  # noqa: A002
        return self._call("sendData", address, bytes)


def watch(path: str) -> Iterator[dict[str, Any]]:
    """Every exchange the gateway makes on its bus, as it makes them: one
    event (a dict) each, until the gateway goes away (ShareError)."""
    line = _Line(path)
    try:
        line.sock.settimeout(None)
        line.write({"watch": True})
        while True:
            yield line.read(None)
    finally:
        line.close()
