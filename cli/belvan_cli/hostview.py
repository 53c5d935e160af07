"""``belvan monitor --via SOCKET``: the exchanges a gateway makes on its
bus, as the gateway sees them (the host's view), in the monitor's formats.

The gateway reports each exchange with its request, its outcome (the value,
the signal, or DSC for silence) and the round trip the link measured, and
who asked; not the answer's bytes, which the link does not hand out.
"""

from __future__ import annotations

import json
import math
from collections import Counter
from typing import Any

from belvan_share import ShareError, find_socket, watch
from belvan_share.events import answer_text, escaped
from belvan_wire.hold import held

from .common import EXIT_OK, Failure, Interrupts, connect_share, held_failure
from .output import Output, clock

_LATEST = 1 << 33  # seconds since the epoch that a clock shows (the year 2242)


def event_line(out: Output, event: dict[str, Any]) -> str:
    request = escaped(event.get("request", ""))
    kind, text = answer_text(event)
    when = event.get("time")
    if isinstance(when, bool) or not (isinstance(when, (int, float)) and 0 <= when < _LATEST):
        when = 0.0  # no time a clock can show
    rtt = event.get("rtt_ms")
    if isinstance(rtt, bool) or not (isinstance(rtt, (int, float)) and math.isfinite(rtt)):
        rtt = None
    who = escaped(event.get("who", ""))
    if out.json:
        return json.dumps({"type": "exchange", "view": "host", "time": when, "request": request, "answer": kind,
                           "outcome": event.get("outcome"), "value": event.get("value"),
                           "rtt_ms": None if kind == "silence" else rtt, "who": who})
    try:
        request_text = bytes.fromhex(request).hex(" ") if request else "(empty)"
    except ValueError:
        request_text = request
    line = f"{clock(when)}  host  -> {request_text:<11} <- {text:<23} "
    line += " " * 10 if kind == "silence" or not isinstance(rtt, (int, float)) else f"{rtt:7.3f} ms"
    return f"{line}  {who}"


def held_view(device: str, out: Output) -> str | None:
    """The socket to watch instead of ``device`` when a gateway holds it:
    reading the device beside the gateway would take its answers. None when
    nobody holds it; a Failure naming the holder when no socket is found."""
    holder = held(device)
    if holder is None:
        return None
    socket_path = find_socket(device)
    if socket_path is None:
        raise held_failure(device, holder)
    out.error(f"{device} is held by {holder.describe()}: showing its exchanges through its socket {socket_path}")
    return socket_path


def run_host_view(path: str, out: Output, interrupts: Interrupts) -> int:
    """Print the gateway's exchanges until Ctrl-C or the gateway goes; then
    the count of exchanges by outcome. Exit status 0, 2 when the gateway
    went away or cannot be reached."""
    connect_share(path).close()  # a clear failure for a socket that is wrong or refused
    outcomes: Counter[str] = Counter()
    failure: Failure | None = None
    try:
        for event in watch(path):
            if event.get("event") != "exchange":
                continue
            outcomes[escaped(event.get("outcome"))] += 1
            out.lines([event_line(out, event)])
            out.flush()
    except KeyboardInterrupt:
        interrupts.mark()
    except ShareError as exc:
        failure = Failure(f"{path}: {exc}")
    total = sum(outcomes.values())
    if out.json:
        out.record({"type": "summary", "view": "host", "exchanges": total, "outcomes": dict(outcomes)})
    else:
        shown = ", ".join(f"{kind} {count}" for kind, count in sorted(outcomes.items())) or "none"
        out.line(f"monitor {path} (the host's view): {total} exchanges: {shown}")
    out.flush()
    if failure is not None:
        raise failure
    return EXIT_OK
