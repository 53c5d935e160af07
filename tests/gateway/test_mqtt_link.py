"""The MQTT connection's socket: each message leaves as it is published."""

from __future__ import annotations

import io
import socket

from belvan_gateway.config import Broker as BrokerSettings
from belvan_gateway.log import Log
from belvan_gateway.mqtt import MqttLink
from gwsupport import Broker, eventually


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
