"""``belvan ports``: the serial devices that could hold a bus."""

from __future__ import annotations

import os
from dataclasses import asdict, dataclass
from typing import Optional

from belvan_wire import rs485
from belvan_wire.rs485 import Mode

from .common import EXIT_OK, EXIT_REFUSED
from .output import Output
from .sysfs import Port, list_ports


@dataclass(frozen=True)
class NativeMode:
    """What a native UART's driver says of its RS-485 mode, as `belvan
    rs485` tells it: ``supported`` None where nothing could be asked."""

    supported: Optional[bool]
    mode: Optional[Mode] = None


def native_mode(port: Port) -> Optional[NativeMode]:
    """A native UART's RS-485 mode; None for a USB adapter (which switches
    direction itself). It changes nothing: all zeros are set back as they
    are, only to tell a mode that is off from none."""
    if port.usb is not None:
        return None
    try:
        fd = rs485.open_port(port.device)
    except OSError:
        return NativeMode(None)
    try:
        if not os.isatty(fd):  # as `belvan rs485` finds it: no port to ask
            return NativeMode(None)
        mode = rs485.port_mode(fd)
    except OSError:
        return NativeMode(None)
    finally:
        os.close(fd)
    return NativeMode(mode is not None, mode)


def describe(port: Port, native: Optional[NativeMode] = None) -> str:
    if port.usb is None:
        if native is None or native.supported is None:
            return "serial port"
        if native.mode is None:
            return f"serial port, {rs485.NO_MODE}"
        return f"serial port, RS-485 mode {native.mode.describe()}"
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
        native = native_mode(port)
        if out.json:
            fields = asdict(port)
            del fields["latency_timer_path"]
            # As `belvan rs485 --json` has them: "supported" false, "mode" null where the driver has none.
            fields["rs485"] = None if native is None else {
                "supported": native.supported, "mode": None if native.mode is None else native.mode.as_json()}
            out.record(fields)
            continue
        out.line(f"{port.device}  {describe(port, native)}")
        for name in port.by_id:
            out.line(f"    {name}")
    if not ports:
        out.error("no serial ports found")
        return EXIT_REFUSED
    return EXIT_OK
