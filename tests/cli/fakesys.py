"""A faked sysfs and /dev: the layout the kernel gives USB serial adapters,
a built-in UART, a placeholder UART and a virtual console."""

from __future__ import annotations

import os
from pathlib import Path

USB_PORT = "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0"
BY_ID = "usb-Example_Labs_RS-485_Bridge_EX123-if00-port0"


def _write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


def _link(link: Path, target: str) -> None:
    link.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, link)


def _tty(sys_root: Path, name: str, directory: str, dev: str, device: str | None, kind: str | None = None) -> None:
    """A tty class entry: its directory under devices/, its ``dev`` number, a
    ``device`` link relative to it, and the serial core's ``type``."""
    tty_dir = sys_root / directory
    _write(tty_dir / "dev", dev)
    if device is not None:
        _link(tty_dir / "device", device)
    if kind is not None:
        _write(tty_dir / "type", kind)
    depth = len(Path("class/tty").parts)
    _link(sys_root / "class" / "tty" / name, "../" * depth + directory)


def build(root: Path, *, usb_dev: str = "188:0", latency: int | None = 16, usb_serial: str | None = "EX123",
          uart_dev: str = "4:68") -> dict[str, str]:
    """The tree under ``root``; gives the environment that points belvan at it."""
    sys_root, dev_root = root / "sys", root / "dev"
    usb = sys_root / "devices/pci0000:00/0000:00:14.0/usb1/1-2"
    for name, value in (("idVendor", "fff0"), ("idProduct", "0485"), ("manufacturer", "Example Labs"),
                        ("product", "RS-485 Bridge")):
        _write(usb / name, value)
    if usb_serial is not None:
        _write(usb / "serial", usb_serial)
    port = sys_root / USB_PORT
    port.mkdir(parents=True, exist_ok=True)
    if latency is not None:
        _write(port / "latency_timer", str(latency))
    _tty(sys_root, "ttyUSB0", f"{USB_PORT}/tty/ttyUSB0", usb_dev, "../../../ttyUSB0")
    _link(sys_root / "bus/usb-serial/devices/ttyUSB0", f"../../../{USB_PORT}")
    # A modem-class adapter: no latency timer.
    acm = sys_root / "devices/pci0000:00/0000:00:14.0/usb1/1-3"
    for name, value in (("idVendor", "fff0"), ("idProduct", "0001"), ("product", "Logger")):
        _write(acm / name, value)
    _tty(sys_root, "ttyACM0", "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0", "166:0", "../../../1-3:1.0")
    # A UART on the board, and a placeholder the kernel lists without hardware.
    _tty(sys_root, "ttyS4", "devices/pnp0/00:05/tty/ttyS4", uart_dev, "../../../00:05", kind="4")
    _tty(sys_root, "ttyS0", "devices/platform/serial8250/tty/ttyS0", "4:64", "../../../serial8250", kind="0")
    _tty(sys_root, "tty1", "devices/virtual/tty/tty1", "4:1", None)
    for name in ("ttyUSB0", "ttyACM0", "ttyS4", "ttyS0", "tty1"):
        _write(dev_root / name, "")
    _link(dev_root / "serial/by-id" / BY_ID, "../../ttyUSB0")
    return {"BELVAN_SYSFS_ROOT": str(sys_root), "BELVAN_DEV_ROOT": str(dev_root)}


def dev_number(path: str) -> str:
    rdev = os.stat(path).st_rdev
    return f"{os.major(rdev)}:{os.minor(rdev)}"
