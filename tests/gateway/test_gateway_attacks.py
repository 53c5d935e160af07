"""The gateway attacked where it takes from outside: a broker that lies
about what it received, and configuration values that would make publish
on change never publish."""

from __future__ import annotations

import io
import math
import select
import socket
import struct
import threading
import time
from collections.abc import Callable
from typing import Optional

import pytest
from belvan_gateway.change import OnChange
from belvan_gateway.config import ConfigError, Point, parse
from belvan_gateway.mqtt import IN_FLIGHT
from gwsupport import WAIT, gateway_config, to_toml
from linksupport import make_link, serve, settled

PUBLISH, PUBACK, DISCONNECT = 0x30, 0x40, 0xE0


def read_packet(conn: socket.socket) -> Optional[tuple[int, bytes]]:
    """One MQTT packet as (first byte, body); None at the end of the connection."""
    head = conn.recv(1)
    if not head:
        return None
    length, shift = 0, 0
    while True:
        byte = conn.recv(1)
        if not byte:
            return None
        length |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0], body


def puback(mid: int) -> bytes:
    return bytes((PUBACK, 2)) + struct.pack(">H", mid)


class Last(bytes):
    """An answer after which the broker hangs up."""


class Trickle(bytes):
    """An answer sent a byte every TRICKLE seconds, until the peer hangs up."""


class Slow(bytes):
    """An answer sent a byte every TRICKLE seconds, once."""


TRICKLE = 0.1


class Published:
    """A PUBLISH as the broker read it (MQTT 5: with no properties)."""

    def __init__(self, first: int, body: bytes, version5: bool) -> None:
        size = struct.unpack(">H", body[:2])[0]
        self.topic = body[2:2 + size].decode()
        self.qos = (first >> 1) & 3
        self.mid = struct.unpack(">H", body[2 + size:4 + size])[0] if self.qos else 0
        rest = body[4 + size:] if self.qos else body[2 + size:]
        if version5:
            assert rest[0] == 0, "properties"
            rest = rest[1:]
        self.payload = rest


class LyingBroker:
    """An MQTT 3.1.1 (or 5) peer on loopback that takes every connect and hands
    each connection's PUBLISH packets to ``react(connection, published,
    seen)``, which returns the bytes to answer with (None: hang up; Last:
    hang up after them).
    ``published`` keeps every PUBLISH of every connection, in order."""

    def __init__(self, react: Callable[[int, Published, list[Published]], Optional[bytes]],
                 version5: bool = False, connack: Optional[Callable[[int], bytes]] = None) -> None:
        self.react = react
        self.version5 = version5
        self.connack = connack or (lambda connection: b"\x20\x03\x00\x00\x00" if version5 else b"\x20\x02\x00\x00")
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.published: list[tuple[int, Published]] = []
        self.live: dict[int, socket.socket] = {}  # the connections open, by number
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._connection, args=(conn, number), daemon=True).start()

    def _connection(self, conn: socket.socket, number: int) -> None:
        seen: list[Published] = []
        self.live[number] = conn
        with conn:
            try:
                if read_packet(conn) is None:  # CONNECT
                    return
                conn.sendall(self.connack(number))  # CONNACK: accepted
                while (packet := read_packet(conn)) is not None:
                    first, body = packet
                    if first & 0xF0 == DISCONNECT:
                        return
                    if first & 0xF0 != PUBLISH:
                        continue
                    message = Published(first, body, self.version5)
                    seen.append(message)
                    with self.lock:
                        self.published.append((number, message))
                    answer = self.react(number, message, seen)
                    if answer is None:
                        return
                    if isinstance(answer, Trickle):
                        while True:
                            for byte in answer:
                                conn.sendall(bytes((byte,)))
                                time.sleep(TRICKLE)
                    for part in (answer[i:i + 1] for i in range(len(answer))) if isinstance(answer, Slow) else (answer,):
                        conn.sendall(part)
                        if isinstance(answer, Slow):
                            time.sleep(TRICKLE)
                    if isinstance(answer, Last):
                        return
            except OSError:
                pass

    def more_coming(self, connection: int) -> bool:
        """Whether bytes of a further packet arrived on a connection already."""
        return bool(select.select([self.live[connection]], [], [], 0.02)[0])

    def send(self, connection: int, data: bytes) -> None:
        """Write ``data`` on a connection, besides the answers."""
        self.live[connection].sendall(data)

    def payloads(self, connection: Optional[int] = None) -> list[bytes]:
        with self.lock:
            return [m.payload for n, m in self.published if connection in (None, n)]

    def close(self) -> None:
        self.server.close()


# -- a broker that acknowledges what it was never sent ----------------------------


def ack(kind: int, mid: int) -> bytes:
    return bytes((kind, 2)) + struct.pack(">H", mid)


PUBREC, PUBCOMP = 0x50, 0x70


@pytest.mark.parametrize("lie", [
    # Past paho's 100 in flight the messages wait in paho, their ids given
    # already: acknowledged before it came, the 131st would never be sent.
    lambda mid: puback(mid + 130),
    # QoS 2's acknowledgements, of a QoS 1 message: the last would free the
    # 131st too, the first would leave the message it names waiting for a
    # PUBCOMP for ever, its PUBACK ignored.
    lambda mid: ack(PUBCOMP, mid + 130),
    lambda mid: ack(PUBREC, mid),
], ids=["PUBACK", "PUBCOMP", "PUBREC"])
def test_an_acknowledgement_for_a_message_not_sent_yet_or_of_another_kind_never_drops_it(lie):
    def react(connection: int, message: Published, seen: list[Published]) -> bytes:
        answer = puback(message.mid)
        if len(seen) == 1:
            answer = lie(message.mid) + answer
        return answer

    broker = LyingBroker(react)
    link = make_link(broker.port, "lie", protocol="3.1.1", qos=1)
    try:
        serve(link, lambda: link.connected, "connected")
        for value in range(150):
            link.publish("test/value", str(value).encode())
        serve(link, lambda: settled(link) and len(broker.payloads()) >= 150, "every message sent and acknowledged")
        assert broker.payloads() == [str(value).encode() for value in range(150)]
        assert link.client._inflight_messages == 0
    finally:
        link.close([], 1.0)
        broker.close()


def test_an_acknowledgement_read_while_the_message_is_held_leaves_it_to_be_sent_again():
    # The worker reads the broker between exchanges while the packets it
    # built wait for its flush. An acknowledgement read then is a lie: the
    # message must still wait for the broker's, and go again once the
    # connection dropped without it.
    def react(connection: int, message: Published, seen: list[Published]) -> Optional[bytes]:
        if connection == 1:
            return None  # the broker goes without acknowledging it
        return puback(message.mid)

    broker = LyingBroker(react)
    link = make_link(broker.port, "held", protocol="3.1.1", qos=1)
    try:
        serve(link, lambda: link.connected, "connected")
        link.publish("test/value", b"first")  # built, held for the next flush
        (mid,) = link.client._out_messages
        broker.send(1, puback(mid))
        fd = link.fileno()
        assert fd is not None and select.select([fd], [], [], WAIT)[0], "the lie never came"
        link.service(readable=True, hold=True)  # as the worker reads between two exchanges
        serve(link, lambda: broker.connections >= 2 and settled(link), "the second connection")
        assert broker.payloads(2) == [b"first"]
    finally:
        link.close([], 1.0)
        broker.close()


def acknowledge_in_pairs_reversed(connection: int, message: Published, seen: list[Published]) -> bytes:
    """Out of order: each odd message's acknowledgement before the even one's before it."""
    if len(seen) % 2:
        return b""
    return puback(message.mid) + puback(seen[-2].mid)


def on_first_connection(lie: bytes, hang_up: bool = False):
    """``lie`` instead of the first acknowledgement (then, maybe, hang up); honest after."""
    def react(connection: int, message: Published, seen: list[Published]) -> Optional[bytes]:
        if connection == 1 and len(seen) == 3:
            return Last(lie) if hang_up else lie
        return puback(message.mid)
    return react


BROKERS = [
    ("ids never sent", 1, False, lambda c, m, seen: puback(m.mid + 1000) + puback(m.mid ^ 0x8000) + puback(m.mid)),
    ("each twice", 1, False, lambda c, m, seen: puback(m.mid) * 2),
    ("every earlier one again", 1, False, lambda c, m, seen: b"".join(puback(s.mid) for s in seen)),
    ("out of order", 1, False, acknowledge_in_pairs_reversed),
    ("a flood", 1, False, lambda c, m, seen: b"".join(puback(mid) for mid in range(1, 2001)) + puback(m.mid)),
    ("acknowledgements at QoS 0", 0, False, lambda c, m, seen: b"".join(puback(mid) for mid in range(1, 50))),
    ("a PUBACK one byte short", 1, True, on_first_connection(b"\x40\x01\x00")),
    ("a PUBACK a byte too long", 1, True, on_first_connection(b"\x40\x03\x00\x01\x00")),
    ("a packet of no known type", 1, True, on_first_connection(b"\x00\x00")),
    ("a length that never ends", 1, True, on_first_connection(b"\x40\xff\xff\xff\xff\x01")),
    ("a PUBACK cut short by the connection's end", 1, True, on_first_connection(b"\x40\x02\x00", hang_up=True)),
    ("a connection dropped without a word", 1, True, on_first_connection(b"", hang_up=True)),
]


@pytest.mark.parametrize("qos, breaks, react", [case[1:] for case in BROKERS], ids=[case[0] for case in BROKERS])
def test_a_broker_that_lies_or_breaks_down_loses_no_message_and_reorders_none(qos, breaks, react):
    # Whatever the broker answers, every message reaches it, each first in
    # the order published (again after a reconnect, as QoS 1 allows), and
    # the link is left with nothing in flight.
    broker = LyingBroker(react)
    link = make_link(broker.port, "liar", protocol="3.1.1", qos=qos)
    sent = [str(value).encode() for value in range(20)]
    try:
        serve(link, lambda: link.connected, "connected")
        for payload in sent:
            link.publish("test/value", payload)
            link.service()
        serve(link, lambda: settled(link) and set(broker.payloads()) >= set(sent), "every message at the broker")
        assert list(dict.fromkeys(broker.payloads())) == sent
        assert link.client._inflight_messages == 0 and link.refused == 0
        assert (broker.connections > 1) == breaks  # what paho cannot read ends the connection, nothing else does
    finally:
        link.close([], 1.0)
        broker.close()


def test_a_message_the_broker_refuses_in_its_acknowledgement_is_counted_and_its_reason_logged_once():
    # MQTT 5's PUBACK carries a reason: 0x80 and above, the broker did not
    # take the message (an access rule, a quota). It is dropped, and that
    # must show; a code below 0x80 (0x10: nobody subscribed) is delivered.
    def react(connection: int, message: Published, seen: list[Published]) -> bytes:
        reason = {"test/denied": 0x87, "test/full": 0x97, "test/odd": 0xA5}.get(message.topic, 0x10)
        return bytes((PUBACK, 4)) + struct.pack(">HBB", message.mid, reason, 0)  # and no properties

    broker = LyingBroker(react, version5=True)
    stream = io.StringIO()
    link = make_link(broker.port, "refusing", protocol="5", qos=1, stream=stream)
    try:
        serve(link, lambda: link.connected, "connected")
        for topic in ["test/denied", "test/ok", "test/denied", "test/full", "test/odd", "test/ok"]:
            link.publish(topic, b"x")
        serve(link, lambda: settled(link) and len(broker.payloads()) == 6, "every message answered")
        assert link.refused == 4 and link.client._inflight_messages == 0
        log = stream.getvalue()
        assert log.count("refused a message to test/denied (Not authorized)") == 1
        assert "(Quota exceeded)" in log and "(reason code 0xa5)" in log and "test/ok" not in log
    finally:
        link.close([], 1.0)
        broker.close()


def test_a_broker_that_trickles_a_packet_that_never_ends_is_left_and_connected_again():
    # A PUBLISH announced at 2 MB, then a byte now and then: the connection
    # is never silent and the gateway keeps writing, so MQTT's keep-alive
    # never asks; no acknowledgement can come behind it. A packet that takes
    # longer than the keep-alive to arrive ends the connection.
    def react(connection: int, message: Published, seen: list[Published]) -> bytes:
        if connection == 1:
            return Trickle(b"\x30\xff\xff\x7f" + bytes(2_097_148))
        return puback(message.mid)

    broker = LyingBroker(react)
    stream = io.StringIO()
    link = make_link(broker.port, "trickled", protocol="3.1.1", qos=1, keepalive=1, construct=True, stream=stream)
    sent: list[bytes] = []

    def publishing() -> bool:
        sent.append(b"%d" % len(sent))
        link.publish("test/value", sent[-1])
        return broker.connections >= 2 and link.connected

    try:
        serve(link, lambda: link.connected, "connected")
        serve(link, publishing, "a second connection")
        serve(link, lambda: settled(link), "every message acknowledged")
        assert set(broker.payloads(2)) >= set(sent[-1:])
        assert "in the middle of a packet" in stream.getvalue()
    finally:
        link.close([], 1.0)
        broker.close()


def test_a_packet_slower_than_usual_but_within_the_keep_alive_keeps_the_connection():
    # Each acknowledgement takes some 0.3 s to arrive, a tenth of the keep-alive.
    broker = LyingBroker(lambda connection, message, seen: Slow(puback(message.mid)))
    link = make_link(broker.port, "slow", protocol="3.1.1", qos=1, keepalive=3, construct=True)
    try:
        serve(link, lambda: link.connected, "connected")
        for value in range(4):
            link.publish("test/value", b"%d" % value)
        serve(link, lambda: settled(link), "every message acknowledged")
        assert broker.connections == 1 and broker.payloads() == [b"0", b"1", b"2", b"3"]
    finally:
        link.close([], 1.0)
        broker.close()


def test_a_brokers_receive_maximum_bounds_what_is_in_flight_and_holds_for_its_connection_only():
    # MQTT 5: a client may have no more messages unacknowledged than the
    # broker's CONNACK allows (Receive Maximum), or the broker drops it.
    # This broker allows 5 on its first connection, acknowledges only when
    # it holds 5 and nothing more came (one fewer in flight would wait for
    # ever), then hangs up; its second connection sets no bound, and
    # acknowledges only when it holds 100, paho's own bound.
    RECEIVE_MAXIMUM = 5  # (0 is no value MQTT allows: paho refuses such a CONNACK, and the link connects again)
    pending: dict[int, list[int]] = {1: [], 2: []}
    most: dict[int, int] = {1: 0, 2: 0}

    def connack(connection: int) -> bytes:
        if connection == 1:  # Receive Maximum (property 0x21)
            return b"\x20\x06\x00\x00\x03\x21" + struct.pack(">H", RECEIVE_MAXIMUM)
        return b"\x20\x03\x00\x00\x00"

    def react(connection: int, message: Published, seen: list[Published]) -> Optional[bytes]:
        waiting = pending[connection]
        waiting.append(message.mid)
        most[connection] = max(most[connection], len(waiting))
        if connection == 1 and (len(waiting) > RECEIVE_MAXIMUM or
                                len(waiting) == RECEIVE_MAXIMUM and broker.more_coming(1)):
            most[1] = RECEIVE_MAXIMUM + 1
            return Last(b"\xe0\x02\x93\x00")  # DISCONNECT: Receive Maximum exceeded
        if connection == 1 and len(seen) == 50:
            return Last(b"".join(puback(mid) for mid in waiting))
        if len(waiting) == (RECEIVE_MAXIMUM if connection == 1 else IN_FLIGHT):
            answer = b"".join(puback(mid) for mid in waiting)
            waiting.clear()
            return answer
        return b""

    broker = LyingBroker(react, version5=True, connack=connack)
    link = make_link(broker.port, "bounded", protocol="5", qos=1)
    try:
        serve(link, lambda: link.connected, "connected")
        for value in range(50):
            link.publish("test/value", b"%d" % value)
        serve(link, lambda: len(broker.payloads(1)) >= 50, "the first connection's 50 messages")
        assert most[1] == RECEIVE_MAXIMUM and broker.payloads(1) == [b"%d" % value for value in range(50)]
        serve(link, lambda: broker.connections >= 2 and link.connected, "the second connection")
        for value in range(50, 250):
            link.publish("test/value", b"%d" % value)
        serve(link, lambda: settled(link) and len(broker.payloads(2)) >= 200, "the second connection's messages")
        assert broker.payloads(2) == [b"%d" % value for value in range(50, 250)]
        assert link.refused == 0 and link.dropped == 0
    finally:
        link.close([], 1.0)
        broker.close()


def test_a_message_larger_than_the_broker_takes_is_refused_before_it_is_sent():
    # MQTT 5: the broker's CONNACK may bound a packet's size (Maximum Packet
    # Size); one larger is a protocol error, over which it drops the
    # connection. A PUBLISH of topic "t" is 8 bytes and its payload.
    def react(connection: int, message: Published, seen: list[Published]) -> bytes:
        return puback(message.mid)

    def connack(connection: int) -> bytes:  # Maximum Packet Size (property 0x27) of 100 bytes
        return b"\x20\x08\x00\x00\x05\x27" + struct.pack(">I", 100)

    broker = LyingBroker(react, version5=True, connack=connack)
    stream = io.StringIO()
    link = make_link(broker.port, "sized", protocol="5", qos=1, stream=stream)
    try:
        serve(link, lambda: link.connected, "connected")
        link.publish("t", bytes(92))  # 100 bytes
        link.publish("t", bytes(93), retain=True)  # 101
        link.publish("t", bytes(60), correlation=bytes(30))  # 101, with the correlation's 34 bytes of properties
        link.publish("t", b"after")
        serve(link, lambda: settled(link) and len(broker.payloads()) >= 2, "the messages that fit")
        assert broker.payloads() == [bytes(92), b"after"] and broker.connections == 1
        assert link.refused == 2 and "t" not in link.retained
        assert stream.getvalue().count("larger than the broker takes (100)") == 2
    finally:
        link.close([], 1.0)
        broker.close()


# -- topics and payloads at MQTT's limits --------------------------------------------

MAX_TOPIC = 65_535  # bytes of a topic: its length is a 16-bit count


def topic_of(size: int, char: str) -> str:
    """A topic of exactly ``size`` bytes of UTF-8, of ``char`` all but a few ASCII bytes."""
    width = len(char.encode())
    count = (size - 2) // width
    return "t/" + "x" * (size - 2 - count * width) + char * count


@pytest.mark.parametrize("protocol", ["5", "3.1.1"])
def test_topics_of_every_utf8_width_at_the_longest_mqtt_allows_arrive_whole(make_broker, subscribe, protocol):
    # The link builds these PUBLISH packets itself: the topic's length is
    # counted in bytes, not characters, and one byte more than 65,535 is
    # refused with a reason, nothing sent, the link going on.
    broker = make_broker()
    live = subscribe(broker.port, ("t/#",))
    stream = io.StringIO()
    link = make_link(broker.port, "limits", protocol=protocol, qos=1, stream=stream)
    chars = ["a", "é", "€", "😀"]
    payloads = {"a": b"", "é": "é€😀".encode() * 1000, "€": bytes(range(256)) * 300, "😀": b"\xff" * 200_000}
    try:
        serve(link, lambda: link.connected, "connected")
        for char in chars:
            link.publish(topic_of(MAX_TOPIC, char), payloads[char], retain=char == "😀")
        link.publish(topic_of(MAX_TOPIC + 1, "€"), b"too long")
        link.publish(topic_of(MAX_TOPIC + 2, "😀"), b"too long", retain=True)
        link.publish("t/after", b"still here")
        serve(link, lambda: settled(link), "every message acknowledged")
        live.wait_for("t/after")
        got = [(m.topic, m.payload) for m in live.messages]
        assert got == [(topic_of(MAX_TOPIC, char), payloads[char]) for char in chars] + [("t/after", b"still here")]
        assert link.refused == 2 and topic_of(MAX_TOPIC + 2, "😀") not in link.retained
        assert stream.getvalue().count("cannot publish to t/") == 2
    finally:
        link.close([], 1.0)


# -- configuration values that would make publish on change never publish ---------

BYTE = {"module": "m", "name": "p", "operation": "byte", "command": 1}


def check(point: dict) -> list[str]:
    """The errors the configuration's check reports for a file with ``point``."""
    config = gateway_config(1883, [{"name": "bus1", "device": "/dev/null"}],
                            [{"name": "m", "bus": "bus1", "address": 1}], [point])
    try:
        parse(to_toml(config))
    except ConfigError as error:
        return error.errors
    return []


@pytest.mark.parametrize("settings, problem", [
    # No two bytes are further apart than 255: a deadband that wide lets no change go.
    ({"deadband": 255}, "not below the span of the point's values (0 to 255)"),
    ({"deadband": math.inf}, "not below the span"),
    ({"deadband": 1e308}, "not below the span"),
    ({"deadband": 2.55, "scale": -0.01}, "(-2.55 to 0)"),
    ({"deadband": 1.0, "operation": "word", "scale": 1e-5, "offset": 20}, "(20 to 20.6553)"),
    ({"deadband": math.nan}, "deadband"),
    # A value that falls never moves by more than all of it.
    ({"deadband_share": 1}, "deadband_share"),
    ({"deadband_share": math.inf}, "deadband_share"),
    ({"deadband_share": math.nan}, "deadband_share"),
    ({"max_interval": math.inf}, "max_interval"),
    ({"max_interval": math.nan}, "max_interval"),
    ({"max_interval": -1}, "max_interval"),
    ({"deadband": "1"}, "deadband"),
    ({"deadband": True}, "deadband"),
])
def test_a_deadband_that_would_never_let_a_change_go_is_refused_at_check_time(settings, problem):
    errors = check({**BYTE, **settings})
    assert len(errors) == 1 and problem in errors[0], errors


@pytest.mark.parametrize("settings", [
    {"deadband": 254.9},
    {"deadband": 2.54, "scale": -0.01},
    {"deadband": math.inf, "max_interval": 60},  # at that interval, whatever the value does
    {"deadband": 1000, "max_interval": 60},
    {"deadband_share": 0.999},
])
def test_a_deadband_just_inside_the_values_span_is_taken(settings):
    assert check({**BYTE, **settings}) == []


@pytest.mark.parametrize("signed, reads", [
    (False, [200, 0, 1, 0]),  # a byte that falls to nothing
    (True, [-100, 0, 50, 0]),  # and one that rises to it
])
def test_the_widest_share_taken_still_publishes_a_value_falling_to_zero(signed, reads):
    change = OnChange(Point(**BYTE, signed=signed, deadband_share=0.999))
    assert [change.wanted(value, at) for at, value in enumerate(reads)] == [True, True, True, True]


def test_an_unchanged_value_on_change_is_published_again_when_the_bus_comes_back(
        tmp_path, broker, subscribe, start_gateway):
    # Read every 50 ms, never changing, published at most once an hour:
    # what a subscriber holds after the bus went offline is stale, and the
    # first read after its return must go out though the value is the same.
    from test_adapter import Sim

    sim = Sim(tmp_path / "bus")
    try:
        config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                                [{"name": "probe", "bus": "bus1", "address": 5}],
                                [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
                                  "period": 0.05, "deadband": 10, "max_interval": 3600}])
        start_gateway(config)
        live = subscribe(broker.port, ("belvan/gw/#",))
        counter = "belvan/gw/bus1/probe/counter"
        first = live.wait_for(counter)
        live.wait_for("belvan/gw/bus1/health", lambda m: m.json()["modules"]["probe"]["outcomes"].get("value", 0) >= 5)
        assert len(live.on(counter)) == 1  # unchanged: not published again
        sim.stop()
        gone = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
        sim = Sim(tmp_path / "bus")
        back = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online" and m.at > gone.at)
        again = live.wait_for(counter, lambda m: m.at > back.at).json()
        assert again["value"] == first.json()["value"] and again["timestamp"] > first.json()["timestamp"]
    finally:
        sim.stop()
