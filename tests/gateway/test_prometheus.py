"""The Prometheus page, read with prometheus_client's own parser."""

from __future__ import annotations

import os
import signal
import time
import urllib.request

import pytest
from belvan_gateway.health import BusHealth
from belvan_gateway.metrics import GatewayCollector
from belvan_sim.demo import demo_modules
from gwsupport import eventually, free_port, gateway_config
from prometheus_client.parser import text_string_to_metric_families


def scrape(port: int) -> dict[str, list]:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as page:
        text = page.read().decode()
    return {family.name: family.samples for family in text_string_to_metric_families(text)}


def sample(families: dict, name: str, **labels: str) -> float:
    for family in families.values():
        for s in family:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
    raise KeyError(f"{name} {labels}")


def test_the_prometheus_page_holds_values_outcomes_and_round_trips(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    port = free_port()
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "probe", "bus": "bus1", "address": 5}, {"name": "ghost", "bus": "bus1", "address": 0x7E}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05},
         {"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0.05,
          "scale": 0.001},
         {"module": "probe", "name": "label", "operation": "data", "command": 0x03, "period": 0.05},
         {"module": "probe", "name": "nothing", "operation": "word", "command": 0x7F, "period": 0.05},
         {"module": "ghost", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05}],
        prometheus={"port": port})
    start_gateway(config)
    before = time.time()

    def ready():
        try:
            families = scrape(port)
            return families if sample(families, "belvan_gateway_exchanges_total", module="ghost", outcome="DSC") >= 3 \
                else None
        except (OSError, KeyError):
            return None

    families = eventually(ready, what="a page with the dead module's failures")
    assert sample(families, "belvan_gateway_info", gateway="gw") == 1
    assert sample(families, "belvan_gateway_bus_up", bus="bus1") == 1
    assert sample(families, "belvan_gateway_module_up", module="probe") == 1
    assert sample(families, "belvan_gateway_module_up", module="ghost") == 0
    assert sample(families, "belvan_gateway_point_value", module="probe", point="counter") == 4660
    assert sample(families, "belvan_gateway_point_value", module="probe", point="temperature") == -12.345
    success = sample(families, "belvan_gateway_point_last_success_timestamp_seconds", module="probe", point="counter")
    assert before - 5 <= success <= time.time()
    with_value = {(s.labels["module"], s.labels["point"]) for s in families["belvan_gateway_point_value"]}
    assert ("probe", "label") not in with_value  # bytes are no number
    assert ("ghost", "counter") not in with_value and ("probe", "nothing") not in with_value  # never read
    assert sample(families, "belvan_gateway_exchanges_total", module="probe", outcome="value") > 0
    assert sample(families, "belvan_gateway_exchanges_total", module="probe", outcome="ACN") > 0
    buckets = [s for s in families["belvan_gateway_round_trip_seconds"]
               if s.name.endswith("_bucket") and s.labels["module"] == "probe"]
    counts = [s.value for s in buckets]
    assert counts == sorted(counts) and buckets[-1].labels["le"] == "+Inf"
    answered = sum(sample(families, "belvan_gateway_exchanges_total", module="probe", outcome=o)
                   for o in ("value", "ACN"))
    assert counts[-1] <= answered  # DSC is no round trip
    assert sample(families, "belvan_gateway_round_trip_seconds_count", module="ghost") == 0
    assert 0 < sample(families, "belvan_gateway_duty_cycle", bus="bus1") <= 1
    assert sample(families, "belvan_gateway_mqtt_connected", bus="bus1") == 1
    assert sample(families, "belvan_gateway_worker_restarts_total", bus="bus1") == 0


def test_a_restarted_worker_counts_as_up_only_once_it_has_reported(tmp_path, broker, start_bus, start_gateway):
    bus = start_bus(demo_modules())
    port = free_port()
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05}],
        prometheus={"port": port})
    gateway = start_gateway(config)

    def page() -> dict:
        try:
            return scrape(port)
        except OSError:
            return {}

    def reading() -> bool:
        try:
            families = page()
            return sample(families, "belvan_gateway_exchanges_total", module="probe", outcome="value") > 0
        except KeyError:
            return False

    eventually(reading, what="the bus read")
    (worker,) = eventually(gateway.workers, what="the worker")
    os.kill(worker, signal.SIGSTOP)  # its last report says the bus is open
    bus.close()  # and the next worker will find no device
    os.kill(worker, signal.SIGKILL)
    pages: list[dict] = []

    def reported_anew() -> bool:
        families = page()
        if not families or sample(families, "belvan_gateway_worker_restarts_total", bus="bus1") == 0:
            return False  # the supervisor has not seen the death yet
        pages.append(families)
        try:
            sample(families, "belvan_gateway_exchanges_total", module="probe", outcome="value")
        except KeyError:
            return True  # a snapshot of the new worker: it never had the bus
        return False

    eventually(reported_anew, what="the new worker's report")
    assert [sample(families, "belvan_gateway_bus_up", bus="bus1") for families in pages] == [0] * len(pages)


def test_the_settling_counts_add_up_over_the_engines_a_bus_had():
    # The device lost and opened again: the engine closed counts on with the new one's.
    health = BusHealth("bus1", ["probe"], [("probe", "counter", True, 1.0)], settle="adaptive")
    health.settle_closed({"short_settles": 5, "widened": 2, "waited_before_talk": 1})
    snapshot = health.snapshot({"connected": True, "reconnects": 0, "dropped": 0, "queued": 0},
                               {"short_settles": 3, "widened": 0, "waited_before_talk": 4})
    assert snapshot["settle"] == {"rule": "adaptive", "short_settles": 8, "widened": 2, "waited_before_talk": 5}
    collector = GatewayCollector("gw", lambda: {"bus1": {"alive": True, "reported": True, "restarts": 0,
                                                         "snapshot": snapshot}})
    (settle,) = [metric for metric in collector.collect() if metric.name == "belvan_gateway_settle"]
    assert {s.labels["event"]: s.value for s in settle.samples if s.name.endswith("_total")} == \
        {"short_settles": 8, "widened": 2, "waited_before_talk": 5}


def test_the_poll_demand_is_the_bus_time_the_periods_ask_for():
    health = BusHealth("bus1", ["probe", "meter", "ghost"],
                       [("probe", "fast", True, 0.5), ("probe", "slow", True, 10.0), ("probe", "free", True, 0.0),
                        ("probe", "unread", True, 1.0), ("meter", "power", True, 2.0), ("ghost", "counter", True, 1.0)])
    assert health.poll_demand() == 0  # nothing read yet
    for module, point, busy in (("probe", "fast", 0.01), ("probe", "slow", 0.05), ("probe", "free", 0.01),
                                ("meter", "power", 0.004), ("ghost", "counter", 0.03)):
        health.read(module, point, busy)
    health.modules["probe"].online = True  # meter: not known yet, counts
    health.modules["ghost"].online = False  # offline: probed instead of read
    assert health.poll_demand() == pytest.approx(0.01 / 0.5 + 0.05 / 10 + 0.004 / 2)
    health.read("probe", "fast", 0.02)  # a slower read moves the estimate a fifth of the way
    assert health.poll_demand() == pytest.approx(0.012 / 0.5 + 0.05 / 10 + 0.004 / 2)
    health.modules["ghost"].online = True
    assert health.poll_demand() == pytest.approx(0.012 / 0.5 + 0.05 / 10 + 0.004 / 2 + 0.03)
    snapshot = health.snapshot({"connected": True, "reconnects": 0, "dropped": 0, "queued": 0})
    assert snapshot["poll_demand"] == round(health.poll_demand(), 4)
    collector = GatewayCollector("gw", lambda: {"bus1": {"alive": True, "reported": True, "snapshot": snapshot}})
    families = {family.name: family.samples for family in collector.collect()}
    assert sample(families, "belvan_gateway_poll_demand", bus="bus1") == snapshot["poll_demand"]
    # meter has neither answered nor failed yet: no alarm for it
    assert {s.labels["module"]: s.value for s in families["belvan_gateway_module_up"]} == {"probe": 1, "ghost": 1}
    periods = {s.labels["point"]: s.value for s in families["belvan_gateway_point_period_seconds"]}
    assert periods == {"fast": 0.5, "slow": 10.0, "free": 0.0, "unread": 1.0, "power": 2.0, "counter": 1.0}
