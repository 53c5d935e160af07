"""Fixtures for the command line: virtual buses and a fake tap."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import pytest
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from cli_support import Tap

@pytest.fixture
def demo_bus() -> Iterator[VirtualBus]:
    """The demo probe at address 5 on a running virtual bus."""
    bus = VirtualBus(demo_modules())
    bus.start()
    yield bus
    bus.close()


@pytest.fixture
def scripted_bus() -> Iterator:
    """Factory of running scripted buses: ``scripted_bus(reply, ...)``."""
    with contextlib.ExitStack() as stack:

        def start(*script: object, **options: object) -> VirtualBus:
            bus = VirtualBus(script=list(script), **options)
            stack.enter_context(bus)
            return bus

        yield start


@pytest.fixture
def tap() -> Iterator[Tap]:
    tap = Tap()
    yield tap
    tap.close()
