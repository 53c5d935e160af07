"""The MQTT connection's socket: no message waits for the broker's
acknowledgement of the one before, and what is published between two
services leaves together at the second."""

from __future__ import annotations

import fcntl
import io
import socket
import struct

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
            live.wait_for("test/value", lambda m: len(live.on("test/value")) >= since + 3)
            assert [m.payload for m in live.on("test/value")[since:]] == [b"0", b"1", b"2"]
            broker.kill()
            eventually(lambda: not connected(link), what="the broker gone")
            broker = Broker(tmp_path, port=broker.port).start()
            live.close()
            live = Subscriber(broker.port, ("test/#",))
    finally:
        live.close()
        link.close([], 1.0)
        broker.stop()
