"""Past one machine: the gateway's broker on its own host, bridged to a
central broker over TLS, with the configuration of the documentation (only
its ports, files, password and timings changed here). Values go up,
commands come down, and the central side can tell a gateway that died
from a link that is down."""

from __future__ import annotations

import os
import re
import signal
from pathlib import Path

import pytest
from belvan_sim.demo import demo_modules
from gwsupport import ROOT, SECRET, Broker, eventually, gateway_config, passwords
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

PAGE = ROOT / "docs" / "gateway-deployment.md"
OPERATOR = ("operator", "0perator-Pa55")
BASE = "belvan/lab1/bus1/probe"
STATE = "bridges/lab1/state"


def page_block(first_words: str) -> list[str]:
    """The lines of the page's code block that holds a line starting with ``first_words``."""
    for block in re.findall(r"^```text\n(.*?)^```", PAGE.read_text(encoding="utf-8"), re.S | re.M):
        lines = block.splitlines()
        if any(line.startswith(first_words) for line in lines):
            return lines
    raise AssertionError(f"{PAGE.name} has no block with a line {first_words!r}")


def adapted(lines: list[str], changes: dict[str, str | None]) -> str:
    """The block with each line in ``changes`` replaced (None: dropped); each must be there."""
    missing = [line for line in changes if line not in lines]
    assert not missing, f"the page's block no longer has these lines: {missing}"
    kept = [changes.get(line, line) for line in lines]
    return "".join(line + "\n" for line in kept if line is not None)


@pytest.fixture
def central(tmp_path: Path, make_broker, pki: Path) -> Broker:
    """The central broker of the page: TLS, client certificates, passwords and the ACL."""
    (tmp_path / "acl").write_text(adapted(page_block("user operator"), {}))
    passwords(tmp_path / "central-passwd", {"lab1": SECRET, OPERATOR[0]: OPERATOR[1]})
    conf = adapted(page_block("acl_file"), {
        "listener 8883": None, "allow_anonymous false": None,  # the test's broker has its own listener
        "cafile /etc/mosquitto/certs/ca.crt": f"cafile {pki / 'ca.crt'}",
        "certfile /etc/mosquitto/certs/central.crt": f"certfile {pki / 'server.crt'}",
        "keyfile /etc/mosquitto/certs/central.key": f"keyfile {pki / 'server.key'}",
        "password_file /etc/mosquitto/passwd": f"password_file {tmp_path / 'central-passwd'}",
        "acl_file /etc/mosquitto/acl": f"acl_file {tmp_path / 'acl'}",
    })
    return make_broker(conf, anonymous=False)


@pytest.fixture
def local(make_broker, central: Broker, pki: Path) -> Broker:
    """The gateway host's broker of the page, bridged to ``central``."""
    conf = adapted(page_block("connection central"), {
        "listener 1883 127.0.0.1": None, "allow_anonymous true": None,
        "address central.example.net:8883": f"address 127.0.0.1:{central.port}",
        "bridge_cafile /etc/mosquitto/certs/central-ca.crt": f"bridge_cafile {pki / 'ca.crt'}",
        "bridge_certfile /etc/mosquitto/certs/lab1.crt": f"bridge_certfile {pki / 'client.crt'}",
        "bridge_keyfile /etc/mosquitto/certs/lab1.key": f"bridge_keyfile {pki / 'client.key'}",
        "remote_password ChangeMe-lab1": f"remote_password {SECRET}",
        # A link that is down is noticed after 1.5 keep-alives: short here.
        "keepalive_interval 30": "keepalive_interval 5",
        "restart_timeout 2 30": "restart_timeout 1",
    })
    return make_broker(conf)


def central_subscriber(subscribe, central: Broker, pki: Path, topics=("belvan/#", "bridges/#")):
    return subscribe(central.port, topics, credentials=OPERATOR,
                     tls={"ca_certs": str(pki / "ca.crt"), "certfile": str(pki / "client.crt"),
                          "keyfile": str(pki / "client.key")})


def start(tmp_path: Path, local: Broker, start_bus, start_gateway, period: float):
    bus = start_bus(demo_modules())
    config = gateway_config(
        local.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": period}],
        [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30, "read_back": "counter"},
         {"module": "probe", "name": "gain", "operation": "byte", "command": 0x21, "max": 10}],
        gateway={"id": "lab1"})
    return bus, start_gateway(config)


def frames(bus) -> list[str]:
    return [frame.hex(" ") for frame in bus.received()]


def test_values_go_up_and_commands_come_down_through_the_bridge(
        tmp_path, central, local, pki, subscribe, start_bus, start_gateway):
    bus, gateway = start(tmp_path, local, start_bus, start_gateway, period=3600)  # one read: the bus stays quiet
    here = subscribe(local.port, ("belvan/#",))
    there = central_subscriber(subscribe, central, pki)
    assert there.wait_for(STATE).payload == b"1"
    # The value read on the bus reaches the centre as the gateway published it, retained.
    value = here.wait_for(f"{BASE}/counter")
    assert value.json()["value"] == 4660
    assert there.wait_for(f"{BASE}/counter").payload == value.payload
    assert central_subscriber(subscribe, central, pki, (f"{BASE}/counter",)).wait_for(f"{BASE}/counter").retain
    there.wait_for("belvan/lab1/bus1/status", lambda m: m.payload == b"online")  # the gateway listens for commands
    bus.clear()

    # A command from the centre reaches the bus, with its exact bytes; its result goes back up.
    there.publish(f"{BASE}/trigger/set", "PRESS")
    result = there.wait_for(f"{BASE}/trigger/result").json()
    assert result["outcome"] == "DONE" and result["read_back"]["value"] == 4661
    # MQTT 5 across the bridge: the response topic and the correlation data arrive, and the
    # answer comes back up when the response topic lies in what the bridge carries up.
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = "belvan/lab1/replies/operator"
    properties.CorrelationData = b"request-7"
    there.publish(f"{BASE}/gain/set", "4", properties=properties)
    reply = there.wait_for("belvan/lab1/replies/operator")
    assert reply.json()["outcome"] == "DONE" and reply.properties.CorrelationData == b"request-7"
    # A retained command never runs: its retain flag crosses the bridge; nor does one not configured.
    there.publish(f"{BASE}/trigger/set", "PRESS", retain=True)
    refused = there.wait_for(f"{BASE}/trigger/result", lambda m: m.json()["outcome"] == "refused").json()
    assert "retained" in refused["error"]
    there.publish(f"{BASE}/trigger/set", "", retain=True)  # clears both stores; refused too
    there.publish(f"{BASE}/reboot/set", "PRESS")
    eventually(lambda: [r for r in gateway.events("command_refused") if "reboot" in r["message"]],
               what="the unknown command refused")
    assert frames(bus) == ["05 30 d1 c0", "05 10 31 c0",  # trigger, its read-back
                           "05 21 04 67 c0"]  # gain 4
    # Each command ran once and came up once: the bridge sends nothing back where it came from.
    assert len(there.on(f"{BASE}/gain/set")) == 1 and len(here.on(f"{BASE}/gain/set")) == 1


def test_the_centre_tells_a_link_that_is_down_from_a_gateway_that_died(
        tmp_path, central, local, pki, subscribe, start_bus, start_gateway):
    _, gateway = start(tmp_path, local, start_bus, start_gateway, period=0.2)
    here = subscribe(local.port, (f"{BASE}/counter",))
    there = central_subscriber(subscribe, central, pki)
    there.wait_for(STATE, lambda m: m.payload == b"1")
    first = there.wait_for(f"{BASE}/counter", lambda m: not m.retain)

    # The link drops: another client takes the bridge's client id at the centre, which
    # closes the bridge's connection. The central broker gives the bridge's will, while
    # the gateway's own retained status stays "online", since nothing newer can come.
    intruder = subscribe(central.port, ("nothing/here",), client_id="lab1", credentials=("lab1", SECRET),
                         tls={"ca_certs": str(pki / "ca.crt"), "certfile": str(pki / "client.crt"),
                              "keyfile": str(pki / "client.key")})
    down = there.wait_for(STATE, lambda m: m.payload == b"0")
    late = central_subscriber(subscribe, central, pki)
    assert late.wait_for(STATE).payload == b"0"
    assert late.wait_for("belvan/lab1/status").payload == b"online"
    intruder.close()  # before the bridge takes its id back, or the two would take turns
    up = there.wait_for(STATE, lambda m: m.payload == b"1" and m.at > down.at, wait=30)
    # The values read while the link was down were kept for it and came up in order, after
    # the latest states sent again: none is lost.
    last = here.wait_for(f"{BASE}/counter", lambda m: m.at > up.at)
    there.wait_for(f"{BASE}/counter", lambda m: m.payload == last.payload)
    sent = [m.payload for m in here.on(f"{BASE}/counter")]
    sent = sent[sent.index(first.payload) : sent.index(last.payload) + 1]
    came = iter(m.payload for m in there.on(f"{BASE}/counter"))
    assert all(payload in came for payload in sent), "a value read while the link was down never came up"
    assert any(down.at < m.at < up.at for m in here.on(f"{BASE}/counter"))  # there were some

    # The link goes silent (the local broker stopped, as a network that drops every
    # packet): the central broker notices it by the keep-alive and gives the will again.
    assert local.process is not None
    os.kill(local.process.pid, signal.SIGSTOP)
    try:
        silent = there.wait_for(STATE, lambda m: m.payload == b"0" and m.at > up.at, wait=30)
    finally:
        os.kill(local.process.pid, signal.SIGCONT)
    back = there.wait_for(STATE, lambda m: m.payload == b"1" and m.at > silent.at, wait=30)
    fresh = there.wait_for(f"{BASE}/counter", lambda m: m.at > back.at)
    assert fresh.json()["timestamp"] > last.json()["timestamp"]

    # The central broker restarted without its store: the bridge gives it every retained state again.
    central.kill()
    restarted = Broker(central.folder, central.extra, central.port, anonymous=False).start()
    try:
        again = central_subscriber(subscribe, restarted, pki)
        states = [(STATE, b"1"), ("belvan/lab1/status", b"online"), ("belvan/lab1/bus1/status", b"online"),
                  (f"{BASE}/availability", b"online")]
        for topic, payload in states:
            again.wait_for(topic, lambda m: m.payload == payload)
        store = central_subscriber(subscribe, restarted, pki)  # comes once they are back: finds them in the store
        for topic, payload in states:
            message = store.wait_for(topic)
            assert message.retain and message.payload == payload, message
        assert store.wait_for(f"{BASE}/counter").retain

        # The gateway dies: its wills come through the bridge, and stay.
        gateway.kill()
        again.wait_for("belvan/lab1/status", lambda m: m.payload == b"offline")
        again.wait_for("belvan/lab1/bus1/status", lambda m: m.payload == b"offline")
        later = central_subscriber(subscribe, restarted, pki)
        assert later.wait_for("belvan/lab1/status").payload == b"offline"
        assert later.wait_for(STATE).payload == b"1"  # the link itself is fine
    finally:
        restarted.stop()
