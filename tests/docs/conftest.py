"""Fixtures of the documentation's tests: the sessions in
which each page's Python examples run."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from sessions import PythonSessions

# The faked sysfs tree comes from the command line's tests, the broker of
# the gateway's sessions from the gateway's, the RS-485 shim from its folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cli"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gateway"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "rs485_shim"))  # a native UART's RS-485 mode

@pytest.fixture(scope="session")
def python_sessions() -> Iterator[PythonSessions]:
    sessions = PythonSessions()
    yield sessions
    sessions.close()
