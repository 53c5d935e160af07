"""Home Assistant's device-based discovery: one config message per module,
its components wired to the gateway's topics, sent again whenever Home
Assistant comes online."""

from __future__ import annotations

from belvan_sim.demo import demo_modules
from gwsupport import gateway_config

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
