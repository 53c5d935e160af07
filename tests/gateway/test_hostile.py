"""The gateway against a hostile or careless client of its broker, while it
polls: bad payloads, topics and MQTT 5 properties, from a table and made up
by Hypothesis, end no worker, break no connection, write nothing where the
gateway must not, and leave the points their periods. Floods of commands
and of Home Assistant's births are bounded; over MQTT 3.1.1 the message
that clears a retained command never runs it; data is sent as its bytes."""

from __future__ import annotations

import json
import re
import time

from belvan_gateway.topics import Topics
from belvan_sim.demo import demo_modules
from gwsupport import eventually, gateway_config
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

BASE = "belvan/gw/bus1/probe"
POINTS = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.2},
          {"module": "probe", "name": "status", "operation": "byte", "command": 0x02, "period": 0.2}]
COMMANDS = [
    {"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30},
    {"module": "probe", "name": "interval", "operation": "word", "command": 0x20, "min": 1, "max": 60000},
    {"module": "probe", "name": "label", "operation": "data", "format": "text", "max_length": 16},
]
# The topics the gateway may write: its own, and the answers asked for where they are allowed.
OWN = re.compile(r"belvan/gw/status|belvan/gw/bus1/(status|health|probe/(availability|counter|status|temperature|"
                 r"(trigger|interval|label)/result|interval|label))|homeassistant/device/gw_bus1_probe/config")
TOPICS = Topics("belvan", "gw")


def start(tmp_path, broker, start_bus, start_gateway, *, protocol="5", points=POINTS, bus_options=None,
          discovery=False):
    bus = start_bus(demo_modules())
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus"), **(bus_options or {})}],
                            [{"name": "probe", "bus": "bus1", "address": 5}], points, COMMANDS,
                            broker={"protocol": protocol}, homeassistant={"discovery": discovery})
    return bus, start_gateway(config)


def properties(response: str | None = None, correlation: bytes | None = None, user=()) -> Properties:
    props = Properties(PacketTypes.PUBLISH)
    if response is not None:
        props.ResponseTopic = response
    if correlation is not None:
        props.CorrelationData = correlation
    for key, value in user:
        props.UserProperty = (key, value)
    return props


# (topic under BASE or whole, payload, response topic): the faults that ended a worker, broke its
# connection or wrote into its topics, and more of their kind
TABLE = [
    (f"{BASE}/interval/set", b"1" * 5000, None),
    (f"{BASE}/interval/set", b'{"value": ' + b"1" * 5000 + b"}", None),
    (f"{BASE}/interval/set", b"[" * 100_000, None),
    (f"{BASE}/interval/set", b'{"value": ' * 50_000, None),
    (f"{BASE}/label/set", b"\xff" * 10, None),
    (f"{BASE}/label/set", b"x" * 200_000, None),
    (f"{BASE}/interval/set", b"500", "a/" * 249 + "b"),  # the broker drops a client that publishes there
    (f"{BASE}/nosuch/set", b"", f"{BASE}/counter"),  # would write a refusal into a point's state
    (f"{BASE}/trigger/set", b"PRESS", f"{BASE}/status"),
    (f"{BASE}/trigger/set", b"PRESS", "belvan/gw/bus1/status"),
    (f"{BASE}/trigger/set", b"PRESS", "homeassistant/device/gw_bus1_probe/config"),
    (f"{BASE}/trigger/set", b"PRESS", "replies/ok"),  # allowed: answered
    (f"{BASE}/trigger/set", b"PRESS", "belvan/gw/replies/ok"),
    ("belvan/gw/bus1/" + "m" * 60_000 + "/x/set", b"PRESS", "replies/long"),
    ("belvan/gw/bus1/probe\u202e/trigger\u2028forged: line/set", b"PRESS", None),  # Mosquitto refuses \n
    ("homeassistant/status", b"online" * 1000, None),
]

# What Mosquitto passes on: it drops a client whose strings hold control characters.
broker_text = st.text(alphabet=st.characters(blacklist_categories=("Cs", "Cc")), max_size=10)
levels = st.text(alphabet=st.characters(blacklist_categories=("Cs", "Cc"), blacklist_characters="/+#"),
                 min_size=1, max_size=12)
hostile_topics = st.one_of(
    st.tuples(levels, levels).map(lambda t: f"belvan/gw/bus1/{t[0]}/{t[1]}/set"),
    st.sampled_from([f"{BASE}/{name}/set" for name in ("trigger", "interval", "label")]))
response_topics = st.one_of(
    st.none(),
    st.lists(levels, min_size=1, max_size=40).map("/".join),
    st.sampled_from([f"{BASE}/counter", f"{BASE}/trigger/result", "belvan/gw/bus1/health", "replies/x",
                     "belvan/gw/replies/y", "belvan/gw/replies"]))


def test_a_hostile_client_stops_nothing_breaks_nothing_and_writes_nowhere_it_must_not(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    bus, gateway = start(tmp_path, broker, start_bus, start_gateway, discovery=True)
    watcher = subscribe(broker.port, ("#",))
    attacker = subscribe(broker.port, ("nothing/at/all",))
    watcher.wait_for(f"{BASE}/counter", lambda m: len(watcher.on(m.topic)) > 3)
    (worker,) = eventually(gateway.workers, what="the worker")
    published: set[str] = set()
    answers: set[str] = set()  # the response topics asked for that the rule allows

    def attack(topic: str, payload: bytes, response: str | None, correlation: bytes | None = None,
               retain: bool = False, user=()) -> None:
        published.add(topic)
        if response is not None and TOPICS.response_topic_problem(response) is None:
            answers.add(response)
        attacker.publish(topic, payload, retain=retain, properties=properties(response, correlation, user))

    for topic, payload, response in TABLE:
        attack(topic, payload, response, correlation=b"\x00c")

    @settings(max_examples=60, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(topic=hostile_topics, payload=st.binary(max_size=300) | st.text(max_size=60).map(str.encode),
           response=response_topics, correlation=st.none() | st.binary(max_size=40), retain=st.booleans(),
           user=st.lists(st.tuples(broker_text, broker_text), max_size=3))
    def random_attack(topic, payload, response, correlation, retain, user):
        attack(topic, payload, response, correlation, retain, user)

    random_attack()
    # The allowed answers came: the gateway went through everything above.
    watcher.wait_for("replies/ok")
    watcher.wait_for("belvan/gw/replies/ok")
    watcher.wait_for("replies/long")
    mark = len(watcher.on(f"{BASE}/counter"))
    watcher.wait_for(f"{BASE}/counter", lambda m: len(watcher.on(m.topic)) > mark + 5)

    assert gateway.workers() == [worker] and gateway.events("worker_restart") == []
    lost = [r for r in gateway.events("broker") if "lost" in r["message"] or "refused" in r["message"]]
    assert lost == [], lost  # the connection never dropped
    for message in list(watcher.messages):
        if message.topic in published:
            continue  # the attacker's own
        assert OWN.fullmatch(message.topic) or message.topic in answers, message.topic[:200]
        if not message.topic.endswith("/result") and message.topic not in answers:
            assert b'"outcome"' not in message.payload, message  # no answer passes for a state
    # The points kept their periods (0.2 s) throughout: never a long gap, on any machine.
    for point in ("counter", "status"):
        times = [m.at for m in watcher.on(f"{BASE}/{point}")]
        assert max(b - a for a, b in zip(times, times[1:])) < 3.0, point
    # Nothing the attacker sent reached the bus but configured commands with good payloads.
    allowed = {"05 30 d1 c0", "05 10 31 c0", "05 02 4f c0"}
    assert all(f in allowed or f.startswith("05 20 ") or f.startswith("05 ") and f.split()[1] != "30"
               for f in (frame.hex(" ") for frame in bus.received()))
    # Log lines stay lines: nothing from the broker starts one of its own.
    assert all(record.get("event") != "text" for record in gateway.log())


def command(live, name: str, payload: bytes | str, **options):
    topic = f"{BASE}/{name}/result"
    since = len(live.on(topic))
    live.publish(f"{BASE}/{name}/set", payload, **options)
    return live.wait_for(topic, lambda m: live.on(topic).index(m) >= since).json()


def test_data_is_sent_as_its_exact_bytes(tmp_path, broker, subscribe, start_bus, start_gateway):
    points = [dict(point, period=3600) for point in POINTS]
    bus, _ = start(tmp_path, broker, start_bus, start_gateway, points=points)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    live.wait_for(f"{BASE}/status")
    live.wait_for(f"{BASE}/counter")
    bus.clear()
    for payload in (b"  hi\n", b" ", b"{abc", b'{"value": "PRESS"}'):
        assert command(live, "label", payload)["outcome"] == "DONE", payload
    assert [frame.hex(" ") for frame in bus.received()] == [
        "05 05 20 20 68 69 0a 67 c0", "05 01 20 35 c0", "05 04 7b 61 62 63 e5 c0", "05 05 50 52 45 53 53 c6 c0"]


def test_over_mqtt_3_1_1_the_message_that_clears_a_retained_command_never_runs_it(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    points = [dict(point, period=3600) for point in POINTS]
    bus, _ = start(tmp_path, broker, start_bus, start_gateway, protocol="3.1.1", points=points)
    live = subscribe(broker.port, ("belvan/gw/bus1/#",), version5=False)
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    live.wait_for(f"{BASE}/status")
    live.wait_for(f"{BASE}/counter")
    bus.clear()
    refused = command(live, "trigger", b"", retain=True)  # the broker passes it on unretained, live
    assert refused["outcome"] == "refused" and "3.1.1" in refused["error"]
    assert command(live, "trigger", b"PRESS")["outcome"] == "DONE"  # what runs it over 3.1.1
    assert [frame.hex(" ") for frame in bus.received()] == ["05 30 d1 c0"]


def test_a_flood_of_commands_leaves_polling_its_share_and_is_refused_beyond_the_queue(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    # Two points want the whole bus, a third is read every 0.5 s; commands come at some 500 a
    # second for 4 s.
    points = [dict(point, period=0) for point in POINTS] + [
        {"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0.5}]
    bus, gateway = start(tmp_path, broker, start_bus, start_gateway, points=points,
                         bus_options={"command_share": 0.25, "command_queue": 8})
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    flood = subscribe(broker.port, ("nothing/at/all",), confirm=False)
    live.wait_for(f"{BASE}/counter", lambda m: len(live.on(m.topic)) > 20)
    bus.clear()
    # On a schedule, not a pause after each: a loaded machine that wakes this
    # loop late sends the ones due at once, so the flood never runs slower
    # than the bus takes commands, and the queue fills as it must.
    due = time.monotonic()
    for _ in range(2000):
        flood.publish(f"{BASE}/trigger/set", "PRESS")
        due += 0.002
        time.sleep(max(0.0, due - time.monotonic()))
    results = eventually(lambda: len(live.on(f"{BASE}/trigger/result")) >= 2000 and live.on(f"{BASE}/trigger/result"),
                         wait=120, what="every command answered")
    outcomes = [m.json() for m in results]
    done = sum(1 for r in outcomes if r["outcome"] == "DONE")
    refused = [r for r in outcomes if r["outcome"] == "refused"]
    assert refused and all("8 commands are already waiting" in r["error"] and "25%" in r["error"] for r in refused)
    frames = [frame.hex(" ") for frame in bus.received()]
    commands = frames.count("05 30 d1 c0")
    reads = len(frames) - commands
    # Every command that went out has its result: DONE, or DSC where a loaded
    # machine made the answer late; every other one was refused unsent.
    sent = [r["outcome"] for r in outcomes if r["outcome"] != "refused"]
    assert commands == len(sent) and set(sent) <= {"DONE", "DSC"} and done >= 0.99 * len(sent), (commands, sent)
    # While the flood lasted, the reads kept three quarters of the bus: a read and a trigger take
    # about the same time on the wire, so at least three reads came for each command, but for the
    # burst of 50 ms that the share lets commands take at once.
    first, last = frames.index("05 30 d1 c0"), len(frames) - 1 - frames[::-1].index("05 30 d1 c0")
    during = frames[first:last + 1]
    # A read takes a little longer than a trigger, so some 2.3 reads come for each command; the
    # burst is some 50 triggers.
    assert during.count("05 30 d1 c0") * 1.5 <= len(during) - during.count("05 30 d1 c0") + 80, (commands, reads)
    shares = [json.loads(m.payload)["command_share"] for m in live.on("belvan/gw/bus1/health")]
    assert 0.02 < max(shares) < 0.4  # the health reports the share that commands took (over its last 10 s)
    # The point of period 0.5 s kept its period (on any machine: never a long gap).
    times = [m.at for m in live.on(f"{BASE}/temperature")]
    assert max(b - a for a, b in zip(times, times[1:])) < 2.0
    print(f"flood: {done} commands done, {len(refused)} refused; during it {len(during)} exchanges, "
          f"{during.count('05 30 d1 c0')} of them commands; command share reported {max(shares)}")
    assert gateway.events("worker_restart") == []


def test_home_assistants_births_bring_the_discovery_at_most_once_an_interval(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    _, gateway = start(tmp_path, broker, start_bus, start_gateway, discovery=True)
    live = subscribe(broker.port, ("homeassistant/#", "belvan/gw/bus1/status"))
    topic = "homeassistant/device/gw_bus1_probe/config"
    live.wait_for(topic)
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    for _ in range(200):
        live.publish("homeassistant/status", "online")
    # The births come within the interval of the discovery at the start: one more discovery at
    # its end, never one per birth.
    live.wait_for(topic, lambda m: len(live.on(topic)) >= 2, wait=30)
    time.sleep(1.0)  # nothing more comes: lateness cannot add a message
    assert len(live.on(topic)) == 2
    assert gateway.events("worker_restart") == []
