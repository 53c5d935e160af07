"""Whether another program holds a bus's device, and who.

A gateway takes ``flock(LOCK_EX)`` on a read-only descriptor of its device
and makes the terminal exclusive (TIOCEXCL). TIOCEXCL does not stop root,
so a program that would open the device itself first takes a shared look
at the lock: ``take_share`` opens the device read-only and takes
``flock(LOCK_SH)``. While that descriptor stays open, no gateway can take
the bus either (its exclusive lock is refused, and it retries). The lock is
on the inode, so a ``/dev/serial/by-id/`` link and the node it names are
one device.
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
from dataclasses import dataclass

GATEWAY_NAME = "belvan-gateway"  # the process name (comm) a gateway's worker gives itself
PROC = "/proc"


@dataclass(frozen=True)
class Holder:
    """The process that holds a device: ``pid`` None when it cannot be found
    (another PID namespace, or /proc hides it from this user)."""

    pid: int | None
    command: str | None = None
    gateway: bool = False

    def describe(self) -> str:
        if self.pid is None:
            return "a process this user cannot see"
        what = "belvan-gateway" if self.gateway else (self.command or "a process")
        return f"{what} (pid {self.pid})"


class DeviceHeld(Exception):
    """Another program holds the device for itself alone."""

    def __init__(self, path: str, holder: Holder) -> None:
        super().__init__(f"{path}: held by {holder.describe()}")
        self.path = path
        self.holder = holder


def take_share(path: str) -> int | None:
    """A read-only descriptor of the device with a shared lock on it, which
    lasts as long as the descriptor stays open. DeviceHeld when a program
    holds the device (its exclusive lock, or TIOCEXCL); None when the device
    cannot be opened at all, which the caller's own open then reports."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as exc:
        if exc.errno == errno.EBUSY:
            raise DeviceHeld(path, find_holder(path)) from None
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise DeviceHeld(path, find_holder(path)) from None
    except OSError:
        pass  # a file system without locks: nobody can hold it by one either
    return fd


def held(path: str) -> Holder | None:
    """The holder of the device, or None when nobody holds it (a look only)."""
    try:
        fd = take_share(path)
    except DeviceHeld as exc:
        return exc.holder
    if fd is not None:
        os.close(fd)
    return None


def _same_device(path: str) -> tuple[os.stat_result, str] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info, f"{os.major(info.st_dev):x}:{os.minor(info.st_dev):x}:{info.st_ino}"


def _lock_holders(key: str) -> list[int]:
    """The processes that hold a flock on the inode ``key`` (major:minor:inode in hex, hex, decimal)."""
    pids: list[int] = []
    try:
        with open(os.path.join(PROC, "locks"), encoding="ascii", errors="replace") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return pids
    for line in lines:
        fields = line.split()
        if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
            continue  # a waiter, or another kind of lock
        pid, where = fields[4], fields[5]
        parts = where.split(":")
        if len(parts) != 3 or not pid.isdigit():
            continue
        try:
            if f"{int(parts[0], 16):x}:{int(parts[1], 16):x}:{int(parts[2])}" == key and int(pid) > 0:
                pids.append(int(pid))
        except ValueError:
            continue
    return pids


def _openers(rdev: int) -> list[int]:
    """The processes with the character device ``rdev`` open, as far as /proc shows them."""
    pids: list[int] = []
    try:
        entries = [entry for entry in os.listdir(PROC) if entry.isdigit()]
    except OSError:
        return pids
    for entry in entries:
        fd_dir = os.path.join(PROC, entry, "fd")
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                info = os.stat(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if stat.S_ISCHR(info.st_mode) and info.st_rdev == rdev:
                pids.append(int(entry))
                break
    return pids


def _read(path: str) -> str | None:
    try:
        with open(path, "rb") as file:
            return file.read(4096).decode(errors="replace")
    except OSError:
        return None


def describe_process(pid: int) -> Holder:
    """The process's command line, and whether it is a gateway: a worker
    names itself so (its comm), or its parent is the gateway's supervisor."""
    base = os.path.join(PROC, str(pid))
    comm = (_read(os.path.join(base, "comm")) or "").strip()
    cmdline = (_read(os.path.join(base, "cmdline")) or "").replace("\0", " ").strip()
    if not comm and not cmdline:
        return Holder(pid)
    gateway = comm == GATEWAY_NAME or GATEWAY_NAME in cmdline
    if not gateway:
        status = _read(os.path.join(base, "status")) or ""
        parent = next((line.split()[1] for line in status.splitlines() if line.startswith("PPid:")), "")
        gateway = parent.isdigit() and GATEWAY_NAME in ((_read(os.path.join(PROC, parent, "cmdline")) or "")
                                                         .replace("\0", " "))
    command = cmdline[:80] or comm
    return Holder(pid, command, gateway)


def find_holder(path: str) -> Holder:
    """Who holds the device: the process with the lock on its inode, else one
    that has it open (a gateway first)."""
    device = _same_device(path)
    if device is None:
        return Holder(None)
    info, key = device
    pids = _lock_holders(key)
    if not pids and stat.S_ISCHR(info.st_mode):
        pids = [pid for pid in _openers(info.st_rdev) if pid != os.getpid()]
    holders = [describe_process(pid) for pid in pids]
    return next((holder for holder in holders if holder.gateway), holders[0] if holders else Holder(None))
