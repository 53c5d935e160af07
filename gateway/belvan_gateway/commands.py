"""What a command's payload may be, checked before anything is sent.

- simple: empty, "PRESS" (what a Home Assistant button sends) or {};
- byte, word: an integer in decimal or 0x hex, or {"value": N}, within the
  command's range (a float, a bool or anything else is refused);
- data: hex digits (format hex, the default) or UTF-8 text (format text),
  or {"value": "..."}, at most the command's max_length bytes, and the
  framed request must fit the link's 128 bytes. Text is sent as its exact
  bytes, white space included; only a payload that is a JSON object whose
  one key is "value" is read as JSON.

A payload comes from anyone who may publish to the broker: it is bounded
before it is read, and whatever it holds ends in an argument or in
Refused, never in another exception.
"""

from __future__ import annotations

import json
import re
from typing import Any, Optional, Union

from belvan_wire.codec import MAX_FRAME, request_frame

from .config import Command

MAX_PAYLOAD = 1024
"""The longest payload read, in bytes: a data command's 124 bytes as hex
take 248, and as JSON text with every byte escaped (\\u00xx) some 750."""

MAX_INTEGER_TEXT = 24  # characters of an integer argument: far more than 0x and 16 bits need

_INTEGER = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)\Z")


class Refused(Exception):
    """A command that is not sent; the text says why."""


def _document(text: str) -> Any:
    """The JSON document of a payload, or Refused. Deep nesting and huge
    numbers are refused like any other bad JSON."""
    try:
        return json.loads(text)
    except (ValueError, RecursionError):  # JSONDecodeError is a ValueError; so is a number too long to convert
        raise Refused("the payload is neither a value nor valid JSON") from None


def _wrapped(text: str) -> tuple[bool, Any]:
    """(True, value) for a payload {"value": ...}, else (False, None)."""
    if not text.lstrip().startswith("{"):
        return False, None
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        return False, None
    if isinstance(document, dict) and set(document) == {"value"}:
        return True, document["value"]
    return False, None


def _value(text: str) -> Any:
    """The value a number's or a simple command's payload carries: from
    {"value": ...}, or the text itself without surrounding white space."""
    stripped = text.strip()
    if not stripped.startswith("{"):
        return stripped
    document = _document(stripped)
    if not isinstance(document, dict) or set(document) - {"value"}:
        raise Refused('a JSON payload is an object with one key, "value"')
    return document.get("value")


def parse_argument(command: Command, address: int, payload: bytes) -> Union[int, bytes, None]:
    """The argument to send, or Refused."""
    if len(payload) > MAX_PAYLOAD:
        raise Refused(f"the payload of {len(payload)} bytes exceeds the limit of {MAX_PAYLOAD}")
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("the payload is not UTF-8 text") from None
    if command.operation == "data":
        return _data(command, address, text)
    value = _value(text)
    if command.operation == "simple":
        if value not in ("", "PRESS", None):
            raise Refused('a simple command takes no argument: send an empty payload or "PRESS"')
        return None
    return _integer(command, value)


def _shown(value: Any) -> str:
    """A refused value as an error shows it: JSON, cut short."""
    try:
        text = json.dumps(value)
    except (ValueError, RecursionError):
        text = type(value).__name__
    return text if len(text) <= 40 else text[:40] + "…"


def _integer(command: Command, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise Refused(f"the argument must be an integer, not {_shown(value)}")
    if isinstance(value, str):
        if len(value) > MAX_INTEGER_TEXT or not _INTEGER.match(value):
            raise Refused(f"the argument must be an integer in decimal or 0x hex, not {value[:40]!r}")
        sign = -1 if value.startswith("-") else 1
        digits = value.lstrip("+-")
        value = sign * int(digits, 16 if digits[:2].lower() == "0x" else 10)
    low, high = command.argument_range
    if not low <= value <= high:
        shown = value if -10**12 < value < 10**12 else _shown(value)
        raise Refused(f"the argument {shown} is outside {low}..{high}")
    return value


def _data(command: Command, address: int, text: str) -> bytes:
    wrapped, value = _wrapped(text)
    if wrapped and not isinstance(value, str):
        raise Refused(f"the data must be a string, not {_shown(value)}")
    content = value if wrapped else text
    if command.format == "text":
        try:
            data = content.encode("utf-8")  # exactly what came: no white space is taken away
        except UnicodeEncodeError:  # a lone surrogate, given as \ud800 in JSON
            raise Refused("the data is not UTF-8 text") from None
    else:
        try:
            data = bytes.fromhex(content)
        except ValueError:
            raise Refused("the data must be hex digits (two a byte)") from None
    if len(data) > command.data_limit:
        raise Refused(f"{len(data)} bytes of data exceed the limit of {command.data_limit}")
    framed = len(request_frame(bytes((address, len(data))) + data))
    if framed > MAX_FRAME:
        raise Refused(f"the request frame of {framed} bytes exceeds the link's {MAX_FRAME}")
    return data


def argument_text(command: Command, argument: Optional[Union[int, bytes]]) -> Any:
    """The argument as a result and the log report it: data as it came,
    text (format text) or hex digits."""
    if isinstance(argument, bytes):
        # Text data came as UTF-8 text: it decodes as it was.
        return argument.decode("utf-8") if command.format == "text" else argument.hex()
    return argument
