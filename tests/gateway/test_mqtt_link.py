"""The MQTT connection's socket: no message waits for the broker's
acknowledgement of the one before, and what is published between two
services leaves together at the second."""

from __future__ import annotations

import fcntl
import io
import socket
import struct

import pytest
from belvan_gateway.config import Broker as BrokerSettings
from belvan_gateway.log import Log
from belvan_gateway.mqtt import MqttLink
from gwsupport import Broker, Subscriber, eventually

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


def test_what_is_published_between_two_services_leaves_together_at_the_second(tmp_path, make_broker):
    broker = make_broker()
    link = MqttLink(BrokerSettings(port=broker.port, reconnect_backoff=0.1, reconnect_backoff_max=0.2), "cork",
                    "test/status", Log("test", stream=io.StringIO()))
    live = Subscriber(broker.port, ("test/#",))
    try:
        for round_ in ("first connection", "after a reconnect"):
            eventually(lambda: connected(link), what=round_)
            sock = link.client.socket()
            assert sock is not None
            # Held by the kernel until the next service: a busy bus's messages share a segment.
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK), round_
            since = len(live.on("test/value"))
            for value in range(3):
                link.publish("test/value", str(value).encode())
            link.service()
            assert unsent(sock) == 0, round_  # let go, all of it
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK), round_  # and held again for the next ones
            link.publish("test/value", b"3")
            link.flush()  # as the worker does before it waits, without a service
            assert unsent(sock) == 0, round_
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CORK), round_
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
    # must be exactly what the broker acknowledged, or paho fills up.
    broker = make_broker()
    link = MqttLink(BrokerSettings(port=broker.port, protocol=protocol, qos=1), "acks", "test/status",
                    Log("test", stream=io.StringIO()))
    try:
        eventually(lambda: connected(link), what="connected")
        for value in range(200):
            link.publish(f"test/{value % 7}", str(value).encode(), retain=value % 2 == 0)
        link.service()
        eventually(lambda: connected(link) and not link.client._out_messages and not link.queue,
                   what="every message acknowledged")
        assert link.refused == 0 and link.dropped == 0 and link.client._inflight_messages == 0
    finally:
        link.close([], 1.0)
        broker.stop()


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


def publish_packet(topic: bytes, payload: bytes) -> bytes:
    body = struct.pack(">H", len(topic)) + topic + payload
    return bytes((0x30, len(body))) + body  # QoS 0, a length below 128


def test_a_peer_that_sends_what_paho_cannot_read_never_raises_into_the_worker():
    # A topic that is no UTF-8, then garbage: Mosquitto never sends either, a broker of another
    # make or a man in the middle might. The link drops the connection and connects again.
    server, connections = hostile_broker([publish_packet(b"cmd/\xff\xfe", b"x"), b"\xf0\x05garbage"])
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
