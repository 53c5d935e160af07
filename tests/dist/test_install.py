"""The release installs and works where nothing can be compiled.

Each wheel, the release wheel and the one pip builds from the sdist, goes
into a fresh virtual environment without a compiler, through pip with no
index; then the commands below run there.
"""

from __future__ import annotations

import json
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from release import ROOT, Release, Sandbox, sdist_member, wheel_metadata

TOUR = ROOT / "examples" / "tour.py"
IMPORT = (
    "import belvan, importlib.metadata, sys; "
    "print(importlib.metadata.version('belvan'), 'from', "
    "'the environment' if belvan.__file__.startswith(sys.prefix) else belvan.__file__)"
)
ASK = "import belvan; print(belvan.RS485('{bus}', 115).askWord(5, 0x10))"
# The Lua dissector is package data: the path that `belvan wireshark --path` prints holds it.
DISSECTOR = ("import pathlib, subprocess; path = subprocess.run(['belvan', 'wireshark', '--path'], "
             "capture_output=True, text=True).stdout.strip(); print(pathlib.Path(path).read_text()[:60])")

# What a user runs right after installing, one line a command: its name, its
# command line and a text that its output must hold. It runs in the fresh
# environment with only that environment's bin/ on PATH. {bus} is the device
# of a demo bus started there with `belvan-sim --demo`, {tour} the tour in
# examples/, {version} the version in pyproject.toml.
COMMANDS = [
    ("import", ["python", "-c", IMPORT], "{version} from the environment"),
    ("tour", ["python", "{tour}"], "answered  34 12\n    returned  4660 (0x1234)"),
    ("belvan-sim", ["python", "-c", ASK], "4660"),
    ("belvan --version", ["belvan", "--version"], "belvan {version}"),
    ("belvan ask-word", ["belvan", "ask-word", "--device", "{bus}", "5", "0x10"], "4660"),
    ("belvan wireshark --path", ["python", "-c", DISSECTOR], "-- belvan: frames of an RS-485 bus"),
]

# The platform tag the release promises in the README, with its older alias.
PLATFORM_TAGS = {"manylinux_2_17_x86_64", "manylinux2014_x86_64"}


@pytest.mark.parametrize("argv, expected", [pytest.param(a, e, id=n) for n, a, e in COMMANDS])
def test_command_works_after_install(installed: Sandbox, request: pytest.FixtureRequest, version: str,
                                     argv: list[str], expected: str) -> None:
    fields = {"tour": str(TOUR), "version": version}
    if any("{bus}" in a for a in argv):
        fields["bus"] = request.getfixturevalue("demo_bus")
    result = installed.run([a.format(**fields) for a in argv])
    assert result.returncode == 0, result.stderr
    assert expected.format(**fields) in result.stdout, result.stdout


def test_the_sandbox_has_no_compiler_and_builds_nothing(bare_sandbox: Sandbox, release: Release,
                                                        version: str, tmp_path: Path) -> None:
    tools = ["cc", "gcc", "c++", "g++", "clang", "cmake", "ninja", "make", "python3.10-config"]
    found = bare_sandbox.run(["python", "-c", f"import shutil; print([t for t in {tools!r} if shutil.which(t)])"])
    assert found.stdout.strip() == "[]"
    # Given only the sdist, pip must refuse rather than build.
    (tmp_path / release.sdist.name).symlink_to(release.sdist)
    refused = bare_sandbox.pip_install(tmp_path, version)
    assert refused.returncode != 0
    assert "No matching distribution found for belvan" in refused.stderr


def test_release_wheel_is_tagged_for_glibc_2_17(release: Release) -> None:
    tags = wheel_metadata(release.wheel, "WHEEL").get_all("Tag") or []
    assert {t.split("-", 2)[2] for t in tags} == PLATFORM_TAGS
    assert all(t.startswith("cp310-cp310-") for t in tags)
    # auditwheel's own reading of the binary, apart from the repair's.
    shown = subprocess.run([str(Path(sys.executable).parent / "auditwheel"), "show", str(release.wheel)],
                           capture_output=True, text=True, timeout=120)
    verdict = " ".join(shown.stdout.split())
    assert 'consistent with the following platform tag: "manylinux_2_17_x86_64"' in verdict, shown.stdout


def test_release_files_share_the_version_of_pyproject(release: Release, sdist_wheel: Path, version: str) -> None:
    assert release.sdist.name == f"belvan-{version}.tar.gz"
    assert f"\nVersion: {version}\n" in sdist_member(release.sdist, "PKG-INFO").decode()
    for wheel in (release.wheel, sdist_wheel):
        assert wheel.name.startswith(f"belvan-{version}-cp310-cp310-")
        assert wheel_metadata(wheel, "METADATA")["Version"] == version


def test_license_ships_in_both_files(release: Release, version: str) -> None:
    license_text = (ROOT / "LICENSE").read_text()
    assert license_text.startswith("MIT License")
    meta = wheel_metadata(release.wheel, "METADATA")
    assert meta["License-Expression"] == "MIT"
    with zipfile.ZipFile(release.wheel) as zf:
        assert zf.read(f"belvan-{version}.dist-info/licenses/LICENSE").decode() == license_text
    assert sdist_member(release.sdist, "LICENSE").decode() == license_text
    assert sdist_member(release.sdist, "CHANGELOG.md") == (ROOT / "CHANGELOG.md").read_bytes()


def test_version_is_written_only_in_pyproject_and_the_changelog(version: str) -> None:
    hits = subprocess.run(["git", "grep", "-l", "-w", "-F", version], cwd=ROOT, capture_output=True, text=True)
    assert sorted(hits.stdout.split()) == ["CHANGELOG.md", "pyproject.toml"]


def test_changelog_opens_with_this_version(version: str) -> None:
    headings = [l for l in (ROOT / "CHANGELOG.md").read_text().splitlines() if l.startswith("## ")]
    assert headings and f"[{version}]" in headings[0].split()


def test_the_gateway_without_its_extra_says_what_to_install(installed: Sandbox) -> None:
    result = installed.run(["belvan-gateway", "check", "gateway.toml"])
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "pip install 'belvan[gateway]'" in result.stderr, result.stderr
    assert "Traceback" not in result.stderr


def test_the_gateways_rules_and_dashboard_ship_and_are_found_without_its_extra(installed: Sandbox) -> None:
    result = installed.run(["belvan-gateway", "files", "--json"])
    assert result.returncode == 0, result.stderr
    files = json.loads(result.stdout)
    assert sorted(files) == ["alerts", "dashboard"]
    for name, shipped in (("alerts", ROOT / "gateway/belvan_gateway/prometheus/alerts.yml"),
                          ("dashboard", ROOT / "gateway/belvan_gateway/grafana/belvan-gateway.json")):
        assert Path(files[name]).read_bytes() == shipped.read_bytes()
        one = installed.run(["belvan-gateway", "files", name])
        assert (one.returncode, one.stdout) == (0, files[name] + "\n")


def test_the_wheel_depends_on_nothing_but_offers_the_gateways_extra(release: Release) -> None:
    meta = wheel_metadata(release.wheel, "METADATA")
    requires = meta.get_all("Requires-Dist") or []
    assert requires and all("extra ==" in requirement for requirement in requires), requires
    gateway = [r for r in requires if 'extra == "gateway"' in r]
    assert {r.split(">")[0].split("<")[0].split(";")[0].strip() for r in gateway} == {
        "paho-mqtt", "prometheus-client", "pydantic", "tomli"}
    assert "gateway" in (meta.get_all("Provides-Extra") or [])


TYPED_PACKAGES = ["belvan_share", "belvan_sim", "belvan_wire"]

# A program that uses the typed packages, as a user's type-checked program does.
TYPED_PROGRAM = '''\
"""A program that uses belvan's typed packages."""

import asyncio

import belvan
from belvan_share import SharedRS485
from belvan_share.aio import AsyncRS485
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from belvan_wire.codec import crc8


async def ask(path: str) -> bytes:
    async with await AsyncRS485.open(path, 115) as bus:
        word: int = await bus.askWord(5, 0x10, timeout=1.0)
        data: bytes = await bus.askData(5, 0x20)
        return data if word else b""


def main() -> int:
    with VirtualBus(demo_modules()) as path:
        value: int = belvan.RS485(path, 115).askWord(5, 0x10)
        block: bytes = asyncio.run(ask(path))
    client: SharedRS485 | None = None
    return 0 if value and block and crc8(b"\\x05\\x10") and client is None else 1
'''


@pytest.mark.parametrize("package", TYPED_PACKAGES)
def test_the_typed_packages_carry_their_marker(release: Release, package: str) -> None:
    with zipfile.ZipFile(release.wheel) as zf:
        assert f"{package}/py.typed" in zf.namelist()
    folder = {"belvan_share": "share", "belvan_sim": "sim", "belvan_wire": "wire"}[package]
    assert sdist_member(release.sdist, f"{folder}/{package}/py.typed") == b""


def test_a_program_using_them_passes_mypy_strict(installed: Sandbox, tmp_path: Path) -> None:
    program = tmp_path / "program.py"
    program.write_text(TYPED_PROGRAM)
    # mypy of the tests, reading what the sandbox installed (site-packages only, no source tree).
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(installed.venv / "bin" / "python"), str(program)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "missing library stubs" not in result.stdout
