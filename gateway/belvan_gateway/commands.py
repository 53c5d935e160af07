"""What a command's payload may be, checked before anything is sent.

- simple: empty, "PRESS" (what a Home Assistant button sends) or {};
- byte, word: an integer in decimal or 0x hex, or {"value": N}, within the
  command's range (a float, a bool or anything else is refused);
- data: hex digits (format hex, the default) or UTF-8 text (format text),
  or {"value": "..."}, at most the command's max_length bytes, and the
  framed request must fit the link's 128 bytes.
"""

from __future__ import annotations

import json
import re
from typing import Any, Optional, Union

from belvan_wire.codec import MAX_FRAME, request_frame

from .config import Command

_INTEGER = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)\Z")


class Refused(Exception):
    """A command that is not sent; the text says why."""


def _value(text: str) -> Any:
    """The value a payload carries: from {"value": ...}, or the text itself."""
    stripped = text.strip()
    if not stripped.startswith("{"):
        return stripped
    try:
        document = json.loads(stripped)
    except json.JSONDecodeError:
        raise Refused("the payload is neither a value nor valid JSON") from None
    if not isinstance(document, dict) or set(document) - {"value"}:
        raise Refused('a JSON payload is an object with one key, "value"')
    return document.get("value")


def parse_argument(command: Command, address: int, payload: bytes) -> Union[int, bytes, None]:
    """The argument to send, or Refused."""
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("the payload is not UTF-8 text") from None
    value = _value(text)
    if command.operation == "simple":
        if value not in ("", "PRESS", None):
            raise Refused('a simple command takes no argument: send an empty payload or "PRESS"')
        return None
    if command.operation == "data":
        return _data(command, address, value)
    return _integer(command, value)


def _integer(command: Command, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise Refused(f"the argument must be an integer, not {json.dumps(value)}")
    if isinstance(value, str):
        if not _INTEGER.match(value):
            raise Refused(f"the argument must be an integer in decimal or 0x hex, not {value[:40]!r}")
        sign = -1 if value.startswith("-") else 1
        digits = value.lstrip("+-")
        value = sign * int(digits, 16 if digits[:2].lower() == "0x" else 10)
    low, high = command.argument_range
    if not low <= value <= high:
        raise Refused(f"the argument {value} is outside {low}..{high}")
    return value


def _data(command: Command, address: int, value: Any) -> bytes:
    if not isinstance(value, str):
        raise Refused(f"the data must be a string, not {json.dumps(value)}")
    if command.format == "text":
        data = value.encode("utf-8")
    else:
        try:
            data = bytes.fromhex(value)
        except ValueError:
            raise Refused("the data must be hex digits (two a byte)") from None
    if len(data) > command.data_limit:
        raise Refused(f"{len(data)} bytes of data exceed the limit of {command.data_limit}")
    framed = len(request_frame(bytes((address, len(data))) + data))
    if framed > MAX_FRAME:
        raise Refused(f"the request frame of {framed} bytes exceeds the link's {MAX_FRAME}")
    return data


def argument_text(argument: Optional[Union[int, bytes]]) -> Any:
    """The argument as a result reports it."""
    if isinstance(argument, bytes):
        return argument.hex()
    return argument
