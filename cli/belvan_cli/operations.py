"""The nine exchanges of ``belvan.RS485`` as subcommands: their arguments,
the call, and how a result reads."""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass
from typing import Any, NamedTuple

import belvan

from .common import EXIT_OK, EXIT_REFUSED, Failure, address_type, byte_type, command_type, number_type
from .output import Output, hex_text, meaning, printable


@dataclass(frozen=True)
class Operation:
    name: str  # the subcommand
    method: str  # the method of belvan.RS485
    help: str
    value_bits: int = 0  # ask-byte, ask-word, ask-long: the width of the value
    signed: bool = False
    takes_data: bool = False  # ask-data, ask-raw: bytes come back

    @property
    def is_send(self) -> bool:
        return self.method.startswith("send")


OPERATIONS = {
    op.name: op
    for op in (
        Operation("ask-byte", "askByte", "ask a module for a byte (0..255)", value_bits=8),
        Operation("ask-word", "askWord", "ask a module for a 16-bit word", value_bits=16),
        Operation("ask-long", "askLong", "ask a module for a 24-bit signed value", value_bits=24, signed=True),
        Operation("ask-data", "askData", "ask a module for a block of up to 31 bytes", takes_data=True),
        Operation("ask-raw", "askRaw", "send a request laid out byte by byte; print the data answered", takes_data=True),
        Operation("send", "sendSimpleCommand", "send a command without an argument"),
        Operation("send-byte", "sendByteCommand", "send a command with an 8-bit argument"),
        Operation("send-word", "sendWordCommand", "send a command with a 16-bit argument"),
        Operation("send-data", "sendData", "send a block of data"),
    )
}

_EXAMPLES = {
    "ask-byte": "belvan ask-byte 5 0x02",
    "ask-word": "belvan ask-word 5 0x10",
    "ask-long": "belvan ask-long 5 0x11",
    "ask-data": "belvan ask-data 5 0x01",
    "ask-raw": "belvan ask-raw 5 0x40 32 4",
    "send": "belvan send 5 0x30",
    "send-byte": "belvan send-byte 5 0x21 4",
    "send-word": "belvan send-word 5 0x20 500",
    "send-data": "belvan send-data 5 --text 'tank 3'",
}

_DESCRIPTIONS = {
    "ask-byte": "Sends ADDRESS COMMAND and prints the one data byte of the answer.",
    "ask-word": "Sends ADDRESS COMMAND and prints the two data bytes of the answer as one\n"
    "unsigned value, low byte first.",
    "ask-long": "Sends ADDRESS COMMAND and prints the three data bytes of the answer as one\n"
    "signed value, low byte first.",
    "ask-data": "Sends ADDRESS COMMAND and prints the data of the answer (0 to 31 bytes) in\n"
    "hex and as text. A module that has no data ready answers NOD, which prints\n"
    "as no data.",
    "ask-raw": "Sends the bytes given, unchanged (address, command id, arguments); the link\n"
    "adds only the CRC and the framing. Prints the data of the answer (0 to 31\n"
    "bytes); any signal, ACK included, is a refusal.",
    "send": "Sends ADDRESS COMMAND; prints DONE (ACK or ACY) or BUSY (ACW).",
    "send-byte": "Sends ADDRESS COMMAND VALUE; prints DONE or BUSY. VALUE is 0..255, or\n"
    "-128..-1 for its two's complement.",
    "send-word": "Sends ADDRESS COMMAND and VALUE low byte first; prints DONE or BUSY. VALUE is\n"
    "0..65535, or -32768..-1 for its two's complement.",
    "send-data": "Sends ADDRESS, the length and the data bytes (at most 124); prints DONE or\n"
    "BUSY. Give the data as byte values or as --text.",
}


def add_operation_parsers(subparsers: Any, parents: list[argparse.ArgumentParser], prefix: str = "") -> None:
    """One subparser per operation, each with ``parents`` for the common
    options; ``prefix`` goes before the operation in the examples."""
    for op in OPERATIONS.values():
        example = _EXAMPLES[op.name].replace("belvan ", f"belvan {prefix}", 1)
        parser = subparsers.add_parser(
            op.name,
            parents=parents,
            help=op.help,
            description=_DESCRIPTIONS[op.name],
            epilog=f"example:\n  {example}",
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        parser.set_defaults(operation=op.name)
        if op.name == "ask-raw":
            parser.add_argument("bytes", nargs="+", type=byte_type, metavar="BYTE",
                                help="the request: address, command id, arguments (0..255 each)")
            continue
        parser.add_argument("address", type=address_type, help="module address, 0..255")
        if op.name == "send-data":
            parser.add_argument("data", nargs="*", type=byte_type, metavar="BYTE", help="the data bytes, 0..255 each")
            parser.add_argument("--text", help="the data as text (UTF-8) instead of byte values")
            continue
        parser.add_argument("command", type=command_type, help="command id, 0..255")
        if op.name == "send-byte":
            parser.add_argument("value", type=number_type(-128, 255, "value"), help="-128..255")
        elif op.name == "send-word":
            parser.add_argument("value", type=number_type(-32768, 65535, "value"), help="-32768..65535")


@dataclass(frozen=True)
class Call:
    """One exchange to make: the method's arguments and the request they lay out."""

    op: Operation
    args: tuple[Any, ...]
    request: bytes

    @property
    def label(self) -> str:
        if self.op.name == "ask-raw":
            return "ask-raw " + " ".join(f"0x{b:02x}" for b in self.request)
        if self.op.name == "send-data":
            return f"send-data 0x{self.request[0]:02x} ({len(self.request) - 2} bytes)"
        extra = f" {self.args[2]}" if len(self.args) > 2 else ""
        return f"{self.op.name} 0x{self.args[0]:02x} 0x{self.args[1]:02x}{extra}"


def make_call(args: argparse.Namespace) -> Call:
    op = OPERATIONS[args.operation]
    if op.name == "ask-raw":
        raw = bytes(args.bytes)
        return Call(op, (raw,), raw)
    if op.name == "send-data":
        if args.text is not None and args.data:
            raise Failure("send-data takes byte values or --text, not both")
        data = args.text.encode() if args.text is not None else bytes(args.data)
        return Call(op, (args.address, data), bytes((args.address, len(data) & 0xFF)) + data)
    head = bytes((args.address, args.command))
    if op.name == "send-byte":
        return Call(op, (args.address, args.command, args.value), head + bytes((args.value & 0xFF,)))
    if op.name == "send-word":
        return Call(op, (args.address, args.command, args.value), head + (args.value & 0xFFFF).to_bytes(2, "little"))
    return Call(op, (args.address, args.command), head)


class Outcome(NamedTuple):
    """What one exchange gave: ``kind`` is "value", "DONE", "BUSY" or a
    signal's abbreviation; ``rtt`` the seconds the call took."""

    kind: str
    value: int | bytes | None
    rtt: float

    @property
    def ok(self) -> bool:
        return self.kind in ("value", "DONE")

    @property
    def answered(self) -> bool:
        """Whether anything came back (DSC is the only outcome without an answer)."""
        return self.kind != "DSC"


def perform(bus: belvan.RS485, call: Call) -> Outcome:
    """Make the exchange. ErrFatal (the system) and ValueError (a request too
    long, refused before sending) pass through."""
    method = getattr(bus, call.op.method)
    start = time.perf_counter()
    try:
        result = method(*call.args)
    except belvan.ErrSignal as exc:
        return Outcome(str(exc), None, time.perf_counter() - start)
    rtt = time.perf_counter() - start
    if call.op.is_send:
        return Outcome("BUSY" if result == belvan.RS485.BUSY else "DONE", None, rtt)
    return Outcome("value", result, rtt)


def value_text(op: Operation, outcome: Outcome) -> str:
    """The result as a person reads it: decimal and hex, data in hex and as text."""
    value = outcome.value
    if outcome.kind != "value":
        return outcome.kind
    if isinstance(value, bytes):
        if not value:
            return "no data (0 bytes)"
        return f"{hex_text(value)}  |{printable(value)}|  ({len(value)} bytes)"
    assert isinstance(value, int)
    digits = op.value_bits // 4
    return f"{value} (0x{value & ((1 << op.value_bits) - 1):0{digits}x})"


def outcome_fields(op: Operation, outcome: Outcome) -> dict[str, Any]:
    """The result for JSON: "outcome", and "value", "data"/"text" or "signal"."""
    fields: dict[str, Any] = {"outcome": outcome.kind}
    if outcome.kind == "value":
        if isinstance(outcome.value, bytes):
            fields["data"] = outcome.value.hex()
            fields["text"] = printable(outcome.value)
        else:
            fields["value"] = outcome.value
    elif outcome.kind not in ("DONE", "BUSY"):
        fields["signal"] = outcome.kind
    return fields


def request_failure(exc: ValueError) -> Failure:
    """A request the link refuses before sending (too long)."""
    return Failure(f"nothing sent: {exc}")


def run_operation(bus: belvan.RS485, call: Call, out: Output) -> int:
    """One exchange: the result on stdout, a refusal or silence on stderr."""
    try:
        outcome = perform(bus, call)
    except ValueError as exc:
        raise request_failure(exc) from None
    if out.json:
        out.record({"operation": call.op.name, "request": call.request.hex(), **outcome_fields(call.op, outcome),
                    "rtt_ms": round(outcome.rtt * 1000, 3)})
    elif outcome.kind in ("value", "DONE", "BUSY"):
        out.line(value_text(call.op, outcome))
    if outcome.kind == "value" or outcome.kind == "DONE":
        return EXIT_OK
    if outcome.kind == "BUSY":
        out.error("BUSY: the module cannot execute the command now (ACW); send it again later")
    else:
        out.error(f"{outcome.kind}: {meaning(outcome.kind)}")
    return EXIT_REFUSED
