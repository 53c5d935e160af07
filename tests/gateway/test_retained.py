"""The retained topics a bus's worker publishes are those that the check
counts when it bounds queue_size by the MQTT client's message ids."""

from __future__ import annotations

from belvan_gateway.config import parse, retained_topics
from belvan_sim.demo import demo_modules
from gwsupport import gateway_config, to_toml


def test_the_check_counts_every_retained_topic_of_a_bus(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.1},
         {"module": "probe", "name": "status", "operation": "byte", "command": 0x02, "period": 0.1},
         {"module": "probe", "name": "identity", "operation": "data", "command": 0x01, "period": 0.1}],
        [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30},
         {"module": "probe", "name": "gain", "operation": "byte", "command": 0x21}],
        homeassistant={"discovery": True})
    start_gateway(config)
    topics = ("belvan/gw/bus1/#", "homeassistant/device/#")
    live = subscribe(broker.port, topics)
    for point in ("counter", "status", "identity"):
        live.wait_for(f"belvan/gw/bus1/probe/{point}")
    live.wait_for("belvan/gw/bus1/health")
    live.publish("belvan/gw/bus1/probe/gain/set", "4")  # done, its argument is the gain's state
    live.wait_for("belvan/gw/bus1/probe/gain")
    # A newcomer gets the broker's retained store first, then what is published live.
    newcomer = subscribe(broker.port, topics)
    newcomer.wait_for("belvan/gw/bus1/probe/counter", lambda m: not m.retain)
    with newcomer.lock:
        retained = {m.topic for m in newcomer.messages if m.retain}
    assert len(retained) == retained_topics(parse(to_toml(config)), "bus1"), sorted(retained)
