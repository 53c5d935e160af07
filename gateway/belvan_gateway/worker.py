"""A worker: one bus, owned by this process alone, and its MQTT connection.

The exchanges run on the port's engine, a thread of its own that needs no
interpreter lock, from a queue of two: the exchange in progress and the
next one. So between two exchanges the bus waits for nothing but the next
request; everything else (scheduling, decoding, payloads, MQTT, health)
happens while an exchange runs. The loop hands the engine a command that
is ready (while it has its share of the bus), else the point due earliest,
whenever the engine has room; takes the outcomes back as the engine's
descriptor shows them, handing over the next request before it publishes
anything; and looks around (stop signals, messages from the supervisor,
the MQTT connection: read, write, keep-alive, incoming commands) once
every LOOK_INTERVAL while the bus is busy, and at once when the
supervisor or the share has something, or while the bus is idle. While
the bus is busy the values' messages leave together, once the oldest is
PUBLISH_HOLD old, so that the broker's acknowledgements come once a batch;
what the broker sends wakes the loop for the MQTT connection alone. A
command that came goes right after the exchange in progress (a read
queued behind it is taken back). It waits in select on the engine's
descriptor, the MQTT socket and the supervisor's pipe (and, while nothing
is in flight, the line), until an outcome, the next look, the next flush
or the next due time. The stop signals are blocked except
during that wait and a look; stopping lets the exchange in progress finish.
"""

from __future__ import annotations

import ctypes
import json
import os
import select
import signal
import time
from collections import deque
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from typing import Any, Optional, Union

from belvan_share.events import exchange_event
from belvan_share.protocol import request_bytes
from belvan_wire.hold import GATEWAY_NAME

from . import discovery
from .change import OnChange
from .commands import Refused, argument_text, parse_argument
from .config import REPORT_INTERVAL, Command, Config, Module, Point
from .health import BusHealth
from .log import Log
from .mqtt import Inbound, MqttLink
from .port import NOT_SENT, Outcome, Port, PortBusy, PortLost, Rs485Mismatch, open_hint
from .schedule import CommandShare, PointState, Schedule
from .share import Request, ShareServer, share_dir
from .topics import OFFLINE, ONLINE, Topics, shown
from .values import decode, encode, failure_payload, iso_time, reason, value_payload

LOOK_INTERVAL = 0.003  # seconds between two looks at signals, the supervisor and MQTT while the bus is busy
PUBLISH_HOLD = 0.001  # seconds the messages of a busy bus may wait to leave together
COMMAND_BURST = 0.05  # seconds of bus time commands may take at once ahead of a due point (CommandShare)
DISCOVERY_INTERVAL = 10.0  # seconds: Home Assistant's births bring the discovery again at most this often
STOP_TIMEOUT = 3.0  # seconds to hand the last messages to the broker
PAGE_INTERVAL = 0.1  # seconds between two batches of exchanges and log lines for the page
PAGE_BATCH = 1000  # exchanges in one batch at most; the rest are counted as dropped
PAGE_LOG_BATCH = 200  # log lines in one batch at most
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}
_PR_SET_PDEATHSIG = 1
_PR_SET_NAME = 15


@dataclass(eq=False)
class Pending:
    """A command accepted and waiting for its turn (again, after BUSY)."""

    command: Command
    module: Module
    argument: Union[int, bytes, None]
    response_topic: Optional[str]
    correlation: Optional[bytes]
    not_before: float = 0.0
    attempts: int = 0
    outcomes: list[str] = field(default_factory=list)
    wall: Optional[float] = None  # when its last exchange began
    ticket: Optional[int] = None  # a command from the page: its result goes back there too


@dataclass(eq=False)
class Job:
    """An exchange handed to the engine, and what its outcome is for: a
    point's read, a command, or a command's read-back of ``read_back``."""

    module: Optional[Module]  # None: a client's request through the share
    point: Optional[PointState] = None
    pending: Optional[Pending] = None
    shared: Optional[Request] = None
    read_back: Optional[Point] = None
    point_due: bool = False  # a point was due when the command went (CommandShare)
    holds: bool = False  # a command whose read-back must go right after it, should it be done
    due_before: float = 0.0  # a read's due time before it was handed over, for a read taken back


class Worker:
    def __init__(self, config: Config, bus_name: str, log: Log, conn: Optional[Connection] = None) -> None:
        self.config = config
        self.bus = config.bus(bus_name)
        self.log = log
        self.conn = conn
        gateway = config.gateway
        self.topics = Topics(gateway.topic_prefix, gateway.id, config.homeassistant.prefix)
        self.modules = {module.name: module for module in config.modules_of(bus_name)}
        points = [point for module in self.modules.values() for point in config.points_of(module.name)]
        now = time.monotonic()
        self.schedule = Schedule(list(self.modules.values()), points, threshold=gateway.failure_threshold,
                                 backoff=gateway.probe_backoff, backoff_max=gateway.probe_backoff_max, now=now)
        self.commands = {(c.module, c.name): c for module in self.modules for c in config.commands_of(module)}
        self.point_topics = {(p.module, p.name): self.topics.point(bus_name, p.module, p.name) for p in points}
        self.on_change = {(p.module, p.name): OnChange(p) for p in points if p.on_change}
        self.health = BusHealth(bus_name, list(self.modules),
                                [(p.module, p.name, p.numeric, p.period) for p in points], settle=self.bus.settle)
        self.mqtt = MqttLink(config.broker, f"belvan-{gateway.id}-{bus_name}", self.topics.bus_status(bus_name), log)
        self.port: Optional[Port[Job]] = None
        self.pending: deque[Pending] = deque()
        self.read_backs: deque[Job] = deque()  # commands done, whose read-back goes next
        self.reading: set[PointState] = set()  # points whose read is in flight
        self.holding = 0  # commands in flight whose read-back must follow them
        self.cancel_reason = "the bus went offline"  # for a command the engine never sent
        self.credit = CommandShare(self.bus.command_share, COMMAND_BURST)
        self.sharing: Optional[ShareServer] = None  # the bus's socket for local programs
        self.shared_turn = False  # MQTT commands and the share's requests take turns
        self.share_due: Optional[float] = None  # when a share that failed to open is tried again
        self.share_backoff = gateway.reopen_backoff
        self.share_problem: Optional[str] = None  # why it failed, logged once until it changes
        self.discovery_sent = -DISCOVERY_INTERVAL
        self.discovery_due: Optional[float] = None  # a birth came within DISCOVERY_INTERVAL of the last discovery
        self.stopping = False
        self.mqtt_started = False
        self.ever_opened = False
        self.open_problem: Optional[str] = None
        self.bus_state: Optional[str] = None  # the bus status last published
        self.reopen_due = now
        self.reopen_backoff = gateway.reopen_backoff
        self.next_report = now
        self.next_look = now
        self.next_health = now + gateway.health_interval
        # What the supervisor's page shows live: the exchanges and log lines
        # since the last batch, bounded, so that a slow supervisor costs
        # dropped events, never a stalled bus.
        self.page_events: Optional[list[dict[str, Any]]] = [] if config.page.enabled else None
        self.page_logs: list[dict[str, Any]] = []
        self.page_results: list[tuple[int, dict[str, Any]]] = []
        self.page_dropped = 0
        self.next_page = now
        if self.page_events is not None:
            log.sink = self._log_line
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._control_poll = select.poll()
        if conn is not None:
            self._control_poll.register(conn.fileno(), select.POLLIN)

    # -- the loop ------------------------------------------------------------------

    def run(self) -> int:
        previous = {signum: signal.signal(signum, self._stop_signal) for signum in STOP_SIGNALS}
        old_wakeup = signal.set_wakeup_fd(self._wake_w)
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            self._open_port()
            self._open_share()
            self._subscribe()
            while not self.stopping:
                now = time.monotonic()
                looked = now >= self.next_look
                if looked:
                    if signal.sigpending() & STOP_SIGNALS:
                        # A bus that is never idle never waits in _wait: take the signal here.
                        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
                        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
                        continue
                    self.next_look = now + LOOK_INTERVAL
                    self._look(now)
                if self.port is not None:
                    self._collect()
                if self.port is not None and not self.stopping:
                    self._fill(now)
                if self.port is not None and self.port.in_flight:
                    if self._wait(now):  # until an outcome, the next look, or something to look at
                        self.next_look = now
                    continue
                if looked:
                    self._wait(now)
                self.next_look = now  # after a wait, or before one: look around first
            self._finish()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
            signal.set_wakeup_fd(old_wakeup)
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            if self.sharing is not None:
                self.sharing.close("the gateway is stopping")
            if self.port is not None:
                self.port.close()
        return 0

    def _look(self, now: float) -> None:
        """Everything but the bus: the supervisor, the MQTT connection and
        the commands it brought, the bus's reopening, the health report."""
        self._control()
        if self.mqtt_started:
            self.mqtt.service()
            self._inbox()
        if self.sharing is not None:
            self.sharing.service()
            if self.port is None:
                self.sharing.fail_all("the bus is offline")
        elif self.share_due is not None and now >= self.share_due:
            self._open_share()
        if self.port is None and now >= self.reopen_due:
            self._open_port()
        if self.discovery_due is not None and now >= self.discovery_due:
            self._discovery()
        if now >= self.next_report:
            self._report(now)
        if now >= self.next_page:
            self._send_page(now)

    def _stop_signal(self, signum: int, frame: object) -> None:
        self.stopping = True

    def _fill(self, now: float) -> None:
        """Hand the engine exchanges while it has room: a command's
        read-back first, then a ready command while it has its share of the
        bus (CommandShare), else the point due earliest. A ready command
        takes back a read that waits behind the exchange in progress, so
        that it goes right after that exchange."""
        port = self.port
        assert port is not None
        while not self.holding:
            if self.read_backs:
                if not port.has_room:
                    return
                job = self.read_backs.popleft()
                assert job.read_back is not None
                point = job.read_back
                port.submit_read(job, point.operation, job.module.address, point.command, point.lengths)
                continue
            upcoming = self.schedule.next()
            point_due = upcoming is not None and upcoming[0] <= now
            if self.credit.may_go(point_due):
                pending = next((p for p in self.pending if p.not_before <= now), None) if self.pending else None
                shared = self.sharing is not None and self.sharing.waiting()
                if pending is not None or shared:
                    last = port.jobs()[-1] if port.jobs() else None
                    if not port.has_room and last is not None and last.pending is None and last.shared is None:
                        withdrawn = port.withdraw()
                        for job, outcome in withdrawn:
                            self._withdrawn(job, outcome)
                        if withdrawn and port.has_room:
                            # A read taken back is due again: whether the command
                            # may still go first is asked again, with it due.
                            continue
                    if not port.has_room:
                        return
                    # MQTT commands and the share's requests take turns.
                    if shared and (self.shared_turn or pending is None) and self._submit_shared(now, point_due):
                        self.shared_turn = False
                        continue
                    if pending is not None:
                        self.pending.remove(pending)
                        self.shared_turn = True
                        module, command = pending.module, pending.command
                        job = Job(module, pending=pending, point_due=point_due, holds=command.read_back is not None)
                        port.submit_command(job, command.operation, module.address, command.command,
                                            pending.argument)
                        self.holding += job.holds
                        continue
            if upcoming is None or not point_due or not port.has_room:
                return
            state = upcoming[1]
            if state in self.reading or (
                    state.module.online is False and any(s.module is state.module for s in self.reading)):
                return  # read it again, or probe its offline module again, once the outcome is in
            job = Job(state.module.module, point=state, due_before=state.due)
            self.schedule.read_done(state, now)
            point = state.point
            self.reading.add(state)
            port.submit_read(job, point.operation, job.module.address, point.command, point.lengths)

    def _collect(self) -> None:
        """Take the outcomes back; the next requests go to the engine
        before anything is published."""
        port = self.port
        assert port is not None
        done = port.outcomes()
        if not done:
            return
        if port.lost is None and not self.stopping and not self._broker_waiting() and all(
                job.point is not None and outcome.kind == "value"
                and job.point.module.online is not False for job, outcome in done):
            # Only when nothing can change what goes next: a command may
            # wait unread on the connection (it is looked at first, and
            # goes next), and a command's read-back or retry, a module's
            # availability after a failure or a probe's answer are handled
            # first.
            self._fill(time.monotonic())
        for job, outcome in done:
            self._finished(job, outcome)
        if port.lost is not None:
            self._lost(port.lost)

    def _broker_waiting(self) -> bool:
        """Whether the broker's connection has bytes unread and is due for
        a look (LOOK_INTERVAL: its acknowledgements come at every value);
        if so, the loop looks at it next."""
        if time.monotonic() < self.next_look:
            return False
        fd = self.mqtt.fileno() if self.mqtt_started else None
        if fd is None or not select.select([fd], [], [], 0)[0]:
            return False
        self.next_look = time.monotonic()
        return True

    def _wait(self, now: float) -> bool:
        """Wait for something to do; whether there is more than the
        engine's outcomes (the MQTT socket, the supervisor, a signal)."""
        busy = self.port is not None and self.port.in_flight > 0
        wake = min(self.next_report, self.mqtt.wake_time(now) if self.mqtt_started else now + 1.0)
        if self.mqtt_started:
            # What was published since the last flush leaves before the wait,
            # or, while the bus is busy, once the oldest of it is PUBLISH_HOLD
            # old: the values of a few exchanges in one write and one wake-up
            # of the broker, rather than one each.
            held = self.mqtt.held_since
            if held is None or not busy or now >= held + PUBLISH_HOLD:
                self.mqtt.flush()
            else:
                wake = min(wake, held + PUBLISH_HOLD)
        if self.share_due is not None:
            wake = min(wake, self.share_due)
        if self.port is None:
            wake = min(wake, self.reopen_due)
        else:
            upcoming = self.schedule.next() if self.port.has_room else None
            times = [pending.not_before for pending in self.pending]
            if upcoming is not None:
                times.append(upcoming[0])
            if self.port.in_flight:
                # What is due now and not handed over waits for an outcome,
                # which ends the wait; MQTT is looked at meanwhile.
                times = [t for t in times if t > now] + [self.next_look]
            wake = min([wake, *times])
        readers: list[Any] = [self._wake_r]
        share_writers: list[Any] = []
        if self.sharing is not None:
            deadline = self.sharing.wake_time()
            wake = wake if deadline is None else min(wake, deadline)
            readers.extend(self.sharing.readers())
            share_writers = self.sharing.writers()
        if self.conn is not None:
            readers.append(self.conn)
        mqtt_fd = self.mqtt.fileno() if self.mqtt_started else None
        if mqtt_fd is not None:
            # While busy too: a command waits for no look. The acknowledgements
            # wake it once for each batch of messages (PUBLISH_HOLD), not once
            # a value.
            readers.append(mqtt_fd)
        if self.port is not None:
            readers.append(self.port.outcomes_fileno())
            if not self.port.in_flight:
                readers.append(self.port)  # while idle, the line is ours to watch
        # While busy, the look every LOOK_INTERVAL writes what waits.
        writers = ([mqtt_fd] if mqtt_fd is not None and self.mqtt.want_write() and not busy else []) + share_writers
        # Lines a client sent that the last look left unread wake nobody: look again at once.
        shared_lines = self.sharing is not None and self.sharing.ready()
        timeout = 0.0 if shared_lines or (self.mqtt_started and self.mqtt.has_buffered()) else \
            max(0.0, wake - time.monotonic())
        if busy:
            # The stop signals stay blocked: the look takes them, at most
            # LOOK_INTERVAL from now.
            while True:
                readable, _, _ = select.select(readers, writers, [], timeout)
                if mqtt_fd is None or readable != [mqtt_fd]:
                    break
                # The broker alone: its acknowledgements, or a command. The
                # connection is serviced, and unless a command came the wait
                # goes on, the loop's turn saved.
                waiting = len(self.pending)
                self.mqtt.service(readable=True, hold=True)
                self._inbox()
                readable = []
                timeout = wake - time.monotonic()
                if len(self.pending) != waiting or timeout <= 0 or self.mqtt.fileno() != mqtt_fd or \
                        self.mqtt.has_buffered():
                    break
        else:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
            try:
                readable, _, _ = select.select(readers, writers, [], timeout)
            finally:
                signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        if busy and mqtt_fd is not None and mqtt_fd in readable:
            # The connection alone, not a whole look: acknowledgements, and a
            # command, which the next fill hands to the engine.
            self.mqtt.service(readable=True, hold=True)
            self._inbox()
            readable = [ready for ready in readable if ready != mqtt_fd]
        if self._wake_r in readable:
            try:
                os.read(self._wake_r, 64)
            except BlockingIOError:
                pass
        if self.port is not None and not self.port.in_flight and self.port in readable:
            try:
                self.port.check_line()
            except PortLost as exc:
                self._lost(str(exc))
        buffered = self.mqtt_started and self.mqtt.has_buffered()
        outcomes = self.port.outcomes_fileno() if self.port is not None else None
        return buffered or any(ready != outcomes for ready in readable)

    def _control(self) -> None:
        # A poll of the pipe's descriptor: Connection.poll costs many
        # times more, and this runs between every two exchanges.
        if self.conn is None or not self._control_poll.poll(0):
            return
        try:
            while self.conn.poll():
                message = self.conn.recv()
                if message[0] == "stop":
                    self.stopping = True
                elif message[0] == "command":
                    self._page_command(*message[1:])
        except (EOFError, OSError):
            self.stopping = True  # the supervisor is gone
            self.conn = None

    # -- the bus -----------------------------------------------------------------------

    def _open_port(self) -> None:
        now = time.monotonic()
        try:
            port: Port[Job] = Port.open(self.bus.device, self.bus.rate, self.bus.settle_wait, self.bus.settle_limit,
                                        None if self.bus.rs485 is None else self.bus.rs485.mode(),
                                        adaptive=self.bus.settle == "adaptive")
        except PortBusy as exc:
            # Another program, maybe another gateway, holds the bus: stay off
            # the broker too, so that its bus status is not overwritten.
            self._open_failed(f"refused: {exc}", now)
            return
        except PortLost as exc:
            hint = open_hint(str(exc).rpartition(": ")[2])
            text = f"cannot open the bus: {exc}" + (f" ({hint})" if hint else "")
            if isinstance(exc, Rs485Mismatch) and text != self.open_problem:
                self.log.error("rs485_mismatch", str(exc))  # the port works, but not as configured
            self._open_failed(text, now)
            self._bus_status(OFFLINE)
            self._start_mqtt()
            return
        self.port = port
        self.health.open = True
        if self.ever_opened:
            self.health.reopens += 1
            self.schedule.all_due(now)  # what changed while the bus was away is read at once
            for change in self.on_change.values():
                change.forget()  # and published, changed or not
        if self.open_problem is not None:
            self.log.info("bus_online", f"bus online again: {self.bus.device}")
        self.ever_opened = True
        self.open_problem = None
        self.reopen_backoff = self.config.gateway.reopen_backoff
        self._bus_status(ONLINE)
        self._start_mqtt()

    def _bus_status(self, status: str) -> None:
        """Publish the bus's status when it changes: a bus that stays away
        is not said offline again at each attempt to reopen it."""
        if status != self.bus_state:
            self.bus_state = status
            self._publish(self.topics.bus_status(self.bus.name), status.encode(), retain=True)

    def _open_failed(self, text: str, now: float) -> None:
        if text != self.open_problem:
            self.log.warning("bus_offline", text + f"; retrying, at most every {self.config.gateway.reopen_backoff_max:g} s")
            self.open_problem = text
        self.reopen_due = now + self.reopen_backoff
        self.reopen_backoff = min(self.reopen_backoff * 2, self.config.gateway.reopen_backoff_max)

    def _lost(self, text: str) -> None:
        """The adapter went away: the bus goes offline and is reopened with back-off."""
        if self.port is not None:
            port = self.port
            self.port = None
            self.cancel_reason = "the bus went offline"
            for job, outcome in port.close() or ():  # what never ran, or ran as the adapter went
                self._finished(job, outcome)
            self.health.settle_closed(port.settle_counts())
        self._drop_read_backs()
        self.health.open = False
        self._bus_status(OFFLINE)
        self._open_failed(f"bus offline: {text}", time.monotonic())
        for pending in list(self.pending):
            self._result(pending, "refused", error="the bus went offline")
        self.pending.clear()
        if self.sharing is not None:
            self.sharing.fail_all("the bus went offline")

    def _finished(self, job: Job, outcome: Outcome) -> None:
        """What an exchange's outcome brings: a point's state, a command's
        result (or its retry, or its read-back), the module's availability."""
        module, pending = job.module, job.pending
        if job.point is not None:
            self.reading.discard(job.point)
        self.holding -= job.holds
        if job.shared is not None:
            self._shared_done(job, outcome)
            return
        if outcome.kind in NOT_SENT or outcome.kind == "lost":
            if pending is not None:
                self._unfinished(job, outcome.kind)
            elif job.point is not None and outcome.kind == "cancelled":
                self.schedule.taken_back(job.point, job.due_before)
            return
        assert module is not None
        self.health.exchange(module.name, outcome.kind, outcome.rtt, outcome.busy, outcome.late, pending is not None)
        if self.sharing is not None and outcome.kind not in ("DSC", "interrupted"):
            self.sharing.answered(module.address)  # the module is there: the share's back-off of it ends
        if self.page_events is not None or (self.sharing is not None and self.sharing.watched()):
            self._exchanged(exchange_event("poll" if pending is None else "command", request_bytes(*outcome.call),
                                           outcome.kind, outcome.value, outcome.rtt, outcome.late, outcome.at))
        if pending is None:
            assert job.point is not None
            if outcome.kind == "interrupted":
                return
            self.credit.read(outcome.busy)
            self.health.read(module.name, job.point.point.name, outcome.busy)
            self._publish_point(module, job.point.point, outcome, outcome.at)
            self._account(module, outcome)
            return
        self.credit.command(outcome.busy, job.point_due)
        if job.read_back is not None:
            change = self.on_change.get((module.name, job.read_back.name))
            if change is not None:
                change.forget()  # a read-back is always published: the command's result quotes it
            value = self._publish_point(module, job.read_back, outcome, outcome.at)
            self._account(module, outcome)
            self._result(pending, "DONE", wall=pending.wall, read_back=self._published(value, outcome.kind, outcome.at))
            return
        command = pending.command
        pending.wall = outcome.at
        self._account(module, outcome)
        pending.attempts += 1
        pending.outcomes.append(outcome.kind)
        if outcome.kind == "BUSY" and pending.attempts <= command.busy_retries:
            pending.not_before = time.monotonic() + command.busy_retry_delay
            self.pending.appendleft(pending)
            return
        if outcome.kind == "DONE" and command.read_back is not None:
            point = next(p for p in self.config.points_of(module.name) if p.name == command.read_back)
            self.read_backs.append(Job(module, pending=pending, read_back=point, point_due=job.point_due))
            return
        error = None if outcome.kind == "DONE" else reason(outcome.kind)
        self._result(pending, outcome.kind, error=error, wall=pending.wall)

    def _withdrawn(self, job: Job, outcome: Outcome) -> None:
        """An outcome that a withdrawal brought. The engine takes back every
        request that has not begun: with the read behind it, the command,
        read-back or client's request handed over just before, which a busy
        engine thread had not begun yet. That one was never sent and goes
        again first, with its turn, as if it had never been handed over."""
        if outcome.kind != "cancelled" or job.point is not None:
            self._finished(job, outcome)
        elif job.read_back is not None:
            self.read_backs.appendleft(job)
        elif job.shared is not None:
            job.shared.sent = False
            self.shared_turn = True
        else:
            assert job.pending is not None
            self.holding -= job.holds
            self.pending.appendleft(job.pending)
            self.shared_turn = False

    def _unfinished(self, job: Job, kind: str) -> None:
        """A command's exchange that never ran, or that the lost adapter ended."""
        pending = job.pending
        assert pending is not None
        if job.read_back is not None:
            self._result(pending, "DONE", wall=pending.wall, read_back={"state": "bus", "error": reason("bus")})
        elif kind == "lost":
            self._result(pending, "lost", error="the bus went offline during the exchange: the command may or may "
                         "not have arrived", wall=pending.wall)
        elif kind == "refused":
            self._result(pending, "refused", error="the link refused the request: nothing was sent")
        else:
            self._result(pending, "refused", error=self.cancel_reason)

    def _drop_read_backs(self) -> None:
        """The commands done whose read-back will not run: the bus is gone."""
        while self.read_backs:
            job = self.read_backs.popleft()
            self._unfinished(job, "cancelled")

    # -- the share --------------------------------------------------------------------------

    def _open_share(self) -> None:
        """Open the bus's socket; one that cannot be (another program
        serves it, its folder is not safe) is tried again with the bus's
        back-off, and logged once for each reason."""
        if not self.bus.share:
            self.log.info("share_off", f"bus {self.bus.name} is not shared: share = false for it")
            return
        gateway = self.config.gateway
        folder = share_dir(gateway.share_dir)
        now = time.monotonic()
        try:
            self.sharing = ShareServer.open(folder, self.bus.name, self.bus.device, gateway.share_group, self.log,
                                            threshold=gateway.failure_threshold, backoff=gateway.probe_backoff,
                                            backoff_max=gateway.probe_backoff_max)
        except OSError as exc:
            problem = f"{folder}: {exc.strerror or exc}"
            if problem != self.share_problem:
                self.log.error("share_failed", f"bus {self.bus.name} is not shared: {problem}; tried again "
                               f"every {gateway.reopen_backoff_max:g} s at most")
                self.share_problem = problem
            self.share_due = now + self.share_backoff
            self.share_backoff = min(self.share_backoff * 2, gateway.reopen_backoff_max)
            return
        self.share_due = None
        self.share_problem = None
        self.share_backoff = gateway.reopen_backoff
        self.log.info("share_open", f"bus {self.bus.name} shared on {self.sharing.path}")

    def _submit_shared(self, now: float, point_due: bool) -> bool:
        """Hand the engine the share's next request, if one waits; whether one went."""
        assert self.sharing is not None and self.port is not None
        request: Optional[Request] = self.sharing.next_request(now)
        if request is None:
            return False
        try:
            self.port.submit_call(Job(None, shared=request, point_due=point_due), request.method, request.args)
        except (TypeError, ValueError, OverflowError) as exc:  # arguments the link cannot take: nothing was sent
            # The engine's own message names its internals: the client gets the call's.
            self.sharing.refused(request, type(exc).__name__, f"{request.method}(): the bus cannot take these "
                                 "arguments")
            return True
        request.sent = True
        return True

    def _shared_done(self, job: Job, outcome: Outcome) -> None:
        request = job.shared
        assert request is not None and self.sharing is not None
        if outcome.kind == "refused":  # the link would not send it, as the module's call raises ValueError
            self.sharing.refused(request, "ValueError", outcome.error)
            return
        if outcome.kind in NOT_SENT or outcome.kind == "lost":
            self.sharing.refused(request, "ShareError" if outcome.kind == "cancelled" else "ErrFatal",
                                 "the bus went offline during the exchange" if outcome.kind == "lost"
                                 else f"{self.cancel_reason}: not sent")
            return
        self.health.shared(outcome.busy, outcome.late)
        self.credit.command(outcome.busy, job.point_due)
        if self.page_events is not None or self.sharing.watched():
            self._exchanged(exchange_event(request.client.label, request.request, outcome.kind, outcome.value,
                                           outcome.rtt, outcome.late, outcome.at))
        self.sharing.done(request, outcome.kind, outcome.value)

    # -- the page ---------------------------------------------------------------------------

    def _exchanged(self, event: dict[str, Any]) -> None:
        if self.sharing is not None and self.sharing.watched():
            self.sharing.exchanged(event)
        if self.page_events is not None:
            if len(self.page_events) < PAGE_BATCH:
                self.page_events.append(event)
            else:
                self.page_dropped += 1

    def _page_command(self, ticket: int, topic: str, payload: bytes) -> None:
        """A command from the page: taken as one from MQTT on its topic, with
        the same checks and queue; its result goes back to the page too."""
        target = self.topics.parse_command(self.bus.name, topic)
        if target is None or target not in self.commands:
            self.page_results.append((ticket, {"outcome": "refused", "error": "no such command is configured"}))
            return
        try:
            self._accept(Inbound(topic, payload, False, None, None), *target, ticket=ticket)
        except Exception as exc:  # whatever the page sent, it never ends the worker
            self.page_results.append((ticket, {"outcome": "refused", "error": f"not handled ({type(exc).__name__})"}))

    def _log_line(self, record: dict[str, Any]) -> None:
        if len(self.page_logs) < PAGE_LOG_BATCH:
            self.page_logs.append(record)

    def _send_page(self, now: float) -> None:
        self.next_page = now + PAGE_INTERVAL
        if self.conn is None or self.page_events is None or not (self.page_events or self.page_logs or
                                                                  self.page_results):
            return
        batch = ("page", self.page_events, self.page_logs, self.page_dropped, self.page_results)
        self.page_events, self.page_logs, self.page_dropped, self.page_results = [], [], 0, []
        try:
            self.conn.send(batch)
        except (OSError, EOFError):
            self.stopping = True
            self.conn = None

    def _account(self, module: Module, outcome: Outcome) -> None:
        """Count the outcome towards the module's availability, after what
        the exchange itself published; publish a change of it."""
        change = self.schedule.account(module.name, outcome.kind, time.monotonic())
        health = self.health.modules[module.name]
        health.failures = self.schedule.modules[module.name].failures
        if change is None:
            return
        health.online = change
        if change:
            if health.outcomes.get("DSC", 0) + health.outcomes.get("EER", 0):
                self.log.info("module_online", f"module {module.name} (address {module.address}) answers again")
        else:
            self.log.warning("module_offline", f"module {module.name} (address {module.address}) offline after "
                             f"{self.config.gateway.failure_threshold} failures in a row ({outcome.kind}); "
                             f"probing it, at most every {self.config.gateway.probe_backoff_max:g} s")
        self._publish(self.topics.module_status(self.bus.name, module.name),
                      (ONLINE if change else OFFLINE).encode(), retain=True)

    def _publish_point(self, module: Module, point: Point, outcome: Outcome, wall: float) -> Optional[int | float | str]:
        """Publish a point's state after a read (a value of a point published
        on change only when it changed); returns the value read, if any."""
        topic = self.point_topics[module.name, point.name]
        change = self.on_change.get((module.name, point.name)) if self.on_change else None
        if outcome.kind == "value":
            assert outcome.value is not None
            value = decode(point, outcome.value)
            self.health.point(module.name, point.name, "ok", value, wall)
            if change is None or change.wanted(value, wall):
                self._publish(topic, value_payload(point, value, wall), retain=True)
            return value
        # Nothing that failed is ever published as a value; a failure always is.
        if change is not None:
            change.forget()
        self.health.point(module.name, point.name, outcome.kind)
        self._publish(topic, failure_payload(outcome.kind, wall), retain=True)
        return None

    @staticmethod
    def _published(value: Optional[int | float | str], kind: str, wall: float) -> dict[str, Any]:
        """What ``_publish_point`` published, as a command's result tells it."""
        if kind == "value":
            return {"value": value, "state": "ok", "time": iso_time(wall)}
        return {"state": kind, "error": reason(kind), "time": iso_time(wall)}

    # -- commands --------------------------------------------------------------------------

    def _inbox(self) -> None:
        while self.mqtt.inbox:
            message = self.mqtt.inbox.popleft()
            try:
                self._take(message)
            except Exception as exc:  # whatever a message holds, it never ends the worker
                self.log.warning("command_refused", f"a message on {shown(message.topic)} could not be handled "
                                 f"({type(exc).__name__}): nothing was sent")

    def _take(self, message: Inbound) -> None:
        if message.topic == self.topics.discovery_status:
            # Home Assistant came (back) online: its retained status, met
            # at every subscribe, needs no answer, discovery went out then.
            if message.payload == b"online" and not message.retain:
                self._discovery_wanted()
            return
        target = self.topics.parse_command(self.bus.name, message.topic)
        if target is not None:
            self._accept(message, *target)

    def _accept(self, message: Inbound, module_name: str, command_name: str, ticket: Optional[int] = None) -> None:
        command = self.commands.get((module_name, command_name))
        response = message.response_topic
        problem = self.topics.response_topic_problem(response) if response is not None else None
        if command is None:
            error = "no such command is configured: nothing was sent"
            self._refuse_unknown(message, error if problem is None else f"{error}; {self._no_answer(response, problem)}",
                                 answer=problem is None)
            return
        pending = Pending(command, self.modules[module_name], None, response if problem is None else None,
                          message.correlation, ticket=ticket)
        if problem is not None:
            # Not sent: the sender would wait for an answer that never comes.
            error = f"{self._no_answer(response, problem)}: nothing was sent"
        elif message.retain:
            error = "a retained command is refused: it would run again at every reconnect; publish commands unretained"
        elif not message.payload and not self.mqtt.version5:
            # MQTT 3.1.1 clears the retain flag of what a subscriber gets
            # live, so the empty message that deletes a retained command
            # looks like an empty command: never take it for one.
            error = ("an empty message is refused over MQTT 3.1.1, where it cannot be told from the one that clears "
                     'a retained command; send "PRESS" or {} (or {"value": ...})')
        elif self.port is None:
            error = "the bus is offline"
        elif len(self.pending) >= self.bus.command_queue:
            error = (f"{self.bus.command_queue} commands are already waiting (while points are due, commands take at "
                     f"most {self.bus.command_share:.0%} of the bus); try again later")
        else:
            try:
                pending.argument = parse_argument(command, pending.module.address, message.payload)
            except Refused as exc:
                error = str(exc)
            else:
                self.pending.append(pending)
                return
        self._result(pending, "refused", error=error)

    @staticmethod
    def _no_answer(topic: Optional[str], problem: str) -> str:
        return f"the response topic {shown(topic or '')!r} is not answered: {problem}"

    def _refuse_unknown(self, message: Inbound, error: str, answer: bool) -> None:
        self.health.commands["refused"] += 1
        self.log.warning("command_refused", f"refused {shown(message.topic)}: {error}")
        if answer and message.response_topic is not None:
            self.mqtt.publish(message.response_topic, encode({"outcome": "refused", "error": error,
                                                              "time": iso_time(time.time())}),
                              correlation=message.correlation)

    def _result(self, pending: Pending, kind: str, *, error: Optional[str] = None, wall: Optional[float] = None,
                **extra: Any) -> None:
        command = pending.command
        self.health.commands[kind] += 1
        fields: dict[str, Any] = {"command": command.name, "module": command.module, "outcome": kind}
        if pending.argument is not None:
            fields["argument"] = argument_text(command, pending.argument)
        if error is not None:
            fields["error"] = error
        if pending.attempts:
            fields["attempts"] = pending.attempts
        fields["time"] = iso_time(wall if wall is not None else time.time())
        fields.update(extra)
        if pending.ticket is not None and len(self.page_results) < PAGE_LOG_BATCH:
            self.page_results.append((pending.ticket, fields))
        what = f"{command.module}/{command.name}"
        if kind == "refused":
            self.log.warning("command_refused", f"refused command {what}: {error}")
        else:
            argument = fields.get("argument")
            shown_argument = "" if argument is None else f" {json.dumps(argument, ensure_ascii=False)}" \
                if isinstance(argument, str) and command.format == "text" else f" {argument}"
            self.log.info("command", f"command {what}{shown_argument}: {kind}" + (
                f" after {pending.attempts} attempts" if pending.attempts > 1 else ""))
        if kind == "DONE" and "argument" in fields:
            # What the module took is the state of a number or a text; a
            # refused or failed argument never is.
            self._publish(self.topics.command_state(self.bus.name, command.module, command.name),
                          encode({"value": fields["argument"], "time": fields["time"]}), retain=True)
        if pending.response_topic is not None:
            # Checked when the command came (Topics.response_topic_problem).
            self.mqtt.publish(pending.response_topic, encode(fields), correlation=pending.correlation)
        else:
            self._publish(self.topics.command_result(self.bus.name, command.module, command.name), encode(fields))

    # -- MQTT ----------------------------------------------------------------------------------

    def _publish(self, topic: str, payload: bytes, retain: bool = False) -> None:
        self.mqtt.publish(topic, payload, retain)

    def _subscribe(self) -> None:
        # A retained command would run again at every reconnect, and the
        # empty retained message that clears it would run it too: refused.
        self.mqtt.subscribe(self.topics.command_filter(self.bus.name), retain_as_published=True)
        if self.config.homeassistant.discovery:
            self.mqtt.subscribe(self.topics.discovery_status)
            self._discovery()

    def _discovery_wanted(self) -> None:
        """Home Assistant announced itself: discovery again, at once or, if it
        went out less than DISCOVERY_INTERVAL ago, then (a flood of births
        costs one round of discovery per interval)."""
        due = self.discovery_sent + DISCOVERY_INTERVAL
        if time.monotonic() >= due:
            self._discovery()
        elif self.discovery_due is None:
            self.discovery_due = due

    def _discovery(self) -> None:
        self.discovery_due = None
        if not self.config.homeassistant.discovery:
            return
        self.discovery_sent = time.monotonic()
        for module in self.modules.values():
            self._publish(self.topics.discovery_config(self.bus.name, module.name),
                          discovery.device_config(self.config, self.topics, self.bus.name, module), retain=True)

    def _start_mqtt(self) -> None:
        self.mqtt_started = True

    def _report(self, now: float) -> None:
        self.next_report = now + REPORT_INTERVAL
        self.log.tick(now)
        snapshot = self.health.snapshot(self.mqtt.stats(), self.port.settle_counts() if self.port is not None else {})
        snapshot["problem"] = self.open_problem
        for name, state in self.schedule.modules.items():
            snapshot["modules"][name]["backoff"] = state.backoff if state.online is False else None
        if self.sharing is not None:
            snapshot["share"] = self.sharing.snapshot()
        if self.conn is not None:
            try:
                self.conn.send(("health", snapshot))
            except (OSError, EOFError):
                self.stopping = True
                self.conn = None
        if now >= self.next_health:
            self.next_health = now + self.config.gateway.health_interval
            self._publish(self.topics.bus_health(self.bus.name), encode(snapshot), retain=True)

    def _finish(self) -> None:
        """Stop: close the bus (the exchange in progress finishes and is
        published), refuse what waits, tell the broker the bus is offline,
        hand it the last messages (bounded), disconnect."""
        if self.port is not None:
            port = self.port
            self.port = None
            self.cancel_reason = "the gateway is stopping"
            for job, outcome in port.close():
                self._finished(job, outcome)
        self.cancel_reason = "the gateway is stopping"
        self._drop_read_backs()
        for pending in list(self.pending):
            self._result(pending, "refused", error="the gateway is stopping")
        self.pending.clear()
        if self.sharing is not None:
            self.sharing.close("the gateway is stopping")
            self.sharing = None
        if self.mqtt_started:
            self.mqtt.close([(self.topics.bus_status(self.bus.name), OFFLINE.encode())], STOP_TIMEOUT)


def _die_with_parent() -> None:
    """Stop when the supervisor goes, even if it is killed."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        libc.prctl(_PR_SET_NAME, GATEWAY_NAME.encode())  # how the toolkit tells a gateway holds a device
    except (OSError, AttributeError):
        pass


def set_title(title: str) -> bool:
    """Show the process in ps and /proc/PID/cmdline as ``title``: its
    command line's memory (the kernel's arg_start to arg_end, which the
    interpreter copied at its start and never reads again) is written over,
    through /proc/self/mem so that a wrong address fails with an error. The
    last byte is left non-zero, which tells the kernel to show the title up
    to its NUL rather than the whole area. False where it cannot be done."""
    try:
        with open("/proc/self/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        start, end = int(fields[45]), int(fields[46])  # fields 48 and 49: arg_start, arg_end
        room = end - start - 2  # the title's NUL, and the last byte
        if room < 1:
            return False
        text = title.encode("utf-8", "replace")[:room]
        with open("/proc/self/mem", "r+b", buffering=0) as memory:
            memory.seek(start)
            memory.write(text + bytes(end - start - 1 - len(text)) + b" ")
        return True
    except (OSError, ValueError, IndexError):
        return False


def worker_main(config: Config, bus_name: str, conn: Optional[Connection], json_lines: bool) -> None:
    """A worker process's entry (the supervisor starts it)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # until the worker's own handlers are in place
    _die_with_parent()
    set_title(f"{GATEWAY_NAME}: worker {bus_name}")
    os.environ.pop("NOTIFY_SOCKET", None)  # only the supervisor talks to systemd
    log = Log(bus_name, json_lines=json_lines)
    Worker(config, bus_name, log, conn).run()
