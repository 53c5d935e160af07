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
import re
import stat
from dataclasses import dataclass

GATEWAY_NAME = "belvan-gateway"  # the process name (comm) a gateway's worker gives itself
PROC = "/proc"
COMMAND_READ = 65536  # of a command line, enough for any program's name
COMMAND_SHOWN = 80  # characters of a command line shown, beyond the program's name
COMMAND_TAIL = 20  # characters of its end, shown in any case


@dataclass(frozen=True)
class Holder:
    """The process that holds a device: ``pid`` None when it cannot be found
    (another PID namespace, or /proc hides it from this user). ``name``:
    what it runs (see program_name); ``command``: its command line as shown;
    for a gateway, ``pid`` is its supervisor's and ``unit`` its systemd
    unit, if any."""

    pid: int | None
    command: str | None = None
    gateway: bool = False
    name: str | None = None
    unit: str | None = None

    def describe(self) -> str:
        if self.pid is None:
            return "a process this user cannot see"
        if self.gateway:
            unit = f", unit {self.unit}" if self.unit else ""
            return f"{GATEWAY_NAME} (pid {self.pid}{unit})"
        return f"{self.command or self.name or 'a process'} (pid {self.pid})"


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
            return file.read(COMMAND_READ).decode(errors="replace")
    except OSError:
        return None


# Programs that run another, named by its first argument that is no option:
# an interpreter and its script, or its -m module.
_INTERPRETER = re.compile(r"(python|pypy)[0-9.]*|sh|bash|dash|zsh")
_PYTHON_WITH_VALUE = frozenset({"-W", "-X", "--check-hash-based-pycs"})  # options that take the next word


def program_name(argv: list[str], comm: str = "") -> str:
    """What a process runs, by name: the script an interpreter runs (its
    file name), ``python -m MODULE``, ``python -c``; else the program's own
    file name; its comm when the command line is empty (a kernel thread, a
    zombie)."""
    if not argv or not argv[0]:
        return comm or "a process"
    program = os.path.basename(argv[0])
    if not _INTERPRETER.fullmatch(program):
        return program
    words = iter(argv[1:])
    for word in words:
        if word in ("-m", "-c"):
            module = next(words, "") if word == "-m" else ""
            return f"{program} {word} {module}".rstrip()
        if word in _PYTHON_WITH_VALUE:
            next(words, None)
        elif word == "--" or not word.startswith("-"):
            script = word if word != "--" else next(words, "")
            return os.path.basename(script) or program
    return program


def shorten(text: str, keep: int, limit: int = COMMAND_SHOWN) -> str:
    """``text`` within ``limit`` characters, shortened in the middle ("…"),
    never within its first ``keep`` characters (a program's name), which
    may make it longer; its end shows in any case."""
    head = max(keep, (limit - 1) // 2)
    tail = max(limit - 1 - head, COMMAND_TAIL)
    if head + 1 + tail >= len(text):
        return text
    return text[:head] + "…" + text[len(text) - tail:]


def printable(text: str) -> str:
    """A process's own words as they may go to a terminal: no control
    characters (a hostile program names itself with escape sequences)."""
    return "".join(c if c.isprintable() else "?" for c in text)


def _runs_gateway(name: str) -> bool:
    return name == GATEWAY_NAME or name.endswith(" -m belvan_gateway")


def _command_line(argv: list[str], name: str) -> str:
    """The command line as shown: shortened in the middle, never before the
    end of the word that names the program."""
    line = " ".join(argv)
    words, shown = 0, 0
    for word in argv:  # up to the word that gives the name: the script, the module, the -c
        shown += len(word) + (1 if words else 0)
        words += 1
        if name.split()[-1] in (word, os.path.basename(word)):
            break
    else:
        shown = len(argv[0]) if argv else 0
    return shorten(line, shown)


def _status_field(pid: int | str, field: str) -> str:
    status = _read(os.path.join(PROC, str(pid), "status")) or ""
    return next((line.split()[1] for line in status.splitlines()
                 if line.startswith(f"{field}:") and len(line.split()) > 1), "")


def _unit(pid: int) -> str | None:
    """The systemd unit the process runs in, from its cgroup (a service only)."""
    cgroup = _read(os.path.join(PROC, str(pid), "cgroup")) or ""
    for line in cgroup.splitlines():
        path = line.rsplit(":", 1)[-1]
        last = path.rstrip("/").rsplit("/", 1)[-1]
        if last.endswith(".service"):
            return last
    return None


def _argv(pid: int | str) -> list[str]:
    raw = _read(os.path.join(PROC, str(pid), "cmdline")) or ""
    return [word for word in raw.split("\0") if word] if "\0" in raw else ([raw.strip()] if raw.strip() else [])


def process_name(pid: int) -> str | None:
    """What the process runs (see program_name), None when it is gone or hidden."""
    comm = (_read(os.path.join(PROC, str(pid), "comm")) or "").strip()
    argv = _argv(pid)
    return printable(program_name(argv, comm)) if comm or argv else None


def describe_process(pid: int) -> Holder:
    """The process's name and command line, and whether it is a gateway: a
    worker names itself so (its comm), and its parent, the supervisor, runs
    belvan-gateway. A gateway's worker is named by its supervisor, which
    stopping the gateway stops (a worker killed is only started again)."""
    comm = (_read(os.path.join(PROC, str(pid), "comm")) or "").strip()
    argv = _argv(pid)
    if not comm and not argv:
        return Holder(pid)
    name = program_name(argv, comm)
    if comm == GATEWAY_NAME or _runs_gateway(name):
        parent = _status_field(pid, "PPid")
        if parent.isdigit() and _runs_gateway(program_name(_argv(parent))):
            pid = int(parent)  # the worker's supervisor
        unit = _unit(pid)
        return Holder(pid, GATEWAY_NAME, gateway=True, name=GATEWAY_NAME, unit=printable(unit) if unit else None)
    return Holder(pid, printable(_command_line(argv, name) if argv else comm), name=printable(name))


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
