"""``belvan ports``: the serial devices that could hold a bus."""

from __future__ import annotations

from dataclasses import asdict

from .common import EXIT_OK, EXIT_REFUSED
from .output import Output
from .sysfs import Port, list_ports


def describe(port: Port) -> str:
    if port.usb is None:
        return "serial port"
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
        if out.json:
            fields = asdict(port)
            del fields["latency_timer_path"]
            out.record(fields)
            continue
        out.line(f"{port.device}  {describe(port)}")
        for name in port.by_id:
            out.line(f"    {name}")
    if not ports:
        out.error("no serial ports found")
        return EXIT_REFUSED
    return EXIT_OK
