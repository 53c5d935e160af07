"""The port over the exchange engine: what a lost adapter does to an
exchange handed over after it."""

from __future__ import annotations

import select

from belvan_gateway.port import Port
from belvan_sim import Module


def test_an_exchange_handed_over_as_the_adapter_is_lost_comes_back_unsent(start_bus):
    bus = start_bus([Module(0x21, ask_words={0x01: 7})])
    port = Port.open(bus.path, 115, 0.05, 0.2)
    try:
        assert port.read_point("word", 0x21, 0x01).value == 7
        bus.close()  # the adapter unplugged
        port.submit_read("first", "word", 0x21, 0x01)
        # The engine has lost the adapter, and the port has not taken that outcome yet.
        assert select.select([port.outcomes_fileno()], [], [], 10)[0]
        assert port.has_room
        port.submit_read("second", "word", 0x21, 0x01)
        assert [(job, outcome.kind) for job, outcome in port.outcomes()] == [("first", "lost"), ("second", "cancelled")]
        assert port.lost is not None and not port.has_room
    finally:
        port.close()
