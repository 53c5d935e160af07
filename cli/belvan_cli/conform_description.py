"""The description of a module for ``belvan conform``: what it offers.

A JSON file, since the toolkit runs on CPython 3.10, whose standard
library reads JSON but no TOML. Its entries are the gateway's module
description, points and commands, with the same keys, so that a module's
``[[points]]`` and ``[[commands]]`` of a gateway's configuration carry over
one for one (the keys that concern only the gateway are taken and left
alone). Two additions: the point operation ``raw`` (an ask with fixed
argument bytes, as ``askRaw`` sends it) with its ``arguments``, and, at the
top, ``unused_command``, an id the module does not have.

Every error is reported at once, each with where it is
(``points[2].command: ...``); the file is hostile until checked.
"""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass
from typing import Any

from belvan_wire.codec import MAX_FRAME, request_frame

MAX_FILE = 1 << 20  # a description is a few kilobytes; more is no description
MAX_ENTRIES = 256  # of points, and of commands: there are 256 command ids
MAX_ASK_DATA = 31  # what askData takes
MAX_RAW_DATA = 124  # what askRaw's transaction carries, at most
MAX_DATA = 124  # a data block's most bytes, as the gateway has it
NAME = re.compile(r"[A-Za-z0-9_-]{1,64}\Z")

POINT_OPERATIONS = ("byte", "word", "long", "data", "raw")
COMMAND_OPERATIONS = ("simple", "byte", "word", "data")
ARGUMENT_RANGE = {"byte": (-128, 255), "word": (-32768, 65535)}
DATA_LENGTHS = {"byte": 1, "word": 2, "long": 3}

# The gateway's keys that say how it publishes a value, not what the module
# answers: taken, and left alone.
_GATEWAY_POINT_KEYS = {"module", "period", "signed", "scale", "offset", "decimals", "format", "unit", "component",
                       "device_class", "state_class"}
_POINT_KEYS = {"name", "operation", "command", "min_length", "max_length", "arguments"} | _GATEWAY_POINT_KEYS
_COMMAND_KEYS = {"module", "name", "operation", "command", "min", "max", "max_length", "format", "read_back",
                 "busy_retries", "busy_retry_delay"}
_TOP_KEYS = {"points", "commands", "unused_command"}


@dataclass(frozen=True)
class Ask:
    """A point: an ask, answered with data."""

    name: str
    operation: str  # byte, word, long, data or raw
    command: int
    min_length: int
    max_length: int
    arguments: bytes = b""

    def request(self, address: int) -> bytes:
        return bytes((address, self.command)) + self.arguments

    def lengths(self) -> tuple[int, int]:
        """The fewest and most data bytes of a right answer."""
        if self.operation in DATA_LENGTHS:
            size = DATA_LENGTHS[self.operation]
            return size, size
        return self.min_length, self.max_length

    @property
    def takes_nod(self) -> bool:
        """askData takes NOD for "no data ready"; the other asks do not."""
        return self.operation == "data"


@dataclass(frozen=True)
class Send:
    """A command: answered with a signal."""

    name: str
    operation: str  # simple, byte, word or data
    command: int | None  # None for a data block, whose byte 1 is its length
    low: int  # the argument's range
    high: int
    max_length: int
    read_back: str | None
    busy_retries: int
    busy_retry_delay: float

    def request(self, address: int, argument: int | bytes = 0) -> bytes:
        if self.operation == "data":
            data = bytes(argument) if isinstance(argument, (bytes, bytearray)) else b""
            return bytes((address, len(data))) + data
        assert self.command is not None
        value = int(argument) if isinstance(argument, int) else 0
        if self.operation == "byte":
            return bytes((address, self.command, value & 0xFF))
        if self.operation == "word":
            return bytes((address, self.command)) + (value & 0xFFFF).to_bytes(2, "little")
        return bytes((address, self.command))

    def argument_values(self) -> range:
        return range(self.low, self.high + 1)


@dataclass(frozen=True)
class Description:
    points: tuple[Ask, ...] = ()
    commands: tuple[Send, ...] = ()
    unused_command: int | None = None

    def point(self, name: str) -> Ask | None:
        return next((point for point in self.points if point.name == name), None)

    def unknown_id(self) -> int | None:
        """The id to try for ACN: the description's, else the highest id
        that no entry names (0xff on most modules; None when it names all
        256). Low ids are avoided: a request (address, 0) is also an empty
        data block."""
        if self.unused_command is not None:
            return self.unused_command
        taken = {point.command for point in self.points} | {command.command for command in self.commands}
        return next((command for command in range(0xFF, -1, -1) if command not in taken), None)


class DescriptionError(Exception):
    def __init__(self, path: str, errors: list[str]) -> None:
        super().__init__(f"{path}: " + "; ".join(errors))
        self.path = path
        self.errors = errors


_HEX = re.compile(r"[+-]?(0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10})\Z")


class _Checker:
    def __init__(self) -> None:
        self.errors: list[str] = []

    def error(self, where: str, message: str) -> None:
        if len(self.errors) < 50:  # a hostile file gets a readable list, not a flood
            self.errors.append(f"{where}: {message}")

    def integer(self, where: str, value: Any, low: int, high: int) -> int | None:
        """An int, or a string in decimal or 0x hex, within low..high."""
        if isinstance(value, str) and _HEX.match(value.strip()):
            text = value.strip()
            digits = text.lstrip("+-")
            number = int(digits, 16 if digits[:2].lower() == "0x" else 10) * (-1 if text.startswith("-") else 1)
        elif isinstance(value, int) and not isinstance(value, bool):
            number = value
        else:
            self.error(where, f"must be an integer (or a string in decimal or 0x hex), not {_shown(value)}")
            return None
        if not low <= number <= high:
            self.error(where, f"{number} is outside {low}..{high}")
            return None
        return number

    def name(self, where: str, value: Any) -> str | None:
        if not isinstance(value, str) or not NAME.match(value):
            self.error(where, f"must be 1 to 64 letters, digits, '_' or '-', not {_shown(value)}")
            return None
        return value

    def keys(self, where: str, entry: dict[str, Any], allowed: set[str]) -> None:
        for key in entry:
            if key not in allowed:  # a key that is no plain name is quoted: it may hold a terminal's controls
                self.error(f"{where}.{key if NAME.match(key) else _shown(key)}", "unknown key")

    def entries(self, raw: dict[str, Any], section: str) -> list[tuple[str, dict[str, Any]]]:
        items = raw.get(section, [])
        if not isinstance(items, list):
            self.error(section, f"must be a list of objects, not {_shown(items)}")
            return []
        if len(items) > MAX_ENTRIES:
            self.error(section, f"{len(items)} entries, more than {MAX_ENTRIES}")
            return []
        found = []
        for index, item in enumerate(items):
            if isinstance(item, dict):
                found.append((f"{section}[{index}]", item))
            else:
                self.error(f"{section}[{index}]", f"must be an object, not {_shown(item)}")
        return found


def _shown(value: Any) -> str:
    text = json.dumps(value) if not isinstance(value, str) else repr(value)
    return _short(text)


def _short(text: str) -> str:
    return text if len(text) <= 40 else text[:37] + "..."


def _point(check: _Checker, where: str, entry: dict[str, Any]) -> Ask | None:
    check.keys(where, entry, _POINT_KEYS)
    name = check.name(f"{where}.name", entry.get("name"))
    operation = entry.get("operation")
    if operation not in POINT_OPERATIONS:
        check.error(f"{where}.operation", f"must be one of {', '.join(POINT_OPERATIONS)}, not {_shown(operation)}")
        return None
    if "command" not in entry:
        check.error(f"{where}.command", "missing: an ask names its command id")
        return None
    command = check.integer(f"{where}.command", entry["command"], 0, 255)
    limit = MAX_RAW_DATA if operation == "raw" else MAX_ASK_DATA
    lengths = []
    for key, default in (("min_length", 0), ("max_length", limit)):
        value: int | None = default
        if key in entry:
            if operation in DATA_LENGTHS:
                check.error(f"{where}.{key}", f"a {operation} answer has {DATA_LENGTHS[operation]} data byte(s)")
            value = check.integer(f"{where}.{key}", entry[key], 0, limit)
        lengths.append(value)
    arguments = b""
    if "arguments" in entry:
        arguments_found = _arguments(check, f"{where}.arguments", entry["arguments"], operation)
        arguments = arguments_found if arguments_found is not None else b""
    if None in (name, command, *lengths):
        return None
    low, high = lengths
    assert name is not None and command is not None and low is not None and high is not None
    if low > high:
        check.error(where, "min_length is more than max_length")
        return None
    ask = Ask(name, operation, command, low, high, arguments)
    if len(request_frame(ask.request(0xFF))) > MAX_FRAME:
        check.error(f"{where}.arguments", f"the request's frame would be more than the link's {MAX_FRAME} bytes")
        return None
    return ask


def _arguments(check: _Checker, where: str, value: Any, operation: str) -> bytes | None:
    if operation != "raw":
        check.error(where, "only a raw ask takes arguments")
        return None
    if not isinstance(value, list) or len(value) > MAX_FRAME:
        check.error(where, f"must be a list of at most {MAX_FRAME} bytes, not {_shown(value)}")
        return None
    found = [check.integer(f"{where}[{index}]", byte, 0, 255) for index, byte in enumerate(value)]
    return None if None in found else bytes(found)  # type: ignore[arg-type]


def _command(check: _Checker, where: str, entry: dict[str, Any]) -> Send | None:
    check.keys(where, entry, _COMMAND_KEYS)
    name = check.name(f"{where}.name", entry.get("name"))
    operation = entry.get("operation")
    if operation not in COMMAND_OPERATIONS:
        check.error(f"{where}.operation",
                    f"must be one of {', '.join(COMMAND_OPERATIONS)}, not {_shown(operation)}")
        return None
    command = None
    if operation == "data":
        if "command" in entry:
            check.error(f"{where}.command", "a data block sends (address, length, data): it has no command id")
    elif "command" not in entry:
        check.error(f"{where}.command", f"missing: a {operation} command names its command id")
    else:
        command = check.integer(f"{where}.command", entry["command"], 0, 255)
    low = high = 0
    if operation in ARGUMENT_RANGE:
        carried = ARGUMENT_RANGE[operation]
        found_low = check.integer(f"{where}.min", entry["min"], *carried) if "min" in entry else 0
        found_high = check.integer(f"{where}.max", entry["max"], *carried) if "max" in entry else carried[1]
        if found_low is None or found_high is None:
            return None
        low, high = found_low, found_high
        if low > high:
            check.error(where, "min is more than max")
            return None
    else:
        for key in ("min", "max"):
            if key in entry:
                check.error(f"{where}.{key}", f"a {operation} command takes no byte or word argument")
    max_length = 0
    if operation == "data":
        found_length = check.integer(f"{where}.max_length", entry.get("max_length", MAX_DATA), 0, MAX_DATA)
        max_length = found_length if found_length is not None else 0
    elif "max_length" in entry:
        check.error(f"{where}.max_length", "only a data command takes max_length")
    read_back = None
    if "read_back" in entry:
        read_back = check.name(f"{where}.read_back", entry["read_back"])
    retries = check.integer(f"{where}.busy_retries", entry.get("busy_retries", 2), 0, 100)
    delay = entry.get("busy_retry_delay", 0.2)
    if isinstance(delay, bool) or not isinstance(delay, (int, float)) or not math.isfinite(delay) \
            or not 0 <= delay <= 60:
        check.error(f"{where}.busy_retry_delay", f"must be 0 to 60 seconds, not {_shown(delay)}")
        return None
    if name is None or retries is None or (operation != "data" and command is None):
        return None
    return Send(name, operation, command, low, high, max_length, read_back, retries, float(delay))


def parse(text: str, path: str = "<description>") -> Description:
    """A description from its JSON text; DescriptionError lists every error."""
    try:
        raw = json.loads(text, parse_constant=_no_constant)
    except json.JSONDecodeError as exc:
        raise DescriptionError(path, [f"(file): not valid JSON: {exc}"]) from None
    except RecursionError:
        raise DescriptionError(path, ["(file): not valid JSON: nested too deep"]) from None
    except ValueError as exc:  # NaN, Infinity
        raise DescriptionError(path, [f"(file): {exc}"]) from None
    if not isinstance(raw, dict):
        raise DescriptionError(path, [f"(file): must be a JSON object with points and commands, not {_shown(raw)}"])
    check = _Checker()
    check.keys("(file)", raw, _TOP_KEYS)
    points = [_point(check, where, entry) for where, entry in check.entries(raw, "points")]
    commands = [_command(check, where, entry) for where, entry in check.entries(raw, "commands")]
    unused = None
    if "unused_command" in raw:
        unused = check.integer("unused_command", raw["unused_command"], 0, 255)
    asks = [point for point in points if point is not None]
    sends = [command for command in commands if command is not None]
    _cross_check(check, asks, sends, unused)
    if check.errors:
        raise DescriptionError(path, check.errors)
    return Description(tuple(asks), tuple(sends), unused)


def _no_constant(name: str) -> None:
    raise ValueError(f"not valid JSON: {name} is no number")


def _cross_check(check: _Checker, asks: list[Ask], sends: list[Send], unused: int | None) -> None:
    for what, entries in (("points", asks), ("commands", sends)):
        names = [entry.name for entry in entries]
        for name in sorted({name for name in names if names.count(name) > 1}):
            check.error(what, f"the name {name!r} is given twice")
    by_name = {ask.name: ask for ask in asks}
    for send in sends:
        if send.read_back is not None and send.read_back not in by_name:
            check.error(f"commands.{send.name}.read_back", f"no point is named {send.read_back!r}")
    # Two-byte requests share one id space: an ask and a simple command on one id cannot both be,
    # whatever their names; two points on one ask are one request, read twice.
    asked: dict[int, str] = {}
    for ask in asks:
        if not ask.arguments:
            asked.setdefault(ask.command, ask.name)
    for send in sends:
        if send.operation == "simple" and send.command in asked:
            check.error(send.name, f"id 0x{send.command:02x} is also {asked[send.command]!r}: a request "
                        "(address, id) is one of them")
    if unused is not None and unused in {ask.command for ask in asks} | {send.command for send in sends}:
        check.error("unused_command", f"0x{unused:02x} is an id the description names")


def load(path: str) -> Description:
    """Read and check the description at ``path``."""
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_FILE + 1)
    except OSError as exc:
        raise DescriptionError(path, [f"(file): cannot read it: {exc.strerror}"]) from None
    if len(data) > MAX_FILE:
        raise DescriptionError(path, [f"(file): larger than {MAX_FILE // 1024} KiB: no module needs that"])
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise DescriptionError(path, ["(file): not UTF-8 text"]) from None
    return parse(text, path)
