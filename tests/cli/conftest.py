"""Fixtures for the command line: the console script, virtual buses, a fake
tap on a pseudo-terminal and a faked sysfs tree."""

from __future__ import annotations

import contextlib
import faulthandler
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from belvan_sim.server import make_raw

BELVAN = str(Path(sys.executable).with_name("belvan"))  # the installed console script
WATCHDOG_S = 120
ENDING_WAIT = 20.0  # how long a command may take to finish; awaited, never timed


@pytest.fixture(autouse=True)
def watchdog() -> Iterator[None]:
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def clean_env(**extra: str) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if not key.startswith("BELVAN_")}
    env.update(extra)
    return env


def belvan(*args: str, env: dict[str, str] | None = None, **kwargs) -> subprocess.CompletedProcess:
    """Run the console script; its output as text."""
    return subprocess.run(
        [BELVAN, *args],
        env=clean_env() if env is None else env,
        capture_output=True,
        text=True,
        timeout=ENDING_WAIT,
        **kwargs,
    )


@pytest.fixture
def demo_bus() -> Iterator[VirtualBus]:
    """The demo probe at address 5 on a running virtual bus."""
    bus = VirtualBus(demo_modules())
    bus.start()
    yield bus
    bus.close()


@pytest.fixture
def scripted_bus() -> Iterator:
    """Factory of running scripted buses: ``scripted_bus(reply, ...)``."""
    with contextlib.ExitStack() as stack:

        def start(*script: object, **options: object) -> VirtualBus:
            bus = VirtualBus(script=list(script), **options)
            stack.enter_context(bus)
            return bus

        yield start


class Tap:
    """A pseudo-terminal whose slave end a monitor reads; the test writes
    chosen bytes at chosen times into the master end."""

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        make_raw(self.slave)
        self.path = os.ttyname(self.slave)

    def write(self, data: bytes) -> None:
        os.write(self.master, data)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            with contextlib.suppress(OSError):
                os.close(fd)


@pytest.fixture
def tap() -> Iterator[Tap]:
    tap = Tap()
    yield tap
    tap.close()
