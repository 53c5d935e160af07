"""Small helpers shared by the module's tests (fixtures live in conftest.py)."""

from __future__ import annotations

import os


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


def wire(text: str) -> bytes:
    """Bytes written as hex pairs, the way the wire vectors read: "01 02 1b c0"."""
    return bytes.fromhex(text)
