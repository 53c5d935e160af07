"""The release under test and the sandbox it is installed into."""

from __future__ import annotations

import os
import subprocess
import sys
import tarfile
import zipfile
from dataclasses import dataclass
from email.message import Message
from email.parser import Parser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The interpreter the test environment was made from: a bare CPython 3.10.
BASE_PYTHON = getattr(sys, "_base_executable", sys.executable)
LONG = 600  # seconds; a guard against a hung build or install, never a speed limit


@dataclass(frozen=True)
class Release:
    sdist: Path
    wheel: Path
    pure_sdist: Path  # belvan-pure's: the same pure packages, for CPython 3.11 to 3.13
    pure_wheel: Path


def wheel_metadata(wheel: Path, name: str) -> Message:
    """A file of the wheel's .dist-info (METADATA, WHEEL), parsed."""
    with zipfile.ZipFile(wheel) as zf:
        (path,) = [n for n in zf.namelist() if n.endswith(f".dist-info/{name}")]
        return Parser().parsestr(zf.read(path).decode())


def sdist_member(sdist: Path, name: str) -> bytes:
    """A file of the sdist, by its path inside the top folder."""
    with tarfile.open(sdist) as tar:
        member = tar.extractfile(f"{sdist.name.removesuffix('.tar.gz')}/{name}")
        assert member is not None, f"{name} is not a file"
        return member.read()


class Sandbox:
    """A fresh virtual environment that can run what is installed in it and
    nothing else: PATH holds only its own bin/, CC and CXX lead nowhere, and
    pip reads no configuration, sees no index and builds nothing."""

    def __init__(self, root: Path, python: str = BASE_PYTHON) -> None:
        self.venv = root / "venv"
        self.home = root / "home"
        self.home.mkdir()
        subprocess.run([python, "-m", "venv", str(self.venv)], check=True, capture_output=True, timeout=LONG)
        nothing = root / "no-compiler"
        self.env = {
            "PATH": str(self.venv / "bin"),
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "CC": str(nothing / "cc"),
            "CXX": str(nothing / "c++"),
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_NO_INDEX": "1",
            "PIP_ONLY_BINARY": ":all:",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        }

    def run(self, argv: list[str], timeout: float = LONG) -> subprocess.CompletedProcess[str]:
        return subprocess.run(argv, env=self.env, cwd=self.home, capture_output=True, text=True, timeout=timeout)

    def pip_install(self, folder: Path, version: str, name: str = "belvan") -> subprocess.CompletedProcess[str]:
        return self.run(["pip", "install", "--no-index", "--only-binary=:all:", "--find-links", str(folder), f"{name}=={version}"])

    def pip(self, *args: str) -> subprocess.CompletedProcess[str]:
        return self.run(["python", "-m", "pip", *args])
