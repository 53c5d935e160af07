"""Fixtures of the documentation's tests: a watchdog, and the sessions in
which each page's Python examples run."""

from __future__ import annotations

import faulthandler
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from sessions import PythonSessions

# The faked sysfs tree comes from the command line's tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cli"))

WATCHDOG_S = 120


@pytest.fixture(autouse=True)
def watchdog() -> Iterator[None]:
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def python_sessions() -> Iterator[PythonSessions]:
    sessions = PythonSessions()
    yield sessions
    sessions.close()
