"""The MQTT link through a broker's crashes, stalls and refusals: the
broker's retained store ends equal to the link's latest state, nothing the
broker refuses is sent for ever, and what waits for the broker stays bounded.
Each test drives an MqttLink itself, as a worker's loop does, against a
real Mosquitto."""

from __future__ import annotations

import io
import time

import pytest
from belvan_gateway.mqtt import MAX_UNACKNOWLEDGED
from belvan_sim.demo import demo_modules
from gwsupport import Subscriber, eventually, gateway_config, read_ok, retained_store
from linksupport import make_link, serve, settled

STATUS = "belvan/gw/bus1/status"
AVAILABILITY = "belvan/gw/bus1/probe/availability"
COUNTER = "belvan/gw/bus1/probe/counter"


@pytest.mark.parametrize("qos", [0, 1])
def test_a_crash_while_a_state_is_unacknowledged_leaves_the_latest_state_in_the_new_broker(make_broker, qos):
    # The broker hangs while "offline" goes out, dies, and a fresh one
    # without the old store comes up after "online": paho re-sent the
    # unacknowledged "offline" after the reconnect's "online".
    broker = make_broker()
    link = make_link(broker.port, f"crash{qos}", qos=qos)
    link.subscribe("t/note")
    live = None
    try:
        serve(link, lambda: link.connected, "connected")
        link.publish(f"crash{qos}/status", b"online", retain=True)  # the birth, which goes first at a connect
        link.publish("t/status", b"online", retain=True)
        link.publish("t/value", b"1", retain=True)
        serve(link, lambda: settled(link), "acknowledged")
        broker.pause()
        link.publish("t/status", b"offline", retain=True)
        link.publish("t/note", b"while stalled")
        link.service()
        assert qos == 0 or len(link.client._out_messages) == 2  # written, never acknowledged
        broker.kill()
        serve(link, lambda: not link.connected, "the broker gone")
        link.publish("t/status", b"online", retain=True)
        link.publish("t/value", b"2", retain=True)
        link.publish("t/note", b"while away")
        handed = spy_on_hand_over(link)
        broker.start()
        live = Subscriber(broker.port, ("t/#",))  # there before the link is serviced again, and so reconnects
        serve(link, lambda: settled(link) and link.reconnects == 1, "reconnected")
        assert link.retained == {f"crash{qos}/status": b"online", "t/status": b"online", "t/value": b"2"}
        assert retained_store(broker.port) == link.retained
        live.wait_for("t/value")  # the retained states go out after the queue: all of it has come
        notes = [m.payload for m in live.on("t/note")]
        # At QoS 1 the message the hung broker never took is sent again, once, before what waited
        # behind it; QoS 0 promises no more than once.
        assert notes == ([b"while stalled", b"while away"] if qos else [b"while away"])
        # The retained state that was on the wire is not sent again: only its topic's latest payload.
        assert [m.payload for m in live.on("t/status")] == [b"online"]
        if qos:
            # Sent again alone: nothing else in flight when it went, and it acknowledged before the next.
            at = [topic for topic, _ in handed].index("t/note")
            assert handed[at][1] == [], handed
            assert "t/note" not in handed[at + 1][1], handed
    finally:
        if live is not None:
            live.close()
        link.close([], 1.0)


def spy_on_hand_over(link) -> list[tuple[str, list[str]]]:
    """Each message the link hands to paho from now on, with the topics then in flight (unacknowledged)."""
    handed: list[tuple[str, list[str]]] = []
    hand_over = link._hand_over

    def spy(message):
        handed.append((message.topic, [m.topic for m in link.client._out_messages.values()]))
        return hand_over(message)

    link._hand_over = spy
    return handed


@pytest.mark.parametrize("protocol", ["5", "3.1.1"])
def test_a_message_the_broker_refuses_is_dropped_and_counted_not_sent_for_ever(make_broker, protocol):
    # Mosquitto takes a topic of more than 200 levels for a protocol error
    # and drops the connection; paho sent it again after every reconnect.
    broker = make_broker()
    stream = io.StringIO()
    link = make_link(broker.port, "refused", stream=stream, protocol=protocol)
    live = Subscriber(broker.port, ("t/#",))
    deep = "t/" + "/".join(["x"] * 249) + "/\x1b[2J"
    try:
        serve(link, lambda: link.connected, "connected")
        link.publish("refused/status", b"online", retain=True)  # the birth, which the will overwrites at each drop
        link.publish("t/before", b"1")
        link.publish(deep, b"refused")
        link.publish("t/wild/#", b"never sendable")  # refused by paho itself: never raised to the owner
        link.publish("t/after", b"2")
        link.publish("t/state", b"latest", retain=True)
        serve(link, lambda: link.refused == 2 and settled(link), "the refused messages dropped")
        assert link.reconnects <= 2
        for topic in ("t/before", "t/after"):
            live.wait_for(topic)
        assert retained_store(broker.port) == link.retained == {"refused/status": b"online", "t/state": b"latest"}
        # The connection stays up now, and carries what comes next.
        link.publish("t/later", b"3")
        serve(link, lambda: settled(link), "acknowledged")
        live.wait_for("t/later")
        assert link.connected and link.reconnects <= 2 and link.stats()["refused"] == 2
        refusals = [line for line in stream.getvalue().splitlines() if "dropped the connection over a message" in line]
        assert len(refusals) == 1, refusals
        assert "t/x/x/" in refusals[0] and "\x1b" not in refusals[0] and len(refusals[0]) < 300
    finally:
        live.close()
        link.close([], 1.0)


def test_a_queue_beyond_the_message_ids_reaches_the_broker_whole_and_the_latest_states_with_it(make_broker):
    # Message ids are 16-bit: with more than about 65,400 messages in flight
    # paho refused the newest, and the republish on reconnect counted the
    # retained ones among them as sent.
    count = 66_000
    broker = make_broker()
    link = make_link(broker.port, "ids", construct=True, queue_size=70_000)
    try:
        serve(link, lambda: link.connected, "connected")
        broker.kill()
        serve(link, lambda: not link.connected, "the broker gone")
        for i in range(count):
            link.publish("t/n", str(i).encode())
        for i in range(10):
            link.publish(f"t/r/{i}", b"latest", retain=True)
        broker.start()
        started = time.monotonic()
        most = serve(link, lambda: len(link.client._out_messages), "reconnected", wait=60)
        serve(link, lambda: settled(link), "all of it acknowledged", wait=120)
        print(f"\n{count} queued messages handed to the broker and acknowledged in {time.monotonic() - started:.1f} s")
        # Every message acknowledged by the broker, one by one: none dropped, none refused.
        assert link.dropped == 0 and link.refused == 0 and most <= MAX_UNACKNOWLEDGED
        assert retained_store(broker.port) == link.retained == {f"t/r/{i}": b"latest" for i in range(10)}
    finally:
        link.close([], 1.0)


def test_a_message_paho_refuses_for_an_id_still_in_use_waits_and_goes_later(make_broker):
    # Message ids wrap at 65,535: the next one can be held by a message
    # still unacknowledged, and paho then refuses the new message.
    broker = make_broker()
    link = make_link(broker.port, "wrap")
    live = Subscriber(broker.port, ("t/#",))
    try:
        serve(link, lambda: link.connected, "connected")
        broker.pause()
        link.publish("t/held", b"0")
        link.service()
        (held,) = link.client._out_messages
        link.client._last_mid = held - 1  # the id counter come round to the held message
        link.publish("t/state", b"latest", retain=True)
        assert list(link.queue) and link.dropped == 0  # refused by paho: kept, not counted as sent
        broker.resume()
        serve(link, lambda: settled(link), "sent later")
        assert live.wait_for("t/state").payload == b"latest" and link.reconnects == 0
    finally:
        live.close()
        link.close([], 1.0)


def test_a_stalled_broker_at_qos_0_holds_the_link_to_its_bounds(make_broker):
    # paho keeps what a stalled broker does not read in its outgoing
    # packets, with no bound of its own, for up to two keep-alives.
    broker = make_broker()
    link = make_link(broker.port, "stalled", qos=0, queue_size=100, keepalive=600)
    try:
        serve(link, lambda: link.connected, "connected")
        broker.pause()
        held = 0
        for i in range(20_000):  # 20 MB: more than the kernel buffers between the two
            link.publish("t/bulk", b"%05d" % i + b"." * 1000)
            if i % 100 == 0:
                link.service()
                held = max(held, len(link.client._out_packet))
        assert held <= link._in_flight_limit() and len(link.queue) == 100 and link.dropped > 0
        link.publish("t/last", b"latest", retain=True)
        broker.resume()
        serve(link, lambda: settled(link) and not link.client._out_packet, "the backlog sent")
        assert link.connected and link.reconnects == 0
        # Nothing is acknowledged at QoS 0: the broker may still be reading the backlog.
        eventually(lambda: retained_store(broker.port) == {"t/last": b"latest"}, what="the latest state stored")
    finally:
        link.close([], 1.0)


def test_a_gateway_whose_broker_crashed_while_its_bus_went_offline_leaves_the_latest_status(
        tmp_path, make_broker, subscribe, start_bus, start_gateway):
    # The bus status and availability are published only on change: an old
    # "offline" that came after the newer "online" stayed until the next change.
    broker = make_broker()
    bus = start_bus(demo_modules())
    gateway = start_gateway(gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.2}]))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(STATUS, lambda m: m.payload == b"online")
    live.wait_for(COUNTER, read_ok)
    live.close()
    broker.pause()
    bus.close()  # the adapter unplugged: "offline" goes to a broker that reads nothing
    eventually(lambda: [r for r in gateway.events("bus_offline") if "bus offline" in r["message"]],
               what="the bus lost")
    broker.kill()
    eventually(lambda: [r for r in gateway.events("broker") if r["source"] == "bus1" and "lost" in r["message"]],
               what="the broker lost")
    start_bus(demo_modules())  # plugged in again while the broker is away: "online" waits in the queue
    eventually(lambda: gateway.events("bus_online"), what="the bus back")
    broker.start()
    again = subscribe(broker.port, ("belvan/#",))
    # Made after the reconnect, so behind all that the reconnect sent, on the same connection.
    again.wait_for("belvan/gw/bus1/health", lambda m: m.json()["mqtt"]["reconnects"] >= 1)
    again.wait_for("belvan/gw/status", lambda m: m.payload == b"online")
    store = retained_store(broker.port)
    assert {topic: store.get(topic) for topic in (STATUS, AVAILABILITY, "belvan/gw/status")} == {
        STATUS: b"online", AVAILABILITY: b"online", "belvan/gw/status": b"online"}
