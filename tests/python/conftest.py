"""Shared fixtures: pseudo-terminals and scripted virtual buses."""

from __future__ import annotations

import contextlib
import os
from typing import Callable, Iterator

import pytest

import belvan
from belvan_sim import VirtualBus

@pytest.fixture
def pty_path() -> Iterator[str]:
    """The slave path of a fresh pseudo-terminal in its default (cooked) mode."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(slave)
        os.close(master)


Line = Callable[..., "tuple[belvan.RS485, VirtualBus]"]


@pytest.fixture
def line() -> Iterator[Line]:
    """Factory of (device, bus) pairs on a scripted virtual bus.

    ``line(reply, ...)`` answers the n-th request with the n-th script item
    and opens an RS485 on it at ``rate`` kbit/s (115 unless given); other
    keyword arguments go to VirtualBus. The buses stop at the end of the test.
    """
    with contextlib.ExitStack() as stack:

        def make(*script: object, rate: int = 115, **options: object) -> "tuple[belvan.RS485, VirtualBus]":
            bus = VirtualBus(script=list(script), **options)
            path = stack.enter_context(bus)
            return belvan.RS485(path, rate), bus

        yield make
