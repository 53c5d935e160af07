"""The supervisor: one worker process per bus, and what needs threads.

It never calls the module, so it can host the Prometheus endpoint (a
thread of prometheus_client's), the live page (threads of its own, see
page.py) and its own MQTT connection, which carries
the gateway's birth and last will. It starts the workers, collects their
health snapshots, restarts a worker that died (with back-off) or stopped
reporting, speaks systemd's notify protocol, and on SIGTERM or SIGINT
tells the workers to stop, waits for them (bounded) and exits 0.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import time
from dataclasses import dataclass, field
from importlib.metadata import PackageNotFoundError, version
from multiprocessing.connection import Connection, wait
from multiprocessing.process import BaseProcess
from typing import Any, Callable, Optional

from . import gateway_version
from .config import Config
from .log import Log
from .mqtt import MqttLink
from .notify import notify, watchdog_interval
from .page import Hub, PageServer
from .topics import OFFLINE, ONLINE, Topics
from .worker import worker_main

STOP_TIMEOUT = 10.0  # seconds the workers get to stop before they are killed
STABLE = 60.0  # a worker that ran this long starts its restart back-off afresh
PAGE_STATE_INTERVAL = 1.0  # seconds between two states of the buses pushed to the page
READY_TIMEOUT = 30.0  # READY=1 goes out at the latest this long after the start
EXIT_TROUBLE = 1  # passing trouble, such as a port taken for a while: systemd starts the service again


def duration_text(seconds: float) -> str:
    """A running time as people read it: 0.4 s, 42 s, 5 min 3 s, 2 h 5 min, 3 d 4 h."""
    if seconds < 10:
        return f"{seconds:.1f} s"
    whole = int(seconds)
    days, rest = divmod(whole, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days} d {hours} h"
    if hours:
        return f"{hours} h {minutes} min"
    if minutes:
        return f"{minutes} min {secs} s"
    return f"{secs} s"


@dataclass(eq=False)
class WorkerSlot:
    bus: str
    process: Optional[BaseProcess] = None
    conn: Optional[Connection] = None
    started: float = 0.0
    last_report: float = 0.0
    snapshot: Optional[dict[str, Any]] = None
    restarts: int = 0
    backoff: float = 1.0
    restart_due: Optional[float] = None
    reported: bool = False  # sent a report since its start

    @property
    def alive(self) -> bool:
        return self.process is not None and self.process.is_alive()


def _version() -> str:
    try:
        return version("belvan")
    except PackageNotFoundError:
        return "unknown"


class Supervisor:
    def __init__(self, config: Config, *, json_lines: bool = False, path: str = "") -> None:
        self.config = config
        self.path = path  # the configuration file, for the log
        self.stop_signal: Optional[int] = None
        self.stop_reason = "unexpectedly"  # why it stopped, when no signal stopped it
        self.json_lines = json_lines
        self.log = Log("gateway", json_lines=json_lines)
        self.topics = Topics(config.gateway.topic_prefix, config.gateway.id, config.homeassistant.prefix)
        self.slots = {bus.name: WorkerSlot(bus.name) for bus in config.buses}
        self.context = multiprocessing.get_context("spawn")  # no fork of a process that runs threads
        self.stopping = False
        self.mqtt = MqttLink(config.broker, f"belvan-{config.gateway.id}", self.topics.gateway_status, self.log)
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self.hub: Optional[Hub] = None
        self.page: Optional[PageServer] = None
        if config.page.enabled:
            self.hub = Hub(config, _version(), wake=self._wake)
            self.log.sink = self.hub.log_line
        self.next_page_state = 0.0

    # -- workers -----------------------------------------------------------------

    def _start(self, slot: WorkerSlot) -> None:
        ours, theirs = self.context.Pipe()
        process = self.context.Process(target=worker_main, args=(self.config, slot.bus, theirs, self.json_lines),
                                       name=f"belvan-gateway[{slot.bus}]", daemon=False)
        process.start()
        theirs.close()
        now = time.monotonic()
        slot.process, slot.conn, slot.started, slot.last_report = process, ours, now, now
        slot.restart_due, slot.reported = None, False

    def _reap(self, slot: WorkerSlot, why: str) -> None:
        """A worker ended or hung: clean up and plan its restart."""
        now = time.monotonic()
        if slot.process is not None:
            if slot.process.is_alive():
                slot.process.kill()
            slot.process.join(5)
            code = slot.process.exitcode
            slot.process.close()
        else:
            code = None
        if slot.conn is not None:
            slot.conn.close()
        slot.process = slot.conn = None
        if self.stopping:
            return
        if now - slot.started >= STABLE:
            slot.backoff = 1.0
        slot.restart_due = now + slot.backoff
        self.log.error("worker_restart", f"the worker of bus {slot.bus} {why} (exit status {code}); "
                       f"starting it again in {slot.backoff:g} s")
        slot.backoff = min(slot.backoff * 2, self.config.gateway.restart_backoff_max)
        slot.restarts += 1

    def _receive(self, slot: WorkerSlot) -> None:
        assert slot.conn is not None
        try:
            while slot.conn.poll():
                message = slot.conn.recv()
                if message[0] == "health":
                    slot.snapshot = message[1]
                    slot.last_report = time.monotonic()
                    slot.reported = True
                elif message[0] == "page" and self.hub is not None:
                    self._feed_page(lambda hub: (hub.exchanges(slot.bus, message[1], message[3]), hub.log(message[2]),
                                                 hub.results(message[4])))
        except (EOFError, OSError):
            # The worker is ending: its process sentinel says when it is gone,
            # and a worker that stays without reporting counts as hung.
            slot.conn.close()
            slot.conn = None

    # -- what the collector reads -----------------------------------------------------

    def state(self) -> dict[str, dict[str, Any]]:
        """Per bus, for the metrics. A restarted worker's snapshot is its
        predecessor's until it reports: ``reported`` tells them apart."""
        return {slot.bus: {"alive": slot.alive, "reported": slot.reported, "restarts": slot.restarts,
                           "snapshot": slot.snapshot}
                for slot in list(self.slots.values())}

    def _start_prometheus(self) -> None:
        settings = self.config.prometheus
        if settings is None:
            return
        from prometheus_client import CollectorRegistry, start_http_server

        from .metrics import GatewayCollector

        registry = CollectorRegistry()
        registry.register(GatewayCollector(self.config.gateway.id, self.state))
        start_http_server(settings.port, addr=settings.address, registry=registry)

    def _start_page(self) -> None:
        """The live page. A port that another gateway on this machine took is
        logged and the page left off: the buses matter more than their page."""
        if self.hub is None:
            return
        settings = self.config.page
        try:
            self.page = PageServer(self.config, self.hub, self.log)
        except OSError as exc:
            self.log.error("page_unavailable", f"cannot serve the page on {settings.address}:{settings.port}: "
                           f"{exc.strerror or exc}; the gateway runs without it (set [page] port)")
            return
        self.page.start()
        self.log.info("page", f"the page is on http://{settings.address}:{settings.port}/")

    def _wake(self) -> None:
        try:
            os.write(self._wake_w, b"\0")
        except (BlockingIOError, OSError):
            pass  # a wake is pending already

    def _page_commands(self) -> None:
        """Hand the page's commands to their buses' workers."""
        assert self.hub is not None
        for ticket, bus, topic, payload in self.hub.commands():
            slot = self.slots[bus]
            try:
                if slot.conn is None:
                    raise OSError
                slot.conn.send(("command", ticket, topic, payload))
            except (OSError, EOFError):
                self.hub.results([(ticket, {"outcome": "refused", "error": "the bus's worker is not running"})])

    def _push_page(self, now: float) -> None:
        if self.hub is not None:
            self._feed_page(lambda hub: self._page_commands())
        if self.hub is not None and now >= self.next_page_state:
            self.next_page_state = now + PAGE_STATE_INTERVAL
            self._feed_page(lambda hub: hub.state(self.state()))

    def _feed_page(self, feed: Callable[[Hub], object]) -> None:
        """Hand the page what came; a fault of the page's own ends the page, never the gateway."""
        assert self.hub is not None
        try:
            feed(self.hub)
        except Exception as exc:
            self.log.sink = None
            self.hub.close()
            self.hub = None
            self.log.error("page_failed", f"the page stopped showing the buses ({type(exc).__name__}: {exc}); "
                           f"the gateway runs on")

    # -- the loop ------------------------------------------------------------------------

    def _stop_signal(self, signum: int, frame: object) -> None:
        self.stopping = True
        if self.stop_signal is None:
            self.stop_signal = signum

    def _log_start(self) -> None:
        """What the journal shows first: which gateway runs what, where."""
        broker = self.config.broker
        buses = ", ".join(f"{bus.name} ({bus.device})" for bus in self.config.buses)
        tls = " over TLS" if broker.tls is not None else ""
        where = f" from {self.path}" if self.path else ""
        self.log.info("start", f"belvan-gateway {gateway_version()} starting{where}: gateway {self.config.gateway.id}, "
                      f"buses {buses}, broker {broker.host}:{broker.port}{tls} (MQTT {broker.protocol})",
                      version=gateway_version(), config=self.path, buses=[bus.name for bus in self.config.buses],
                      broker=f"{broker.host}:{broker.port}")

    def _log_stop(self, why: str, started: float, status: int) -> None:
        ran = time.monotonic() - started
        self.log.info("stop", f"stopped {why} after {duration_text(ran)}, exit status {status}",
                      reason=why, seconds=round(ran, 3), status=status)

    def run(self) -> int:
        began = time.monotonic()
        self._log_start()
        try:
            status = self._run()
        except Exception as exc:  # the traceback follows; the journal shows the end first
            self._log_stop(f"by an unexpected {type(exc).__name__}", began, EXIT_TROUBLE)
            raise
        if self.stop_signal is not None:
            why = f"by {signal.Signals(self.stop_signal).name}"
        else:
            why = self.stop_reason
        self._log_stop(why, began, status)
        return status

    def _run(self) -> int:
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._stop_signal)
        signal.set_wakeup_fd(self._wake_w)
        try:
            self._start_prometheus()
        except OSError as exc:
            where = f"{self.config.prometheus.address}:{self.config.prometheus.port}" if self.config.prometheus else ""
            # Passing trouble, not the configuration's: another program may
            # hold the port for a while, so systemd is to try again.
            self.log.error("prometheus", f"cannot serve Prometheus on {where}: {exc.strerror or exc}; "
                           f"exiting with status {EXIT_TROUBLE}, to be started again")
            self.stop_reason = "as the Prometheus port could not be served"
            return EXIT_TROUBLE
        self._start_page()
        self.mqtt.publish(self.topics.gateway_status, ONLINE.encode(), retain=True)
        for slot in self.slots.values():
            self._start(slot)
        started = time.monotonic()
        ready = False
        ping = watchdog_interval()
        next_ping = started
        while not self.stopping:
            now = time.monotonic()
            if not ready and (all(s.reported for s in self.slots.values()) or now - started >= READY_TIMEOUT):
                ready = True
                notify("READY=1")
            timeout = self.config.gateway.worker_timeout
            if ready and ping is not None and now >= next_ping:
                next_ping = now + ping
                if all(not s.alive or now - s.last_report < timeout for s in self.slots.values()):
                    notify("WATCHDOG=1")
            for slot in self.slots.values():
                if slot.alive and now - slot.last_report >= timeout:
                    self._reap(slot, f"sent no report for {timeout:g} s")
                elif slot.process is not None and not slot.alive:
                    if slot.conn is not None:
                        self._receive(slot)
                    self._reap(slot, "ended")
                if slot.process is None and slot.restart_due is not None and now >= slot.restart_due:
                    self._start(slot)
            self.mqtt.service()
            self._push_page(now)
            self._wait(now, next_ping if ping is not None else None)
        notify("STOPPING=1")
        self._stop_workers()
        if self.hub is not None:
            self.hub.close()
        if self.page is not None:
            self.page.shutdown()
            self.page.server_close()
        self.mqtt.close([(self.topics.gateway_status, OFFLINE.encode())], 3.0)
        return 0

    def _wait(self, now: float, next_ping: Optional[float]) -> None:
        wake = self.mqtt.wake_time(now)
        if next_ping is not None:
            wake = min(wake, next_ping)
        objects: list[Any] = [self._wake_r]
        for slot in self.slots.values():
            if slot.restart_due is not None:
                wake = min(wake, slot.restart_due)
            if slot.conn is not None:
                objects.append(slot.conn)
            if slot.process is not None:
                objects.append(slot.process.sentinel)
        fd = self.mqtt.fileno()
        if fd is not None:
            objects.append(fd)
        ready = wait(objects, timeout=min(1.0, max(0.0, wake - time.monotonic())))
        if self._wake_r in ready:
            try:
                os.read(self._wake_r, 64)
            except BlockingIOError:
                pass
        for slot in self.slots.values():
            if slot.conn is not None and slot.conn in ready:
                self._receive(slot)

    def _stop_workers(self) -> None:
        for slot in self.slots.values():
            if slot.conn is not None:
                try:
                    slot.conn.send(("stop",))
                except (OSError, EOFError):
                    pass
        deadline = time.monotonic() + STOP_TIMEOUT
        for slot in self.slots.values():
            if slot.process is None:
                continue
            slot.process.join(max(0.0, deadline - time.monotonic()))
            if slot.process.is_alive():
                self.log.error("worker_stop", f"the worker of bus {slot.bus} did not stop in time: killed")
                slot.process.kill()
                slot.process.join(5)
            if slot.conn is not None:
                slot.conn.close()
            slot.process = slot.conn = None
