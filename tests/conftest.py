"""The watchdog of every Python suite below this folder."""

from __future__ import annotations

import faulthandler
from collections.abc import Iterator

import pytest

# A test that hangs dumps every stack and ends the run instead of blocking CI;
# the bus processes notice that their parent is gone and stop too.
WATCHDOG_S = 120


@pytest.fixture(autouse=True)
def watchdog() -> Iterator[None]:
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
