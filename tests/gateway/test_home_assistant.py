"""The discovery against a real Home Assistant core (hasupport.py): the
example's probe becomes one device with its eight entities, whose states
are what the gateway read, also in a display unit the user picked and
while reads fail; they go unavailable with the bus and with the module and
come back as numbers; its buttons, numbers and texts send commands and
show what the module took; after Home Assistant's restart all of it is
discovered again; and its log has no warning or error about any of it.

One Home Assistant, started twice; its first install takes minutes, then
it is cached (hasupport.environment)."""

from __future__ import annotations

import math
import os
import sys
from pathlib import Path

import pytest
from belvan_sim import Silence
from belvan_sim.demo import PRESSURE, TEMPERATURE, DemoProbe
from gwsupport import ROOT, eventually, gateway_config, read_ok
from hasupport import HA_VERSION, HA_WAIT, HomeAssistant, environment, wait_state

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

PREFIX = "belvan/demo/demo"
DEVICE_ID = "demo_demo_probe"
ENTITIES = {  # unique_id's last part: the entity's domain
    "counter": "sensor", "temperature": "sensor", "pressure": "sensor", "status": "sensor", "identity": "sensor",
    "trigger": "button", "interval": "number", "label": "text",
}


class Probe(DemoProbe):
    """The demo probe, silent while its flag file ``away`` exists, and
    silent to the reads of temperature and pressure while ``lossy`` does
    (its other points answer, so that it stays online)."""

    def __init__(self, folder: str) -> None:
        super().__init__()
        self.away = os.path.join(folder, "away")
        self.lossy = os.path.join(folder, "lossy")

    def handle(self, request: bytes):
        if os.path.exists(self.away):
            return Silence()
        if os.path.exists(self.lossy) and len(request) == 2 and request[1] in (TEMPERATURE, PRESSURE):
            return Silence()
        return super().handle(request)


def example_config(broker_port: int, device: Path) -> dict:
    """examples/gateway.toml's modules, points and commands on the test's
    broker and bus, polled faster."""
    example = tomllib.loads((ROOT / "examples" / "gateway.toml").read_text())
    points = [{**point, "period": min(point["period"], 0.5)} for point in example["points"]]
    config = gateway_config(broker_port, [{"name": "demo", "device": str(device)}], example["modules"], points,
                            example["commands"], homeassistant={"discovery": True},
                            gateway={"id": "demo", "failure_threshold": 3})
    return config


def numeric(state: dict) -> bool:
    try:
        return math.isfinite(float(state["state"]))
    except ValueError:
        return False


def our_lines(ha: HomeAssistant, ids: dict[str, str]) -> list[str]:
    """Warnings and errors of Home Assistant's log about the gateway's
    device, entities or topics, and all of its MQTT integration's."""
    marks = ("belvan/", "belvan-gateway", DEVICE_ID, "homeassistant/device/", "[homeassistant.components.mqtt", *ids.values())
    return [line for line in ha.log_lines("WARNING", "ERROR") if any(mark in line for mark in marks)]


def counted(ha: HomeAssistant, ids: dict[str, str]) -> None:
    """Press the trigger in Home Assistant; return once it shows the
    counter one higher, which the module counted and the gateway read back."""
    counter = int(float(wait_state(ha, ids["counter"], numeric, "a count")["state"]))
    ha.service("button", "press", entity_id=ids["trigger"])
    wait_state(ha, ids["counter"], lambda s: numeric(s) and int(float(s["state"])) == counter + 1, "counted up")


@pytest.fixture(scope="module")
def ha_env() -> Path:
    return environment()


def test_home_assistant_shows_the_gateway_s_device_values_availability_and_commands(
        ha_env, tmp_path, broker, subscribe, start_bus, start_gateway):
    live = subscribe(broker.port, ("belvan/#", "homeassistant/#"))
    ha = HomeAssistant(ha_env, tmp_path / "ha")
    try:
        ha.start()
        ha.onboard()
        ha.add_mqtt(broker.port)
        bus = start_bus([Probe(str(tmp_path))])
        start_gateway(example_config(broker.port, tmp_path / "bus"))

        # The device and its eight entities, by the unique ids the discovery gave.
        def registered() -> dict:
            entries = ha.websocket({"type": "config/entity_registry/list"})[0]
            ours = {e["unique_id"]: e for e in entries if e["platform"] == "mqtt"
                    and e["unique_id"].startswith(DEVICE_ID + "_")}
            return ours if len(ours) == len(ENTITIES) else {}

        entries = eventually(registered, HA_WAIT, "the eight entities registered")
        ids = {uid.removeprefix(DEVICE_ID + "_"): entry["entity_id"] for uid, entry in entries.items()}
        assert {name: entity.split(".")[0] for name, entity in ids.items()} == ENTITIES
        devices = ha.websocket({"type": "config/device_registry/list"})[0]
        (device,) = [d for d in devices if ["mqtt", DEVICE_ID] in d["identifiers"]]
        assert (device["name"], device["manufacturer"], device["model"]) == ("probe", "belvan", "demo probe")
        assert {entry["device_id"] for entry in entries.values()} == {device["id"]}
        assert device["sw_version"] is None or isinstance(device["sw_version"], str)

        # The states are what the gateway read.
        read = {name: live.wait_for(f"{PREFIX}/probe/{name}", read_ok).json()["value"]
                for name in ("counter", "temperature", "pressure", "status", "identity")}
        assert read["temperature"] == -12.345 and read["pressure"] == 101325
        for name, value in read.items():
            state = wait_state(ha, ids[name], lambda s, v=value: s["state"] not in ("unknown", "unavailable"),
                               "a value", HA_WAIT)
            if isinstance(value, str):
                assert state["state"] == value
            else:
                assert float(state["state"]) == pytest.approx(value), (name, state)
        assert wait_state(ha, ids["temperature"], numeric, "a number")["attributes"]["unit_of_measurement"] == "°C"

        # A display unit picked, then reads that fail: the last value read
        # stays, converted once.
        ha.websocket({"type": "config/entity_registry/update", "entity_id": ids["temperature"],
                      "options_domain": "sensor", "options": {"unit_of_measurement": "°F"}},
                     {"type": "config/entity_registry/update", "entity_id": ids["pressure"],
                      "options_domain": "sensor", "options": {"unit_of_measurement": "kPa"}})
        fahrenheit = -12.345 * 9 / 5 + 32
        wait_state(ha, ids["temperature"], lambda s: s["attributes"].get("unit_of_measurement") == "°F"
                   and float(s["state"]) == pytest.approx(fahrenheit, abs=0.01), "shown in °F")
        wait_state(ha, ids["pressure"], lambda s: float(s["state"]) == pytest.approx(101.325, abs=0.001), "in kPa")
        (tmp_path / "lossy").touch()
        failed = live.wait_for(f"{PREFIX}/probe/temperature", lambda m: m.json().get("state") == "DSC")
        # Three failed reads of each after the first.
        live.wait_for(f"{PREFIX}/probe/pressure", lambda m: m.at > failed.at and m.json().get("state") == "DSC"
                      and sum(1 for x in live.on(m.topic) if x.at >= failed.at and "value" not in x.json()) >= 3)
        live.wait_for(f"{PREFIX}/probe/temperature", lambda m: sum(
            1 for x in live.on(m.topic) if x.at >= failed.at and "value" not in x.json()) >= 3)
        # Home Assistant takes the messages of its connection in order: once
        # it shows the counter a trigger sent later, it has taken the failures.
        counted(ha, ids)
        for entity, expected in ((ids["temperature"], fahrenheit), (ids["pressure"], 101.325)):
            state = ha.state(entity)
            assert state is not None and float(state["state"]) == pytest.approx(expected, abs=0.01), state
        (tmp_path / "lossy").unlink()
        live.wait_for(f"{PREFIX}/probe/temperature", read_ok, after=failed.at)

        # The bus away, and back.
        bus.close()
        lost = live.wait_for(f"{PREFIX}/status", lambda m: m.payload == b"offline" and m.at > failed.at)
        for name in ENTITIES:
            wait_state(ha, ids[name], lambda s: s["state"] == "unavailable", "unavailable with the bus")
        start_bus([Probe(str(tmp_path))])
        online = live.wait_for(f"{PREFIX}/status", lambda m: m.payload == b"online" and m.at > lost.at)
        for name in ("counter", "temperature", "pressure", "status"):
            wait_state(ha, ids[name], numeric, "a number again, with the bus")
        # A new probe counts from 4660 again.
        count = live.wait_for(f"{PREFIX}/probe/counter", read_ok, after=online.at).json()["value"]
        wait_state(ha, ids["counter"], lambda s: numeric(s) and float(s["state"]) == count, "the new probe's count")

        # Commands through Home Assistant's services; numbers and texts show what the module took.
        counted(ha, ids)
        ha.service("number", "set_value", entity_id=ids["interval"], value=250)
        live.wait_for(f"{PREFIX}/probe/interval/result", lambda m: m.json()["outcome"] == "DONE")
        wait_state(ha, ids["interval"], lambda s: s["state"] not in ("unknown", "unavailable")
                   and float(s["state"]) == 250, "the interval set")
        ha.service("text", "set_value", entity_id=ids["label"], value="bench A")
        result = live.wait_for(f"{PREFIX}/probe/label/result", lambda m: m.json()["outcome"] == "DONE").json()
        assert result["argument"] == "bench A"
        wait_state(ha, ids["label"], lambda s: s["state"] == "bench A", "the label set")
        label = ha.state(ids["label"])
        assert label["attributes"]["max"] == 16
        # 16 characters that Home Assistant lets through, 32 bytes that the
        # module cannot take: refused, and the text shown stays the one done.
        ha.service("text", "set_value", entity_id=ids["label"], value="ä" * 16)
        refused = live.wait_for(f"{PREFIX}/probe/label/result", lambda m: m.json()["outcome"] == "refused").json()
        assert "32 bytes" in refused["error"]
        assert live.last(f"{PREFIX}/probe/label").json()["value"] == "bench A"  # the state Home Assistant gets
        counted(ha, ids)
        assert ha.state(ids["label"])["state"] == "bench A"

        # The module away: its entities are unavailable. Home Assistant
        # restarts meanwhile: its birth brings the discovery again, and the
        # failed reads it meets in the broker's store are no state. The
        # module back: numbers again, the ones the module gives.
        (tmp_path / "away").touch()
        away = live.wait_for(f"{PREFIX}/probe/availability", lambda m: m.payload == b"offline")
        for name in ENTITIES:
            wait_state(ha, ids[name], lambda s: s["state"] == "unavailable", "unavailable with its module")
        configs = len(live.on(f"homeassistant/device/{DEVICE_ID}/config"))
        ha.stop()
        ha.start()
        live.wait_for(f"homeassistant/device/{DEVICE_ID}/config", lambda m: len(live.on(m.topic)) > configs,
                      wait=HA_WAIT)
        for name in ENTITIES:
            wait_state(ha, ids[name], lambda s: s["state"] == "unavailable", "unavailable after the restart", HA_WAIT)
        (tmp_path / "away").unlink()
        live.wait_for(f"{PREFIX}/probe/availability", lambda m: m.payload == b"online" and m.at > away.at)
        for name in ("counter", "temperature", "pressure", "status"):
            wait_state(ha, ids[name], numeric, "a number again, with its module", HA_WAIT)
        wait_state(ha, ids["identity"], lambda s: s["state"] == read["identity"], "its identity again")
        assert float(ha.state(ids["temperature"])["state"]) == pytest.approx(fahrenheit, abs=0.01)
        assert float(ha.state(ids["pressure"])["state"]) == pytest.approx(101.325, abs=0.001)
        assert ha.state(ids["label"])["state"] == "bench A" and float(ha.state(ids["interval"])["state"]) == 250

        assert our_lines(ha, ids) == [], f"Home Assistant {HA_VERSION} logged about the gateway's entities"
    finally:
        ha.kill()
