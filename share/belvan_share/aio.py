"""The nine methods of ``belvan.RS485`` as coroutines, for any number of
asyncio tasks on one bus.

``await AsyncRS485.open(path, rate)`` reaches the bus one of two ways:

- through a gateway's share, when ``path`` is its socket, or a device that
  a gateway holds and shares: the socket's protocol, as ``SharedRS485``
  speaks it, without a thread and without the belvan module;
- on the device itself, when nobody holds it: the exchanges run on the
  exchange engine's thread, without the interpreter lock, and the loop
  waits on the engine's descriptor. The device's shared lock is taken as
  the toolkit takes it, so that no gateway takes the bus meanwhile.

Every call waits in a queue of its task's own; the tasks take turns, one
call each (round robin). A call may be given a ``timeout``: past it, still
unsent, it raises ShareError, and nothing is sent. An address that stays
silent ``failure_threshold`` times in a row backs off as the gateway's
share backs it off: its calls raise ``ErrSignal("DSC")`` at once, but for
one probe per back-off step, so that a dead module costs the others
nothing. A call cancelled before its request is on the wire is taken back
and never sent; one cancelled while on the wire raises CancelledError at
once, its exchange ends in the background (the line settled after it) and
its answer is dropped.
"""

from __future__ import annotations

import asyncio
import builtins
import collections
import errno
import os
import socket
import stat
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Optional, Protocol

from . import protocol
from .backoff import SILENCE, SilentAddresses
from .client import find_socket
from .errors import BUSY, DONE, ERRORS, NONE, ErrFatal, ErrSignal, ShareError
from .protocol import MAX_LINE, MAX_TIMEOUT, ProtocolError

FAILURE_THRESHOLD = 3  # silences in a row before an address backs off: the gateway's default
PROBE_BACKOFF = 1.0  # seconds of the first back-off step, doubled at each silent probe
PROBE_BACKOFF_MAX = 30.0
SETTLE_WAIT = 0.1  # seconds the line is listened to after DSC and EER for a late answer (the bus's defaults)
SETTLE_LIMIT = 0.5
SETTLE_AFTER = ("DSC", "EER", "interrupted")  # a late or stray answer may follow these
GREETING_WAIT = 2.0  # seconds a gateway has to take a connection and greet it
CONNECT_RETRY = 0.005  # seconds between connects to a share whose backlog is full
ANSWER_MARGIN = 5.0  # seconds beyond a request's timeout before the gateway counts as hung
NOT_OPEN = "the bus is not open: make it with await AsyncRS485.open(path, rate)"
NO_MODULE = ("{path}: opening a device needs the belvan module, built for CPython 3.10 alone; on this Python, "
             "reach the bus through a gateway's share")


class _CallFuture(asyncio.Future):  # type: ignore[type-arg]
    """A call's future, which hands its cancellation on at once: a request
    that the engine has not begun by then is taken back before the loop
    runs anything else (the engine may end the exchange before it, and
    begin the next)."""

    on_cancel: Optional[Callable[[], None]] = None

    def cancel(self, msg: Any = None) -> bool:
        if not super().cancel(msg):
            return False
        if self.on_cancel is not None:
            self.on_cancel()
        return True


@dataclass(eq=False, slots=True)
class _Call:
    method: str
    args: tuple[Any, ...]
    address: Optional[int]  # None for askRaw of nothing
    future: asyncio.Future[Any]
    caller: object
    queued: float  # loop time
    deadline: Optional[float]
    timer: Optional[asyncio.TimerHandle] = None
    sent: bool = False
    expired: bool = False  # its timeout passed


class _Transport(Protocol):
    def has_room(self) -> bool: ...
    def send(self, call: _Call) -> None: ...
    def withdraw(self) -> None: ...
    async def close(self) -> None: ...


def _request_address(method: str, args: tuple[Any, ...]) -> Optional[int]:
    request = protocol.request_bytes(method, args)
    return request[0] if request else None


class AsyncRS485:
    """``belvan.RS485`` for asyncio: the same nine methods, arguments,
    results and exceptions, each a coroutine, with a keyword ``timeout``
    (seconds a call may wait for its turn; past it ShareError, unsent).
    Make it with ``await AsyncRS485.open(...)``; close it with ``await
    close()`` or ``async with``."""

    NONE = NONE
    DONE = DONE
    BUSY = BUSY

    def __init__(self, *, failure_threshold: int = FAILURE_THRESHOLD, probe_backoff: float = PROBE_BACKOFF,
                 probe_backoff_max: float = PROBE_BACKOFF_MAX) -> None:
        if failure_threshold < 1 or not 0 < probe_backoff <= probe_backoff_max:
            raise ValueError("failure_threshold is at least 1, and 0 < probe_backoff <= probe_backoff_max")
        self._loop = asyncio.get_running_loop()
        self._silent = SilentAddresses(failure_threshold, probe_backoff, probe_backoff_max)
        self._queues: dict[object, collections.deque[_Call]] = {}
        self._turns: collections.deque[object] = collections.deque()  # callers with calls waiting, next first
        self._transport: Optional[_Transport] = None
        self._closed: Optional[str] = NOT_OPEN  # why no call is taken any more
        self._closing: Optional[asyncio.Task[None]] = None
        self.shared = False  # whether a gateway's share carries the calls
        self.path = ""

    @classmethod
    async def open(cls, path: str, rate: int = 115, *, share: bool = True, settle_wait: float = SETTLE_WAIT,
                   settle_limit: float = SETTLE_LIMIT, failure_threshold: int = FAILURE_THRESHOLD,
                   probe_backoff: float = PROBE_BACKOFF, probe_backoff_max: float = PROBE_BACKOFF_MAX) -> AsyncRS485:
        """The bus at ``path``: a gateway's socket, or a device. A device
        that a gateway holds is reached through its share (``share`` False:
        the device itself or nothing); one that nobody holds is opened at
        ``rate``. ErrFatal (ShareError for the share) when neither can be."""
        bus = cls(failure_threshold=failure_threshold, probe_backoff=probe_backoff,
                  probe_backoff_max=probe_backoff_max)
        loop = asyncio.get_running_loop()
        try:
            is_socket = stat.S_ISSOCK(os.stat(path).st_mode)
        except OSError as exc:
            raise ErrFatal(f"{path}: {exc.strerror or exc}") from None
        socket_path = path if is_socket else None
        if socket_path is None:
            opening = loop.run_in_executor(None, _open_device, bus, path, rate, share, settle_wait, settle_limit)
            try:
                opened = await asyncio.shield(opening)
            except asyncio.CancelledError:  # the device may still be opened: given back as soon as it is
                opening.add_done_callback(_give_back_unused)
                raise
            if isinstance(opened, str):
                socket_path = opened
            else:
                opened.start()
                bus._transport, bus._closed = opened, None
        if socket_path is not None:
            bus._transport, bus._closed = await _ShareLink.open(bus, socket_path), None
            bus.shared = True
        bus.path = socket_path or path
        return bus

    async def close(self) -> None:
        """Answer every call still waiting with ShareError, let the exchange
        on the wire end, and give the bus back."""
        self._check_loop()
        if self._closing is None:
            if self._closed is None or self._closed == NOT_OPEN:
                self._closed = "the bus was closed"
            self._fail_waiting(self._closed)
            transport, self._transport = self._transport, None
            # A task of its own, which a cancelled or second close still
            # waits for: the bus always goes back, and the call on the wire
            # is always answered.
            self._closing = self._loop.create_task(_close_transport(transport))
        await asyncio.shield(self._closing)

    async def __aenter__(self) -> AsyncRS485:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    # -- the nine calls ---------------------------------------------------------------------

    async def askByte(self, address: int, command: int, *, timeout: Optional[float] = None) -> int:
        result: int = await self._call("askByte", (address, command), timeout)
        return result

    async def askWord(self, address: int, command: int, *, timeout: Optional[float] = None) -> int:
        result: int = await self._call("askWord", (address, command), timeout)
        return result

    async def askLong(self, address: int, command: int, *, timeout: Optional[float] = None) -> int:
        result: int = await self._call("askLong", (address, command), timeout)
        return result

    async def askData(self, address: int, command: int, *, timeout: Optional[float] = None) -> bytes:
        result: bytes = await self._call("askData", (address, command), timeout)
        return result

    async def askRaw(self, bytes: bytes, *, timeout: Optional[float] = None) -> bytes:  # noqa: A002 - the module's name
        result: builtins.bytes = await self._call("askRaw", (bytes,), timeout)
        return result

    async def sendSimpleCommand(self, address: int, command: int, *, timeout: Optional[float] = None) -> int:
        result: int = await self._call("sendSimpleCommand", (address, command), timeout)
        return result

    async def sendByteCommand(self, address: int, command: int, argument: int, *,
                              timeout: Optional[float] = None) -> int:
        result: int = await self._call("sendByteCommand", (address, command, argument), timeout)
        return result

    async def sendWordCommand(self, address: int, command: int, argument: int, *,
                              timeout: Optional[float] = None) -> int:
        result: int = await self._call("sendWordCommand", (address, command, argument), timeout)
        return result

    async def sendData(self, address: int, bytes: bytes, *, timeout: Optional[float] = None) -> int:  # noqa: A002
        result: int = await self._call("sendData", (address, bytes), timeout)
        return result

    # -- the queue --------------------------------------------------------------------------

    def _check_loop(self) -> None:
        if asyncio.get_running_loop() is not self._loop:
            raise RuntimeError("the bus belongs to the event loop that opened it; open one for this loop")

    async def _call(self, method: str, args: tuple[Any, ...], timeout: Optional[float]) -> Any:
        values = protocol.check_values(method, args)  # nothing is queued for a wrong argument
        if timeout is not None and not (isinstance(timeout, (int, float)) and 0 < timeout <= MAX_TIMEOUT):
            raise ValueError(f"timeout is more than 0 and at most {MAX_TIMEOUT:g} seconds")
        if self._closed is not None:
            raise ShareError(self._closed)
        self._check_loop()  # a future of another loop would be sent, and never awaited here
        now = self._loop.time()
        future = _CallFuture(loop=self._loop)
        call = _Call(method, values, _request_address(method, values), future,
                     asyncio.current_task(), now, None if timeout is None else now + timeout)
        future.on_cancel = lambda: self._cancelled(call)
        if call.deadline is not None:
            call.timer = self._loop.call_at(call.deadline, self._expire, call)
        self._enqueue(call, first=False)
        self._pump()
        try:
            return await call.future
        finally:  # here rather than in a done callback: one step of the loop less for each call
            self._settled(call)

    def _enqueue(self, call: _Call, *, first: bool) -> None:
        queue = self._queues.get(call.caller)
        if queue is None:
            queue = self._queues[call.caller] = collections.deque()
            if first:
                self._turns.appendleft(call.caller)
            else:
                self._turns.append(call.caller)
        if first:
            queue.appendleft(call)
        else:
            queue.append(call)

    def _next(self) -> Optional[_Call]:
        """The next caller's oldest call; that caller goes to the back."""
        while self._turns:
            caller = self._turns.popleft()
            queue = self._queues[caller]
            call = queue.popleft()
            if queue:
                self._turns.append(caller)
            else:
                del self._queues[caller]
            if not call.future.done():
                return call
        return None

    def _pump(self) -> None:
        """Hand the transport what it has room for."""
        transport = self._transport
        while transport is not None and transport.has_room():
            call = self._next()
            if call is None:
                return
            now = self._loop.time()
            if call.deadline is not None and now >= call.deadline:
                self._expire(call)
            elif self._backed_off(call.address, now):
                # Through the loop, not at once: a task that asks a dead
                # address over and over still lets the others run.
                self._loop.call_soon(_refuse, call.future, ErrSignal(SILENCE))
            else:
                call.sent = True
                transport.send(call)

    def _expire(self, call: _Call) -> None:
        call.expired = True
        if call.future.done():
            return
        if call.sent:  # in the engine's queue it can still be taken back, unsent; on the wire it is answered
            if self._transport is not None:
                self._transport.withdraw()
            return
        call.future.set_exception(ShareError(f"timed out: waited {self._loop.time() - call.queued:.3f} s for "
                                                 "the bus; not sent"))

    def _settled(self, call: _Call) -> None:
        """The call's future is done: its timer goes."""
        if call.timer is not None:
            call.timer.cancel()

    def _cancelled(self, call: _Call) -> None:
        """A call cancelled while the transport holds it unsent is taken back;
        one still queued is skipped when its turn comes."""
        if call.sent and self._transport is not None:
            self._transport.withdraw()

    def _withdrawn(self, call: _Call) -> None:
        """The transport took ``call`` back unsent: it goes first again, unless it was cancelled."""
        call.sent = False
        if call.expired:
            self._expire(call)
        elif not call.future.done():
            self._enqueue(call, first=True)

    def _answered(self, call: _Call, kind: str, value: Any = None, error: Optional[BaseException] = None) -> None:
        """The exchange of ``call`` is over: ``kind`` as the engine names it."""
        self._account(call.address, kind)
        if not call.future.done():  # else cancelled on the wire: its answer goes to nobody
            if error is not None:
                call.future.set_exception(error)
            else:
                call.future.set_result(value)
        self._pump()

    def _lost(self, reason: str) -> None:
        """The bus is gone: every call waiting fails, and so does each one after."""
        if self._closed is None:
            self._closed = reason
        self._fail_waiting(reason)

    def _fail_waiting(self, reason: str) -> None:
        while (call := self._next()) is not None:
            call.future.set_exception(ShareError(reason))

    # -- back-off of silent addresses -------------------------------------------------------

    def _backed_off(self, address: Optional[int], now: float) -> bool:
        return self._silent.backed_off(address, now)

    def _account(self, address: Optional[int], kind: str) -> None:
        if address is None or kind in ("interrupted", "cancelled", "refused", "lost", "share"):
            return
        if kind == SILENCE:
            self._silent.silence(address, self._loop.time())
        else:
            self._silent.answered(address)


def _refuse(future: asyncio.Future[Any], error: BaseException) -> None:
    if not future.done():
        future.set_exception(error)


async def _close_transport(transport: Optional[_Transport]) -> None:
    if transport is not None:
        await transport.close()


# -- on the device, through the exchange engine -----------------------------------------------


def _open_device(bus: AsyncRS485, path: str, rate: int, share: bool, settle_wait: float,
                 settle_limit: float) -> _EngineLink | str:
    """The device on the engine, or the socket of the gateway that holds and shares it."""
    lock = _take_device(path, share)
    if isinstance(lock, str):
        return lock
    return _EngineLink.open(bus, path, rate, lock, settle_wait, settle_limit)


def _give_back_unused(opening: asyncio.Future[Any]) -> None:
    """The device opened for an open() that was cancelled meanwhile: given back."""
    if not opening.cancelled() and opening.exception() is None and isinstance(opening.result(), _EngineLink):
        opening.result().discard()


def _take_device(path: str, share: bool) -> Any:
    """The device's shared lock (a read-only descriptor, or None where it
    cannot be opened), or the socket of the gateway that holds and shares it."""
    try:
        from belvan_wire.hold import DeviceHeld, take_share
    except ImportError:
        raise ErrFatal(NO_MODULE.format(path=path)) from None
    try:
        return take_share(path)
    except DeviceHeld as exc:
        socket_path = find_socket(path) if share else None
        if socket_path is None:
            raise ErrFatal(f"{path}: held by {exc.holder.describe()}; not opened beside it, as a second master") \
                from None
        return socket_path


class _EngineLink:
    """The exchange engine on the device: two exchanges in its queue at
    most, the rest in the bus's own, where a cancelled call can still be
    dropped."""

    def __init__(self, bus: AsyncRS485, engine: Any, lock: int, capacity: int) -> None:
        self._bus = bus
        self._engine = engine
        self._capacity = capacity
        self._calls: dict[int, _Call] = {}
        self._tag = 0
        # A bus dropped unclosed (its loop ended first) still gives the lock
        # back, and the engine closes with its object.
        self._release_lock = weakref.finalize(self, os.close, lock)

    @classmethod
    def open(cls, bus: AsyncRS485, path: str, rate: int, lock: Optional[int], settle_wait: float,
             settle_limit: float) -> _EngineLink:
        try:
            import belvan_engine
        except ImportError:
            raise ErrFatal(NO_MODULE.format(path=path)) from None
        if lock is None:  # the device cannot be opened: the engine's own open says why
            try:
                lock = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            except OSError as exc:
                raise ErrFatal(f"{path}: {exc.strerror or exc}") from None
        try:
            # The gateway's default settling: bytes arriving are let end before a
            # request, and a damaged answer that came whole is not settled after.
            engine = belvan_engine.Engine(path, rate, lock, settle_wait, settle_limit, settle_after=list(SETTLE_AFTER),
                                          adaptive=True)
        except BaseException as exc:
            os.close(lock)  # the shared lock goes with it, whatever was wrong
            if isinstance(exc, RuntimeError):  # ErrFatal, and the plain error for a file that is no terminal
                raise ErrFatal(f"{path}: {exc}") from None
            raise
        return cls(bus, engine, lock, belvan_engine.CAPACITY)

    def start(self) -> None:
        self._bus._loop.add_reader(self._engine.fileno(), self._ready)

    def has_room(self) -> bool:
        return len(self._calls) < self._capacity

    def send(self, call: _Call) -> None:
        args = call.args
        if call.method == "askRaw":
            request: tuple[Any, ...] = (0, 0, 0, args[0])
        elif call.method == "sendData":
            request = (args[0], 0, 0, args[1])
        else:
            request = args
        tag = self._tag
        try:
            accepted = self._engine.submit(tag, call.method, *request)
        except (TypeError, ValueError, OverflowError) as exc:  # arguments the link cannot take: nothing was sent
            self._bus._answered(call, "refused", error=type(exc)(f"{call.method}(): the bus cannot take these "
                                                                  "arguments"))
            return
        if not accepted:  # the adapter is lost: the outcome that says so waits to be taken
            call.sent = False
            call.future.set_exception(ShareError("the bus went offline: not sent"))
            return
        self._tag += 1
        self._calls[tag] = call

    def withdraw(self) -> None:
        self._engine.withdraw()
        self._ready()

    def _ready(self) -> None:
        self._deliver(self._engine.take())
        self._bus._pump()

    def _deliver(self, completions: list[Any], closing: bool = False) -> None:
        for tag, kind, value, _at, _rtt, _busy, _late, error in completions:
            call = self._calls.pop(tag)
            if kind == "cancelled" and closing:
                _refuse(call.future, ShareError("the bus was closed: not sent"))
            elif kind == "cancelled":
                self._bus._withdrawn(call)
            elif kind == "value":
                self._bus._answered(call, kind, value)
            elif kind == "DONE":
                self._bus._answered(call, kind, DONE)
            elif kind == "BUSY":
                self._bus._answered(call, kind, BUSY)
            elif kind == "refused":  # the link would not send it, as the module's call raises ValueError
                self._bus._answered(call, kind, error=ValueError(error or ""))
            elif kind == "interrupted":
                self._bus._answered(call, kind, error=ErrFatal(os.strerror(errno.EINTR)))
            elif kind == "lost":
                self._bus._answered(call, kind, error=ErrFatal(error or "the adapter was lost"))
                self._bus._lost(f"the bus went offline: {error}")
            else:
                self._bus._answered(call, kind, error=ErrSignal(kind))

    async def close(self) -> None:
        loop = self._bus._loop
        loop.remove_reader(self._engine.fileno())
        self._engine.withdraw()
        await loop.run_in_executor(None, self._engine.close)  # waits for the exchange in progress
        self._deliver(self._engine.take(), closing=True)  # what it gave, and the rest unsent
        self._release_lock()

    def discard(self) -> None:
        """Give back a device opened for nobody: no call was made on it."""
        self._engine.close()
        self._release_lock()


# -- through a gateway's share ----------------------------------------------------------------


class _ShareLink:
    """A connection to a gateway's share: one request outstanding, as the
    protocol has it; the gateway takes turns between its connections."""

    def __init__(self, bus: AsyncRS485, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 greeting: dict[str, Any]) -> None:
        self._bus = bus
        self._reader = reader
        self._writer = writer
        self.greeting = greeting
        self._next_id = 0
        self._outstanding: Optional[tuple[int, _Call]] = None
        self._hung: Optional[asyncio.TimerHandle] = None
        self._task = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, bus: AsyncRS485, path: str) -> _ShareLink:
        loop = bus._loop
        deadline = loop.time() + GREETING_WAIT  # connected and greeted within it
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            await _connect(sock, path, deadline)
            reader, writer = await asyncio.open_unix_connection(sock=sock, limit=MAX_LINE)
        except BaseException as exc:
            sock.close()
            if isinstance(exc, OSError):
                raise ShareError(f"{path}: {exc.strerror or exc}") from None
            raise
        try:
            greeting = await asyncio.wait_for(_read_message(reader), max(deadline - loop.time(), 0.001))
        except asyncio.TimeoutError:
            writer.close()
            raise ShareError(f"{path}: the gateway did not greet in time") from None
        except ShareError as exc:
            writer.close()
            raise ShareError(f"{path}: {exc}") from None
        except OSError as exc:  # the connection broken before its greeting
            writer.close()
            raise ShareError(f"{path}: the gateway went away: {exc.strerror or exc}") from None
        except BaseException:  # cancelled
            writer.close()
            raise
        version = greeting.get("share")
        if type(version) is not int or version != protocol.VERSION:  # true is no version
            writer.close()
            if greeting.get("error") == "ShareError":  # turned away, with the reason
                raise ShareError(f"{path}: {greeting.get('message', '')}"[:300])
            raise ShareError(f"{path}: not a share of protocol version {protocol.VERSION}: {greeting!r:.100}")
        return cls(bus, reader, writer, greeting)

    def has_room(self) -> bool:
        return self._outstanding is None and not self._task.done()

    def send(self, call: _Call) -> None:
        self._next_id += 1
        loop = self._bus._loop
        wait = MAX_TIMEOUT if call.deadline is None else min(MAX_TIMEOUT, max(call.deadline - loop.time(), 0.001))
        try:
            line = protocol.encode({"id": self._next_id, "call": call.method,
                                    "args": [protocol.wire_value(v) for v in call.args], "timeout": round(wait, 6)})
        except ProtocolError as exc:
            call.sent = False
            call.future.set_exception(ValueError(str(exc)))  # a block far too long for any frame
            return
        self._outstanding = (self._next_id, call)
        self._hung = loop.call_later(wait + ANSWER_MARGIN, self._fail, "the gateway did not answer in time")
        self._writer.write(line)

    def withdraw(self) -> None:
        pass  # a request on the socket is the gateway's: its answer is dropped when it comes

    async def _read(self) -> None:
        try:
            while True:
                answer = await _read_message(self._reader)
                ident = answer.get("id")
                if self._outstanding is None or type(ident) is not int or ident != self._outstanding[0]:  # not 1.0
                    if ident is None and "error" in answer:  # the gateway refused the connection's traffic
                        raise ShareError(str(answer.get("message", ""))[:300])
                    raise ShareError("the gateway answered another request")
                if self._hung is not None:
                    self._hung.cancel()
                _, call = self._outstanding
                kind, value, error = self._parse(call.method, answer)
                self._outstanding = None
                self._bus._answered(call, kind, value, error)
        except ShareError as exc:
            self._fail(str(exc))
        except (OSError, asyncio.IncompleteReadError):
            self._fail("the gateway went away")

    @staticmethod
    def _parse(method: str, answer: dict[str, Any]) -> tuple[str, Any, Optional[BaseException]]:
        """An answer as (kind, value, error); ShareError for a malformed
        value, which gives the connection up: nothing else it says is trusted."""
        if "error" in answer:
            name = answer["error"]
            message = str(answer.get("message", ""))[:MAX_LINE]
            error = ERRORS.get(name) if isinstance(name, str) else None
            if error is None:
                raise ShareError(f"the gateway sent an unknown error: {name!r:.60}")
            return message if name == "ErrSignal" else "share", None, error(message)
        try:
            return "value", protocol.response_value(method, answer.get("value")), None
        except ProtocolError as exc:
            raise ShareError(f"the gateway sent a malformed value: {exc}") from None

    def _fail(self, reason: str) -> None:
        """The connection is unusable: the call outstanding and every one after fail."""
        if self._outstanding is not None:
            _, call = self._outstanding
            self._outstanding = None
            if not call.future.done():
                call.future.set_exception(ShareError(reason))
        if not self._task.done() and asyncio.current_task() is not self._task:
            self._task.cancel()
        self._writer.close()
        self._bus._lost(reason)

    async def close(self) -> None:
        self._task.cancel()
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except OSError:
            pass
        if self._outstanding is not None:
            _, call = self._outstanding
            self._outstanding = None
            if not call.future.done():
                call.future.set_exception(ShareError("the bus was closed"))


async def _connect(sock: socket.socket, path: str, deadline: float) -> None:
    """Connect ``sock`` (non-blocking) to ``path`` by ``deadline`` (loop time).
    A Unix socket's connect does not wait for room in a full backlog (a
    gateway busy with an exchange, a storm of connects): it fails at once
    with EAGAIN, which the loop's own connect would take for a connection
    under way. Tried again until the deadline."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            sock.connect(path)
            return
        except BlockingIOError:
            if loop.time() >= deadline:
                raise ShareError(f"{path}: the gateway did not take the connection in time") from None
            await asyncio.sleep(CONNECT_RETRY)


async def _read_message(reader: asyncio.StreamReader) -> dict[str, Any]:
    """One message; ShareError for a broken one, IncompleteReadError at the end."""
    try:
        line = await reader.readuntil(b"\n")
    except asyncio.LimitOverrunError:
        raise ShareError("the gateway sent a message that is too long") from None
    except asyncio.IncompleteReadError as exc:
        if exc.partial:
            raise ShareError("the gateway closed the connection in the middle of a message") from None
        raise ShareError("the gateway closed the connection") from None
    try:
        return protocol.decode(line[:-1])
    except ProtocolError as exc:
        raise ShareError(f"the gateway sent a malformed message: {exc}") from None
