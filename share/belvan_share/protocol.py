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
import operator
from typing import Any

VERSION = 1
MAX_LINE = 8192  # bytes of one message, its newline included
MAX_TIMEOUT = 60.0  # seconds a request may wait for its turn
MAX_ID = 100  # bytes of a request's id as JSON: any answer to it fits in MAX_LINE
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
    "sendByteCommand": ("address", "command", "argument"),
    "sendWordCommand": ("address", "command", "argument"),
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
    line = encode_value(message) + b"\n"
    if len(line) > MAX_LINE:
        raise ProtocolError(f"a message of {len(line)} bytes is longer than {MAX_LINE}")
    return line


def encode_value(value: Any) -> bytes:
    """One value as a message carries it (ASCII, ``\\u`` escapes and all)."""
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode()


def decode(line: bytes) -> dict[str, Any]:
    """One message; ProtocolError for anything but a JSON object."""
    if len(line) > MAX_LINE:
        raise ProtocolError(f"a message is longer than {MAX_LINE} bytes")
    try:
        # UTF-8 only, as JSON on the wire is: json.loads would take UTF-16
        # and UTF-32 bytes (and a BOM) by guessing.
        message = json.loads(line.decode("utf-8"), parse_constant=_no_constant)
    except UnicodeDecodeError:
        raise ProtocolError("not UTF-8") from None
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


# The ranges the module's integers take (an address is unsigned, the rest are C ints).
ADDRESS_RANGE = range(0, 1 << 32)
INT_RANGE = range(-(1 << 31), 1 << 31)
_SHOWN = 40  # characters of each argument an error shows
_SHOWN_ARGUMENTS = 8  # arguments an error shows: its message stays far within a line, whatever was sent


def check_arguments(method: str, args: Any) -> tuple[Any, ...]:
    """The arguments of a request as they travel (bytes as ``{"hex": ...}``),
    as the method takes them; ProtocolError for malformed bytes, else as
    ``check_values``."""
    if not isinstance(args, (list, tuple)):
        raise TypeError(f"{method}(): the arguments are a list")
    return check_values(method, tuple(python_value(arg) for arg in args))


def check_values(method: str, args: tuple[Any, ...]) -> tuple[Any, ...]:
    """A caller's arguments, as the method takes them: ints (never a bool)
    in the module's ranges, as plain ints, and any buffer, as bytes.
    TypeError with the module's own message (less its object) for the
    wrong number, kind or range; the rest (a byte's range, a block's
    length) is the call's to check."""
    kinds = METHODS[method]
    values = tuple(_plain(value) for value in args)
    names = parameters(method)
    good = len(values) == len(kinds) and all(
        (type(value) is int and value in (ADDRESS_RANGE if name == "address" else INT_RANGE))
        if kind == INT else type(value) is bytes
        for value, kind, name in zip(values, kinds, names))
    if not good:
        signature = ", ".join(f"{name}: {'int' if kind == INT else 'Buffer'}" for name, kind in zip(names, kinds))
        result = "bytes" if method in ("askData", "askRaw") else "int"
        given = ", ".join(_shown(value) for value in values[:_SHOWN_ARGUMENTS])
        if len(values) > _SHOWN_ARGUMENTS:
            given += f", ... ({len(values)} arguments)"
        raise TypeError(f"{method}(): incompatible function arguments. The following argument types are "
                        f"supported:\n    1. ({signature}) -> {result}\n\nInvoked with: {given}")
    return values


def _plain(value: Any) -> Any:
    """An int of a subclass (an IntEnum) as a plain int, which a range finds
    at once (it looks a subclass up one step at a time), read without the
    subclass's own methods; a buffer as bytes; anything else as it is, to be
    refused."""
    if isinstance(value, int):
        return value if isinstance(value, bool) else operator.index(value)
    if type(value) is bytes:
        return value
    try:
        with memoryview(value) as view:
            return view.tobytes()
    except (TypeError, ValueError):  # no buffer, or a released one
        return value


def response_value(method: str, value: Any) -> Any:
    """An answer's value as the method gives it: bytes, or an int (never a
    bool); ProtocolError for anything else."""
    value = python_value(value)
    wanted = bytes if method in ("askData", "askRaw") else int
    if type(value) is not wanted:
        raise ProtocolError(f"{type(value).__name__} for {method}")
    return value


def _shown(value: Any) -> str:
    if isinstance(value, int) and value.bit_length() > 128:
        return "int"  # too big to show (and to turn into text at all, past Python's limit)
    # A subclass is shown by its name: its own __repr__ is the caller's code, which may do anything.
    text = repr(value) if type(value) in (bool, int, float, str, bytes, type(None)) else type(value).__name__
    return text if len(text) <= _SHOWN else f"{text[:_SHOWN - 3]}..."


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
