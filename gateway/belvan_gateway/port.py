"""One bus's device, held by this process alone, and the exchanges on it.

``Port.open`` takes a lock on the device (flock, so that a second gateway
is refused even as root) and makes it exclusive (TIOCEXCL, so that no other
program can open it), then starts the exchange engine (``belvan_engine``),
which opens the link and is the only writer of the device. Its thread runs
the exchanges, without the interpreter lock, from a queue of two: the
exchange in progress and the next one, so that the bus never waits for
this process between two exchanges, and a command waits for at most those
two. A second, read-only descriptor stays open beside the link's: the
engine settles the line on a duplicate of it after an exchange that ended
in silence or a damaged answer, taking late bytes off before the next
request (the rule of ``belvan_wire.settle``), and while nothing is in
flight it shows stray bytes and a hang-up.
"""

from __future__ import annotations

import errno
import fcntl
import os
import select
import termios
from typing import Any, Generic, NamedTuple, Optional, TypeVar, Union

import belvan_engine
from belvan_wire import rs485
from belvan_wire.settle import LineWatch

SETTLE_QUIET = 0.01  # a late answer is over once the line has been quiet this long (the engine's rule)
SETTLE_AFTER = frozenset({"DSC", "EER", "interrupted"})  # a late or stray answer may follow these
NOT_SENT = frozenset({"cancelled", "refused"})  # outcomes of exchanges that never went on the wire

POINT_METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong"}
COMMAND_METHODS = {"simple": "sendSimpleCommand", "byte": "sendByteCommand", "word": "sendWordCommand"}

Job = TypeVar("Job")
CAPACITY = belvan_engine.CAPACITY  # exchanges in flight at most: the one in progress and the next


class PortBusy(Exception):
    """Another program holds the device."""


class PortLost(Exception):
    """The device failed: it went away, hung up, or the system refused it."""


class Rs485Mismatch(PortLost):
    """The port does not hold the RS-485 mode configured for it."""


def set_rs485(path: str, fd: int, mode: rs485.Mode) -> None:
    """Set the port's RS-485 mode and read it back; Rs485Mismatch unless
    it holds what was asked."""
    try:
        rs485.apply_mode(fd, mode)
        back = rs485.read_mode(fd)
    except rs485.NoMode:
        raise Rs485Mismatch(f"{path}: an RS-485 mode is configured, but the port has none "
                            "(a USB adapter switches direction by itself): remove the bus's rs485 table") from None
    except OSError as exc:
        if exc.errno == errno.EINVAL:
            raise Rs485Mismatch(f"{path}: the kernel refused the RS-485 mode configured: {exc.strerror}") from None
        raise PortLost(f"{path}: {exc.strerror}") from None
    changed = rs485.changes(mode, back or rs485.Mode())
    if changed:
        raise Rs485Mismatch(f"{path}: the port's RS-485 mode is not the one configured: "
                            + "; ".join(change.text() for change in changed))


class Outcome(NamedTuple):
    """What one exchange gave: ``kind`` is "value", "DONE", "BUSY", a
    signal's abbreviation, "cancelled" (never sent: the port closed, or
    the adapter was lost, first) or "refused" (a request the link would
    not send); ``at`` the wall-clock time the exchange began; ``rtt`` the
    seconds of the exchange; ``busy`` the seconds the bus was taken,
    settling included."""

    kind: str
    value: Union[int, bytes, None]
    rtt: float
    busy: float
    late: int  # bytes taken off the line after it
    at: float = 0.0
    error: str = ""  # why the link refused a request ("refused")
    call: tuple[str, tuple[Any, ...]] = ("", ())  # the module's method and its arguments, for the watchers


def open_hint(message: str) -> str:
    """A short hint for the way an open failed."""
    if message in (os.strerror(errno.ENOENT), os.strerror(errno.ENODEV), os.strerror(errno.ENXIO)):
        return "is the adapter plugged in?"
    if message == os.strerror(errno.EACCES):
        return "the service's user needs the device's group (e.g. dialout)"
    if message == os.strerror(errno.EBUSY):
        return "another program holds the device for itself alone"
    return ""


class Port(Generic[Job]):
    """The device and its engine. Each exchange is handed over with a job
    of the caller's, which comes back with its outcome."""

    def __init__(self, path: str, engine: belvan_engine.Engine, watch: LineWatch) -> None:
        self.path = path
        self._engine: Optional[belvan_engine.Engine] = engine
        self._watch = watch
        self._poller = select.poll()
        self._poller.register(watch.fd, select.POLLIN)
        self._jobs: dict[int, Job] = {}
        self._calls: dict[int, tuple[str, tuple[Any, ...]]] = {}  # each job's call, as the module's
        self._refused: list[tuple[Job, Outcome]] = []  # handed over as the engine stopped taking any
        self._tag = 0
        self.lost: Optional[str] = None  # why the adapter was lost, once it was
        self._settle_counts: dict[str, int] = {}  # the engine's, kept when it closes

    @classmethod
    def open(cls, path: str, rate: int, settle_wait: float, settle_limit: float,
             rs485_mode: Optional[rs485.Mode] = None, adaptive: bool = True) -> Port[Job]:
        """Open the device for this process alone, with ``rs485_mode`` set
        before the link opens; ``adaptive``: the engine's adaptive settling
        (the bus's ``settle``). PortBusy when another program holds it;
        Rs485Mismatch when it does not take the mode; PortLost when it
        cannot be opened."""
        try:
            watch = LineWatch(path)
        except OSError as exc:
            if exc.errno == errno.EBUSY:
                raise PortBusy(f"{path}: another program holds it for itself alone") from None
            raise PortLost(f"{path}: {exc.strerror}") from None
        try:
            try:
                fcntl.flock(watch.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise PortBusy(f"{path}: another program holds its lock (another belvan-gateway, or a belvan command)") from None
            if rs485_mode is not None:
                set_rs485(path, watch.fd, rs485_mode)
            try:
                engine = belvan_engine.Engine(path, rate, watch.fd, settle_wait, settle_limit,
                                              settle_after=sorted(SETTLE_AFTER), adaptive=adaptive)
            except RuntimeError as exc:  # ErrFatal, and the plain error for a file that is no terminal
                raise PortLost(f"{path}: {exc}") from None
            try:
                fcntl.ioctl(watch.fd, termios.TIOCEXCL)
            except OSError as exc:
                engine.close()
                raise PortLost(f"{path}: cannot make it exclusive: {exc.strerror}") from None
        except BaseException:
            watch.close()
            raise
        return cls(path, engine, watch)

    def close(self) -> list[tuple[Job, Outcome]]:
        """Give the device back: the exchange in progress finishes, the
        queued one is cancelled, the link's settings are restored, the
        device is not exclusive any more and the lock is released. Returns
        the outcomes not taken yet."""
        if self._engine is None:
            return []
        try:
            fcntl.ioctl(self._watch.fd, termios.TIOCNXCL)
        except OSError:
            pass  # a line that hung up refuses it, and nobody else can have it either
        self._engine.close()  # waits for the exchange in progress; the link restores the terminal
        self._settle_counts = self._engine.settle_stats()
        left = self._take()
        self._engine = None
        self._watch.close()
        return left

    @property
    def is_open(self) -> bool:
        return self._engine is not None

    def settle_counts(self) -> dict[str, int]:
        """What the engine's adaptive settling did since the port opened
        (see belvan_engine.Engine.settle_stats), still there once closed."""
        return self._engine.settle_stats() if self._engine is not None else dict(self._settle_counts)

    def fileno(self) -> int:
        """The watch's descriptor: readable when stray bytes come, or the
        line hangs up (look only while nothing is in flight)."""
        return self._watch.fd

    def outcomes_fileno(self) -> int:
        """The engine's descriptor: readable while outcomes wait."""
        assert self._engine is not None
        return self._engine.fileno()

    @property
    def in_flight(self) -> int:
        """Exchanges handed over and not taken back."""
        return len(self._jobs)

    @property
    def has_room(self) -> bool:
        return len(self._jobs) < CAPACITY and self._engine is not None and self.lost is None and not self._refused

    def jobs(self) -> list[Job]:
        """The jobs in flight, oldest first."""
        return list(self._jobs.values())

    def check_line(self) -> None:
        """While nothing is in flight: take stray bytes off the line (no
        request waits for them); PortLost when the line hung up."""
        assert not self._jobs, "the line belongs to the engine while an exchange is in flight"
        for _, events in self._poller.poll(0):
            if events & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                raise PortLost(f"{self.path}: the device hung up")
        self._watch.drain()

    def submit_read(self, job: Job, operation: str, address: int, command: int,
                    lengths: Optional[tuple[int, int]] = None) -> None:
        """Ask for a value. A data point asks with askRaw, whose request is
        the same two bytes as askData's, so that NOD ("no data ready") is
        told apart from an answer without data. ``lengths``: the fewest and
        most bytes of a right data answer; outside them the answer is EER,
        as a number of the wrong size is for the module's own asks (a frame
        of zeros passes the CRC)."""
        if operation == "data":
            raw = bytes((address, command))
            self._submit(job, ("askRaw", (raw,)), 0, 0, 0, raw, lengths)
        else:
            method = POINT_METHODS[operation]
            self._submit(job, (method, (address, command)), address, command)

    def submit_command(self, job: Job, operation: str, address: int, command: Optional[int],
                       argument: Union[int, bytes, None]) -> None:
        if operation == "data":
            assert isinstance(argument, bytes)
            self._submit(job, ("sendData", (address, argument)), address, 0, 0, argument)
        elif operation == "simple":
            method = COMMAND_METHODS[operation]
            self._submit(job, (method, (address, command or 0)), address, command or 0)
        else:
            assert isinstance(argument, int)
            method = COMMAND_METHODS[operation]
            self._submit(job, (method, (address, command or 0, argument)), address, command or 0, argument)

    def submit_call(self, job: Job, method: str, args: tuple[Any, ...]) -> None:
        """Any of the module's nine calls, with the arguments the module
        takes, as a client of the share asks it. TypeError for arguments the
        engine cannot take (nothing is sent); a request the link refuses
        comes back "refused", with the link's reason."""
        if method == "askRaw":
            self._submit(job, (method, args), 0, 0, 0, bytes(args[0]))
        elif method == "sendData":
            self._submit(job, (method, args), args[0], 0, 0, bytes(args[1]))
        else:
            self._submit(job, (method, args), *args)

    def _submit(self, job: Job, call: tuple[str, tuple[Any, ...]], *request: object) -> None:
        # The caller checks has_room first: the engine refuses nothing else.
        assert self._engine is not None and self.has_room
        tag = self._tag
        if self._engine.submit(tag, call[0], *request):
            self._tag += 1
            self._jobs[tag] = job
            self._calls[tag] = call
        else:
            # The engine has just lost the adapter: its outcome that says so
            # waits to be taken; this one never went out.
            self._refused.append((job, Outcome("cancelled", None, 0.0, 0.0, 0)))

    def read_point(self, operation: str, address: int, command: int,
                   lengths: Optional[tuple[int, int]] = None) -> Outcome:
        """One read, waited for, on a port with nothing else in flight."""
        self.submit_read(None, operation, address, command, lengths)  # type: ignore[arg-type]
        return self._wait_one()

    def send_command(self, operation: str, address: int, command: Optional[int],
                     argument: Union[int, bytes, None]) -> Outcome:
        """One command, waited for, on a port with nothing else in flight."""
        self.submit_command(None, operation, address, command, argument)  # type: ignore[arg-type]
        return self._wait_one()

    def _wait_one(self) -> Outcome:
        assert self._engine is not None
        waiter = select.poll()
        waiter.register(self._engine.fileno(), select.POLLIN)
        while not (done := self._take()):
            waiter.poll()
        if self.lost is not None:
            raise PortLost(self.lost)
        (_, outcome), = done
        return outcome

    def withdraw(self) -> list[tuple[Job, Outcome]]:
        """Take back the exchanges that wait and have not begun, to make
        room for one that must go next; they come back "cancelled", with
        any outcome that came meanwhile, in order."""
        assert self._engine is not None
        self._engine.withdraw()
        return self._take()

    def outcomes(self) -> list[tuple[Job, Outcome]]:
        """The jobs whose exchanges are over, with their outcomes, in the
        order they ran. Once the adapter is lost, ``lost`` says how; the
        exchange it ended is among them as "lost"."""
        return self._take() if self._engine is not None else []

    def _take(self) -> list[tuple[Job, Outcome]]:
        assert self._engine is not None
        done = []
        for tag, kind, value, at, rtt, busy, late, error in self._engine.take():
            job = self._jobs.pop(tag)
            call = self._calls.pop(tag)
            if kind == "lost":
                self.lost = f"{self.path}: {error}"
            done.append((job, Outcome(kind, value, rtt, busy, late, at, error or "", call)))
        if self._refused:
            done += self._refused
            self._refused = []
        return done
