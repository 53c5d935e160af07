"""The service's log: one line per event on stderr, for the journal.

Quiet while all is well: what changes (a broker lost or back, a bus or a
module offline or back, a command run or refused) is logged, the steady
polling is not. With ``json`` each line is one JSON object with the time,
the level, the source (``gateway`` or the bus), the event and the message,
for programs that read the log.
"""

from __future__ import annotations

import json
import sys
import time
from typing import Any, TextIO


class Log:
    def __init__(self, source: str, *, json_lines: bool = False, stream: TextIO | None = None) -> None:
        self.source = source
        self.json_lines = json_lines
        self.stream = stream

    def _write(self, level: str, event: str, message: str, fields: dict[str, Any]) -> None:
        stream = self.stream or sys.stderr
        if self.json_lines:
            record = {"time": round(time.time(), 3), "level": level, "source": self.source, "event": event,
                      "message": message, **fields}
            line = json.dumps(record, ensure_ascii=False, default=str)
        else:
            line = f"belvan-gateway[{self.source}]: {level}: {message}" if level != "info" else \
                f"belvan-gateway[{self.source}]: {message}"
        try:
            stream.write(line + "\n")
            stream.flush()
        except (OSError, ValueError):
            pass  # a closed stderr must not stop the bus

    def info(self, event: str, message: str, **fields: Any) -> None:
        self._write("info", event, message, fields)

    def warning(self, event: str, message: str, **fields: Any) -> None:
        self._write("warning", event, message, fields)

    def error(self, event: str, message: str, **fields: Any) -> None:
        self._write("error", event, message, fields)
