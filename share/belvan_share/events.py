"""The gateway's exchanges as events: what the share's watchers get, what
the gateway's page shows, and their capture for Wireshark.

An event is what the gateway knows of an exchange: its time, who asked (a
poll, an MQTT command, a share client), its request (before the CRC and
framing), its outcome (the value, DONE, BUSY, the signal, DSC for silence)
and the round trip the link measured. The answer's bytes are not in it:
the link does not hand them out.
"""

from __future__ import annotations

import json
import re
import time
from collections.abc import Iterable
from typing import Any, BinaryIO, Optional

from belvan_wire.codec import request_frame
from belvan_wire.pcapng import OUTBOUND, PcapngWriter
from belvan_wire.signals import SIGNALS

from .protocol import ProtocolError, python_value, wire_value

_SIGNAL_NAMES = {info[1] for info in SIGNALS.values()}


def exchange_event(who: str, request: bytes, kind: str, value: Any, rtt: float, late: int,
                   when: Optional[float] = None) -> dict[str, Any]:
    """One exchange as an event (a dict that JSON carries)."""
    event: dict[str, Any] = {"event": "exchange", "time": round(time.time() if when is None else when, 6),
                             "who": who, "request": request.hex(), "outcome": kind, "rtt_ms": round(rtt * 1000, 3)}
    if kind == "value":
        event["value"] = wire_value(value)
    if late:
        event["late_bytes"] = late
    return event


# Control characters, line and paragraph separators, and the invisible
# format characters that reorder or hide text (bidi overrides and the like).
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]")
_SHOWN = 200  # characters of one field of an event


def escaped(value: Any) -> str:
    """A field of a gateway's event as text for a terminal or a page: the
    gateway (or a client, whose program name is in "who") chose it, so
    escapes are shown, never run."""
    text = value if isinstance(value, str) else json.dumps(value, default=str)
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode("ascii"), text[:_SHOWN])


def answer_text(event: dict[str, Any]) -> tuple[str, str]:
    """(the kind of answer, as the monitor names it, and the answer as text) of an event."""
    outcome = event.get("outcome")
    if outcome == "value":
        try:
            value = python_value(event.get("value"))
        except ProtocolError:
            value = None
        if isinstance(value, bytes):
            return "data", value.hex(" ") if value else "(no data)"
        return "data", f"value {escaped(value)}"
    if outcome == "DSC":
        return "silence", "silence (DSC)"
    if outcome in ("DONE", "BUSY"):
        return "signal", str(outcome)
    return ("signal" if str(outcome) in _SIGNAL_NAMES else "damaged"), escaped(outcome)


def write_capture(stream: BinaryIO, events: Iterable[dict[str, Any]], interface: str, *, application: str) -> int:
    """The events' requests as a pcapng capture, each request frame as the
    link sent it (its CRC-8 and framing laid out again), with a comment of
    its outcome, round trip and who asked. How many packets it wrote."""
    writer = PcapngWriter(stream, interface, application=application,
                          description="the gateway's exchanges: requests as sent, outcomes in the comments")
    count = 0
    for event in events:
        try:
            request = bytes.fromhex(str(event["request"]))
            when = float(event["time"])
        except (KeyError, ValueError, TypeError):
            continue
        _, text = answer_text(event)
        rtt = event.get("rtt_ms")
        trip = f", {rtt:.3f} ms" if isinstance(rtt, (int, float)) and event.get("outcome") != "DSC" else ""
        writer.packet(request_frame(request), round(when * 1e9), OUTBOUND,
                      f"{text}{trip}, asked by {event.get('who', '?')}")
        count += 1
    writer.flush()
    return count
