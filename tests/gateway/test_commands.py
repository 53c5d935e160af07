"""Commands: the configured ones go out with exactly their bytes, BUSY is
retried and a read-back follows; anything else is refused before a byte
is sent, and answered."""

from __future__ import annotations

import json
import os
import signal
import time
from pathlib import Path

from belvan_sim.demo import demo_modules
from gwsupport import eventually, gateway_config, retained_store
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

BASE = "belvan/gw/bus1/probe"

COMMANDS = [
    {"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30, "read_back": "counter"},
    {"module": "probe", "name": "identify", "operation": "simple", "command": 0x31},
    {"module": "probe", "name": "interval", "operation": "word", "command": 0x20, "min": 1, "max": 60000,
     "busy_retries": 1, "busy_retry_delay": 0.05, "read_back": "status"},
    {"module": "probe", "name": "gain", "operation": "byte", "command": 0x21, "max": 10},
    {"module": "probe", "name": "stream", "operation": "word", "command": 0x22, "max": 2000},
    {"module": "probe", "name": "label", "operation": "data", "format": "text", "max_length": 16},
    {"module": "probe", "name": "raw_label", "operation": "data"},
    {"module": "probe", "name": "unknown", "operation": "simple", "command": 0x7F},
    {"module": "probe", "name": "stubborn", "operation": "word", "command": 0x20, "busy_retries": 0},
]
POINTS = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 3600},
          {"module": "probe", "name": "status", "operation": "byte", "command": 0x02, "period": 3600}]


def start(tmp_path, broker, start_bus, start_gateway, *, protocol="5", points=POINTS):
    bus = start_bus(demo_modules())
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                            [{"name": "probe", "bus": "bus1", "address": 5}], points, COMMANDS,
                            broker={"protocol": protocol})
    gateway = start_gateway(config)
    return bus, gateway


def ready(live) -> None:
    """The worker's subscriptions go before its bus status: once that is
    seen, a command published now reaches it."""
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")


def command(live, name: str, payload: str, **options):
    """Publish a command and return its result."""
    topic = f"{BASE}/{name}/result"
    since = len(live.on(topic))
    live.publish(f"{BASE}/{name}/set", payload, **options)
    return live.wait_for(topic, lambda m: live.on(topic).index(m) >= since).json()


def test_configured_commands_go_out_with_exactly_their_bytes(tmp_path, broker, subscribe, start_bus, start_gateway):
    bus, _ = start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    live.wait_for(f"{BASE}/counter")  # the first reads are done: the line is ours
    live.wait_for(f"{BASE}/status")
    bus.clear()

    trigger = command(live, "trigger", "")
    assert trigger["outcome"] == "DONE" and trigger["read_back"]["value"] == 4661  # the counter went up
    assert command(live, "identify", "PRESS")["outcome"] == "DONE"  # ACY is DONE too
    interval = command(live, "interval", "500")
    assert interval["outcome"] == "DONE" and interval["attempts"] == 2  # BUSY first, as the probe warms up
    assert interval["read_back"]["value"] == 4  # configured
    assert command(live, "gain", '{"value": 4}')["outcome"] == "DONE"
    assert command(live, "stream", "1500")["outcome"] == "NAK"  # the probe's own refusal
    assert command(live, "label", "tank 3")["outcome"] == "DONE"
    assert command(live, "unknown", "")["outcome"] == "ACN"
    stubborn = command(live, "stubborn", "0x3e8")  # no retries: its BUSY is the outcome (the probe is warm now)
    assert stubborn["outcome"] == "DONE" and stubborn["argument"] == 1000

    assert [frame.hex(" ") for frame in bus.received()] == [
        "05 30 d1 c0", "05 10 31 c0",  # trigger, its read-back
        "05 31 d6 c0",  # identify
        "05 20 f4 01 4a c0", "05 20 f4 01 4a c0", "05 02 4f c0",  # interval 500: BUSY, again, read-back
        "05 21 04 67 c0",  # gain 4
        "05 22 dc 05 86 c0",  # stream 1500
        "05 06 74 61 6e 6b 20 33 a5 c0",  # label "tank 3"
        "05 7f 3b c0",  # unknown
        "05 20 e8 03 ef c0",  # stubborn 1000
    ]


def test_busy_is_the_outcome_once_the_retries_are_spent(tmp_path, broker, subscribe, start_bus, start_gateway):
    bus, _ = start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    ready(live)
    result = command(live, "stubborn", "500")  # the probe's first interval is always BUSY
    assert result["outcome"] == "BUSY" and result["attempts"] == 1 and "error" in result


BAD = [
    ("interval", "abc", "integer"),
    ("interval", "0", "outside 1..60000"),
    ("interval", "60001", "outside 1..60000"),
    ("interval", "1.5", "integer"),
    ("interval", '{"value": true}', "integer"),
    ("interval", '{"value": 5, "more": 1}', "one key"),
    ("interval", "", "integer"),
    ("gain", "11", "outside 0..10"),
    ("gain", "-1", "outside 0..10"),
    ("label", "seventeen bytes!!", "17 bytes of data exceed the limit of 16"),
    ("raw_label", "zz", "hex"),
    ("trigger", "now", "no argument"),
]


def test_bad_payloads_and_unknown_commands_are_refused_and_nothing_is_sent(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    bus, gateway = start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#", "test/replies/#"))
    ready(live)
    live.wait_for(f"{BASE}/counter")
    live.wait_for(f"{BASE}/status")
    bus.clear()
    for name, payload, why in BAD:
        result = command(live, name, payload)
        assert result["outcome"] == "refused" and why in result["error"], (name, payload, result)
    # Not configured: never sent, logged, and answered where the sender asked for an answer.
    live.publish(f"{BASE}/reboot/set", "")
    live.publish("belvan/gw/bus1/nobody/trigger/set", "")
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = "test/replies/unknown"
    live.publish(f"{BASE}/erase/set", "", properties=properties)
    answer = live.wait_for("test/replies/unknown").json()
    assert answer["outcome"] == "refused" and "no such command is configured" in answer["error"]
    eventually(lambda: len(gateway.events("command_refused")) >= len(BAD) + 3, what="every refusal logged")
    refused = " ".join(record["message"] for record in gateway.events("command_refused"))
    assert f"{BASE}/reboot/set" in refused and "belvan/gw/bus1/nobody/trigger/set" in refused
    # The bus never saw any of it (the points' period is an hour).
    assert bus.received() == []


def test_a_retained_command_is_refused_so_that_no_reconnect_runs_it_again(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    live.publish(f"{BASE}/trigger/set", "PRESS", retain=True)  # in the broker's store before the gateway comes
    bus, _ = start(tmp_path, broker, start_bus, start_gateway)
    result = live.wait_for(f"{BASE}/trigger/result").json()
    assert result["outcome"] == "refused" and "retained" in result["error"]
    # Published retained while the gateway listens (MQTT 5 shows the flag), and
    # the empty retained message that clears the store: refused as well.
    live.publish(f"{BASE}/trigger/set", "PRESS", retain=True)
    live.publish(f"{BASE}/trigger/set", "", retain=True)
    live.wait_for(f"{BASE}/trigger/result", lambda m: len(live.on(m.topic)) >= 3)
    assert all(m.json()["outcome"] == "refused" for m in live.on(f"{BASE}/trigger/result"))
    assert "05 30 d1 c0" not in [frame.hex(" ") for frame in bus.received()]


# payloads at the edges of what a command takes, and the frames they must make
EDGES = [("gain", "0", ["05 21 00 7b c0"]),
         ("gain", "10", ["05 21 0a 4d c0"]),
         ("interval", "1", ["05 20 01 00 18 c0", "05 20 01 00 18 c0", "05 02 4f c0"]),  # BUSY, again, read-back
         ("interval", "60000", ["05 20 60 ea 60 c0", "05 02 4f c0"]),
         ("label", "sixteen bytes!!!", ["05 10 73 69 78 74 65 65 6e 20 62 79 74 65 73 21 21 21 f4 c0"]),
         ("raw_label", "", ["05 00 41 c0"]),
         ("raw_label", "C0db", ["05 02 db dc db dd 7a c0"])]  # END and ESC in the data, escaped


def test_payloads_at_the_edges_of_the_range_are_sent(tmp_path, broker, subscribe, start_bus, start_gateway):
    bus, _ = start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    ready(live)
    live.wait_for(f"{BASE}/counter")
    live.wait_for(f"{BASE}/status")
    bus.clear()
    for name, payload, _ in EDGES:
        assert command(live, name, payload)["outcome"] == "DONE", (name, payload)
    assert [frame.hex(" ") for frame in bus.received()] == [frame for _, _, frames in EDGES for frame in frames]


def test_mqtt5_response_topic_and_correlation_data_are_honoured(tmp_path, broker, subscribe, start_bus, start_gateway):
    start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#", "test/replies/#"))
    ready(live)
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = "test/replies/42"
    properties.CorrelationData = b"\x00request-42"
    live.publish(f"{BASE}/gain/set", "3", properties=properties)
    reply = live.wait_for("test/replies/42")
    assert reply.json()["outcome"] == "DONE" and reply.json()["argument"] == 3
    assert reply.properties.CorrelationData == b"\x00request-42"
    assert live.on(f"{BASE}/gain/result") == []  # answered where asked, not on the result topic


def test_commands_work_over_mqtt_3_1_1(tmp_path, broker, subscribe, start_bus, start_gateway):
    start(tmp_path, broker, start_bus, start_gateway, protocol="3.1.1")
    live = subscribe(broker.port, ("belvan/gw/bus1/#",), version5=False)
    ready(live)
    result = command(live, "trigger", "PRESS")
    assert result["outcome"] == "DONE" and result["read_back"]["value"] == 4661


def test_a_command_and_its_read_back_go_before_the_waiting_points(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    # The points want the bus all the time; the command still goes next, its read-back right after it.
    points = POINTS + [{"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0}]
    bus, _ = start(tmp_path, broker, start_bus, start_gateway, points=points)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    live.wait_for(f"{BASE}/temperature", lambda m: len(live.on(m.topic)) > 10)
    for _ in range(3):
        assert command(live, "trigger", "")["outcome"] == "DONE"
    frames = [frame.hex(" ") for frame in bus.received()]
    triggers = [i for i, frame in enumerate(frames) if frame == "05 30 d1 c0"]
    assert len(triggers) == 3 and all(frames[i + 1] == "05 10 31 c0" for i in triggers)


def socket_backlog(pid: int, broker_port: int) -> int:
    """Bytes waiting unread in the receive queue of ``pid``'s connection to the broker."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        target = os.readlink(fd)
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[9] in inodes and int(fields[2].split(":")[1], 16) == broker_port:
            return int(fields[4].split(":")[1], 16)
    raise AssertionError("the worker has no connection to the broker")


def test_a_command_that_reached_a_saturated_bus_goes_out_after_at_most_the_read_in_progress(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    # The worker looks at its connection every few exchanges, not after each
    # one. To see where a command lands among the reads, the worker is
    # stopped while the command reaches its socket: from then on the bus has
    # been busy long enough that the worker looks at the next chance.
    # QoS 0: no acknowledgements come in, so the command is all that waits
    # on the connection.
    points = [{"module": "probe", "name": name, "operation": operation, "command": command, "period": 0}
              for name, operation, command in (("counter", "word", 0x10), ("status", "byte", 0x02))]
    bus = start_bus(demo_modules())
    gateway = start_gateway(gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                                           [{"name": "probe", "bus": "bus1", "address": 5}], points, COMMANDS,
                                           broker={"qos": 0}))
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    live.wait_for(f"{BASE}/status", lambda m: len(live.on(m.topic)) > 20)
    (worker,) = gateway.workers()
    result = f"{BASE}/identify/result"

    def stopped_with_nothing_unread() -> bool:
        os.kill(worker, signal.SIGSTOP)
        if socket_backlog(worker, broker.port) == 0:
            return True
        os.kill(worker, signal.SIGCONT)  # something came just before: let it be read first
        return False

    for attempt in range(3):
        eventually(stopped_with_nothing_unread, what="the worker stopped with nothing unread")
        try:
            live.publish(f"{BASE}/identify/set", "PRESS")
            eventually(lambda: socket_backlog(worker, broker.port) > 0, what="the command at the worker")
            time.sleep(0.01)  # stopped longer than the worker ever goes without looking, on any machine
            before = len(bus.received())
        finally:
            os.kill(worker, signal.SIGCONT)
        assert live.wait_for(result, lambda m: len(live.on(result)) > attempt).json()["outcome"] == "DONE"
        frames = [frame.hex(" ") for frame in bus.received()[before:]]
        # At most the read whose request was about to go when the worker stopped.
        assert "05 31 d6 c0" in frames[:2], frames[:5]


def test_the_state_of_a_number_or_a_text_is_its_argument_last_done_and_text_stays_text(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    _, gateway = start(tmp_path, broker, start_bus, start_gateway)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    ready(live)
    done = [("label", "bench A", "bench A"), ("raw_label", "01 02 ff", "0102ff"), ("gain", "4", 4),
            ("interval", "0x1f4", 500)]
    for name, payload, value in done:
        result = command(live, name, payload)
        assert (result["outcome"], result["argument"]) == ("DONE", value), result
        state = live.wait_for(f"{BASE}/{name}")
        assert state.json() == {"value": value, "time": result["time"]}
    # Refused, or not done by the module: the state stays what was done.
    for name, payload, outcome in (("label", "ä" * 16, "refused"), ("gain", "11", "refused"),
                                   ("stream", "1500", "NAK")):
        assert command(live, name, payload)["outcome"] == outcome
    assert [m.json()["value"] for m in live.on(f"{BASE}/label")] == ["bench A"]
    assert [m.json()["value"] for m in live.on(f"{BASE}/gain")] == [4]
    assert live.on(f"{BASE}/stream") == []
    assert command(live, "trigger", "")["outcome"] == "DONE"
    assert command(live, "label", "")["outcome"] == "DONE"  # an empty text is a text
    live.wait_for(f"{BASE}/label", lambda m: m.json()["value"] == "")
    assert live.on(f"{BASE}/trigger") == []  # a button has no state
    # Retained: Home Assistant meets them at every subscribe.
    store = retained_store(broker.port)
    assert {name: json.loads(store[f"{BASE}/{name}"])["value"] for name in ("label", "raw_label", "gain", "interval")} \
        == {"label": "", "raw_label": "0102ff", "gain": 4, "interval": 500}
    # The log shows text as text, quoted, and other data as hex.
    lines = [record["message"] for record in gateway.events("command")]
    assert 'command probe/label "bench A": DONE' in lines and "command probe/raw_label 0102ff: DONE" in lines
    assert "command probe/gain 4: DONE" in lines
