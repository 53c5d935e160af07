"""Home Assistant MQTT discovery: one device-based config message per
module, with a component for each point and command, and availability
wired to the gateway's, the bus's and the module's status topics (all
three must say online)."""

from __future__ import annotations

from typing import Any

from . import gateway_version
from .config import Command, Config, Module, Point
from .topics import Topics
from .values import encode

# A failed read publishes no value. Home Assistant then keeps the last
# value read: a numeric sensor and a binary sensor ignore an empty result.
# Never this.state for them: it is in the display unit the user picked
# (converted again, it drifts at every failed read), and "unavailable"
# while the module is away (no number when it comes back).
NUMBER_TEMPLATE = "{{ value_json.value if value_json.value is defined else '' }}"
BINARY_TEMPLATE = "{{ ('ON' if value_json.value else 'OFF') if value_json.value is defined else '' }}"
# A text sensor takes an empty result as its state: it keeps its own state
# (text is never converted), or none (None) while it has none to keep.
TEXT_TEMPLATE = ("{{ value_json.value if value_json.value is defined else this.state "
                 "if this.state not in ('unavailable', 'unknown') else None }}")
# A number's or a text's state: the argument last sent and done.
COMMAND_STATE_TEMPLATE = "{{ value_json.value }}"
# Device classes whose sensors Home Assistant does not read as numbers.
NOT_NUMERIC_CLASSES = {"enum", "date", "timestamp"}
COMMAND_COMPONENTS = {"simple": "button", "byte": "number", "word": "number", "data": "text"}


def _command_component(topics: Topics, bus: str, module: Module, command: Command) -> dict[str, Any]:
    component: dict[str, Any] = {
        "platform": COMMAND_COMPONENTS[command.operation],
        "name": command.name,
        "unique_id": topics.entity_id(bus, module.name, command.name),
        "command_topic": topics.command_set(bus, module.name, command.name),
    }
    if command.operation in ("byte", "word"):
        low, high = command.argument_range
        component.update(min=low, max=high, step=1, mode="box")
    elif command.operation == "data":
        # Home Assistant counts characters, the gateway bytes: a text of the
        # limit's bytes has at most as many characters, so every text the
        # gateway takes fits (a longer state would be an error there). A
        # text of wider characters can pass Home Assistant and be refused:
        # the state topic then keeps the text last done.
        component["max"] = command.data_limit * (2 if command.format != "text" else 1)
    elif command.operation == "simple":
        component["payload_press"] = "PRESS"
    if command.operation != "simple":
        component.update(state_topic=topics.command_state(bus, module.name, command.name),
                         value_template=COMMAND_STATE_TEMPLATE)
    return component


def _point_template(point: Point) -> str:
    if point.component == "binary_sensor":
        return BINARY_TEMPLATE
    numeric = bool(point.unit) or point.state_class is not None or (
        point.device_class is not None and point.device_class not in NOT_NUMERIC_CLASSES)
    return NUMBER_TEMPLATE if numeric else TEXT_TEMPLATE


def device_config(config: Config, topics: Topics, bus: str, module: Module) -> bytes:
    uid = topics.discovery_id(bus, module.name)
    components: dict[str, Any] = {}
    for point in config.points_of(module.name):
        component: dict[str, Any] = {
            "platform": point.component,
            "name": point.name,
            "unique_id": topics.entity_id(bus, module.name, point.name),
            "state_topic": topics.point(bus, module.name, point.name),
            "value_template": _point_template(point),
        }
        if point.unit and point.component == "sensor":
            component["unit_of_measurement"] = point.unit
        if point.device_class:
            component["device_class"] = point.device_class
        if point.state_class and point.component == "sensor":
            component["state_class"] = point.state_class
        components[point.name] = component
    for command in config.commands_of(module.name):
        components[command.name] = _command_component(topics, bus, module, command)
    device: dict[str, Any] = {"identifiers": [uid], "name": module.name}
    if module.manufacturer:
        device["manufacturer"] = module.manufacturer
    if module.model:
        device["model"] = module.model
    return encode({
        "device": device,
        "origin": {"name": "belvan-gateway", "sw_version": gateway_version()},
        "components": components,
        "availability": [{"topic": topics.gateway_status}, {"topic": topics.bus_status(bus)},
                         {"topic": topics.module_status(bus, module.name)}],
        "availability_mode": "all",
        "qos": 1,
    })
