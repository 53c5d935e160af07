"""Home Assistant's device-based discovery: one config message per module,
its components wired to the gateway's topics, sent again whenever Home
Assistant comes online."""

from __future__ import annotations

import json

import pytest
from belvan_gateway import discovery
from belvan_gateway.config import parse
from belvan_gateway.topics import Topics
from belvan_sim.demo import demo_modules
from gwsupport import gateway_config, to_toml

CONFIG_TOPIC = "homeassistant/device/gw_bus1_probe/config"


def start(tmp_path, broker, start_bus, start_gateway):
    start_bus(demo_modules())
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "probe", "bus": "bus1", "address": 5, "manufacturer": "belvan", "model": "demo probe"}],
        [{"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0.2,
          "scale": 0.001, "unit": "°C", "device_class": "temperature", "state_class": "measurement"},
         {"module": "probe", "name": "ready", "operation": "byte", "command": 0x02, "period": 0.2,
          "component": "binary_sensor"}],
        [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30},
         {"module": "probe", "name": "interval", "operation": "word", "command": 0x20, "min": 1, "max": 60000},
         {"module": "probe", "name": "label", "operation": "data", "format": "text", "max_length": 16}],
        homeassistant={"discovery": True})
    return start_gateway(config)


def test_discovery_describes_each_module_with_its_components_and_availability(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("homeassistant/#", "belvan/#"))
    message = live.wait_for(CONFIG_TOPIC)
    config = message.json()
    assert config["device"] == {"identifiers": ["gw_bus1_probe"], "name": "probe", "manufacturer": "belvan",
                                "model": "demo probe"}
    assert config["origin"]["name"] == "belvan-gateway"
    assert config["availability_mode"] == "all"
    availability = [entry["topic"] for entry in config["availability"]]
    assert availability == ["belvan/gw/status", "belvan/gw/bus1/status", "belvan/gw/bus1/probe/availability"]
    for topic in availability:
        assert live.wait_for(topic).payload == b"online"
    components = config["components"]
    assert set(components) == {"temperature", "ready", "trigger", "interval", "label"}
    temperature = components["temperature"]
    assert temperature["platform"] == "sensor" and temperature["state_topic"] == "belvan/gw/bus1/probe/temperature"
    assert (temperature["unit_of_measurement"], temperature["device_class"], temperature["state_class"]) == \
        ("°C", "temperature", "measurement")
    assert "value_json.value" in temperature["value_template"]
    assert components["ready"]["platform"] == "binary_sensor"
    assert components["trigger"]["platform"] == "button"
    assert components["trigger"]["command_topic"] == "belvan/gw/bus1/probe/trigger/set"
    assert (components["interval"]["platform"], components["interval"]["min"], components["interval"]["max"]) == \
        ("number", 1, 60000)
    assert components["label"]["platform"] == "text" and components["label"]["max"] == 16
    ids = [component["unique_id"] for component in components.values()]
    assert len(set(ids)) == len(ids) and all(uid.startswith("gw_bus1_probe_") for uid in ids)
    # The state topics it names carry values.
    assert live.wait_for(temperature["state_topic"]).json()["value"] == -12.345


def test_discovery_is_sent_again_when_home_assistant_comes_online(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    live = subscribe(broker.port, ("homeassistant/#", "belvan/#"))
    live.publish("homeassistant/status", "online", retain=True)  # retained: met at subscribe, needs no answer
    start(tmp_path, broker, start_bus, start_gateway)
    live.wait_for(CONFIG_TOPIC)
    live.wait_for("belvan/gw/bus1/probe/temperature", lambda m: len(live.on(m.topic)) >= 5)
    assert len(live.on(CONFIG_TOPIC)) == 1
    live.publish("homeassistant/status", "offline")
    live.publish("homeassistant/status", "online")  # Home Assistant restarted
    live.wait_for(CONFIG_TOPIC, lambda m: len(live.on(CONFIG_TOPIC)) == 2)
    assert live.on(CONFIG_TOPIC)[0].payload == live.on(CONFIG_TOPIC)[1].payload
    live.publish("homeassistant/status", "", retain=True)


# What Home Assistant does with a failed read (no "value"): a sensor it
# reads as a number (a unit, a state class, a numeric device class) and a
# binary sensor ignore an empty result and keep the last value read; a
# text sensor keeps its own state. Never this.state where Home Assistant
# converts a number to a display unit, nor "unavailable" as a number.
POINT_KINDS = [
    ({"operation": "long", "unit": "°C", "device_class": "temperature"}, discovery.NUMBER_TEMPLATE),
    ({"operation": "word", "state_class": "total_increasing"}, discovery.NUMBER_TEMPLATE),
    ({"operation": "word", "device_class": "voltage"}, discovery.NUMBER_TEMPLATE),
    ({"operation": "byte", "component": "binary_sensor"}, discovery.BINARY_TEMPLATE),
    ({"operation": "byte"}, discovery.TEXT_TEMPLATE),
    ({"operation": "data", "format": "text"}, discovery.TEXT_TEMPLATE),
    ({"operation": "data", "device_class": "enum"}, discovery.TEXT_TEMPLATE),
]


@pytest.mark.parametrize("settings, template", POINT_KINDS)
def test_a_failed_read_keeps_the_last_value_as_home_assistant_reads_the_point(settings, template):
    config = parse(to_toml(gateway_config(
        1883, [{"name": "bus1", "device": "/dev/ttyS0"}], [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "p", "command": 1, **settings}], homeassistant={"discovery": True})))
    component = json.loads(discovery.device_config(config, Topics("belvan", "gw"), "bus1", config.modules[0]))[
        "components"]["p"]
    assert component["value_template"] == template
    if template != discovery.TEXT_TEMPLATE:
        assert "this.state" not in template and template.endswith("else '' }}")


def test_numbers_and_texts_show_the_argument_last_done_and_take_what_the_gateway_takes():
    config = parse(to_toml(gateway_config(
        1883, [{"name": "bus1", "device": "/dev/ttyS0"}], [{"name": "probe", "bus": "bus1", "address": 5}], [],
        [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30},
         {"module": "probe", "name": "gain", "operation": "byte", "command": 0x21, "max": 10},
         {"module": "probe", "name": "label", "operation": "data", "format": "text", "max_length": 16},
         {"module": "probe", "name": "raw", "operation": "data"}], homeassistant={"discovery": True})))
    components = json.loads(discovery.device_config(config, Topics("belvan", "gw"), "bus1", config.modules[0]))[
        "components"]
    assert "state_topic" not in components["trigger"]
    for name in ("gain", "label", "raw"):
        assert components[name]["state_topic"] == f"belvan/gw/bus1/probe/{name}"
        assert components[name]["value_template"] == "{{ value_json.value }}"
    # Home Assistant counts characters: every text of 16 bytes has at most 16, hex two a byte.
    assert (components["label"]["max"], components["raw"]["max"]) == (16, 248)
    assert (components["gain"]["min"], components["gain"]["max"]) == (0, 10)
