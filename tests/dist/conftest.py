"""Fixtures for the release checks: the files scripts/dist made, a wheel
built from the sdist the way `pip install belvan-<version>.tar.gz` builds
it, and fresh environments without a compiler where each wheel is installed
the way a lab PC without build tools installs it.

Run after scripts/dist: `pytest tests/dist --dist-dir DIR` (default dist/).
"""

from __future__ import annotations

import select
import signal
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

from release import LONG, ROOT, Release, Sandbox

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

START = 60  # seconds to wait for belvan-sim's first line; a guard, not a limit


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--dist-dir", default=str(ROOT / "dist"), help="where scripts/dist put the release")


@pytest.fixture(scope="session")
def version() -> str:
    """The one version of both distributions, written in belvan-pure's pyproject.toml."""
    with open(ROOT / "pure" / "pyproject.toml", "rb") as f:
        return str(tomllib.load(f)["project"]["version"])


@pytest.fixture(scope="session")
def release(request: pytest.FixtureRequest) -> Release:
    folder = Path(request.config.getoption("--dist-dir")).resolve()
    found = [sorted(folder.glob(pattern)) for pattern in
             ("belvan-*.tar.gz", "belvan-*.whl", "belvan_pure-*.tar.gz", "belvan_pure-*.whl")]
    assert all(len(files) == 1 for files in found), \
        f"{folder} should hold one sdist and one wheel of belvan and of belvan-pure: run scripts/dist"
    return Release(*(files[0] for files in found))


@pytest.fixture(scope="session")
def sdist_wheel(release: Release, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The wheel that pip builds from the sdist alone, in an isolated build
    with the default options, as a user's source install does; beside it in
    its folder, belvan-pure's wheel built from its sdist the same way."""
    out = tmp_path_factory.mktemp("sdist-wheel")
    for sdist in (release.pure_sdist, release.sdist):
        # belvan-pure is for the later Pythons: built here, installed there.
        later = ["--ignore-requires-python"] if sdist == release.pure_sdist else []
        result = subprocess.run(
            [sys.executable, "-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check", *later, "-w", str(out), str(sdist)],
            capture_output=True, text=True, timeout=LONG, cwd=out,
        )
        assert result.returncode == 0, f"{sdist.name} did not build:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    (wheel,) = out.glob("belvan-*.whl")
    return wheel


@pytest.fixture(scope="session")
def bare_sandbox(tmp_path_factory: pytest.TempPathFactory) -> Sandbox:
    """A sandbox with nothing installed."""
    return Sandbox(tmp_path_factory.mktemp("bare"))


@pytest.fixture(scope="session", params=["release wheel", "wheel from the sdist"])
def installed(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory, version: str) -> Sandbox:
    """A sandbox holding belvan, installed from the wheel alone."""
    if request.param == "release wheel":
        folder = request.getfixturevalue("release").wheel.parent
    else:
        folder = request.getfixturevalue("sdist_wheel").parent
    sandbox = Sandbox(tmp_path_factory.mktemp("installed"))
    result = sandbox.pip_install(folder, version)
    assert result.returncode == 0, f"pip install failed:\n{result.stdout}\n{result.stderr}"
    return sandbox


@pytest.fixture(scope="session")
def demo_bus(installed: Sandbox) -> Iterator[str]:
    """The device of `belvan-sim --demo` as installed in the sandbox; the bus
    must then stop cleanly on SIGINT."""
    bus = subprocess.Popen(["belvan-sim", "--demo"], env=installed.env, cwd=installed.home,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert bus.stdout is not None
    try:
        ready, _, _ = select.select([bus.stdout], [], [], START)
        path = bus.stdout.readline().strip() if ready else ""
        assert path.startswith("/dev/"), f"belvan-sim printed no device: {path!r} {bus.poll()}"
        yield path
    finally:
        bus.send_signal(signal.SIGINT)
        _, err = bus.communicate(timeout=LONG)
    assert bus.returncode == 0, f"belvan-sim ended with {bus.returncode}: {err}"
