"""The service's log: one line per event on stderr, for the journal.

Quiet while all is well: what changes (a broker lost or back, a bus or a
module offline or back, a command run or refused) is logged, the steady
polling is not. With ``json`` each line is one JSON object with the time,
the level, the source (``gateway`` or the bus), the event and the message,
for programs that read the log.

What others can make the gateway log is kept in bounds: control
characters are escaped in text lines, so that nothing from the broker can
start a line of its own, and the events a sender can repeat at will
(refused commands) are logged at most ``THROTTLE_BURST`` times in each
``THROTTLE_WINDOW``; the rest are counted, and the count is logged.
"""

from __future__ import annotations

import json
import re
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, TextIO

THROTTLED = frozenset({"command", "command_refused", "share_client", "share_watch", "share_refused"})  # events that others can cause as often as they like
THROTTLE_WINDOW = 10.0  # seconds
THROTTLE_BURST = 20  # lines of one throttled event in a window

# Control characters, line and paragraph separators, and the invisible
# format characters that reorder or hide text (bidi overrides and the like).
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]")


def printable(text: str) -> str:
    """``text`` with its control characters escaped (\\n, \\x1b, \\u2028)."""
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode("ascii"), text)


@dataclass
class _Budget:
    start: float
    lines: int = 0
    held: int = 0  # lines not written in this window


class Log:
    def __init__(self, source: str, *, json_lines: bool = False, stream: TextIO | None = None) -> None:
        self.source = source
        self.json_lines = json_lines
        self.stream = stream
        self._budgets: dict[str, _Budget] = {}
        self.sink: Optional[Callable[[dict[str, Any]], None]] = None  # every line written, for the page

    def _write(self, level: str, event: str, message: str, fields: dict[str, Any]) -> None:
        if event in THROTTLED and not self._allowed(event, level):
            return
        self._emit(level, event, message, fields)

    def _emit(self, level: str, event: str, message: str, fields: dict[str, Any]) -> None:
        stream = self.stream or sys.stderr
        if self.sink is not None:
            self.sink({"time": round(time.time(), 3), "level": level, "source": self.source, "event": event,
                       "message": message})
        if self.json_lines:
            record = {"time": round(time.time(), 3), "level": level, "source": self.source, "event": event,
                      "message": message, **fields}
            line = json.dumps(record, ensure_ascii=False, default=str)
        else:
            text = printable(message)
            line = f"belvan-gateway[{self.source}]: {level}: {text}" if level != "info" else \
                f"belvan-gateway[{self.source}]: {text}"
        try:
            stream.write(line + "\n")
            stream.flush()
        except (OSError, ValueError):
            pass  # a closed stderr must not stop the bus

    def _allowed(self, event: str, level: str, now: Optional[float] = None) -> bool:
        now = time.monotonic() if now is None else now
        budget = self._budgets.get(event)
        if budget is None or now - budget.start >= THROTTLE_WINDOW:
            if budget is not None:
                self._summary(event, level, budget)
            budget = self._budgets[event] = _Budget(now)
        if budget.lines < THROTTLE_BURST:
            budget.lines += 1
            return True
        budget.held += 1
        return False

    def _summary(self, event: str, level: str, budget: _Budget) -> None:
        if budget.held:
            self._emit(level, event, f"{budget.held} more {event.replace('_', ' ')} events in {THROTTLE_WINDOW:g} s "
                       f"were not logged one by one", {"held": budget.held})
            budget.held = 0

    def tick(self, now: Optional[float] = None) -> None:
        """Log the counts of throttled events whose window has ended (the
        owner calls this now and then, so that a count is not held back
        until the next such event)."""
        now = time.monotonic() if now is None else now
        for event, budget in list(self._budgets.items()):
            if now - budget.start >= THROTTLE_WINDOW:
                self._summary(event, "warning", budget)
                del self._budgets[event]

    def info(self, event: str, message: str, **fields: Any) -> None:
        self._write("info", event, message, fields)

    def warning(self, event: str, message: str, **fields: Any) -> None:
        self._write("warning", event, message, fields)

    def error(self, event: str, message: str, **fields: Any) -> None:
        self._write("error", event, message, fields)
