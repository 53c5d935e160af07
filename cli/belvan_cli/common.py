"""What every subcommand shares: exit statuses, number arguments, opening a
device with a hint for each way it fails, and Ctrl-C."""

from __future__ import annotations

import argparse
import errno
import grp
import os
import pwd
import re
import signal
import stat
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from importlib.metadata import PackageNotFoundError, version
from types import FrameType
from typing import Any

import belvan
from belvan_share import SharedRS485, ShareError, find_socket
from belvan_wire.hold import DeviceHeld, Holder, take_share
from belvan_wire.terminal import line_speed

EXIT_OK = 0
EXIT_REFUSED = 1  # the module answered with a refusal (a signal, BUSY) or stayed silent
EXIT_FAILURE = 2  # a usage or system error
EXIT_INTERRUPTED = 128  # plus the signal number: 130 for Ctrl-C

DEVICE_ENV = "BELVAN_DEVICE"
DEFAULT_RATE = 115
RATES = (115, 230, 460, 921)
SILENCE_S = 0.010  # the link's rule: 10 ms without a byte is no answer
NOT_TERMINAL = "Device file is neither tty nor legacy rs485 device"  # the link's words for a file that is no terminal


def package_version() -> str:
    """The installed belvan's version, or "unknown"."""
    try:
        return version("belvan")
    except PackageNotFoundError:
        return "unknown"


class Failure(Exception):
    """A usage or system error: exit status 2, the message and a hint on stderr."""

    def __init__(self, message: str, hint: str | None = None) -> None:
        super().__init__(message)
        self.hint = hint


_NUMBER = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)\Z")

# What argparse takes for a negative number rather than an option, with 0x
# hex besides its own forms ("-12", "-.5"): "-0x8000" is a value.
_NEGATIVE_NUMBER = re.compile(r"^-(0[xX][0-9a-fA-F]+|[0-9]+|[0-9]*\.[0-9]+)$")

MAX_INTERVAL_S = 86400.0  # a day: a poll rarer than that is a job for cron
MAX_COUNT = 2**63 - 1


class Parser(argparse.ArgumentParser):
    """An argument parser that takes a negative number in 0x hex for a value,
    as it takes "-12". Its subcommands' parsers are of this class too."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = _NEGATIVE_NUMBER


def parse_number(text: str, low: int, high: int, what: str) -> int:
    """An integer written in decimal or as 0x hex, within low..high."""
    if not _NUMBER.match(text.strip()):
        raise argparse.ArgumentTypeError(f"{text!r} is no number (write it in decimal or as 0x hex)")
    sign = -1 if text.strip().startswith("-") else 1
    digits = text.strip().lstrip("+-")
    value = sign * int(digits, 16 if digits[:2].lower() == "0x" else 10)
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{text} is out of range ({low}..{high})")
    return value


def number_type(low: int, high: int, what: str) -> Callable[[str], int]:
    """An argparse type for numbers within low..high."""

    def convert(text: str) -> int:
        return parse_number(text, low, high, what)

    convert.__name__ = what  # argparse names the type in its messages
    return convert


address_type = number_type(0, 255, "address")
command_type = number_type(0, 255, "command")
byte_type = number_type(0, 255, "byte")


def interval_type(text: str) -> float:
    """Seconds from 0 to a day; NaN and infinities are refused."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"interval {text!r} is no number of seconds") from None
    if not 0 <= value <= MAX_INTERVAL_S:
        raise argparse.ArgumentTypeError(f"interval {text} is out of range (0..{MAX_INTERVAL_S:.0f} seconds)")
    return value


def count_type(text: str) -> int:
    return parse_number(text, 1, MAX_COUNT, "count")


def rate_type(text: str) -> int:
    """A line rate in kbit/s that the link sets up: 115, 230, 460 or 921, or
    a number the link rounds to one of them (58..172 to 115.2 kbit/s...)."""
    value = parse_number(text, -(2**31), 2**31 - 1, "rate")  # the link's int
    if line_speed(value) is None:
        raise argparse.ArgumentTypeError(f"{text}: Unsupported exchange rate (give 115, 230, 460 or 921 kbit/s)")
    return value


# -- opening a device ---------------------------------------------------------


def require_device(device: str | None) -> str:
    if not device:
        raise Failure(
            "no device given",
            f"name one with --device (e.g. /dev/serial/by-id/...), or set {DEVICE_ENV}; `belvan ports` lists them",
        )
    return device


UDEV_RULES = "/etc/udev/rules.d/99-belvan-serial.rules"
SERIAL_GROUP = "dialout"  # the group Debian gives serial devices to


def group_hint(path: str) -> str:
    """What to do about "Permission denied", from the device's real mode and group."""
    try:
        info = os.stat(path)
    except OSError:
        return "the user may not open the device: ask whoever runs this machine for access to it"
    try:
        group = grp.getgrgid(info.st_gid)
        group_name, members = group.gr_name, list(group.gr_mem)
    except KeyError:
        group_name, members = str(info.st_gid), []
    try:
        owner = pwd.getpwuid(info.st_uid).pw_name
    except KeyError:
        owner = str(info.st_uid)
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        user = "$USER"
    return permission_hint(path, info.st_mode, info.st_uid, owner, info.st_gid, group_name, members,
                           uid=os.getuid(), groups=os.getgroups(), user=user)


def permission_hint(path: str, mode: int, owner_uid: int, owner: str, gid: int, group: str, members: list[str], *,
                    uid: int, groups: list[int], user: str) -> str:
    """The hint for a device of ``mode``, owned by ``owner``:``group``,
    that ``user`` (``uid``, in ``groups`` in this session) may not open.
    Joining the group helps only where the group may read and write, and
    never is the group root one to join."""
    shown = f"{stat.filemode(mode)} {owner}:{group}"
    elsewhere = (f"its mode ({shown}) lets you read and write, so something else refuses (an access list or a "
                 "security module): ask whoever runs this machine")
    if uid == owner_uid:
        if mode & 0o600 == 0o600:
            return elsewhere
        return f"you own the device, but its mode ({shown}) keeps you out: chmod u+rw {path}"
    group_may = mode & 0o060 == 0o060
    if group_may and gid != 0:
        if gid in groups:
            return elsewhere
        if user in members:
            return f"you are in the group {group}, but this session started before: log in again"
        return f"join the group that owns the device: sudo adduser {user} {group}, then log in again"
    kernel_name = os.path.basename(os.path.realpath(path))
    rule = f'SUBSYSTEM=="tty", KERNEL=="{kernel_name}", GROUP="{SERIAL_GROUP}", MODE="0660"'
    why = (f"only {owner} may open it ({shown})" if not group_may else
           f"only {owner} and the group {group} may open it ({shown}), and {group} is no group to join")
    return (f"{why}: a udev rule can give it to the group {SERIAL_GROUP}, this line in {UDEV_RULES}: {rule}, "
            f"then `sudo udevadm trigger` and sudo adduser {user} {SERIAL_GROUP}; or ask whoever runs this machine "
            "for access")


def open_hint(message: str, path: str) -> str | None:
    """A hint for an error text of the system or the link when opening or using ``path``."""
    if message == os.strerror(errno.EACCES):
        return group_hint(path)
    if message in (os.strerror(errno.ENOENT), os.strerror(errno.ENODEV), os.strerror(errno.ENXIO)):
        return "no such device: is the adapter plugged in? `belvan ports` lists the serial devices"
    if message == os.strerror(errno.EBUSY):
        return f"another program holds the device: `belvan doctor --device {path}` names it"
    if message in (os.strerror(errno.EIO), "The device hung up", "An unknown error occured during receive"):
        return "the line went away: was the adapter unplugged?"
    if message == "Unsupported exchange rate":
        return "--rate takes kbit/s: 115, 230, 460 or 921"
    if message == NOT_TERMINAL:
        return "give the serial device of the adapter (e.g. /dev/ttyUSB0); `belvan ports` lists them"
    return None


@dataclass(frozen=True)
class Bus:
    """A bus to make exchanges on: the device itself, or a gateway's share of it."""

    link: Any  # belvan.RS485, or belvan_share.SharedRS485 with the same nine methods
    shared: bool  # the gateway settles the line; nobody here may read it


# The shared locks of the devices this process opened: held until it ends,
# so that no gateway takes the bus in the middle of a command.
_held_locks: list[int] = []


def held_failure(path: str, holder: Holder) -> Failure:
    """A Failure for a device that another program holds, naming it."""
    if holder.gateway:
        # The gateway's log names its socket, or why it has none (the bus's
        # share = false, a folder it may not use): this process cannot know which.
        hint = ("the gateway serves no socket for it that this user can use: its log says where it shares the "
                "bus (\"shared on ...\") or why it does not (\"is not shared: ...\"); name the socket with "
                "--via SOCKET")
    else:
        hint = "stop that program, or wait until it lets the device go"
    return Failure(f"{path}: held by {holder.describe()}; not opened beside it, as a second master", hint)


def connect_share(path: str) -> SharedRS485:
    """A gateway's share at the socket ``path``, or a Failure with a hint."""
    try:
        return SharedRS485(path)
    except ShareError as exc:
        message = str(exc)
        hint = None
        if message.endswith(os.strerror(errno.EACCES)):
            hint = "the socket's group may use it: ask to join that group (`ls -l` shows it), then log in again"
        raise Failure(message, hint) from None
    except belvan.ErrFatal as exc:
        raise Failure(f"{path}: {exc}", open_hint(str(exc), path)) from None


def open_bus(path: str, rate: int, out: Any = None, via: str | None = None, *, share: bool = True) -> Bus:
    """The bus of the device ``path``: opened with ``belvan.RS485(path,
    rate)``, or, when a gateway holds it, through that gateway's socket
    (``via``, else the one found for it), said once on stderr through
    ``out``. A Failure with a hint when neither can be. ``share`` False:
    the line itself or nothing."""
    if via is not None:
        return Bus(connect_share(via), True)
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:  # bytes of another encoding, which the command line kept as they were
        raise Failure(f"{ascii(path)[1:-1]}: the link opens only a device whose path is UTF-8",
                      "name it by a link whose name is, e.g. under /dev/serial/by-id/") from None
    try:
        lock = take_share(path)
    except DeviceHeld as exc:
        socket_path = find_socket(path) if share else None
        if socket_path is None:
            raise held_failure(path, exc.holder) from None
        bus = connect_share(socket_path)
        if out is not None:
            out.error(f"{path} is held by {exc.holder.describe()}: going through its socket {socket_path}")
        return Bus(bus, True)
    try:
        link = belvan.RS485(path, rate)
    except RuntimeError as exc:  # ErrFatal, and the plain error for a file that is no terminal
        if lock is not None:
            os.close(lock)
        raise Failure(f"{path}: {exc}", open_hint(str(exc), path)) from None
    if lock is not None:
        _held_locks.append(lock)
    return Bus(link, False)


def is_interrupt(exc: BaseException) -> bool:
    """Whether the link's call was cut short by a signal: its poll fails with EINTR."""
    return isinstance(exc, belvan.ErrFatal) and str(exc) == os.strerror(errno.EINTR)


def system_failure(exc: BaseException, path: str) -> Failure:
    """A Failure for an error of the link during an exchange."""
    return Failure(f"{path}: {exc}", open_hint(str(exc), path))


# -- Ctrl-C ---------------------------------------------------------------------


class Interrupts:
    """SIGINT and SIGTERM raise KeyboardInterrupt once; later ones are ignored.

    A signal that arrives while the link waits in poll makes the call raise
    ErrFatal("Interrupted system call"), and the KeyboardInterrupt follows at
    the next bytecode (or comes first). Whoever sees either marks the
    interrupt, so that the other can no longer escape from the clean-up.
    """

    def __init__(self) -> None:
        self.signum: int | None = None

    def _handler(self, signum: int, frame: FrameType | None) -> None:
        if self.signum is not None:
            return
        self.signum = signum
        raise KeyboardInterrupt

    def mark(self) -> None:
        """Note an interrupt seen as the link's EINTR error."""
        if self.signum is None:
            self.signum = signal.SIGINT

    def check(self, exc: BaseException) -> None:
        """Turn the link's EINTR error into the KeyboardInterrupt it stands for."""
        if is_interrupt(exc):
            self.mark()
            raise KeyboardInterrupt from None

    @property
    def exit_status(self) -> int:
        return EXIT_INTERRUPTED + (self.signum or signal.SIGINT)

    @contextmanager
    def installed(self) -> Iterator[Interrupts]:
        previous = {signum: signal.signal(signum, self._handler) for signum in (signal.SIGINT, signal.SIGTERM)}
        try:
            yield self
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
