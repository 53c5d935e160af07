"""Helpers of the command line's tests (fixtures live in conftest.py)."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from pathlib import Path

from belvan_wire.terminal import make_raw

BELVAN = str(Path(sys.executable).with_name("belvan"))  # the installed console script
ENDING_WAIT = 20.0  # how long a command may take to finish; awaited, never timed


def clean_env(**extra: str) -> dict[str, str]:
    """This environment without any BELVAN_ setting, plus ``extra``."""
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
