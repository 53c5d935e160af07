"""``belvan ports``: the serial devices that could hold a bus."""

from __future__ import annotations

import os
from dataclasses import asdict
from typing import Optional

from belvan_wire import rs485
from belvan_wire.rs485 import Mode

from .common import EXIT_OK, EXIT_REFUSED
from .output import Output
from .sysfs import Port, list_ports


def native_mode(port: Port) -> Optional[Mode]:
    """A native UART's RS-485 mode where its driver reports one; None for a
    USB adapter (which switches direction itself) and where nothing can be
    read. Read only: listing the ports sets nothing."""
    if port.usb is not None:
        return None
    try:
        fd = rs485.open_port(port.device)
    except OSError:
        return None
    try:
        return rs485.read_mode(fd)
    except OSError:
        return None
    finally:
        os.close(fd)


def describe(port: Port, mode: Optional[Mode] = None) -> str:
    if port.usb is None:
        if mode is None:
            return "serial port"
        if mode.is_zero():  # a driver without the mode may answer so too
            return "serial port, RS-485 mode off or not offered (`belvan rs485` tells which)"
        return f"serial port, RS-485 mode {mode.describe()}"
    usb = port.usb
    words = [f"USB {usb.vendor_id}:{usb.product_id}"]
    words += [text for text in (usb.manufacturer, usb.product) if text]
    if usb.serial:
        words.append(f"serial {usb.serial}")
    if port.latency_timer_ms is not None:
        words.append(f"latency timer {port.latency_timer_ms} ms")
    return ", ".join(words)


def run_ports(out: Output) -> int:
    ports = list_ports()
    for port in ports:
        mode = native_mode(port)
        if out.json:
            fields = asdict(port)
            del fields["latency_timer_path"]
            fields["rs485"] = None if mode is None else mode.as_json()
            out.record(fields)
            continue
        out.line(f"{port.device}  {describe(port, mode)}")
        for name in port.by_id:
            out.line(f"    {name}")
    if not ports:
        out.error("no serial ports found")
        return EXIT_REFUSED
    return EXIT_OK
