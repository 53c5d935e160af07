"""belvan-pure, the part of belvan that needs no compiler, for the CPythons
the compiled module does not load on: one py3-none-any wheel with the wire
package and the shared clients, the very files belvan carries itself on
3.10, at belvan's version; the two are never installed side by side, and
on a later Python it talks to a gateway's share with nothing else installed.
"""

from __future__ import annotations

import subprocess
import sys
import tarfile
import zipfile
from collections.abc import Iterator
from pathlib import Path

import pytest

from release import LONG, ROOT, Release, Sandbox, sdist_member, wheel_metadata

sys.path.insert(0, str(ROOT / "tests" / "gateway"))
from gwsupport import Broker, Gateway, eventually, gateway_config  # noqa: E402

# Each package and the folder of the main project that holds it; pure/ links to them.
PURE_PACKAGES = {"belvan_share": "share", "belvan_wire": "wire"}


def tracked(folder: str) -> set[str]:
    """The files git tracks under ``folder`` (relative to the repository)."""
    listed = subprocess.run(["git", "ls-files", folder], cwd=ROOT, capture_output=True, text=True, check=True)
    return set(listed.stdout.split())


def package_sources() -> set[str]:
    """The pure packages' files, named as they are installed."""
    return {name.removeprefix(f"{folder}/") for package, folder in PURE_PACKAGES.items()
            for name in tracked(f"{folder}/{package}")}


def wheel_files(wheel: Path) -> set[str]:
    with zipfile.ZipFile(wheel) as zf:
        return {name for name in zf.namelist() if ".dist-info/" not in name}


def sdist_files(sdist: Path) -> set[str]:
    top = sdist.name.removesuffix(".tar.gz") + "/"
    with tarfile.open(sdist) as tar:
        return {member.name.removeprefix(top) for member in tar.getmembers() if member.isfile()}


def python_of(version: str) -> str:
    found = subprocess.run(["bash", "-c", 'source "$1" && find_python "$2"', "bash", str(ROOT / "scripts" / "lib.sh"),
                            version], capture_output=True, text=True)
    assert found.returncode == 0, f"no CPython {version}: install it (pyenv install {version})"
    return found.stdout.strip()


def test_the_pure_wheel_is_py3_none_any_for_the_pythons_belvan_is_not_for(release: Release, version: str) -> None:
    assert release.pure_wheel.name == f"belvan_pure-{version}-py3-none-any.whl"
    wheel = wheel_metadata(release.pure_wheel, "WHEEL")
    assert wheel.get_all("Tag") == ["py3-none-any"] and wheel["Root-Is-Purelib"] == "true"
    meta = wheel_metadata(release.pure_wheel, "METADATA")
    assert (meta["Name"], meta["Version"], meta["License-Expression"]) == ("belvan-pure", version, "MIT")
    # 3.11 to 3.13, as tested below, and belvan's 3.10: ranges that do not
    # meet, so that no environment ever holds both and no upgrade of one
    # deletes the other's files.
    assert set(meta["Requires-Python"].split(",")) == {">=3.11", "<3.14"}
    assert set(wheel_metadata(release.wheel, "METADATA")["Requires-Python"].split(",")) == {">=3.10", "<3.11"}
    assert meta.get_all("Requires-Dist") is None  # the standard library alone
    with zipfile.ZipFile(release.pure_wheel) as zf:
        assert zf.read(f"belvan_pure-{version}.dist-info/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()


def test_the_pure_files_hold_the_two_packages_and_nothing_else(release: Release, version: str) -> None:
    packaged = package_sources()
    assert {name.split("/")[0] for name in packaged} == set(PURE_PACKAGES)
    assert wheel_files(release.pure_wheel) == packaged
    assert sdist_files(release.pure_sdist) == packaged | {"pyproject.toml", "README.md", "LICENSE", "PKG-INFO"}
    assert sdist_member(release.pure_sdist, "LICENSE") == (ROOT / "LICENSE").read_bytes()
    assert f"\nVersion: {version}\n" in sdist_member(release.pure_sdist, "PKG-INFO").decode()


def test_belvan_carries_the_same_files_itself(release: Release, sdist_wheel: Path) -> None:
    with zipfile.ZipFile(release.pure_wheel) as pure:
        for wheel in (release.wheel, sdist_wheel):
            with zipfile.ZipFile(wheel) as main:
                for name in wheel_files(release.pure_wheel):
                    assert main.read(name) == pure.read(name), f"{name} differs in {wheel.name}"
    # belvan's sdist has pure/ for the version in its pyproject.toml, not the links.
    assert {name for name in sdist_files(release.sdist) if name.startswith("pure/")} == {
        "pure/pyproject.toml", "pure/README.md", "pure/LICENSE"}


def test_the_wheel_built_from_the_pure_sdist_matches_the_release(release: Release, sdist_wheel: Path) -> None:
    (rebuilt,) = sdist_wheel.parent.glob("belvan_pure-*.whl")
    assert rebuilt.name == release.pure_wheel.name
    assert wheel_files(rebuilt) == wheel_files(release.pure_wheel)


def test_belvan_pure_is_refused_beside_belvan_on_3_10(release: Release, version: str, tmp_path: Path) -> None:
    sandbox = Sandbox(tmp_path)
    installed = sandbox.pip_install(release.wheel.parent, version)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    refused = sandbox.pip_install(release.pure_wheel.parent, version, "belvan-pure")
    assert refused.returncode != 0 and "requires a different Python" in refused.stderr, \
        refused.stdout + refused.stderr
    works = sandbox.run(["python", "-c", "import belvan, belvan_share.aio, belvan_wire.codec; print(belvan.RS485.DONE)"])
    assert (works.returncode, works.stdout) == (0, "0\n"), works.stderr


# A program that uses belvan-pure's packages alone, as a type-checked
# program on a later Python does.
PURE_PROGRAM = '''\
"""A program that uses the shared clients."""

import asyncio

from belvan_share import ShareError, SharedRS485
from belvan_share.aio import AsyncRS485
from belvan_share.errors import ErrSignal
from belvan_wire.codec import crc8


async def ask(path: str) -> int:
    async with await AsyncRS485.open(path) as bus:
        words: list[int] = list(await asyncio.gather(*(bus.askWord(5, 0x10, timeout=1.0) for _ in range(3))))
        data: bytes = await bus.askData(5, 0x20)
        return words[0] if data else 0


def main(path: str) -> int:
    try:
        with SharedRS485(path) as bus:
            value: int = bus.askWord(5, 0x10)
    except (ErrSignal, ShareError):
        return 1
    return 0 if asyncio.run(ask(path)) == value and crc8(b"\\x05\\x10") else 1
'''


@pytest.fixture(scope="session")
def pure_alone(release: Release, version: str, tmp_path_factory: pytest.TempPathFactory) -> Sandbox:
    """A sandbox of CPython 3.11 with belvan-pure alone."""
    sandbox = Sandbox(tmp_path_factory.mktemp("pure"), python_of("3.11"))
    result = sandbox.pip_install(release.pure_wheel.parent, version, "belvan-pure")
    assert result.returncode == 0, result.stdout + result.stderr
    return sandbox


def test_a_program_using_the_pure_packages_alone_passes_mypy_strict(pure_alone: Sandbox, tmp_path: Path) -> None:
    listed = pure_alone.pip("list", "--format=freeze")
    assert "belvan==" not in listed.stdout and "belvan-pure==" in listed.stdout, listed.stdout
    program = tmp_path / "program.py"
    program.write_text(PURE_PROGRAM)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(pure_alone.venv / "bin" / "python"), str(program)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    # The same program with a type error fails: mypy read the installed packages.
    program.write_text(PURE_PROGRAM.replace("data: bytes = await", "data: str = await"))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(pure_alone.venv / "bin" / "python"), str(program)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 1 and "Incompatible types in assignment" in result.stdout, result.stdout


# -- on later Pythons, against a gateway --------------------------------------------------------

LATER_PROGRAM = '''
import asyncio, importlib.metadata, sys
import belvan_share
from belvan_share import SharedRS485
from belvan_share.aio import AsyncRS485
from belvan_share.errors import HAS_MODULE, ErrSignal

assert not HAS_MODULE and "belvan" not in sys.modules
assert belvan_share.__file__.startswith(sys.prefix), belvan_share.__file__
print(importlib.metadata.version("belvan-pure"))
path = sys.argv[1]
with SharedRS485(path) as bus:
    print(bus.askWord(5, 0x10))
    try:
        bus.askWord(99, 0x10)
    except ErrSignal as exc:
        print("ErrSignal", exc)

async def main():
    async with await AsyncRS485.open(path) as bus:
        values = await asyncio.gather(*(bus.askWord(5, 0x10) for _ in range(20)))
        print(sorted(set(values)))

asyncio.run(main())
'''


@pytest.fixture(scope="session")
def gateway_share(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """The socket of a gateway of the suite's kind, with its broker, that
    shares a virtual bus with the demo probe."""
    from belvan_sim import VirtualBus
    from belvan_sim.demo import demo_modules

    folder = tmp_path_factory.mktemp("gateway")
    broker = Broker(folder).start()
    bus = VirtualBus(demo_modules(), link=str(folder / "bus"))
    bus.start()
    gateway = Gateway(folder, gateway_config(broker.port, [{"name": "bus1", "device": str(folder / "bus")}],
                                             [{"name": "probe", "bus": "bus1", "address": 5}],
                                             [{"module": "probe", "name": "counter", "operation": "word",
                                               "command": 0x10, "period": 0.05}])).start()
    try:
        path = gateway.run_dir / "bus1.sock"
        eventually(path.exists, what="the bus's socket")
        yield str(path)
    finally:
        gateway.kill()
        bus.close()
        broker.stop()


@pytest.mark.parametrize("python", ["3.11", "3.12", "3.13"])
def test_the_pure_wheel_alone_runs_the_shared_clients_on_later_pythons(
        release: Release, version: str, gateway_share: str, tmp_path: Path, python: str) -> None:
    sandbox = Sandbox(tmp_path, python_of(python))
    installed = sandbox.pip_install(release.pure_wheel.parent, version, "belvan-pure")
    assert installed.returncode == 0, installed.stdout + installed.stderr
    # belvan itself is refused there: the compiled module is for 3.10 alone.
    refused = sandbox.pip_install(release.wheel.parent, version)
    assert refused.returncode != 0 and "No matching distribution found for belvan" in refused.stderr, refused.stderr
    result = sandbox.run(["python", "-I", "-c", LATER_PROGRAM, gateway_share], timeout=LONG)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == [version, "4660", "ErrSignal DSC", "[4660]", ""]
