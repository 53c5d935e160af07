"""Fixtures that start virtual buses and open their host end."""

from __future__ import annotations

import pytest
from belvan_sim import VirtualBus
from simhost import Host


@pytest.fixture
def start_bus():
    """Start a VirtualBus with the given arguments; gives (bus, host), the
    host's terminal set to ``rate`` bit/s if given."""
    started: list[tuple[VirtualBus, Host]] = []

    def start(*args, rate: int | None = None, **kwargs) -> tuple[VirtualBus, Host]:
        bus = VirtualBus(*args, **kwargs)
        host = Host(bus.start(), rate)
        started.append((bus, host))
        return bus, host

    yield start
    for bus, host in started:
        host.close()
        errors = bus.errors() if bus.pid is not None else []
        bus.close()
        assert not errors, "a module handler failed:\n" + "\n".join(errors)
