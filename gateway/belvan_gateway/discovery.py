"""Home Assistant MQTT discovery: one device-based config message per
module, with a component for each point and command, and availability
wired to the gateway's, the bus's and the module's status topics (all
three must say online)."""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version
from typing import Any

from .config import Command, Config, Module
from .topics import Topics
from .values import encode

# A failed read publishes no value: keep the entity's last state then (the
# module's availability says when there is none).
VALUE_TEMPLATE = "{{ value_json.value if value_json.value is defined else this.state }}"
BINARY_TEMPLATE = ("{{ ('ON' if value_json.value else 'OFF') if value_json.value is defined "
                   "else ('ON' if this.state == 'on' else 'OFF') }}")
COMMAND_COMPONENTS = {"simple": "button", "byte": "number", "word": "number", "data": "text"}


def _version() -> str:
    try:
        return version("belvan")
    except PackageNotFoundError:
        return "unknown"


def entity_id(topics: Topics, bus: str, module: str, name: str) -> str:
    """The unique_id of a point's or command's component."""
    return f"{topics.discovery_id(bus, module)}_{name}"


def _command_component(topics: Topics, bus: str, module: Module, command: Command) -> dict[str, Any]:
    component: dict[str, Any] = {
        "platform": COMMAND_COMPONENTS[command.operation],
        "name": command.name,
        "unique_id": entity_id(topics, bus, module.name, command.name),
        "command_topic": topics.command_set(bus, module.name, command.name),
    }
    if command.operation in ("byte", "word"):
        low, high = command.argument_range
        component.update(min=low, max=high, step=1, mode="box")
    elif command.operation == "data":
        component["max"] = command.data_limit * (2 if command.format != "text" else 1)
    elif command.operation == "simple":
        component["payload_press"] = "PRESS"
    return component


def device_config(config: Config, topics: Topics, bus: str, module: Module) -> bytes:
    uid = topics.discovery_id(bus, module.name)
    components: dict[str, Any] = {}
    for point in config.points_of(module.name):
        component: dict[str, Any] = {
            "platform": point.component,
            "name": point.name,
            "unique_id": entity_id(topics, bus, module.name, point.name),
            "state_topic": topics.point(bus, module.name, point.name),
            "value_template": BINARY_TEMPLATE if point.component == "binary_sensor" else VALUE_TEMPLATE,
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
        "origin": {"name": "belvan-gateway", "sw_version": _version()},
        "components": components,
        "availability": [{"topic": topics.gateway_status}, {"topic": topics.bus_status(bus)},
                         {"topic": topics.module_status(bus, module.name)}],
        "availability_mode": "all",
        "qos": 1,
    })
