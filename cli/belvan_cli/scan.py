"""``belvan scan``: which addresses answer a request of the user's choice."""

from __future__ import annotations

import argparse
import re
import time
from dataclasses import dataclass, field
from typing import Any

import belvan
from belvan_wire.settle import LineWatch, Settled

from .common import EXIT_OK, EXIT_REFUSED, Failure, Interrupts, open_hint, parse_number, system_failure
from .operations import request_failure
from .output import Output, hex_text, printable

_RANGE = re.compile(r"\s*([^-\s]+)\s*(?:-\s*([^-\s]+)\s*)?\Z")

TRIES = 2
"""Asks of an address whose answer came back damaged (EER). A damaged answer
seldom comes twice in a row; but on a line that babbles END bytes, a silent
address ends in EER every time, once 128 of them have come without a frame."""

LATE_WAIT_S = 0.05
"""After an ask that met silence, the next address's answer may be the late
answer to it (an adapter's latency timer held it back, or the module is
slow): before that answer counts, the line is let settle, late bytes taken
off it, for up to this long, and the address is asked again."""

SETTLE_QUIET_S = 0.01  # a late answer is over once the line has been quiet this long

WATCH_S = 0.2
"""How long the line is watched, with nobody asking, after an address gave
nothing but EER: a byte in that time is babble, which the EERs may have been
made of; a quiet line shows that they were a module's damaged answers. Babble
that ends in EER comes at least every 10 ms, so the wait has a wide margin."""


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


def range_text(addresses: list[int]) -> str:
    """Addresses as ``--addresses`` takes them: [1, 2, 3, 7] gives "1-3,7"."""
    parts: list[str] = []
    ordered = sorted(set(addresses))
    start = 0
    for index, address in enumerate(ordered):
        if index + 1 == len(ordered) or ordered[index + 1] != address + 1:
            first = ordered[start]
            parts.append(str(first) if first == address else f"{first}-{address}")
            start = index + 1
    return ",".join(parts)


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


@dataclass
class Noise:
    """What a scan saw of a noisy line.

    - ``damaged``: exchanges that ended in EER;
    - ``babble``: bytes came while no module was asked;
    - ``unclear``: addresses that gave no clean answer, only EER (on a line
      that babbles) or EER and silence: not counted, for no frame may have
      come back from them;
    - ``late``: addresses that answered right after a silence, but not when
      asked again on a settled line: what came was a late answer to an
      earlier ask, so they are not counted.
    """

    damaged: int = 0
    babble: bool = False
    unclear: list[int] = field(default_factory=list)
    late: list[int] = field(default_factory=list)

    def fields(self) -> dict[str, Any]:
        return {"damaged": self.damaged, "babble": self.babble, "unclear": self.unclear, "late": self.late}

    def report(self, out: Output) -> None:
        """The notes on stderr, when there is anything to say."""
        if self.late:
            count = len(self.late)
            ranges = range_text(self.late)
            they = "address" if count == 1 else "addresses"
            out.error(f"answers came late: {count} {they} ({ranges}) answered only after an earlier ask had given up "
                      "(DSC), and not when asked again: the late answers are not counted",
                      "an adapter's latency timer holds answers back, or a module is too slow for the link's 10 ms: "
                      "`belvan doctor` measures both")
        if not self.damaged:
            return
        exchanges = "exchange" if self.damaged == 1 else "exchanges"
        message = f"the line is noisy: {self.damaged} {exchanges} ended in EER (a damaged answer, or bytes and no frame)"
        if self.babble:
            message += ", and bytes came while no module was asked"
        fix = ("find the device that babbles (`belvan doctor` watches the line)" if self.babble
               else "check the wiring, the termination and the rate")
        if self.unclear:
            count = len(self.unclear)
            they = "address gave no clean answer and is" if count == 1 else "addresses gave no clean answer and are"
            ranges = range_text(self.unclear)
            hint = f"{count} {they} not counted ({ranges}): {fix}, then scan again with --addresses {ranges}"
        else:
            hint = fix
        out.error(message, hint)


class Watch:
    """A read-only second descriptor on the device, opened when first needed."""

    def __init__(self, device: str) -> None:
        self.device = device
        self.line: LineWatch | None = None

    def _line(self) -> LineWatch:
        if self.line is None:
            try:
                self.line = LineWatch(self.device)
            except OSError as exc:
                message = exc.strerror or str(exc)
                raise Failure(f"{self.device}: {message}", open_hint(message, self.device)) from None
        return self.line

    def babbles(self) -> bool:
        """Whether a byte comes within ``WATCH_S`` while nobody asks."""
        return self._line().settle(wait=WATCH_S, quiet=0.0, limit=WATCH_S).first is not None

    def settle(self, for_frame: bool = False) -> Settled:
        """Take a late answer off the line, if one comes within ``LATE_WAIT_S``."""
        return self._line().settle(wait=LATE_WAIT_S, quiet=SETTLE_QUIET_S, limit=WATCH_S, for_frame=for_frame)

    def close(self) -> None:
        if self.line is not None:
            self.line.close()


def _report_answer(out: Output, address: int, kind: str, data: bytes | None, *, first: bool) -> None:
    """An address that answered, said as soon as it counts."""
    if out.json:
        record: dict[str, Any] = {"type": "answer", "address": address, "answer": kind}
        if data is not None:
            record["data"] = data.hex()
        out.record(record)
    else:
        if first:
            out.line("address     answer")
        out.line(f"0x{address:02x} ({address:3d})  {answer_text(kind, data)}")
    out.flush()


def run_scan(
    bus: belvan.RS485,
    out: Output,
    interrupts: Interrupts,
    *,
    device: str,
    addresses: list[int],
    command: int,
    arguments: bytes,
    shared: bool = False,
) -> int:
    """Send (address, command, arguments) to each address; list those that answered.

    An address counts when a frame came back from it: data, a signal, or an
    answer damaged every time on a line that is quiet while nobody asks.
    Exit status 0 when any address answered, 1 when none did.

    ``shared``: the exchanges go through a gateway's share, which settles
    the line itself and whose line nobody else may read: no late answer can
    then follow a silence, and babble is not watched for.
    """
    found: list[tuple[int, str, bytes | None]] = []
    noise = Noise()
    watch = Watch(device)  # opened when first needed, never through a share
    started = time.monotonic()
    silent = False  # whether the last ask met silence, so that a late answer may follow

    def ask(request: bytes) -> tuple[str, bytes | None, int]:
        """The answer, asked again while it comes back damaged, and how often it did."""
        nonlocal silent
        damaged = 0
        for _ in range(TRIES):
            try:
                kind, data = _answer(bus, request)
            except belvan.ErrFatal as exc:
                interrupts.check(exc)
                raise system_failure(exc, device) from None
            except ValueError as exc:
                raise request_failure(exc) from None
            silent = kind == "DSC"
            if kind != "EER":
                break
            damaged += 1
        noise.damaged += damaged
        return kind, data, damaged

    asked = 0
    interrupted = False
    try:
        for index, address in enumerate(addresses):
            noisy = ", the line is noisy" if noise.damaged else ""
            out.progress(f"scanning 0x{address:02x} ({index + 1} of {len(addresses)}), {len(found)} answered{noisy}")
            request = bytes((address, command)) + arguments
            after_silence = silent
            kind, data, damaged = ask(request)
            asked = index + 1
            if kind == "DSC" and not damaged:
                continue
            if after_silence and kind != "DSC" and not shared:
                # The answer may be the late answer to the ask before: it
                # counts only if the address answers again on a settled line.
                watch.settle()
                kind, data, damaged = ask(request)
                if kind == "DSC" and not damaged:
                    noise.late.append(address)
                    continue
            if damaged and kind in ("EER", "DSC"):
                babble = not shared and watch.babbles()
                noise.babble = noise.babble or babble
                if babble or kind == "DSC":
                    noise.unclear.append(address)
                    continue
            found.append((address, kind, data))
            _report_answer(out, address, kind, data, first=len(found) == 1)
    except KeyboardInterrupt:
        interrupts.mark()
        interrupted = True  # what was found so far is said below; the interrupt goes on after it
    finally:
        watch.close()
    seconds = time.monotonic() - started
    out.clear_progress()
    if out.json:
        out.record({"type": "summary", "scanned": asked, "answered": len(found), **noise.fields(),
                    "seconds": round(seconds, 3), **({"interrupted": True} if interrupted else {})})
    else:
        summary = f"{len(found)} of {asked} addresses answered in {seconds:.2f} s"
        if interrupted:
            summary += f", interrupted before the other {len(addresses) - asked}"
        out.line(summary)
    noise.report(out)
    if interrupted:
        raise KeyboardInterrupt
    return EXIT_OK if found else EXIT_REFUSED
