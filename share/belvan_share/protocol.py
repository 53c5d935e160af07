"""The share's protocol: JSON lines on a Unix socket.

Each message is one JSON object on one line of at most ``MAX_LINE`` bytes.
The gateway speaks first, with its greeting::

    {"share": 1, "bus": "bus1", "device": "/dev/serial/by-id/...", "rdev": 1234}

A request names one of the module's nine methods, or ``askRaw``, with its
arguments; bytes travel as ``{"hex": "0510"}``. ``timeout`` (seconds, at
most ``MAX_TIMEOUT``) is how long it may wait for its turn::

    {"id": 1, "call": "askWord", "args": [5, 16], "timeout": 5}

Its answer is what the call would have given on the bus: a value, or the
exception's class and message::

    {"id": 1, "value": 4660}
    {"id": 1, "error": "ErrSignal", "message": "DSC"}

A connection has one request outstanding at a time: the next line is not
read before the answer is written. ``{"watch": true}`` instead turns the
connection into a watcher of every exchange the gateway makes on the bus
(its points, its commands and every client's requests), one event a line::

    {"event": "exchange", "time": 1797328856.4, "who": "poll", "request": "0510",
     "outcome": "value", "value": 4660, "rtt_ms": 0.61}
"""

from __future__ import annotations

import json
from typing import Any

VERSION = 1
MAX_LINE = 8192  # bytes of one message, its newline included
MAX_TIMEOUT = 60.0  # seconds a request may wait for its turn
DEFAULT_TIMEOUT = 10.0

INT, BYTES = "int", "bytes"
METHODS: dict[str, tuple[str, ...]] = {
    "askByte": (INT, INT),
    "askWord": (INT, INT),
    "askLong": (INT, INT),
    "askData": (INT, INT),
    "askRaw": (BYTES,),
    "sendSimpleCommand": (INT, INT),
    "sendByteCommand": (INT, INT, INT),
    "sendWordCommand": (INT, INT, INT),
    "sendData": (INT, BYTES),
}
PARAMETERS: dict[str, tuple[str, ...]] = {
    "askRaw": ("bytes",),
    "sendByteCommand": ("address", "command", "value"),
    "sendWordCommand": ("address", "command", "value"),
    "sendData": ("address", "bytes"),
}

ERRORS = ("ErrSignal", "ErrFatal", "ErrDriver", "TypeError", "ValueError", "OverflowError", "ShareError")
"""The exception classes an answer may name: the module's three, the
argument errors of a call, and ShareError, the share's own refusal (timed
out, the bus offline, the gateway stopping, a malformed request)."""


class ProtocolError(Exception):
    """A message that breaks the protocol."""


def parameters(method: str) -> tuple[str, ...]:
    return PARAMETERS.get(method, ("address", "command"))


def encode(message: dict[str, Any]) -> bytes:
    line = json.dumps(message, separators=(",", ":"), allow_nan=False).encode() + b"\n"
    if len(line) > MAX_LINE:
        raise ProtocolError(f"a message of {len(line)} bytes is longer than {MAX_LINE}")
    return line


def decode(line: bytes) -> dict[str, Any]:
    """One message; ProtocolError for anything but a JSON object."""
    if len(line) > MAX_LINE:
        raise ProtocolError(f"a message is longer than {MAX_LINE} bytes")
    try:
        message = json.loads(line, parse_constant=_no_constant)
    except (ValueError, RecursionError) as exc:
        raise ProtocolError(f"not JSON: {exc}") from None
    if not isinstance(message, dict):
        raise ProtocolError("a message is a JSON object")
    return message


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number here")


def wire_value(value: Any) -> Any:
    """An argument or a result as JSON carries it: bytes as {"hex": ...}."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"hex": bytes(value).hex()}
    return value


def python_value(value: Any) -> Any:
    """The inverse of ``wire_value``; ProtocolError for a malformed one."""
    if isinstance(value, dict):
        text = value.get("hex")
        if len(value) != 1 or not isinstance(text, str):
            raise ProtocolError('bytes travel as {"hex": "..."}')
        try:
            return bytes.fromhex(text)
        except ValueError:
            raise ProtocolError("bytes in hex: two digits each") from None
    return value


def check_arguments(method: str, args: Any) -> tuple[Any, ...]:
    """The arguments of a request, as the method takes them: ints (never a
    bool) and bytes. TypeError, as the module gives it, for the wrong
    number or kind; the range is the module's to check."""
    kinds = METHODS[method]
    if not isinstance(args, (list, tuple)):
        raise TypeError(f"{method}(): the arguments are a list")
    values = tuple(python_value(arg) for arg in args)
    good = len(values) == len(kinds) and all(
        (isinstance(value, int) and not isinstance(value, bool)) if kind == INT else isinstance(value, bytes)
        for value, kind in zip(values, kinds))
    if not good:
        signature = ", ".join(f"{name}: {'int' if kind == INT else 'Buffer'}"
                              for name, kind in zip(parameters(method), kinds))
        given = ", ".join(type(value).__name__ for value in values)
        raise TypeError(f"{method}(): incompatible function arguments. The following argument types are "
                        f"supported:\n    1. ({signature})\n\nInvoked with: {given}")
    return values


def request_bytes(method: str, args: tuple[Any, ...]) -> bytes:
    """The request the call lays out, before its CRC and framing."""
    if method == "askRaw":
        return bytes(args[0])
    address = args[0] & 0xFF
    if method == "sendData":
        data = bytes(args[1])
        return bytes((address, len(data) & 0xFF)) + data
    head = bytes((address, args[1] & 0xFF))
    if method == "sendByteCommand":
        return head + bytes((args[2] & 0xFF,))
    if method == "sendWordCommand":
        return head + (args[2] & 0xFFFF).to_bytes(2, "little")
    return head
