"""The RS-485 shim (rs485_shim.c) for the tests: built once per run with the
system's C compiler, loaded with LD_PRELOAD into the processes under test.

``Shim.port(path, ...)`` names a pseudo-terminal and the driver features it
plays; ``env()`` is the environment that loads the shim; ``log()`` what was
asked of it; ``mode(path)`` the mode the port holds, as a later process
would read it back.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Iterator
from pathlib import Path
from typing import Optional

import pytest

from belvan_wire.rs485 import Mode

SOURCE = Path(__file__).with_name("rs485_shim.c")
SHIM_ENV = "BELVAN_RS485_SHIM"


def build(directory: Path) -> Path:
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    assert compiler, "no C compiler: scripts/test installs one (need_compiler)"
    library = directory / "rs485_shim.so"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", "-O2", "-shared", "-fPIC", "-o", str(library),
                    str(SOURCE), "-ldl"], check=True, capture_output=True, text=True)
    return library


class Shim:
    def __init__(self, library: Path, directory: Path) -> None:
        self.library = library
        self.directory = directory
        (directory / "state").mkdir(parents=True, exist_ok=True)
        (directory / "ports").write_text("")

    def port(self, path: str, flags: Optional[int], before: bool = True, after: bool = True,
             holds: Optional[Mode] = None) -> None:
        """Play a driver on ``path``: with the RS-485 flags it supports and
        its delays, or (flags None) a UART without RS-485 mode. ``holds``:
        the mode the port holds to begin with."""
        real = os.path.realpath(path)
        line = f"{real} none" if flags is None else f"{real} {flags:#x} {int(before)} {int(after)}"
        with (self.directory / "ports").open("a") as ports:
            ports.write(line + "\n")
        if holds is not None:
            self._state(real).write_bytes(holds.pack())

    def _state(self, real: str) -> Path:
        return self.directory / "state" / real.replace("/", "_")

    def mode(self, path: str) -> Mode:
        state = self._state(os.path.realpath(path))
        return Mode.unpack(state.read_bytes()) if state.exists() else Mode()

    def env(self, base: Optional[dict[str, str]] = None) -> dict[str, str]:
        """``base`` (else this environment) with the shim loaded. It comes
        after whatever is preloaded already, so that a sanitizer's runtime
        stays first, as it must."""
        env = dict(os.environ if base is None else base)
        preload = env.get("LD_PRELOAD", "").split()
        env["LD_PRELOAD"] = " ".join([*preload, str(self.library)])
        env[SHIM_ENV] = str(self.directory)
        return env

    def log(self) -> list[str]:
        path = self.directory / "log"
        return path.read_text().splitlines() if path.exists() else []

    def sets(self) -> list[str]:
        return [line for line in self.log() if line.startswith("TIOCSRS485")]


@pytest.fixture(scope="session")
def shim_library(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return build(tmp_path_factory.mktemp("rs485-shim"))


@pytest.fixture
def shim(shim_library: Path, tmp_path: Path) -> Iterator[Shim]:
    """A shim with no port named yet, and a state of its own."""
    yield Shim(shim_library, tmp_path / "rs485-shim")
