"""Where results go: text for people, or one JSON object per line for scripts."""

from __future__ import annotations

import contextlib
import json
import os
import sys
import time
from typing import Any, TextIO

from belvan_wire.signals import SIGNALS, signal_message

from .common import Failure

_KNOWN = {abbrev for _, abbrev, _ in SIGNALS.values()}


class Output:
    """Standard output in text or JSON Lines; errors and progress on stderr."""

    def __init__(self, json_mode: bool = False, out: TextIO | None = None, err: TextIO | None = None) -> None:
        self.json = json_mode
        self.out = out if out is not None else sys.stdout
        self.err = err if err is not None else sys.stderr
        self.tty = _isatty(self.out)
        self.err_tty = _isatty(self.err)
        self._progress = False

    def record(self, fields: dict[str, Any]) -> None:
        """One JSON object on a line of its own."""
        self.clear_progress()  # stdout and stderr may share one terminal
        self._write(json.dumps(fields, separators=(", ", ": ")) + "\n")

    def line(self, text: str = "") -> None:
        if self._progress:
            self.clear_progress()
        self._write(text + "\n")

    def lines(self, texts: list[str]) -> None:
        """Several lines in one write."""
        if texts:
            if self._progress:
                self.clear_progress()
            self._write("\n".join(texts) + "\n")

    def flush(self) -> None:
        self._write(None)

    def _write(self, text: str | None) -> None:
        """Write ``text`` (None: flush). A closed pipe is the caller's to end
        quietly; any other error (a full disk) is a Failure, and stdout then
        goes to /dev/null, so that what stays buffered cannot fail again."""
        try:
            if text is None:
                self.out.flush()
            else:
                self.out.write(text)
        except BrokenPipeError:
            raise
        except OSError as exc:
            with contextlib.suppress(OSError, ValueError):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, self.out.fileno())
                os.close(devnull)
            raise Failure(f"standard output: {exc.strerror}", "it takes no more: a full disk?") from None

    def error(self, message: str, hint: str | None = None) -> None:
        self.clear_progress()
        with contextlib.suppress(OSError, ValueError):  # stdout failing is no reason to lose the message
            self.out.flush()
        self.err.write(f"belvan: {message}\n")
        if hint:
            self.err.write(f"belvan: hint: {hint}\n")
        self.err.flush()

    def progress(self, text: str) -> None:
        """A progress line that overwrites itself, on a terminal only."""
        if self.err_tty:
            self.err.write(f"\r\033[K{text}")
            self.err.flush()
            self._progress = True

    def clear_progress(self) -> None:
        if self._progress:
            self.err.write("\r\033[K")
            self.err.flush()
            self._progress = False


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def meaning(abbrev: str) -> str:
    """The message of a signal's abbreviation, and what it usually means here."""
    code = next((code for code, (_, name, _) in SIGNALS.items() if name == abbrev), None)
    if code is None:
        return "unknown signal"
    text = str(signal_message(code)).rstrip()
    if abbrev == "DSC":
        text += " (no byte within 10 ms: wrong address, module off, wiring, rate, or an adapter that holds bytes back)"
    elif abbrev == "EER":
        text += " (a damaged answer, or data of a length this operation does not take)"
    return text


def is_signal(name: str) -> bool:
    return name in _KNOWN


def hex_text(data: bytes) -> str:
    return data.hex(" ")


def printable(data: bytes) -> str:
    return "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in data)


class _Second:
    """The last second that ``clock`` wrote out: a busy monitor asks for it
    thousands of times a second."""

    seconds = -1
    text = ""


def clock(wall: float) -> str:
    """Local time of day to the millisecond."""
    seconds = int(wall)
    if seconds != _Second.seconds:
        _Second.seconds, _Second.text = seconds, time.strftime("%H:%M:%S", time.localtime(seconds))
    return f"{_Second.text}.{int((wall - seconds) * 1000):03d}"
