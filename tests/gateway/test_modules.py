"""A dead module goes offline after N failures in a row, is probed with
back-off at one exchange a step while the others keep their turns, and
comes back on its first answer."""

from __future__ import annotations

import os

from belvan_sim import Module, Silence
from gwsupport import eventually, gateway_config

ALIVE, DEAD = 0x31, 0x40
THRESHOLD = 3
STEPS = [0.2, 0.4, 0.8, 1.0, 1.0]  # the probe back-off of gateway_config: doubling from 0.2 up to 1.0


class Switchable(Module):
    """Silent while its flag file exists."""

    def __init__(self, address: int, flag: str) -> None:
        super().__init__(address, ask_longs={0x01: 4242})
        self.flag = flag

    def handle(self, request: bytes):
        return Silence() if os.path.exists(self.flag) else super().handle(request)


def test_a_dead_module_goes_offline_is_probed_with_back_off_and_comes_back(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    flag = tmp_path / "dead"
    flag.touch()
    bus = start_bus([Module(ALIVE, ask_longs={0x01: 7}), Switchable(DEAD, str(flag))])
    points = [{"module": name, "name": "value", "operation": "long", "command": 0x01, "period": 0.1}
              for name in ("alive", "dead")]
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "alive", "bus": "bus1", "address": ALIVE},
                             {"name": "dead", "bus": "bus1", "address": DEAD}], points,
                            gateway={"failure_threshold": THRESHOLD})
    gateway = start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    availability = "belvan/gw/bus1/dead/availability"
    offline = live.wait_for(availability, lambda m: m.payload == b"offline")
    # Offline at the third failure in a row, not before and not after.
    failed_before = [m for m in live.on("belvan/gw/bus1/dead/value") if m.at <= offline.at]
    assert len(failed_before) == THRESHOLD and all(m.json()["state"] == "DSC" for m in failed_before)

    # Probes: one exchange a step, each step at least as long as the back-off says.
    probes = eventually(lambda: (lambda p: p if len(p) >= len(STEPS) + 1 else None)(
        [m.json()["timestamp"] for m in live.on("belvan/gw/bus1/dead/value")][THRESHOLD - 1:]),
        what="five probes of the dead module")
    gaps = [b - a for a, b in zip(probes, probes[1:])]
    for gap, step in zip(gaps, STEPS):
        assert gap >= step - 0.002, (gaps, STEPS)
    # The bus stays with the others: never two requests to the dead module in a row once it is offline.
    requests = [frame[0] for frame in bus.received()]
    first_probe = [i for i, address in enumerate(requests) if address == DEAD][THRESHOLD]
    assert all(not (a == b == DEAD) for a, b in zip(requests[first_probe:], requests[first_probe + 1:]))
    assert requests.count(ALIVE) > requests.count(DEAD)
    alive_values = [m.json() for m in live.on("belvan/gw/bus1/alive/value")]
    assert alive_values and all(state["value"] == 7 for state in alive_values)
    assert live.last("belvan/gw/bus1/alive/availability").payload == b"online"

    # Back on its first answer.
    flag.unlink()
    back = live.wait_for(availability, lambda m: m.payload == b"online", after=offline.at)
    # The answer that brought it back is the message just before: its first value.
    with live.lock:
        ordered = [m for m in live.messages if m.topic in (availability, "belvan/gw/bus1/dead/value")]
    at = next(i for i, m in enumerate(ordered) if m is back)
    assert ordered[at - 1].json()["value"] == 4242
    assert all("value" not in m.json() for m in ordered[: at - 1] if m.topic.endswith("/value"))
    health = live.wait_for("belvan/gw/bus1/health", lambda m: m.json()["modules"]["dead"]["online"] is True)
    assert health.json()["modules"]["dead"]["failures"] == 0
