"""One bus's device, held by this process alone, and the exchanges on it.

``Port.open`` takes a lock on the device (flock, so that a second gateway
is refused even as root) and makes it exclusive (TIOCEXCL, so that no other
program can open it), then opens the link. A second, read-only descriptor
stays open beside the link's: after an exchange that ended in silence or a
damaged answer it takes late bytes off the line before the next request
(``belvan_wire.settle``), and while the bus is idle it shows a hang-up.
"""

from __future__ import annotations

import errno
import fcntl
import os
import select
import termios
import time
from typing import NamedTuple, Optional, Union

import belvan
from belvan_wire import rs485
from belvan_wire.settle import LineWatch

SETTLE_QUIET = 0.01  # a late answer is over once the line has been quiet this long
SETTLE_AFTER = frozenset({"DSC", "EER", "interrupted"})  # a late or stray answer may follow these

POINT_METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong"}
COMMAND_METHODS = {"simple": "sendSimpleCommand", "byte": "sendByteCommand", "word": "sendWordCommand"}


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
    signal's abbreviation, or "interrupted"; ``rtt`` the seconds of the
    call; ``busy`` the seconds the bus was taken, settling included."""

    kind: str
    value: Union[int, bytes, None]
    rtt: float
    busy: float
    late: int  # bytes taken off the line after it


def open_hint(message: str) -> str:
    """A short hint for the way an open failed."""
    if message in (os.strerror(errno.ENOENT), os.strerror(errno.ENODEV), os.strerror(errno.ENXIO)):
        return "is the adapter plugged in?"
    if message == os.strerror(errno.EACCES):
        return "the service's user needs the device's group (e.g. dialout)"
    if message == os.strerror(errno.EBUSY):
        return "another program holds the device for itself alone"
    return ""


class Port:
    def __init__(self, path: str, device: belvan.RS485, watch: LineWatch, settle_wait: float, settle_limit: float) -> None:
        self.path = path
        self._device: Optional[belvan.RS485] = device
        self._watch = watch
        self._poller = select.poll()
        self._poller.register(watch.fd, select.POLLIN)
        self.settle_wait = settle_wait
        self.settle_limit = settle_limit

    @classmethod
    def open(cls, path: str, rate: int, settle_wait: float, settle_limit: float,
             rs485_mode: Optional[rs485.Mode] = None) -> Port:
        """Open the device for this process alone, with ``rs485_mode`` set
        before the link opens. PortBusy when another program holds it;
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
                raise PortBusy(f"{path}: another program holds its lock (another belvan-gateway?)") from None
            if rs485_mode is not None:
                set_rs485(path, watch.fd, rs485_mode)
            try:
                device = belvan.RS485(path, rate)
            except RuntimeError as exc:  # ErrFatal, and the plain error for a file that is no terminal
                raise PortLost(f"{path}: {exc}") from None
            try:
                fcntl.ioctl(watch.fd, termios.TIOCEXCL)
            except OSError as exc:
                del device
                raise PortLost(f"{path}: cannot make it exclusive: {exc.strerror}") from None
        except BaseException:
            watch.close()
            raise
        return cls(path, device, watch, settle_wait, settle_limit)

    def close(self) -> None:
        """Give the device back: not exclusive any more, the link's
        settings restored, the lock released."""
        if self._device is None:
            return
        try:
            fcntl.ioctl(self._watch.fd, termios.TIOCNXCL)
        except OSError:
            pass  # a line that hung up refuses it, and nobody else can have it either
        self._device = None  # the link restores the terminal and closes its descriptor
        self._watch.close()

    @property
    def is_open(self) -> bool:
        return self._device is not None

    def fileno(self) -> int:
        """The watch's descriptor: readable when stray bytes come, or the line hangs up."""
        return self._watch.fd

    def check_line(self) -> None:
        """While idle: take stray bytes off the line (no request waits for
        them); PortLost when the line hung up."""
        for _, events in self._poller.poll(0):
            if events & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                raise PortLost(f"{self.path}: the device hung up")
        self._watch.drain()

    def read_point(self, operation: str, address: int, command: int,
                   lengths: Optional[tuple[int, int]] = None) -> Outcome:
        """Ask for a value. A data point asks with askRaw, whose request is
        the same two bytes as askData's, so that NOD ("no data ready") is
        told apart from an answer without data. ``lengths``: the fewest and
        most bytes of a right data answer."""
        if operation == "data":
            return self._exchange("askRaw", bytes((address, command)), lengths=lengths)
        return self._exchange(POINT_METHODS[operation], address, command)

    def send_command(self, operation: str, address: int, command: Optional[int], argument: Union[int, bytes, None]) -> Outcome:
        if operation == "data":
            assert isinstance(argument, bytes)
            return self._exchange("sendData", address, argument)
        args: tuple[object, ...] = (address, command) if operation == "simple" else (address, command, argument)
        return self._exchange(COMMAND_METHODS[operation], *args)

    def _exchange(self, method: str, *args: object, lengths: Optional[tuple[int, int]] = None) -> Outcome:
        if self._device is None:
            raise PortLost(f"{self.path}: not open")
        call = getattr(self._device, method)
        start = time.monotonic()
        value: Union[int, bytes, None] = None
        try:
            result = call(*args)
        except belvan.ErrSignal as exc:
            kind = str(exc)
        except belvan.ErrFatal as exc:
            if str(exc) != os.strerror(errno.EINTR):
                raise PortLost(f"{self.path}: {exc}") from None
            kind = "interrupted"
        else:
            if method.startswith("send"):
                kind = "BUSY" if result == belvan.RS485.BUSY else "DONE"
            elif lengths is not None and not lengths[0] <= len(result) <= lengths[1]:
                # An answer of the wrong size is damage, as the module's own
                # asks report it: a frame of zeros passes the CRC, and a host
                # that hears its request collide with END bytes gets one.
                kind = "EER"
            else:
                kind, value = "value", result
        rtt = time.monotonic() - start
        late = 0
        if kind in SETTLE_AFTER:
            # The answer may still come, or babble may follow a damaged one:
            # take it off the line, so that the next request cannot take it
            # for its own. Bounded, so that a babbling line cannot stall the bus.
            late = self._watch.settle(self.settle_wait, SETTLE_QUIET, self.settle_limit, since=start,
                                      for_frame=True).count
        return Outcome(kind, value, rtt, time.monotonic() - start, late)
