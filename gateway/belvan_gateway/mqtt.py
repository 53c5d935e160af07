"""An MQTT connection serviced by its owner's loop, with no network thread.

Every call of the module holds the interpreter lock for its whole
exchange, so a client library's background thread would wait behind each
exchange. Instead the owner calls ``service()`` between exchanges (reads,
writes, keep-alive) and waits in ``select`` on ``fileno()`` while idle.
Only the TCP (and TLS) connect, which blocks, runs in a short-lived thread
of its own, during which the client is not touched.

At QoS 1 a message without properties is not given to paho's generic
publish: its PUBLISH packet is built here (``publish_packet``, held to
paho's own encoding by tests) and kept, with paho's own record of it in
flight, until the next ``flush()`` (the end of a ``service()``, or the
owner's, before it waits), which hands all of them to paho's writer as one
packet: a busy bus's messages go out in one write, a few to a segment,
instead of one trip through the kernel's network stack and one wake-up of
the broker each. What the broker sends is read the same way, a buffer at
a time, and parsed by paho. At QoS 0, and for paho's own packets, the
socket is corked (Linux) from the first service on: what paho writes stays
in the kernel until the next flush.

While disconnected, or while paho holds as many messages as it may,
messages wait in a bounded queue (the oldest dropped, and counted). On
every connect the last will is in place, the birth (the latest payload
retained on the will's topic) goes first, the subscriptions are made, the
queue is sent in order, and then every retained message with its latest
payload: a broker that restarted without its store gets all of them back.

This link, not paho, holds the truth of what is still to be sent: at every
reconnect it takes back what the broker had not acknowledged, drops the
retained messages among them (their latest payloads go out again anyway)
and puts the others back at the head of the queue. paho would send them
again itself, after the connect's own messages: an old retained state then
overwrote the newer one in a broker that had lost its store.

A broker drops the connection over a publish it cannot take (a protocol
error), and the acknowledgements of the messages before it are lost with
the connection. So the messages unacknowledged at a disconnect are sent
again alone, each once the broker has acknowledged everything before it:
one that is still unacknowledged when the connection drops again is
refused, dropped and counted, and never sent again.
"""

from __future__ import annotations

import select
import socket
import ssl
import threading
import time
from collections import deque
from collections.abc import Callable
from typing import Any, Literal, NamedTuple, Optional

import paho.mqtt.client as paho
from paho.mqtt.enums import CallbackAPIVersion
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.reasoncodes import ReasonCode
from paho.mqtt.subscribeoptions import SubscribeOptions

from .config import Broker
from .log import Log

QOS = 1  # subscriptions and the will: commands and the last word must arrive
CONNACK_TIMEOUT = 10.0  # seconds a connected socket may wait for the broker's answer
CONNECT_TIMEOUT = 10.0  # seconds for the TCP connect and the TLS handshake
MISC_INTERVAL = 0.1  # seconds between two keep-alive checks
IN_FLIGHT = 100  # messages paho writes before it waits for acknowledgements; the rest wait in it, queued
# MQTT's message ids are 16 bits, 1 to 65,535, and paho refuses a message
# whose id is still in use: at most this many unacknowledged at once, a
# margin left for the subscriptions' ids.
MAX_UNACKNOWLEDGED = 65_000
SHOWN_TOPIC = 80  # characters of a topic shown in the log
TCP_CORK = getattr(socket, "TCP_CORK", None)  # Linux only; elsewhere each message goes as it is written


class Message(NamedTuple):
    topic: str
    payload: bytes
    retain: bool
    properties: Optional[Properties] = None


class Inbound(NamedTuple):
    topic: str
    payload: bytes
    retain: bool
    response_topic: Optional[str]
    correlation: Optional[bytes]


def shown(topic: str) -> str:
    """A topic as the log shows it: shortened, control characters escaped,
    so that no topic can forge a line of the log."""
    short = topic if len(topic) <= SHOWN_TOPIC else topic[:SHOWN_TOPIC] + "…"
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in short)


PUBLISH = 0x30
READ_SIZE = 65_536  # bytes read from the broker at once
MAX_REMAINING = 268_435_455  # the largest packet MQTT's variable length can tell


def remaining_length(length: int) -> bytes:
    """MQTT's variable byte integer: seven bits a byte, the lowest first."""
    if length > MAX_REMAINING:
        raise ValueError("Packet too large")
    out = bytearray()
    while True:
        byte = length & 0x7F
        length >>= 7
        if length:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def publish_packet(topic: bytes, payload: bytes, qos: int, retain: bool, mid: int, version5: bool) -> bytes:
    """A PUBLISH packet without properties, not a duplicate: the bytes
    paho's ``_send_publish`` writes for it."""
    body = b"".join((len(topic).to_bytes(2, "big"), topic, mid.to_bytes(2, "big") if qos else b"",
                     b"\x00" if version5 else b"", payload))
    return bytes((PUBLISH | qos << 1 | retain,)) + remaining_length(len(body)) + body


class _Unwatched:
    """What stands for a message's MQTTMessageInfo where nobody waits on it."""

    @staticmethod
    def _set_as_published() -> None:
        pass


_UNWATCHED: Any = _Unwatched()


def _buffered_reads(client: paho.Client) -> bytearray:
    """Let paho read what the broker sent from a buffer filled a read at a
    time: paho asks the socket for a packet's first byte, then each byte of
    its length, then the rest, three system calls for every acknowledgement.
    Returns the buffer, which is to be emptied whenever the socket changes."""
    own = client._sock_recv
    buffer = bytearray()

    def recv(size: int) -> bytes:
        if not buffer:
            chunk = own(READ_SIZE)
            if len(chunk) <= size:
                return chunk  # also the end of the connection, b""
            buffer.extend(chunk)
        out = bytes(buffer[:size])
        del buffer[:size]
        return out

    client._sock_recv = recv  # type: ignore[method-assign, assignment]
    return buffer


def _cork(sock: Any, on: bool) -> None:
    """Hold (True) or let go (False) what is written to ``sock``."""
    sock.setsockopt(socket.IPPROTO_TCP, TCP_CORK, int(on))


def _lean_acknowledgements(client: paho.Client, held: set[int],
                           refused: Callable[[paho.MQTTMessage, int], None]) -> None:
    """Take a PUBACK without paho's decoding of its reason code and
    properties, objects built for every message at QoS 1 and read by
    nobody here (no on_publish): the message id is all that frees the
    message, and the reason code's first byte is all that tells a refusal
    (MQTT 5: 0x80 and above), which paho would count as delivered: it goes
    to ``refused``. A malformed packet goes to paho's own handler, which
    refuses it; a PUBCOMP frees nothing (no message here is sent at QoS 2).

    An acknowledgement of a message not written yet (waiting in paho, or
    built and held for the flush: its id in ``held``) is a lie, and
    ignored: freed, the message would never be sent, or not sent again
    after a reconnect."""
    own = client._handle_pubackcomp
    version5 = client._protocol == paho.MQTTv5

    def acknowledged(cmd: Literal["PUBACK", "PUBCOMP"]) -> Any:
        packet = client._in_packet["packet"]
        if len(packet) < 2 or (not version5 and len(packet) != 2):
            return own(cmd)  # and paho refuses a malformed one
        mid = (packet[0] << 8) | packet[1]
        with client._out_message_mutex:
            out = client._out_messages
            message = out.get(mid)
            if cmd != "PUBACK" or message is None or message.state != paho.mqtt_ms_wait_for_puback or mid in held:
                return paho.MQTT_ERR_SUCCESS  # a PUBCOMP ends QoS 2's exchange, which no message here has
            if client.on_publish is not None:
                return own(cmd)
            if version5 and len(packet) > 2 and packet[2] >= 0x80:
                refused(message, packet[2])
            if message.qos != 1 or len(out) != client._inflight_messages:
                # Messages wait in paho for room: its own handler sends them.
                return client._do_on_publish(mid, None, None)  # type: ignore[arg-type]
            # What _do_on_publish does without an on_publish, but for its
            # walk over every message in flight looking for one queued.
            del out[mid]
            message.info._set_as_published()
            client._inflight_messages -= 1
        return paho.MQTT_ERR_SUCCESS

    own_pubrec = client._handle_pubrec

    def received() -> Any:
        """A PUBREC is QoS 2's first answer: paho would mark a QoS 1
        message as waiting for a PUBCOMP, and its PUBACK would then never
        free it. Nothing here is sent at QoS 2: only paho's checks remain."""
        packet = client._in_packet["packet"]
        if len(packet) < 2 or (not version5 and len(packet) != 2):
            return own_pubrec()
        return paho.MQTT_ERR_SUCCESS

    client._handle_pubackcomp = acknowledged  # type: ignore[method-assign]
    client._handle_pubrec = received  # type: ignore[method-assign]


def _no_delay(client: paho.Client, userdata: Any, sock: Any) -> None:
    """Send each message as it is published: under Nagle's rule a small
    message waits until the broker has acknowledged the one before, which
    without a reply to carry the acknowledgement (QoS 0) takes up to the
    peer's delayed-acknowledgement time, tens of milliseconds."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except (OSError, AttributeError):
        pass  # not a TCP socket


class MqttLink:
    def __init__(self, broker: Broker, client_id: str, will_topic: str, log: Log,
                 on_connect: Optional[Callable[[], None]] = None) -> None:
        self.broker = broker
        self.log = log
        self.will_topic = will_topic
        self.version5 = broker.protocol == "5"
        self.on_connect = on_connect  # called once connected, before the queue and the retained messages go out
        self.subscriptions: list[tuple[str, bool]] = []
        self.retained: dict[str, bytes] = {}  # topic: latest payload
        self.queue: deque[Message] = deque()
        self.inbox: deque[Inbound] = deque()
        self.connected = False
        self.reconnects = 0  # connections made after the first
        self.dropped = 0  # messages dropped from the full queue
        self.refused = 0  # messages the broker would not take, dropped
        # Retained topics whose latest payload is still to be handed to paho
        # on this connection (all of them at a connect), in publishing order.
        self._due: dict[str, None] = {}
        # Messages unacknowledged at a disconnect, to be sent again alone:
        # the queue's by identity, the retained by their topic and payload.
        self._suspects: dict[int, Message] = {}
        self._suspect_states: set[tuple[str, bytes]] = set()
        self._alone: Optional[paho.MQTTMessage] = None  # the suspect last sent, in paho
        self._ever_connected = False
        self._connector: Optional[threading.Thread] = None
        self._connect_error: Optional[str] = None
        self._socket_since = 0.0
        self._next_attempt = 0.0
        self._backoff = broker.reconnect_backoff
        self._last_problem: Optional[str] = None
        self._closing = False
        self._next_misc = 0.0
        self._written = False  # paho wrote to the corked socket since the last flush
        self._outgoing: list[bytes] = []  # PUBLISH packets built since the last flush
        self._held: set[int] = set()  # their message ids, in paho's table and not written yet
        self._refusals_logged: set[int] = set()  # the broker's reason codes logged on this connection
        self._max_packet: Optional[int] = None  # bytes of a packet this connection's broker takes, at most
        self._reading: Any = None  # paho's record of the packet it is reading, once seen
        self._reading_since = 0.0  # when it was first seen
        self.held_since: Optional[float] = None  # when the oldest of them was built
        self._cork = TCP_CORK is not None and not broker.qos  # at QoS 1 the packets wait in _outgoing

        protocol = paho.MQTTv5 if self.version5 else paho.MQTTv311
        kwargs: dict[str, Any] = {} if self.version5 else {"clean_session": True}
        client = paho.Client(CallbackAPIVersion.VERSION2, client_id=client_id, protocol=protocol, **kwargs)
        client.max_queued_messages_set(0)  # bounded in _room instead, where the bound can grow
        client.max_inflight_messages_set(IN_FLIGHT)
        client._connect_timeout = CONNECT_TIMEOUT  # paho's own default is 5 s; no public setter
        if broker.username is not None:
            client.username_pw_set(broker.username, broker.password())
        if broker.tls is not None:
            client.tls_set_context(broker.tls.context())  # the context the check built and loaded
        client.will_set(will_topic, b"offline", qos=QOS, retain=True)
        client.on_socket_open = _no_delay
        client.on_connect = self._connected
        client.on_disconnect = self._disconnected
        client.on_message = self._message
        _lean_acknowledgements(client, self._held, self._refused_by_broker)
        self._incoming = _buffered_reads(client)
        if self.version5:
            client.connect_async(broker.host, broker.port, keepalive=broker.keepalive, clean_start=True)
        else:
            client.connect_async(broker.host, broker.port, keepalive=broker.keepalive)
        self.client = client

    def _in_flight_limit(self) -> int:
        """How many messages paho may hold unacknowledged: room for the whole
        queue and every retained message at once, which a connect sends
        together, within what 16-bit message ids allow."""
        return min(self.broker.queue_size + len(self.retained) + 100, MAX_UNACKNOWLEDGED)

    def _room(self, message: Message) -> bool:
        """Whether paho may take ``message`` now. At QoS 0 it keeps none to
        be acknowledged, but what a stalled broker does not read waits in
        paho's outgoing packets: bounded the same way. A suspect goes alone."""
        client = self.client
        if not self.broker.qos:
            return len(client._out_packet) < self._in_flight_limit()
        if self._alone is not None and client._out_messages.get(self._alone.mid) is self._alone:
            return False
        if self._is_suspect(message):
            return not client._out_messages
        return len(client._out_messages) < self._in_flight_limit()

    def _is_suspect(self, message: Message) -> bool:
        if message.retain:
            return (message.topic, message.payload) in self._suspect_states
        return self._suspects.get(id(message)) is message

    # -- the owner's loop ------------------------------------------------------

    def fileno(self) -> Optional[int]:
        """The socket to wait on, or None while there is none (or a connect runs)."""
        if self._connector is not None:
            return None
        sock = self.client.socket()
        return sock.fileno() if sock is not None else None

    def want_write(self) -> bool:
        return self._connector is None and (bool(self._outgoing) or self.client.want_write())

    def has_buffered(self) -> bool:
        """Bytes read that select cannot see: the read buffer's, or those
        TLS holds decrypted."""
        if self._connector is not None:
            return False
        sock = self.client.socket()
        return bool(self._incoming) and sock is not None or isinstance(sock, ssl.SSLSocket) and sock.pending() > 0

    def wake_time(self, now: float) -> float:
        """When ``service`` has something to do without a socket event."""
        if self._connector is not None:
            return now + 0.05
        if self.client.socket() is None:
            return self._next_attempt
        return now + 1.0  # keep-alive is checked once a second

    def service(self, readable: Optional[bool] = None, hold: bool = False) -> None:
        """Do what is due without blocking: finish or start a connect, read,
        write, keep-alive. ``readable``: what select said; None to look.
        ``hold``: the packets built since the last flush wait for the next
        one still (the owner flushes them in its own time)."""
        now = time.monotonic()
        if self._connector is not None:
            if self._connector.is_alive():
                return
            self._connector = None
            if self._connect_error is not None:
                self._problem(f"cannot connect to the broker at {self.broker.host}:{self.broker.port}: "
                              f"{self._connect_error}")
                self._schedule_reconnect(now)
                return
            self._socket_since = now
        client = self.client
        sock = client.socket()
        if sock is None:
            if now >= self._next_attempt and not self._closing:
                self._start_connect()
            return
        try:
            if readable is None:
                readable = bool(select.select([sock], [], [], 0)[0])
            if readable or self.has_buffered():
                client.loop_read()
            if self.connected and (self.queue or self._due):
                self._drain()  # acknowledgements made room
            if not hold:
                self._release()
            if client.socket() is not None and client.want_write():
                client.loop_write()
            if client.socket() is not None and now >= self._next_misc:
                # Keep-alive counts in seconds: no need to look at every exchange.
                self._next_misc = now + MISC_INTERVAL
                client.loop_misc()
        except Exception as exc:  # a peer that sends what paho cannot read must not end the worker
            self._drop(now, f"the connection to the broker at {self.broker.host}:{self.broker.port} failed "
                            f"({type(exc).__name__}); connecting again")
            return
        if client.socket() is not None and self._stalled(now):
            # A peer that sends a byte now and then of a packet that never
            # ends keeps the keep-alive quiet while the gateway writes, and
            # no acknowledgement can come behind it.
            self._drop(now, f"the broker at {self.broker.host}:{self.broker.port} stalled in the middle of a packet "
                            f"for more than the keep-alive ({self.broker.keepalive} s); connecting again")
            return
        if client.socket() is not None and not self.connected and now - self._socket_since > CONNACK_TIMEOUT:
            self._problem("the broker did not answer the connect")
            client._sock_close()
            self._schedule_reconnect(now)
        self._written = True  # reading may have answered: acknowledgements, pings
        if not hold:
            self.flush()

    def _stalled(self, now: float) -> bool:
        """Whether the packet paho is reading from the broker began more
        than a keep-alive ago. paho starts a new record for every packet:
        holding the one in progress tells it from the next."""
        packet = self.client._in_packet
        if not packet["command"]:
            self._reading = None
        elif self._reading is not packet:
            self._reading, self._reading_since = packet, now
        elif now - self._reading_since > self.broker.keepalive:
            return True
        return False

    def flush(self) -> None:
        """Let what was written since the last flush go to the broker,
        together, and hold what comes next until the next flush. The owner
        calls it before it waits: what it published after its last
        ``service()`` would otherwise wait in the kernel, up to 200 ms.
        Nothing written since the last flush: nothing to do (two system
        calls saved at every wait of a bus that is between two values)."""
        if self._outgoing:
            self._release()
            if self.client.socket() is not None:
                self.client.loop_write()
        sock = self.client.socket()
        if sock is None or not self._cork or not self._written:
            return
        self._written = False
        try:
            _cork(sock, False)
            _cork(sock, True)
        except OSError:
            pass  # a socket that failed: paho finds out at its next read or write

    def _release(self) -> None:
        """Hand paho's writer the packets built since the last flush, as one,
        behind what it holds already and before anything it is given next."""
        if not self._outgoing:
            return
        packet = b"".join(self._outgoing)
        self._outgoing.clear()
        self._held.clear()  # on their way: the broker's acknowledgements free them
        self.held_since = None
        self._written = True
        client = self.client
        if client.socket() is None:
            return  # the connection went: what was in flight is taken back at the reconnect
        client._out_packet.append({"command": PUBLISH | QOS << 1, "mid": 0, "qos": QOS, "pos": 0,
                                   "to_process": len(packet), "packet": packet, "info": None})

    def _start_connect(self) -> None:
        def connect() -> None:
            try:
                self.client.reconnect()
            except Exception as exc:  # refused, unreachable, TLS: all retried the same way
                self._connect_error = str(exc) or type(exc).__name__
                try:
                    self.client._sock_close()
                except Exception:
                    pass

        self._take_back()
        self._connect_error = None
        self._connector = threading.Thread(target=connect, name="mqtt-connect", daemon=True)
        self._connector.start()

    def _take_back(self) -> None:
        """Take from paho, before it reconnects, what the broker has not
        acknowledged: the retained messages go out again at the connect
        with their latest payloads, the others are put back at the head of
        the queue, in order. Those that were on the wire become suspects;
        a suspect sent alone and still unacknowledged is refused."""
        client = self.client
        self._outgoing.clear()  # their messages are among those taken back
        self._held.clear()
        self.held_since = None
        self._incoming.clear()
        unacknowledged = list(client._out_messages.values())
        client._out_messages.clear()
        client._inflight_messages = 0
        if self._alone is not None and unacknowledged and unacknowledged[0] is self._alone:
            self._refuse(unacknowledged.pop(0))
        self._alone = None
        again = [(Message(m.topic, bytes(m.payload), bool(m.retain), m.properties),
                  m.state == paho.mqtt_ms_wait_for_puback) for m in unacknowledged]
        for message, on_wire in reversed(again):
            if not message.retain:
                self.queue.appendleft(message)
        while len(self.queue) > self.broker.queue_size:
            self.queue.popleft()
            self.dropped += 1
        queued = {id(message) for message in self.queue}
        self._suspects = {key: message for key, message in self._suspects.items() if key in queued}
        self._suspects.update((id(message), message) for message, on_wire in again
                              if on_wire and not message.retain and id(message) in queued)
        self._suspect_states = {(topic, payload) for topic, payload in self._suspect_states
                                if self.retained.get(topic) == payload}
        self._suspect_states.update((message.topic, message.payload) for message, on_wire in again
                                    if on_wire and message.retain and self.retained.get(message.topic) == message.payload)

    def _refuse(self, message: paho.MQTTMessage) -> None:
        self.refused += 1
        if message.retain and self.retained.get(message.topic) == bytes(message.payload):
            del self.retained[message.topic]  # a newer payload would be tried
        self.log.warning("broker", f"the broker dropped the connection over a message to {shown(message.topic)}, "
                         "twice: the message is dropped")

    def _refused_by_broker(self, message: paho.MQTTMessage, code: int) -> None:
        """The broker acknowledged a message with a refusal (not authorized,
        quota exceeded, ...): it is dropped, counted, and the reason logged
        once a connection (a busy bus would otherwise log every message)."""
        self.refused += 1
        if code in self._refusals_logged:
            return
        self._refusals_logged.add(code)
        try:
            why = str(ReasonCode(PacketTypes.PUBACK, identifier=code))
        except KeyError:
            why = f"reason code 0x{code:02x}"
        self.log.warning("broker", f"the broker refused a message to {shown(message.topic)} ({why}): dropped; "
                         "further refusals for this reason are counted, not logged, until the next connection")

    def _drop(self, now: float, why: str) -> None:
        """End a connection the broker broke, and connect again in time."""
        self._written = True
        self._problem(why)
        self.connected = False
        self.client._sock_close()
        self._schedule_reconnect(now)

    def _schedule_reconnect(self, now: float) -> None:
        self._next_attempt = now + self._backoff
        self._backoff = min(self._backoff * 2, self.broker.reconnect_backoff_max)

    def _problem(self, text: str) -> None:
        """Log a connection problem once, not at every retry."""
        if text != self._last_problem:
            self.log.warning("broker", text)
            self._last_problem = text

    # -- paho's callbacks, called from service() ---------------------------------

    def _connected(self, client: paho.Client, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        if reason.is_failure:
            self._problem(f"the broker refused the connection: {reason}")
            client._sock_close()
            self._schedule_reconnect(time.monotonic())
            return
        self.connected = True
        if self._ever_connected:
            self.reconnects += 1
        self._ever_connected = True
        self._backoff = self.broker.reconnect_backoff
        self._refusals_logged.clear()
        # MQTT 5: no more unacknowledged than this broker takes (its Receive
        # Maximum; paho refuses a CONNACK with 0), or it drops the connection;
        # for this connection only.
        # paho's setter refuses a connection already made: its attribute, then.
        receive_maximum = getattr(properties, "ReceiveMaximum", IN_FLIGHT)
        client._max_inflight_messages = min(IN_FLIGHT, receive_maximum)
        self._max_packet = getattr(properties, "MaximumPacketSize", None)
        if self._last_problem is not None or self.reconnects == 0:
            self.log.info("broker", f"connected to the broker at {self.broker.host}:{self.broker.port}")
        self._last_problem = None
        self._due = dict.fromkeys(self.retained)
        if self.will_topic in self.retained:  # the will's counterpart comes first
            birth = Message(self.will_topic, self.retained[self.will_topic], True)
            if self._room(birth) and self._hand_over(birth):
                # What was queued for it before the connect is older, or the
                # same: sent again, it would be a second birth.
                self.queue = deque(m for m in self.queue if not (m.retain and m.topic == self.will_topic))
        for topic, as_published in self.subscriptions:
            self._subscribe(topic, as_published)
        if self.on_connect is not None:
            self.on_connect()
        self._drain()

    def _disconnected(self, client: paho.Client, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        was = self.connected
        self.connected = False
        if self._closing:
            return
        if was:
            why = "" if str(reason) == "Unspecified error" else f" ({reason})"  # paho's word for a closed socket
            self._problem(f"lost the broker at {self.broker.host}:{self.broker.port}{why}")
        self._schedule_reconnect(time.monotonic())

    def _message(self, client: paho.Client, userdata: Any, message: paho.MQTTMessage) -> None:
        try:
            topic = message.topic  # paho decodes it here: a topic that is no UTF-8 raises
        except UnicodeDecodeError:
            self._problem("the broker passed on a message whose topic is not UTF-8: ignored")
            return
        props = getattr(message, "properties", None)
        response = getattr(props, "ResponseTopic", None) if props is not None else None
        correlation = getattr(props, "CorrelationData", None) if props is not None else None
        self.inbox.append(Inbound(topic, bytes(message.payload), bool(message.retain), response, correlation))

    # -- publishing -------------------------------------------------------------

    def subscribe(self, topic: str, retain_as_published: bool = False) -> None:
        """Subscribe now if connected, and again on every connect.
        ``retain_as_published``: with MQTT 5, keep the retain flag of
        messages passed on live too (the broker clears it otherwise), so
        that a retained message can be told even when it is not from the store."""
        self.subscriptions.append((topic, retain_as_published))
        if self.connected:
            self._subscribe(topic, retain_as_published)

    def _subscribe(self, topic: str, as_published: bool) -> None:
        self._release()
        self._written = True
        if self.version5:
            self.client.subscribe(topic, options=SubscribeOptions(qos=QOS, retainAsPublished=as_published))
        else:
            self.client.subscribe(topic, qos=QOS)

    def publish(self, topic: str, payload: bytes, retain: bool = False, *, correlation: Optional[bytes] = None) -> None:
        """Publish now, or queue while disconnected or while paho is full. A
        retained message is also kept, to be published again on every connect."""
        properties = None
        if correlation is not None and self.version5:
            properties = Properties(PacketTypes.PUBLISH)
            properties.CorrelationData = correlation
        message = Message(topic, payload, retain, properties)
        if retain:
            self.retained[topic] = payload
        if self.connected and not self.queue and self._room(message) and self._hand_over(message):
            return
        if len(self.queue) >= self.broker.queue_size:
            oldest = self.queue.popleft()
            self.dropped += 1
            if oldest.retain:
                self._due[oldest.topic] = None  # its latest still goes out
        self.queue.append(message)

    def _drain(self) -> None:
        """Hand paho the queue, in order, then the retained topics' latest
        payloads still due, as long as it has room."""
        while self.queue and self.connected and self._room(self.queue[0]):
            if not self._hand_over(self.queue[0]):
                return
            self.queue.popleft()
        while self._due and self.connected and not self.queue:
            topic = next(iter(self._due))
            payload = self.retained.get(topic)
            if payload is not None:
                message = Message(topic, payload, True)
                if not (self._room(message) and self._hand_over(message)):
                    return
            self._due.pop(topic, None)

    def _hand_over(self, message: Message) -> bool:
        """Give ``message`` to paho; False when paho would not take it now
        (a message id still in use): it is to be given again later."""
        topic, payload, retain, properties = message
        client = self.client
        try:
            self._check_size(message)
            if properties is None and self.broker.qos and client._sock is not None and \
                    client._inflight_messages == len(client._out_messages) < client._max_inflight_messages:
                mid = self._publish_own(topic, payload, retain)
                if mid is None:
                    return False
                self._handed(message, mid)
                return True
            self._release()  # in order with what paho is given now
            info = client.publish(topic, payload, qos=self.broker.qos, retain=retain, properties=properties)
        except ValueError as exc:  # a topic or payload that MQTT cannot carry: never sendable
            self.refused += 1
            if retain and self.retained.get(topic) == payload:
                del self.retained[topic]
            self.log.warning("broker", f"cannot publish to {shown(topic)}: {exc}: dropped")
            return True
        if info.rc == paho.MQTT_ERR_QUEUE_SIZE:
            return False
        self._written = True
        self._handed(message, info.mid)
        return True

    def _check_size(self, message: Message) -> None:
        """ValueError for a PUBLISH larger than this broker takes (MQTT 5's
        Maximum Packet Size in its connect answer): sent, the broker would
        drop the connection over it."""
        limit = self._max_packet
        if limit is None:
            return
        topic, payload, _, properties = message
        props = properties.pack() if properties is not None else b"\x00"
        body = 2 + len(topic.encode("utf-8")) + (2 if self.broker.qos else 0) + len(props) + len(payload)
        size = 1 + len(remaining_length(body)) + body
        if size > limit:
            raise ValueError(f"its packet of {size} bytes is larger than the broker takes ({limit})")

    def _handed(self, message: Message, mid: int) -> None:
        topic, payload, retain, _ = message
        if retain and self.retained.get(topic) == payload:
            self._due.pop(topic, None)
        if self._is_suspect(message):
            self._suspects.pop(id(message), None)
            self._suspect_states.discard((topic, payload))
            self._alone = self.client._out_messages.get(mid)

    def _publish_own(self, topic: str, payload: bytes, retain: bool) -> Optional[int]:
        """What paho's publish does at QoS 1 with room in flight, the packet
        kept for the next flush instead of written at once: the same checks
        (ValueError), the same message id and record in flight. None when
        the id is still in use (paho's MQTT_ERR_QUEUE_SIZE)."""
        client = self.client
        if not topic and not self.version5:
            raise ValueError("Invalid topic.")
        topic_bytes = topic.encode("utf-8")
        client._raise_for_invalid_topic(topic_bytes)
        if len(payload) > MAX_REMAINING:
            raise ValueError("Payload too large.")
        remaining_length(4 + len(topic_bytes) + self.version5 + len(payload))  # a packet too large raises here
        mid = client._mid_generate()
        with client._out_message_mutex:
            if mid in client._out_messages:
                return None
            # paho's record of a message in flight, without the MQTTMessageInfo
            # (a lock and a condition) that only a caller waiting on it needs.
            message = paho.MQTTMessage.__new__(paho.MQTTMessage)
            message.timestamp = time.monotonic()
            if not self._outgoing:
                self.held_since = message.timestamp
            message.mid, message._topic, message.payload, message.qos, message.retain = \
                mid, topic_bytes, payload, QOS, retain
            message.dup, message.properties, message.info = False, None, _UNWATCHED
            message.state = paho.mqtt_ms_wait_for_puback
            client._out_messages[mid] = message
            client._inflight_messages += 1
        self._held.add(mid)
        self._outgoing.append(publish_packet(topic_bytes, payload, QOS, retain, mid, self.version5))
        return mid

    def stats(self) -> dict[str, Any]:
        return {"connected": self.connected, "reconnects": self.reconnects, "dropped": self.dropped,
                "refused": self.refused, "queued": len(self.queue)}

    # -- the end ----------------------------------------------------------------

    def close(self, last: list[tuple[str, bytes]], timeout: float) -> None:
        """Publish the last retained messages, wait (bounded) until the
        broker has them, then disconnect cleanly (no will)."""
        self._closing = True
        deadline = time.monotonic() + timeout
        for topic, payload in last:
            self.publish(topic, payload, True)
        while self.connected and time.monotonic() < deadline:
            # Done once nothing waits to be sent, written or acknowledged
            # (paho keeps the messages in flight in _out_messages; no public view).
            if not (self.queue or self._due or self.want_write() or self.client._out_messages):
                break
            sock = self.client.socket()
            if sock is None:
                break
            select.select([sock], [sock] if self.want_write() else [], [], 0.05)
            self.service()
        if self._connector is not None:
            self._connector.join(max(0.0, deadline - time.monotonic()))
        if self.client.socket() is not None:
            self._release()
            self.client.disconnect()
            if self.client.socket() is not None and self.client.want_write():
                self.client.loop_write()
            self._written = True
            self.flush()
            self.client._sock_close()
        self.connected = False
