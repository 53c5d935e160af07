"""``belvan scan``: which addresses answer a request of the user's choice."""

from __future__ import annotations

import argparse
import re
import time
from typing import Any

import belvan

from .common import EXIT_OK, EXIT_REFUSED, Interrupts, parse_number, system_failure
from .operations import request_failure
from .output import Output, hex_text, printable

_RANGE = re.compile(r"\s*([^-\s]+)\s*(?:-\s*([^-\s]+)\s*)?\Z")


def address_range(text: str) -> list[int]:
    """Addresses written as "0-255", "5", "1-32,100": in order, each once."""
    addresses: dict[int, None] = {}
    for part in text.split(","):
        match = _RANGE.match(part)
        if not match:
            raise argparse.ArgumentTypeError(f"address range {part!r} is not N or N-M")
        first = parse_number(match.group(1), 0, 255, "address")
        last = parse_number(match.group(2), 0, 255, "address") if match.group(2) else first
        if last < first:
            raise argparse.ArgumentTypeError(f"address range {part.strip()} runs backwards")
        addresses.update(dict.fromkeys(range(first, last + 1)))
    return list(addresses)


def _answer(bus: belvan.RS485, request: bytes) -> tuple[str, bytes | None]:
    """("data", bytes) or (the signal's abbreviation, None); "DSC" is silence."""
    try:
        return "data", bus.askRaw(request)
    except belvan.ErrSignal as exc:
        return str(exc), None


def answer_text(kind: str, data: bytes | None) -> str:
    if kind != "data":
        return "EER (a damaged answer)" if kind == "EER" else kind
    assert data is not None
    if not data:
        return "data, 0 bytes"
    return f"data {hex_text(data)}  |{printable(data)}|"


def run_scan(
    bus: belvan.RS485,
    out: Output,
    interrupts: Interrupts,
    *,
    device: str,
    addresses: list[int],
    command: int,
    arguments: bytes,
) -> int:
    """Send (address, command, arguments) to each address; list those that answered.

    Exit status 0 when any address answered, 1 when none did.
    """
    found: list[tuple[int, str, bytes | None]] = []
    started = time.monotonic()
    for index, address in enumerate(addresses):
        out.progress(f"scanning 0x{address:02x} ({index + 1} of {len(addresses)}), {len(found)} answered")
        try:
            kind, data = _answer(bus, bytes((address, command)) + arguments)
        except belvan.ErrFatal as exc:
            interrupts.check(exc)
            raise system_failure(exc, device) from None
        except ValueError as exc:
            raise request_failure(exc) from None
        if kind == "DSC":
            continue
        found.append((address, kind, data))
        if out.json:
            record: dict[str, Any] = {"type": "answer", "address": address, "answer": kind}
            if data is not None:
                record["data"] = data.hex()
            out.record(record)
            out.flush()
    seconds = time.monotonic() - started
    out.clear_progress()
    if out.json:
        out.record({"type": "summary", "scanned": len(addresses), "answered": len(found), "seconds": round(seconds, 3)})
    else:
        if found:
            out.line("address     answer")
        for address, kind, data in found:
            out.line(f"0x{address:02x} ({address:3d})  {answer_text(kind, data)}")
        out.line(f"{len(found)} of {len(addresses)} addresses answered in {seconds:.2f} s")
    return EXIT_OK if found else EXIT_REFUSED
