"""The MQTT link while the broker is away and as it comes back: the bounded
queue, the order of what goes out on a connect, the reconnect back-off and
the connect's timeouts."""

from __future__ import annotations

import socket
import time
from contextlib import ExitStack

from belvan_gateway.config import Tls
from belvan_gateway.mqtt import CONNACK_TIMEOUT, CONNECT_TIMEOUT, MqttLink
from gwsupport import Subscriber, free_port
from linksupport import make_link, serve, settled


def test_the_queue_keeps_the_newest_and_a_connect_sends_birth_subscriptions_queue_then_retained(make_broker):
    broker = make_broker()
    link = make_link(broker.port, "order", queue_size=5)
    link.subscribe("t/echo")
    try:
        serve(link, lambda: link.connected, "connected")
        link.publish("order/status", b"online", retain=True)  # the birth: retained on the will's topic
        link.publish("t/kept", b"k", retain=True)
        serve(link, lambda: settled(link), "acknowledged")
        broker.kill()
        serve(link, lambda: not link.connected, "the broker gone")
        for topic, payload, retain in [("t/q", b"lost0", False), ("t/q", b"lost1", False), ("t/q", b"0", False),
                                       ("t/r", b"r0", True), ("t/q", b"1", False), ("t/echo", b"e", False),
                                       ("t/r", b"r1", True)]:
            link.publish(topic, payload, retain)
        assert link.stats()["queued"] == 5 and link.dropped == 2  # the two oldest made room
        broker.start()
        live = Subscriber(broker.port, ("#",))  # there before the link is serviced again, and so reconnects
        try:
            serve(link, lambda: settled(link), "reconnected and sent")
            live.wait_for("t/kept")
            with live.lock:
                order = [(m.topic, m.payload) for m in live.messages]
        finally:
            live.close()
        assert order == [("order/status", b"online"),  # the birth first
                         ("t/q", b"0"), ("t/r", b"r0"), ("t/q", b"1"), ("t/echo", b"e"), ("t/r", b"r1"),  # the queue
                         ("t/kept", b"k")]  # then every retained topic whose latest the queue did not carry
        # Subscribed before the queue went out: the link got its own message.
        assert [m.payload for m in link.inbox if m.topic == "t/echo"] == [b"e"]
    finally:
        link.close([], 1.0)


def test_a_full_queue_while_connected_drops_its_oldest_and_a_dropped_states_latest_still_goes_out(make_broker):
    # A stalled broker: paho holds all it may, the queue fills behind it. A
    # retained state dropped from the queue is its topic's latest payload
    # still, and goes out once the queue has, with no reconnect to bring it.
    broker = make_broker()
    link = make_link(broker.port, "full", queue_size=3, keepalive=600)
    live = Subscriber(broker.port, ("t/#",))
    try:
        serve(link, lambda: link.connected, "connected")
        broker.pause()
        for i in range(link._in_flight_limit()):
            link.publish("t/bulk", b"%d" % i)
        link.service()
        assert not link.queue  # all in paho, unacknowledged
        link.publish("t/bulk", b"queued")  # the first to wait: what follows queues behind it
        link.publish("t/state", b"s0", retain=True)
        for i in range(5):
            link.publish("t/q", b"%d" % i)
        assert (list(link.queue), link.dropped) == ([("t/q", b"2", False, None), ("t/q", b"3", False, None),
                                                     ("t/q", b"4", False, None)], 4)  # the newest kept
        broker.resume()
        serve(link, lambda: settled(link), "the backlog sent")
        live.wait_for("t/state")
        assert [m.payload for m in live.on("t/q")] == [b"2", b"3", b"4"]
        assert link.reconnects == 0 and [m.payload for m in live.on("t/state")] == [b"s0"]
    finally:
        live.close()
        link.close([], 1.0)


def test_what_a_reconnect_takes_back_beyond_the_queue_keeps_the_newest(make_broker):
    # Messages on the wire when the broker died go back at the head of the
    # queue; beyond its bound the oldest of them make room.
    broker = make_broker()
    link = make_link(broker.port, "back", queue_size=3, keepalive=600)
    try:
        serve(link, lambda: link.connected, "connected")
        broker.pause()
        for i in range(5):
            link.publish("t/q", b"%d" % i)
        link.service()
        assert len(link.client._out_messages) == 5  # on the wire, never acknowledged
        broker.kill()
        serve(link, lambda: not link.connected, "the broker gone")
        broker.start()
        live = Subscriber(broker.port, ("t/#",))  # there before the link is serviced again, and so reconnects
        try:
            serve(link, lambda: settled(link) and link.reconnects == 1, "reconnected and sent")
            live.wait_for("t/q", lambda m: len(live.on("t/q")) >= 3)
            assert [m.payload for m in live.on("t/q")] == [b"2", b"3", b"4"] and link.dropped == 2
        finally:
            live.close()
    finally:
        link.close([], 1.0)


def next_attempts(link: MqttLink, count: int) -> list[tuple[float, float]]:
    """For each of the next ``count`` failures, the (least, most) delay
    until the next attempt that the link can have chosen: the failure is
    handled in a service(), somewhere between the times taken around it."""
    found: list[tuple[float, float]] = []
    last = link._next_attempt
    deadline = time.monotonic() + 20
    while len(found) < count and time.monotonic() < deadline:
        before = time.monotonic()
        link.service()
        after = time.monotonic()
        if link._next_attempt != last:
            last = link._next_attempt
            found.append((last - after, last - before))
        time.sleep(0.002)
    return found


def test_reconnects_back_off_doubling_to_the_most_and_from_the_least_again_after_a_connect(make_broker):
    port = free_port()  # nothing listens there yet: every connect is refused at once
    link = make_link(port, "backoff", reconnect_backoff=0.05, reconnect_backoff_max=0.3)
    try:
        delays = next_attempts(link, 5)
        assert len(delays) == 5, delays
        for (least, most), wanted in zip(delays, [0.05, 0.1, 0.2, 0.3, 0.3]):
            assert least - 1e-6 <= wanted <= most + 1e-6, delays
        broker = make_broker(port=port)
        serve(link, lambda: link.connected, "connected")
        broker.kill()
        ((least, most),) = next_attempts(link, 1)
        assert least - 1e-6 <= 0.05 <= most + 1e-6
    finally:
        link.close([], 1.0)


class TimedLog:
    """A log stream that notes when each line came."""

    def __init__(self) -> None:
        self.lines: list[tuple[float, str]] = []

    def write(self, text: str) -> None:
        if text.strip():
            self.lines.append((time.monotonic(), text))

    def flush(self) -> None:
        pass


def full_listener(stack: ExitStack) -> int:
    """A port whose backlog is full: a connect there is neither taken nor refused."""
    server = stack.enter_context(socket.socket())
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    for _ in range(16):
        client = stack.enter_context(socket.socket())
        client.settimeout(1.0)  # a loopback connect that is taken takes microseconds
        try:
            client.connect(("127.0.0.1", port))
        except socket.timeout:
            return port
    raise RuntimeError("the listener's backlog never filled")


def silent_listener(stack: ExitStack) -> int:
    """A port that takes connections (the kernel does) and never says a word."""
    server = stack.enter_context(socket.socket())
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    return server.getsockname()[1]


def test_a_connect_that_hangs_is_given_up_after_its_timeout(pki):
    with ExitStack() as stack:
        cases = [  # what hangs, the link's settings, what the log says, after how long at least
            ("TCP connect", {"port": full_listener(stack)}, "timed out", CONNECT_TIMEOUT),
            ("TLS handshake", {"port": silent_listener(stack), "tls": Tls(ca_file=pki / "ca.crt")}, "timed out",
             CONNECT_TIMEOUT),
            ("CONNACK", {"port": silent_listener(stack)}, "did not answer the connect", CONNACK_TIMEOUT),
        ]
        logs: dict[str, TimedLog] = {}
        links: dict[str, MqttLink] = {}
        for what, settings, _, _ in cases:
            logs[what] = TimedLog()
            links[what] = make_link(settings.pop("port"), what.replace(" ", "-"), stream=logs[what], **settings)
            stack.callback(links[what].close, [], 0.1)
        started = time.monotonic()
        deadline = started + max(timeout for *_, timeout in cases) + 15
        while time.monotonic() < deadline and not all(len(log.lines) for log in logs.values()):
            for link in links.values():
                link.service()
            time.sleep(0.01)
        for what, _, text, timeout in cases:
            assert logs[what].lines, f"{what}: never given up"
            at, line = logs[what].lines[0]
            assert text in line, (what, line)
            assert at - started >= timeout, (what, at - started)

