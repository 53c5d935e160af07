"""A worker: one bus, owned by this process alone, and its MQTT connection.

One loop does everything: it looks around (stop signals, messages from the
supervisor, the MQTT connection: read, write, keep-alive, incoming
commands), then makes one exchange: a command that is ready, else the
point due earliest. While the bus is busy it looks around once every
LOOK_INTERVAL, not after every exchange: at 921,600 bit/s that took a
large share of the bus's time, and this way the messages of the exchanges
in between go to the broker together. A command that came waits at most
LOOK_INTERVAL and the exchange in progress. When nothing is due the loop
looks around, then waits in select on the MQTT socket, the line and the
supervisor's pipe, until the next due time. The stop signals are blocked
except during that wait and a look, so that no exchange is cut short.
"""

from __future__ import annotations

import ctypes
import os
import select
import signal
import time
from collections import deque
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from typing import Any, Callable, Optional, Union

from . import discovery
from .commands import Refused, argument_text, parse_argument
from .config import REPORT_INTERVAL, Command, Config, Module, Point
from .health import BusHealth
from .log import Log
from .mqtt import Inbound, MqttLink
from .port import Outcome, Port, PortBusy, PortLost, Rs485Mismatch, open_hint
from .schedule import CommandShare, PointState, Schedule
from .topics import OFFLINE, ONLINE, Topics, shown
from .values import decode, encode, failure_payload, iso_time, reason, value_payload

LOOK_INTERVAL = 0.001  # seconds between two looks at signals, the supervisor and MQTT while the bus is busy
COMMAND_BURST = 0.05  # seconds of bus time commands may take at once ahead of a due point (CommandShare)
DISCOVERY_INTERVAL = 10.0  # seconds: Home Assistant's births bring the discovery again at most this often
STOP_TIMEOUT = 3.0  # seconds to hand the last messages to the broker
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}
_PR_SET_PDEATHSIG = 1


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
        self.health = BusHealth(bus_name, list(self.modules), [(p.module, p.name, p.numeric) for p in points])
        self.mqtt = MqttLink(config.broker, f"belvan-{gateway.id}-{bus_name}", self.topics.bus_status(bus_name), log)
        self.port: Optional[Port] = None
        self.pending: deque[Pending] = deque()
        self.share = CommandShare(self.bus.command_share, COMMAND_BURST)
        self.discovery_sent = -DISCOVERY_INTERVAL
        self.discovery_due: Optional[float] = None  # a birth came within DISCOVERY_INTERVAL of the last discovery
        self.stopping = False
        self.mqtt_started = False
        self.ever_opened = False
        self.open_problem: Optional[str] = None
        self.reopen_due = now
        self.reopen_backoff = gateway.reopen_backoff
        self.next_report = now
        self.next_look = now
        self.next_health = now + gateway.health_interval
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
                if self.port is not None and not self.stopping and self._step(now):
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
        if self.port is None and now >= self.reopen_due:
            self._open_port()
        if self.discovery_due is not None and now >= self.discovery_due:
            self._discovery()
        if now >= self.next_report:
            self._report(now)

    def _stop_signal(self, signum: int, frame: object) -> None:
        self.stopping = True

    def _step(self, now: float) -> bool:
        """Make one exchange if one is due; whether one was made. A ready
        command goes first while it has its share of the bus (CommandShare)."""
        upcoming = self.schedule.next()
        point_due = upcoming is not None and upcoming[0] <= now
        if self.share.may_go(point_due):
            for pending in self.pending:
                if pending.not_before <= now:
                    self.pending.remove(pending)
                    self._run_command(pending, point_due)
                    return True
        if upcoming is not None and point_due:
            self._read(upcoming[1])
            return True
        return False

    def _wait(self, now: float) -> None:
        wake = min(self.next_report, self.mqtt.wake_time(now) if self.mqtt_started else now + 1.0)
        if self.port is None:
            wake = min(wake, self.reopen_due)
        else:
            upcoming = self.schedule.next()
            if upcoming is not None:
                wake = min(wake, upcoming[0])
            for pending in self.pending:
                wake = min(wake, pending.not_before)
        readers: list[Any] = [self._wake_r]
        if self.conn is not None:
            readers.append(self.conn)
        mqtt_fd = self.mqtt.fileno() if self.mqtt_started else None
        if mqtt_fd is not None:
            readers.append(mqtt_fd)
        if self.port is not None:
            readers.append(self.port)
        writers = [mqtt_fd] if mqtt_fd is not None and self.mqtt.want_write() else []
        timeout = 0.0 if self.mqtt_started and self.mqtt.has_buffered() else max(0.0, wake - time.monotonic())
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        try:
            readable, _, _ = select.select(readers, writers, [], timeout)
        finally:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        if self._wake_r in readable:
            try:
                os.read(self._wake_r, 64)
            except BlockingIOError:
                pass
        if self.port is not None and self.port in readable:
            try:
                self.port.check_line()
            except PortLost as exc:
                self._lost(str(exc))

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
        except (EOFError, OSError):
            self.stopping = True  # the supervisor is gone
            self.conn = None

    # -- the bus -----------------------------------------------------------------------

    def _open_port(self) -> None:
        now = time.monotonic()
        try:
            port = Port.open(self.bus.device, self.bus.rate, self.bus.settle_wait, self.bus.settle_limit,
                             None if self.bus.rs485 is None else self.bus.rs485.mode())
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
            self._publish(self.topics.bus_status(self.bus.name), OFFLINE.encode(), retain=True)
            self._start_mqtt()
            return
        self.port = port
        self.health.open = True
        if self.ever_opened:
            self.health.reopens += 1
            self.schedule.all_due(now)  # what changed while the bus was away is read at once
        if self.open_problem is not None:
            self.log.info("bus_online", f"bus online again: {self.bus.device}")
        self.ever_opened = True
        self.open_problem = None
        self.reopen_backoff = self.config.gateway.reopen_backoff
        self._publish(self.topics.bus_status(self.bus.name), ONLINE.encode(), retain=True)
        self._start_mqtt()

    def _open_failed(self, text: str, now: float) -> None:
        if text != self.open_problem:
            self.log.warning("bus_offline", text + f"; retrying, at most every {self.config.gateway.reopen_backoff_max:g} s")
            self.open_problem = text
        self.reopen_due = now + self.reopen_backoff
        self.reopen_backoff = min(self.reopen_backoff * 2, self.config.gateway.reopen_backoff_max)

    def _lost(self, text: str) -> None:
        """The adapter went away: the bus goes offline and is reopened with back-off."""
        if self.port is not None:
            self.port.close()
        self.port = None
        self.health.open = False
        self._publish(self.topics.bus_status(self.bus.name), OFFLINE.encode(), retain=True)
        self._open_failed(f"bus offline: {text}", time.monotonic())
        for pending in list(self.pending):
            self._result(pending, "refused", error="the bus went offline")
        self.pending.clear()

    def _exchange(self, module: Module, call: Callable[..., Outcome], *args: Any,
                  command: bool = False) -> Optional[Outcome]:
        """Make one exchange with ``module``, ``call(*args)`` on the port; None
        when the bus was lost. ``command``: for a command (or its read-back)."""
        try:
            outcome = call(*args)
        except PortLost as exc:
            self._lost(str(exc))
            return None
        self.health.exchange(module.name, outcome.kind, outcome.rtt, outcome.busy, outcome.late, command)
        return outcome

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

    def _read(self, state: PointState) -> None:
        assert self.port is not None
        point, module = state.point, state.module.module
        started, wall = time.monotonic(), time.time()
        outcome = self._exchange(module, self.port.read_point, point.operation, module.address, point.command,
                                 point.lengths)
        self.schedule.read_done(state, started)
        if outcome is None or outcome.kind == "interrupted":
            return
        self.share.read(outcome.busy)
        self._publish_point(module, point, outcome, wall)
        self._account(module, outcome)

    def _publish_point(self, module: Module, point: Point, outcome: Outcome, wall: float) -> dict[str, Any]:
        """Publish a point's state after a read; returns what was published."""
        topic = self.point_topics[module.name, point.name]
        if outcome.kind == "value":
            assert outcome.value is not None
            value = decode(point, outcome.value)
            self.health.point(module.name, point.name, "ok", value, wall)
            self._publish(topic, value_payload(point, value, wall), retain=True)
            return {"value": value, "state": "ok", "time": iso_time(wall)}
        # Nothing that failed is ever published as a value.
        self.health.point(module.name, point.name, outcome.kind)
        self._publish(topic, failure_payload(outcome.kind, wall), retain=True)
        return {"state": outcome.kind, "error": reason(outcome.kind), "time": iso_time(wall)}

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

    def _accept(self, message: Inbound, module_name: str, command_name: str) -> None:
        command = self.commands.get((module_name, command_name))
        response = message.response_topic
        problem = self.topics.response_topic_problem(response) if response is not None else None
        if command is None:
            error = "no such command is configured: nothing was sent"
            self._refuse_unknown(message, error if problem is None else f"{error}; {self._no_answer(response, problem)}",
                                 answer=problem is None)
            return
        pending = Pending(command, self.modules[module_name], None, response if problem is None else None,
                          message.correlation)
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

    def _run_command(self, pending: Pending, point_due: bool) -> None:
        command, module = pending.command, pending.module
        wall = time.time()
        assert self.port is not None
        outcome = self._exchange(module, self.port.send_command, command.operation, module.address, command.command,
                                 pending.argument, command=True)
        if outcome is None:
            self._result(pending, "lost", error="the bus went offline during the exchange: the command may or may "
                         "not have arrived", wall=wall)
            return
        self.share.command(outcome.busy, point_due)
        self._account(module, outcome)
        pending.attempts += 1
        pending.outcomes.append(outcome.kind)
        if outcome.kind == "BUSY" and pending.attempts <= command.busy_retries:
            pending.not_before = time.monotonic() + command.busy_retry_delay
            self.pending.appendleft(pending)
            return
        extra: dict[str, Any] = {}
        if outcome.kind == "DONE" and command.read_back is not None:
            extra["read_back"] = self._read_back(module, command.read_back, point_due)
        error = None if outcome.kind == "DONE" else reason(outcome.kind)
        self._result(pending, outcome.kind, error=error, wall=wall, **extra)

    def _read_back(self, module: Module, name: str, point_due: bool) -> dict[str, Any]:
        point = next(p for p in self.config.points_of(module.name) if p.name == name)
        wall = time.time()
        assert self.port is not None
        outcome = self._exchange(module, self.port.read_point, point.operation, module.address, point.command,
                                 point.lengths, command=True)
        if outcome is None:
            return {"state": "bus", "error": reason("bus")}
        self.share.command(outcome.busy, point_due)
        published = self._publish_point(module, point, outcome, wall)
        self._account(module, outcome)
        return published

    def _result(self, pending: Pending, kind: str, *, error: Optional[str] = None, wall: Optional[float] = None,
                **extra: Any) -> None:
        command = pending.command
        self.health.commands[kind] += 1
        fields: dict[str, Any] = {"command": command.name, "module": command.module, "outcome": kind}
        if pending.argument is not None:
            fields["argument"] = argument_text(pending.argument)
        if error is not None:
            fields["error"] = error
        if pending.attempts:
            fields["attempts"] = pending.attempts
        fields["time"] = iso_time(wall if wall is not None else time.time())
        fields.update(extra)
        what = f"{command.module}/{command.name}"
        if kind == "refused":
            self.log.warning("command_refused", f"refused command {what}: {error}")
        else:
            shown_argument = f" {fields['argument']}" if "argument" in fields else ""
            self.log.info("command", f"command {what}{shown_argument}: {kind}" + (
                f" after {pending.attempts} attempts" if pending.attempts > 1 else ""))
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
        snapshot = self.health.snapshot(self.mqtt.stats())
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
        """Stop: refuse what waits, tell the broker the bus is offline,
        hand it the last messages (bounded), disconnect, close the bus."""
        for pending in list(self.pending):
            self._result(pending, "refused", error="the gateway is stopping")
        self.pending.clear()
        if self.mqtt_started:
            self.mqtt.close([(self.topics.bus_status(self.bus.name), OFFLINE.encode())], STOP_TIMEOUT)
        if self.port is not None:
            self.port.close()
            self.port = None


def _die_with_parent() -> None:
    """Stop when the supervisor goes, even if it is killed."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def worker_main(config: Config, bus_name: str, conn: Optional[Connection], json_lines: bool) -> None:
    """A worker process's entry (the supervisor starts it)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # until the worker's own handlers are in place
    _die_with_parent()
    os.environ.pop("NOTIFY_SOCKET", None)  # only the supervisor talks to systemd
    log = Log(bus_name, json_lines=json_lines)
    Worker(config, bus_name, log, conn).run()
