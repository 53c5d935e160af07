"""The MQTT connection's socket: no message waits for the broker's
acknowledgement of the one before, and what is published between two
services leaves together at the second."""

from __future__ import annotations

import fcntl
import io
import socket
import struct

import paho.mqtt.client as paho
import pytest
from belvan_gateway.config import Broker as BrokerSettings
from belvan_gateway.log import Log
from belvan_gateway.mqtt import MAX_REMAINING, MqttLink, publish_packet, remaining_length
from gwsupport import Broker, Subscriber, eventually
from hypothesis import given, settings
from hypothesis import strategies as st
from paho.mqtt.enums import CallbackAPIVersion

SIOCOUTQNSD = 0x894B  # Linux: bytes written to a TCP socket and not sent yet


def unsent(sock: socket.socket) -> int:
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQNSD, b"\0" * 4))[0]


def connected(link: MqttLink) -> bool:
    link.service()
    return link.connected


def test_messages_are_not_held_back_for_the_brokers_acknowledgement(tmp_path, make_broker):
    # Under Nagle's rule a small message waits for the acknowledgement of the
    # one before: with QoS 0 that took tens of milliseconds a message.
    broker = make_broker()
    link = MqttLink(BrokerSettings(port=broker.port, reconnect_backoff=0.1, reconnect_backoff_max=0.2), "nodelay",
                    "test/status", Log("test", stream=io.StringIO()))
    try:
        for round_ in ("first connection", "after a reconnect"):
            eventually(lambda: connected(link), what=round_)
            sock = link.client.socket()
            assert sock is not None
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), round_
            broker.kill()
            eventually(lambda: not connected(link), what="the broker gone")
            broker = Broker(tmp_path, port=broker.port).start()
    finally:
        link.close([], 1.0)
        broker.stop()


@pytest.mark.parametrize("qos", [0, 1])
def test_what_is_published_between_two_services_leaves_together_at_the_second(tmp_path, make_broker, qos):
    # At QoS 0 paho writes each message, into a corked socket; at QoS 1 the
    # link keeps the packets it built and writes them at once.
    broker = make_broker()
    link = MqttLink(BrokerSettings(port=broker.port, qos=qos, reconnect_backoff=0.1, reconnect_backoff_max=0.2),
                    "cork", "test/status", Log("test", stream=io.StringIO()))
    writes: list[int] = []
    send = link.client._sock_send
    link.client._sock_send = lambda data: writes.append(len(data)) or send(data)  # type: ignore[method-assign]
    live = Subscriber(broker.port, ("test/#",))
    try:
        for round_ in ("first connection", "after a reconnect"):
            eventually(lambda: connected(link) and not link.client._out_messages, what=round_)
            sock = link.client.socket()
            assert sock is not None
            # Held until the next service: a busy bus's messages share a segment.
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK) == (qos == 0), round_
            since = len(live.on("test/value"))
            writes.clear()
            for value in range(3):
                link.publish("test/value", str(value).encode())
            assert len(writes) == (0 if qos else 3), round_  # paho writes each one, the link none yet
            link.service()
            assert unsent(sock) == 0, round_  # let go, all of it
            if qos:
                assert len(writes) == 1, round_  # the three in one write
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK) == (qos == 0), round_  # and held again
            link.publish("test/value", b"3")
            link.flush()  # as the worker does before it waits, without a service
            assert unsent(sock) == 0, round_
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK) == (qos == 0), round_
            live.wait_for("test/value", lambda m: len(live.on("test/value")) >= since + 4)
            assert [m.payload for m in live.on("test/value")[since:]] == [b"0", b"1", b"2", b"3"]
            broker.kill()
            eventually(lambda: not connected(link), what="the broker gone")
            broker = Broker(tmp_path, port=broker.port).start()
            live.close()
            live = Subscriber(broker.port, ("test/#",))
    finally:
        live.close()
        link.close([], 1.0)
        broker.stop()


@pytest.mark.parametrize("protocol", ["5", "3.1.1"])
def test_every_message_the_broker_acknowledged_is_freed(make_broker, protocol):
    # The acknowledgement is taken without paho's decoding: what it frees
    # must be exactly what the broker acknowledged, or paho fills up. 200
    # at once: past paho's 100 in flight, where the link's own packets give
    # way to paho's queue, and the order must hold across both.
    broker = make_broker()
    link = MqttLink(BrokerSettings(port=broker.port, protocol=protocol, qos=1), "acks", "test/status",
                    Log("test", stream=io.StringIO()))
    live = Subscriber(broker.port, ("test/+",))
    try:
        eventually(lambda: connected(link), what="connected")
        for value in range(200):
            link.publish(f"test/{value % 7}", str(value).encode(), retain=value % 2 == 0)
        link.service()
        eventually(lambda: connected(link) and not link.client._out_messages and not link.queue,
                   what="every message acknowledged")
        assert link.refused == 0 and link.dropped == 0 and link.client._inflight_messages == 0
        eventually(lambda: len(live.messages) >= 200, what="every message at the subscriber")
        assert [(m.topic, m.payload) for m in live.messages] == [
            (f"test/{value % 7}", str(value).encode()) for value in range(200)]
    finally:
        live.close()
        link.close([], 1.0)
        broker.stop()


def pahos_packet(topic: bytes, payload: bytes, qos: int, retain: bool, mid: int, version5: bool) -> bytes:
    """The PUBLISH packet paho's own publish path builds."""
    client = paho.Client(CallbackAPIVersion.VERSION2, protocol=paho.MQTTv5 if version5 else paho.MQTTv311)
    queued: list[bytes] = []
    client._sock = object()  # type: ignore[assignment]  # paho only asks whether there is one
    client._packet_queue = lambda command, packet, *rest: queued.append(bytes(packet))  # type: ignore[method-assign]
    client._send_publish(mid, topic, payload, qos, retain)
    client._sock = None
    return queued[0]


@given(topic=st.text(max_size=40).map(lambda t: t.encode()), payload=st.binary(max_size=300) | st.sampled_from(
           [bytes(n) for n in (120, 124, 125, 16_370, 16_380, 16_390)]),
       qos=st.sampled_from([0, 1]), retain=st.booleans(), mid=st.integers(1, 65_535), version5=st.booleans())
@settings(max_examples=300, deadline=None)
def test_the_links_publish_packet_is_pahos_byte_for_byte(topic, payload, qos, retain, mid, version5):
    assert publish_packet(topic, payload, qos, retain, mid, version5) == \
        pahos_packet(topic, payload, qos, retain, mid, version5)


@pytest.mark.parametrize("topic, payload, retain, mid, version5, packet", [
    # QoS 1 PUBLISH by the MQTT standard's layout: fixed header, remaining length, topic, packet id,
    # (MQTT 5: a properties length of 0), payload.
    (b"a/b", b"hi", True, 10, False, "33 09 00 03 61 2f 62 00 0a 68 69"),
    (b"a/b", b"hi", True, 10, True, "33 0a 00 03 61 2f 62 00 0a 00 68 69"),
    (b"t", b"", False, 65_535, True, "32 06 00 01 74 ff ff 00"),
    (b"t", bytes(122), False, 1, False, "32 7f 00 01 74 00 01" + " 00" * 122),  # 127: one byte of length
    (b"t", bytes(122), False, 1, True, "32 80 01 00 01 74 00 01 00" + " 00" * 122),  # 128: two
])
def test_the_links_publish_packet_against_fixed_vectors(topic, payload, retain, mid, version5, packet):
    assert publish_packet(topic, payload, 1, retain, mid, version5) == bytes.fromhex(packet)


@pytest.mark.parametrize("length, encoded", [
    (0, "00"), (127, "7f"), (128, "80 01"), (16_383, "ff 7f"), (16_384, "80 80 01"),
    (2_097_151, "ff ff 7f"), (2_097_152, "80 80 80 01"), (MAX_REMAINING, "ff ff ff 7f"),
])
def test_remaining_length_at_each_boundary(length, encoded):
    assert remaining_length(length) == bytes.fromhex(encoded)


def test_a_packet_longer_than_mqtt_can_tell_is_refused():
    with pytest.raises(ValueError):
        remaining_length(MAX_REMAINING + 1)


def hostile_broker(packets: list[bytes]) -> tuple[socket.socket, list[int]]:
    """A peer on loopback that takes every MQTT 3.1.1 connect, answers it,
    then sends ``packets``: what no broker of ours would, to see that the
    link survives what it cannot read. Returns the listening socket and a
    count of the connections it took."""
    import threading

    server = socket.create_server(("127.0.0.1", 0))
    connections = [0]

    def serve() -> None:
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            connections[0] += 1
            with conn:
                try:
                    conn.recv(4096)  # CONNECT
                    conn.sendall(b"\x20\x02\x00\x00")  # CONNACK: accepted
                    for packet in packets:
                        conn.sendall(packet)
                    conn.recv(4096)  # until the link hangs up
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return server, connections


def qos0_packet(topic: bytes, payload: bytes) -> bytes:
    body = struct.pack(">H", len(topic)) + topic + payload
    return bytes((0x30, len(body))) + body  # QoS 0, a length below 128


def test_a_peer_that_sends_what_paho_cannot_read_never_raises_into_the_worker():
    # A topic that is no UTF-8, then garbage: Mosquitto never sends either, a broker of another
    # make or a man in the middle might. The link drops the connection and connects again.
    server, connections = hostile_broker([qos0_packet(b"cmd/\xff\xfe", b"x"), b"\xf0\x05garbage"])
    stream = io.StringIO()
    link = MqttLink(BrokerSettings(port=server.getsockname()[1], protocol="3.1.1", reconnect_backoff=0.05,
                                   reconnect_backoff_max=0.1), "hostile", "test/status", Log("test", stream=stream))
    try:
        eventually(lambda: connected(link) or connections[0] >= 3, what="three connections")
        eventually(lambda: link.service() or connections[0] >= 3, what="the link connecting again")
        assert link.inbox == type(link.inbox)()  # nothing unreadable was passed on
        assert "not UTF-8" in stream.getvalue()
    finally:
        server.close()
        link.close([], 0.1)


@given(chunks=st.lists(st.binary(min_size=1, max_size=200), max_size=8), sizes=st.lists(st.integers(1, 300),
                                                                                       min_size=1, max_size=60))
@settings(max_examples=200, deadline=None)
def test_paho_reads_from_the_buffer_what_the_socket_gave_in_order(chunks, sizes):
    # However the broker's bytes arrive and however paho asks for them: the
    # same bytes, in order, never more than asked, and the socket's "nothing
    # now" passed on once the buffer is empty.
    from belvan_gateway.mqtt import _buffered_reads

    client = paho.Client(CallbackAPIVersion.VERSION2)
    arriving = list(chunks)

    def socket_recv(size: int) -> bytes:
        if not arriving:
            raise BlockingIOError
        return arriving.pop(0)[:size]

    client._sock_recv = socket_recv  # type: ignore[method-assign]
    buffer = _buffered_reads(client)
    got = b""
    for size in sizes:
        try:
            part = client._sock_recv(size)
        except BlockingIOError:
            assert not buffer and not arriving
            continue
        assert 0 < len(part) <= size
        got += part
    stream = b"".join(chunks)
    assert stream.startswith(got) and len(got) + len(buffer) + sum(map(len, arriving)) == len(stream)
    assert got + bytes(buffer) + b"".join(arriving) == stream
