#!/usr/bin/env python3
"""A guided tour of belvan: every method of RS485, with what crossed the wire.

    python examples/tour.py
        starts the virtual bus with its demo probe and talks to it; each call
        shows the request frame the bus received and what the probe answered.

    python examples/tour.py --device /dev/ttyUSB0 --rate 115 --address 5
        runs the same calls against real hardware; the request frames shown
        are then worked out by the tour (the link keeps its own log private).

The command ids are those of the demo probe (see belvan_sim.demo). A real
module will know other ids: its refusals are part of the tour's output.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, TextIO

import belvan
from belvan import RS485
from belvan_sim import SIGNALS, VirtualBus, request_frame
from belvan_sim import demo

MEANING = {abbrev: message for _, abbrev, message in SIGNALS.values()}
RESULT_CODES = {RS485.DONE: "RS485.DONE", RS485.BUSY: "RS485.BUSY", RS485.NONE: "RS485.NONE"}
SILENT_ADDRESS = 0x7E  # no module of the demo bus answers here
OPEN_HINTS = {
    os.strerror(errno.EACCES): "the user may not open the device: on Debian, add it to the group dialout",
    os.strerror(errno.ENOENT): "no such device: is the adapter plugged in?",
    os.strerror(errno.EBUSY): "the device is in use by another program",
}


@dataclass
class Step:
    """One call of the tour: which method, with what, and how to read the result."""

    method: str
    args: tuple[Any, ...]
    purpose: str
    explain: Optional[Callable[[Any], str]] = None

    def call_text(self) -> str:
        # Address and command read best in hex, arguments in decimal.
        shown = [f"0x{v:02x}" if i < 2 and isinstance(v, int) else show_value(v) for i, v in enumerate(self.args)]
        return f"{self.method}({', '.join(shown)})"

    def request(self) -> bytes:
        """The request content the link sends for this call (before CRC and
        framing): the low byte of address and command, then the arguments."""
        a = self.args
        if self.method == "askRaw":
            return bytes(a[0])
        if self.method == "sendData":
            data = bytes(a[1])
            return bytes((a[0] & 0xFF, len(data) & 0xFF)) + data
        head = bytes((a[0] & 0xFF, a[1] & 0xFF))
        if self.method == "sendByteCommand":
            return head + bytes((a[2] & 0xFF,))
        if self.method == "sendWordCommand":
            return head + int(a[2] & 0xFFFF).to_bytes(2, "little")
        return head


def tour_steps(address: int) -> list[Step]:
    def degrees(value: int) -> str:
        return f"{value / 1000:.3f} degrees Celsius"

    def int16s(data: bytes) -> str:
        values = [int.from_bytes(data[i : i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]
        return "samples " + ", ".join(f"{v / 100:.2f}" for v in values) if values else "not ready yet (NOD)"

    def serial(data: bytes) -> str:
        return f"serial number {int.from_bytes(data, 'little')}"

    a = address
    return [
        Step("askData", (a, demo.IDENTITY), "Who is there? The identity string.",
             lambda v: v.decode(errors="replace")),
        Step("askByte", (a, demo.STATUS), "Status bits (1 samples ready, 2 streaming, 4 configured).",
             lambda v: f"0b{v:08b}"),
        Step("askWord", (a, demo.COUNTER), "Measurements taken so far (16 bits, little-endian)."),
        Step("askLong", (a, demo.TEMPERATURE), "Temperature, a 24-bit signed value.", degrees),
        Step("askLong", (a, demo.PRESSURE), "Pressure in pascal.", lambda v: f"{v / 100:.2f} hPa"),
        Step("sendSimpleCommand", (a, demo.TRIGGER), "Take a measurement."),
        Step("askData", (a, demo.SAMPLES), "Samples, asked at once: the conversion is still running.", int16s),
        Step("askData", (a, demo.SAMPLES), "Samples, asked again: four int16 values.", int16s),
        Step("sendWordCommand", (a, demo.SET_INTERVAL, 500), "Sampling interval 500 ms, first try."),
        Step("sendWordCommand", (a, demo.SET_INTERVAL, 500), "Sampling interval 500 ms, second try."),
        Step("sendByteCommand", (a, demo.SET_GAIN, 4), "Amplifier gain 4."),
        Step("sendData", (a, b"tour-1"), "A data block: the probe keeps it as its label."),
        Step("askData", (a, demo.LABEL), "The label, read back."),
        Step("askRaw", (bytes((a, demo.READ_MEMORY, 32, 4)),), "A raw request: 4 bytes of memory from offset 32.",
             serial),
        Step("sendSimpleCommand", (a, demo.IDENTIFY), "Blink the LED (the probe answers ACY)."),
        # What failures look like.
        Step("askByte", (a, 0x7F), "A command id the module does not know."),
        Step("sendWordCommand", (a, demo.STREAM, 5000), "A stream rate the module refuses."),
        Step("askWord", (SILENT_ADDRESS, demo.COUNTER), "An address where nobody answers."),
        Step("sendData", (a, bytes(200)), "Too much data for one request: refused before sending."),
    ]


class WireRecord:
    """What the tour knows about the wire: the virtual bus's record and trace,
    or nothing on real hardware."""

    def __init__(self, bus: Optional[VirtualBus] = None, trace: Optional[TextIO] = None) -> None:
        self.bus = bus
        self.trace = trace

    def exchange(self) -> tuple[Optional[list[bytes]], Optional[list[str]]]:
        """Frames received and answers given since the last call, if known."""
        if self.bus is None or self.trace is None:
            return None, None
        frames = self.bus.received()  # also waits until the bus has traced them
        self.bus.clear()
        answers = [line.split("<- ", 1)[1].strip() for line in self.trace.read().splitlines()]
        return frames, answers


def show_value(value: object) -> str:
    """An argument as the reader would type it, short even for long data."""
    if not isinstance(value, (bytes, bytearray)):
        return repr(value)
    data = bytes(value)
    if len(data) > 16:
        return f"bytes({len(data)})" if not any(data) else f"<{len(data)} bytes>"
    if all(0x20 <= b < 0x7F for b in data):
        return repr(data)
    return 'b"' + "".join(f"\\x{b:02x}" for b in data) + '"'


def hex_text(data: bytes) -> str:
    return data.hex(" ") if data else "(empty)"


def describe(step: Step, value: Any) -> str:
    if step.method.startswith("send"):
        text = f"{value} = {RESULT_CODES.get(value, '?')}"
    elif isinstance(value, bytes):
        text = f"{value!r} ({len(value)} bytes)"
    else:
        text = f"{value} (0x{value:x})" if isinstance(value, int) and value >= 0 else repr(value)
    if step.explain is not None:
        text += f"  ->  {step.explain(value)}"
    return text


def run_tour(device: RS485, record: WireRecord, steps: list[Step], out: TextIO = sys.stdout) -> tuple[int, int]:
    returned = raised = 0
    width = len(str(len(steps)))
    for number, step in enumerate(steps, 1):
        print(f"{number:>{width}}. {step.purpose}", file=out)
        print(f"{'':>{width}}  call      {step.call_text()}", file=out)
        failure: Optional[Exception] = None
        try:
            value = getattr(device, step.method)(*step.args)
        except belvan.ErrSignal as exc:
            failure, outcome = exc, f"raised    ErrSignal {exc} ({MEANING.get(str(exc), 'unknown signal')})"
        except (RuntimeError, ValueError, TypeError, BufferError) as exc:
            failure, outcome = exc, f"raised    {type(exc).__name__}: {exc}"
        else:
            outcome = f"returned  {describe(step, value)}"
        raised += failure is not None
        returned += failure is None
        frames, answers = record.exchange()
        if frames is None:
            # Argument errors and size limits stop a call before it sends anything.
            if isinstance(failure, (ValueError, TypeError, BufferError)):
                sent = "nothing"
            else:
                sent = f"{hex_text(request_frame(step.request()))}  (as the link frames it)"
            print(f"{'':>{width}}  sent      {sent}", file=out)
        else:
            for frame in frames or [b""]:
                print(f"{'':>{width}}  sent      {hex_text(frame) if frame else 'nothing'}", file=out)
            for answer in answers or []:
                print(f"{'':>{width}}  answered  {answer or 'nothing (silence)'}", file=out)
        print(f"{'':>{width}}  {outcome}", file=out)
        print(file=out)
    return returned, raised


@contextlib.contextmanager
def demo_bus(monitor: bool = False) -> Iterator[tuple[str, WireRecord]]:
    """The virtual bus with the demo probe, tracing its answers to a file;
    with `monitor`, `belvan monitor` watches its tap meanwhile."""
    with tempfile.TemporaryDirectory(prefix="belvan-tour-") as tmp:
        trace = Path(tmp) / "trace"
        # The bus appends, so its writes never meet the tour's read offset.
        with trace.open("ab", buffering=0) as writer, trace.open() as reader:
            bus = VirtualBus(demo.demo_modules(), trace=writer, tap=monitor)
            with bus as path, contextlib.ExitStack() as stack:
                if monitor:
                    stack.enter_context(watching(bus.tap_path))
                yield path, WireRecord(bus, reader)


@contextlib.contextmanager
def watching(tap: str) -> Iterator[None]:
    """`belvan monitor` on the tap, writing to this terminal, until Ctrl-C
    ends it with its summary."""
    monitor = subprocess.Popen([sys.executable, "-m", "belvan_cli", "monitor", "--device", tap])
    try:
        # It reads the tap once it has set the line to its rate (115 kbit/s).
        line = os.open(tap, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + 10
            while termios.tcgetattr(line)[4] != termios.B115200:
                if monitor.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("belvan monitor did not start")
                time.sleep(0.01)
        finally:
            os.close(line)
        yield
        time.sleep(0.05)  # let the last exchange reach its verdict
    finally:
        monitor.send_signal(signal.SIGINT)
        monitor.wait()


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Call every method of belvan.RS485 once and show the exchanges.")
    parser.add_argument("--device", help="serial device of a real bus (default: start the virtual demo bus)")
    parser.add_argument("--rate", type=int, default=115, help="line rate in kbit/s: 115, 230, 460 or 921 (default 115)")
    parser.add_argument("--address", type=lambda text: int(text, 0), default=demo.DEMO_ADDRESS,
                        help=f"module address (default {demo.DEMO_ADDRESS}, the demo probe)")
    parser.add_argument("--monitor", action="store_true",
                        help="show only what `belvan monitor` sees on the virtual bus's tap during the tour")
    args = parser.parse_args(argv)
    if args.monitor and args.device is not None:
        parser.error("--monitor watches the virtual bus's tap: give no --device")
    out = open(os.devnull, "w") if args.monitor else sys.stdout

    with contextlib.ExitStack() as stack:
        if args.device is None:
            path, record = stack.enter_context(demo_bus(monitor=args.monitor))
            where = f"the virtual bus's demo probe at {path}"
        else:
            path, record = args.device, WireRecord()
            where = path
        try:
            device = RS485(path, args.rate)
        except RuntimeError as exc:
            print(f"cannot open {path} at {args.rate} kbit/s: {type(exc).__name__}: {exc}", file=sys.stderr)
            hint = OPEN_HINTS.get(str(exc))
            if hint:
                print(f"({hint})", file=sys.stderr)
            return 1
        print(f"belvan tour: {where}, {args.rate} kbit/s, module address 0x{args.address:02x}", file=out)
        print("Each call shows the request frame (address, command, arguments, CRC-8, SLIP END c0),", file=out)
        if args.device is None:
            print("the module's answer (its data bytes or signal), and what the method returned or raised.", file=out)
        else:
            print("as the link frames it, and what the method returned or raised.", file=out)
        print(file=out)
        returned, raised = run_tour(device, record, tour_steps(args.address), out)
        del device
    print(f"{returned + raised} calls: {returned} returned, {raised} raised.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
