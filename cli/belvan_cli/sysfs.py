"""What the kernel tells about serial devices: sysfs and /dev, read through
roots that can be moved (BELVAN_SYSFS_ROOT, BELVAN_DEV_ROOT) so that a test
can fake them."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

from belvan_wire.hold import process_name

SYSFS_ENV = "BELVAN_SYSFS_ROOT"
DEV_ENV = "BELVAN_DEV_ROOT"
PTY_MAJORS = range(136, 144)  # the kernel's pseudo-terminal slaves


def sysfs_root() -> Path:
    return Path(os.environ.get(SYSFS_ENV) or "/sys")


def dev_root() -> Path:
    return Path(os.environ.get(DEV_ENV) or "/dev")


def _read(path: Path) -> str | None:
    try:
        return path.read_text(errors="replace").strip()
    except OSError:
        return None


@dataclass
class UsbInfo:
    vendor_id: str
    product_id: str
    manufacturer: str | None
    product: str | None
    serial: str | None


@dataclass
class Port:
    """A terminal device that the kernel tied to hardware."""

    name: str  # the kernel's name, e.g. ttyUSB0
    device: str  # its path under the /dev root
    usb: UsbInfo | None = None
    latency_timer_ms: int | None = None
    latency_timer_path: str | None = None
    by_id: list[str] = field(default_factory=list)


def _usb_device(start: Path, root: Path) -> Path | None:
    """The USB device directory (the one with idVendor) above ``start``."""
    for directory in (start, *start.parents):
        if directory == root:
            return None
        if (directory / "idVendor").is_file():
            return directory
    return None


def _port(entry: Path, root: Path) -> Port:
    name = entry.name
    port = Port(name, str(dev_root() / name))
    device = (entry / "device").resolve()
    usb = _usb_device(device, root.resolve())
    if usb is not None:
        port.usb = UsbInfo(
            _read(usb / "idVendor") or "?",
            _read(usb / "idProduct") or "?",
            _read(usb / "manufacturer"),
            _read(usb / "product"),
            _read(usb / "serial"),
        )
    for candidate in (entry / "device" / "latency_timer", root / "bus" / "usb-serial" / "devices" / name / "latency_timer"):
        text = _read(candidate)
        if text is not None and text.isdigit():
            port.latency_timer_ms = int(text)
            port.latency_timer_path = str(candidate)
            break
    port.by_id = by_id_names(name)
    return port


def by_id_names(name: str) -> list[str]:
    """The stable names under /dev/serial/by-id that lead to the device ``name``."""
    directory = dev_root() / "serial" / "by-id"
    try:
        links = sorted(directory.iterdir())
    except OSError:
        return []
    return [str(link) for link in links if link.is_symlink() and Path(os.path.realpath(link)).name == name]


def _is_hardware(entry: Path) -> bool:
    """Whether a tty entry stands for a port that exists: one tied to a device,
    and, for the serial core's ports, one whose UART type is known (the
    kernel lists placeholder ports of type 0)."""
    if not (entry / "device").exists():
        return False
    kind = _read(entry / "type")
    return kind is None or kind != "0"


def list_ports() -> list[Port]:
    """Serial ports that could hold a bus: USB adapters first, then others."""
    root = sysfs_root()
    try:
        entries = sorted((root / "class" / "tty").iterdir())
    except OSError:
        return []
    ports = [_port(entry, root) for entry in entries if _is_hardware(entry)]
    return sorted(ports, key=lambda port: (port.usb is None, _natural(port.name)))


def _natural(name: str) -> tuple[str, int]:
    stem = name.rstrip("0123456789")
    digits = name[len(stem):]
    return stem, int(digits) if digits else -1


def port_of(path: str) -> Port | None:
    """The port behind a device path, found by its device number, so that any
    name (a by-id link, a link of one's own) leads to it."""
    try:
        rdev = os.stat(path).st_rdev
    except OSError:
        return None
    wanted = f"{os.major(rdev)}:{os.minor(rdev)}"
    root = sysfs_root()
    try:
        entries = sorted((root / "class" / "tty").iterdir())
    except OSError:
        return None
    for entry in entries:
        if _read(entry / "dev") == wanted:
            return _port(entry, root)
    return None


def is_pty(path: str) -> bool:
    """Whether the device is a pseudo-terminal rather than a port of the
    machine's (sysfs has the last word, so that a faked tree can turn a
    pseudo-terminal into an adapter for a test)."""
    try:
        info = os.stat(path)
    except OSError:
        return False
    return stat.S_ISCHR(info.st_mode) and os.major(info.st_rdev) in PTY_MAJORS and port_of(path) is None


@dataclass
class Holder:
    pid: int
    command: str


def holders(path: str) -> tuple[list[Holder], bool]:
    """Other processes that have the device open, and whether some processes
    could not be looked into (those of other users, unless we are root)."""
    try:
        wanted = os.stat(path).st_rdev
    except OSError:
        return [], False
    found = []
    hidden = False
    me = os.getpid()
    for pid_text in os.listdir("/proc"):
        if not pid_text.isdigit() or int(pid_text) == me:
            continue
        fd_dir = f"/proc/{pid_text}/fd"
        try:
            fds = os.listdir(fd_dir)
        except PermissionError:
            hidden = True
            continue
        except OSError:  # gone meanwhile
            continue
        for fd in fds:
            try:
                info = os.stat(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if stat.S_ISCHR(info.st_mode) and info.st_rdev == wanted:
                found.append(Holder(int(pid_text), process_name(int(pid_text)) or "?"))
                break
    return found, hidden
