"""A virtual bus in a process of its own, driven from the caller's code.

The bus must run in another process: every call of the C++ module holds the
interpreter lock for its whole exchange, so a thread of the caller could
never answer. It is started by fork, so modules defined anywhere in the
caller's code (subclasses, closures, lambdas) work as they are.
"""

from __future__ import annotations

import gc
import os
import signal
import sys
import time
import weakref
from collections.abc import Iterable
from multiprocessing import Pipe
from multiprocessing.connection import Connection
from typing import IO

from .device import Module
from .firmware import Firmware
from .server import Faults, ScriptItem, Server, Wire, make_link, open_pty, remove_link, run_bus

_START_TIMEOUT = 10.0
_STOP_TIMEOUT = 2.0

# Buses of this process that are running: a new bus process closes their
# control channels, or a parent's exit would not reach their processes.
_running: weakref.WeakSet[VirtualBus] = weakref.WeakSet()


class VirtualBus:
    """RS-485 modules on a pseudo-terminal, served by a process of their own.

    ``with VirtualBus([module, ...]) as path:`` starts the bus and gives the
    device path for the host to open; leaving the block stops it and leaves
    no process, pty or link behind. The bus process also stops on SIGTERM,
    SIGINT or SIGHUP and when this process exits.

    - ``modules``: ``Module`` objects, and ``Firmware`` objects (a module's
      own firmware built for the host); a request to an address that no
      module holds gets silence.
    - ``script``: instead of modules, one action per request frame received,
      in order: ``Reply(...)`` exact bytes, optionally delayed or split,
      ``Silence()``, and ``Noise(...)`` items, which answer no request but go
      onto the line right after the answer before them. Plain bytes stand for
      ``Reply(bytes)`` and None for ``Silence()``. When the script runs out,
      requests get silence.
    - ``pace``: bytes take their time on the wire, at the rate the host set
      on the terminal (True, the default); False hands them over at once.
    - ``turnaround``, ``latency_timer``, ``pause``, ``pause_at``, ``babble``,
      ``double_end``: timing of modules and adapter, and devices that
      misbehave (see ``Wire``). Times are in seconds.
    - ``echo``: the host's adapter echoes every byte it sends, as it goes
      out on the wire.
    - ``corrupt``, ``corrupt_signals``, ``drop``, ``latency``, ``split``,
      ``noise``, ``seed``: line faults (see ``Faults``); ``corrupt_even``,
      ``garbage``, ``leading_zeros``: faults that the CRC may let through.
    - ``tap``: also serve a second pseudo-terminal, ``tap_path``, that gets
      a copy of every byte on the bus, requests and answers in wire order
      and with wire timing, as a listen-only adapter hears them.
    - ``trace``: print every exchange as one line in the text form of the
      link's exchange log, to standard output (True) or to a file object.
    - ``link``: also make a symbolic link to the device at this path.
    - ``priority``: let the bus process ask for real-time scheduling.
    """

    def __init__(
        self,
        modules: Iterable[Module | Firmware] = (),
        *,
        script: Iterable[ScriptItem] | None = None,
        pace: bool = True,
        turnaround: float = 0.0,
        latency_timer: float = 0.0,
        pause: float = 0.0,
        pause_at: int = 1,
        babble: float = 0.0,
        double_end: bool = False,
        echo: bool = False,
        corrupt: float = 0.0,
        drop: float = 0.0,
        latency: float = 0.0,
        split: float = 0.0,
        noise: float = 0.0,
        corrupt_signals: bool = True,
        corrupt_even: float = 0.0,
        garbage: float = 0.0,
        leading_zeros: float = 0.0,
        seed: int | None = None,
        tap: bool = False,
        trace: bool | IO = False,
        link: str | os.PathLike[str] | None = None,
        priority: bool = True,
    ) -> None:
        self.modules = list(modules)
        self.script = None if script is None else list(script)
        self.echo = echo
        self.faults = Faults(
            corrupt=corrupt,
            corrupt_signals=corrupt_signals,
            drop=drop,
            latency=latency,
            split=split,
            noise=noise,
            corrupt_even=corrupt_even,
            garbage=garbage,
            leading_zeros=leading_zeros,
            seed=seed,
        )
        self.wire = Wire(
            pace=pace,
            turnaround=turnaround,
            latency_timer=latency_timer,
            pause=pause,
            pause_at=pause_at,
            babble=babble,
            double_end=double_end,
        )
        self.tap = tap
        self.trace = trace
        self.link = os.fspath(link) if link is not None else None
        self.priority = priority
        self.scheduling: str | None = None
        """What the bus process was granted: "SCHED_FIFO", "nice -10" or "normal"."""
        self._pid: int | None = None
        self._conn: Connection | None = None
        self._path: str | None = None
        self._tap_path: str | None = None
        # Check the configuration here, where an error reaches the caller.
        self._server(-1)

    def _server(self, master: int, tap: int | None = None, tap_path: str | None = None) -> Server:
        trace_fd = None
        if self.trace is True:
            trace_fd = 1
        elif self.trace:
            try:
                trace_fd = self.trace.fileno()
            except (AttributeError, OSError) as exc:
                raise TypeError("trace is True or a file with a descriptor, which the bus process writes to") from exc
        return Server(
            master,
            self.modules,
            script=self.script,
            echo=self.echo,
            faults=self.faults,
            wire=self.wire,
            trace_fd=trace_fd,
            tap=tap,
            tap_path=tap_path,
        )

    # -- life cycle -----------------------------------------------------

    @property
    def path(self) -> str:
        """The device path of the running bus."""
        if self._path is None:
            raise RuntimeError("the bus is not running")
        return self._path

    @property
    def tap_path(self) -> str:
        """The path of the running bus's tap (a bus started with ``tap=True``)."""
        if self._tap_path is None:
            raise RuntimeError("the bus is not running with a tap")
        return self._tap_path

    @property
    def pid(self) -> int | None:
        """The process id of the bus process while it runs."""
        return self._pid

    def start(self) -> str:
        """Start the bus process; return the device path once it serves."""
        if self._pid is not None:
            raise RuntimeError("the bus is already running")
        master, slave, path = open_pty()
        tap = tap_path = None
        try:
            if self.tap:
                # Nobody but a listener holds the tap's slave, so that the
                # master can tell when nobody listens.
                tap, tap_slave, tap_path = open_pty()
                os.close(tap_slave)
            server = self._server(master, tap, tap_path)
            if self.link:
                make_link(self.link, path)
            ours, theirs = Pipe()
            # Output still buffered here would be written a second time by the child.
            for stream in (sys.stdout, sys.stderr, self.trace):
                if hasattr(stream, "flush"):
                    stream.flush()
            parent = os.getpid()
            pid = os.fork()
        except BaseException:
            for fd in (master, slave, tap):
                if fd is not None:
                    os.close(fd)
            remove_link(self.link, path)
            raise
        if pid == 0:
            self._serve_child(server, slave, path, ours, theirs, parent)
        for fd in (master, slave, tap):
            if fd is not None:
                os.close(fd)
        theirs.close()
        self._pid, self._conn, self._path, self._tap_path = pid, ours, path, tap_path
        _running.add(self)
        try:
            if not ours.poll(_START_TIMEOUT):
                raise RuntimeError("the bus process did not start")
            self.scheduling = ours.recv()
        except BaseException:
            self.close()
            raise
        return path

    def _serve_child(self, server: Server, slave: int, path: str, ours, theirs, parent: int) -> None:
        status = 1
        try:
            ours.close()
            for bus in list(_running):
                if bus._conn is not None:
                    bus._conn.close()
            # The child never frees what it inherited: keep the collector off it.
            gc.freeze()
            status = run_bus(
                server,
                slave,
                path=path,
                link=self.link,
                control=theirs,
                parent_pid=parent,
                priority=self.priority,
                ready=theirs.send,
            )
        except BaseException:
            import traceback

            os.write(2, traceback.format_exc().encode())
        finally:
            os._exit(status)

    def close(self) -> None:
        """Stop the bus process and wait for it; safe to call more than once."""
        pid, conn, path = self._pid, self._conn, self._path
        if pid is None or conn is None or path is None:
            return
        self._pid = self._conn = self._path = self._tap_path = None
        _running.discard(self)
        try:
            conn.send(("stop",))
            conn.poll(_STOP_TIMEOUT)
        except (OSError, EOFError):
            pass  # already gone, e.g. after a signal
        conn.close()
        if not _wait(pid, _STOP_TIMEOUT):
            for signum in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, signum)
                except ProcessLookupError:
                    break
                if _wait(pid, _STOP_TIMEOUT):
                    break
        remove_link(self.link, path)  # the bus removes it, unless it was killed

    def __enter__(self) -> str:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- talking to the running bus ---------------------------------------

    def _ask(self, *request: object) -> object:
        if self._conn is None:
            raise RuntimeError("the bus is not running")
        try:
            self._conn.send(request)
            reply = self._conn.recv()
        except (OSError, EOFError) as exc:
            raise RuntimeError("the bus process has gone away") from exc
        if isinstance(reply, Exception):
            raise reply
        return reply

    def received(self) -> list[bytes]:
        """Every frame received so far, in order, as raw wire bytes with the
        closing END. A request that was answered is always in it; after a
        request that got silence, allow the bus the time to read it."""
        return self._ask("received")  # type: ignore[return-value]

    def clear(self) -> None:
        """Forget the frames received so far."""
        self._ask("clear")

    def injected(self) -> list[tuple[str, ...]]:
        """For every frame in ``received()``, the names of the faults injected
        into its answer (see ``Faults``), e.g. ``("corrupt", "noise")``;
        ``()`` when none. Deterministic timing (``pause``, ``turnaround``)
        is not a fault and is not listed."""
        return self._ask("injected")  # type: ignore[return-value]

    def inject(self, data: bytes) -> None:
        """Put ``data`` on the line now, as a module would send it; returns
        once it has been handed to the host's terminal."""
        self._ask("inject", bytes(data))

    def settle(self) -> None:
        """Return once every byte the bus has put on the line so far has been
        handed to the host's terminal (and the tap): late and split answers,
        noise, echo. Stream frames and babble yet to come are not waited for."""
        self._ask("settle")

    def errors(self) -> list[str]:
        """Tracebacks of module handlers that raised (their requests got silence),
        and what a firmware did that a board could not (a driver left on)."""
        return self._ask("errors")  # type: ignore[return-value]


def _wait(pid: int, timeout: float) -> bool:
    """Reap our child ``pid`` within ``timeout`` seconds; True once it is gone."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if done:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.002)
