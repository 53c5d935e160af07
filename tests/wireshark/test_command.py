"""`belvan wireshark` and the monitor's --pcapng on the command line."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from belvan_cli.wireshark import DISSECTOR, launcher_text
from tshark_support import BELVAN, BIN, WAIT, environment, packets

CAPTURE = bytes.fromhex("05 10 31 c0 00 00 34 12 d3 c0 05 18 09 c0 a5 c0 06 10 0e c0")


def belvan(*args: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([BELVAN, *args], env=env, capture_output=True, timeout=WAIT)


def test_path_names_the_shipped_dissector(tmp_path):
    env = environment(tmp_path)
    text = belvan("wireshark", "--path", env=env)
    assert text.returncode == 0 and text.stdout.decode() == f"{DISSECTOR}\n" and DISSECTOR.is_file()
    record = json.loads(belvan("wireshark", "--path", "--json", env=env).stdout)
    assert record == {"dissector": str(DISSECTOR)}


def test_without_options_it_says_how_to_use_them(tmp_path):
    result = belvan("wireshark", env=environment(tmp_path))
    text = result.stdout.decode()
    assert result.returncode == 0
    assert f"tshark -2 -X lua_script:{DISSECTOR} -r capture.pcapng" in text and "belvan wireshark --install" in text


def test_install_without_tshark_takes_the_folders_from_home_and_xdg_config_home(tmp_path):
    env = environment(tmp_path, XDG_CONFIG_HOME=str(tmp_path / "config"), PATH=str(BIN))  # no tshark there
    result = belvan("wireshark", "--install", env=env)
    assert result.returncode == 0, result.stderr
    dissector = tmp_path / ".local" / "lib" / "wireshark" / "plugins" / "belvan.lua"
    launcher = tmp_path / "config" / "wireshark" / "extcap" / "belvan"
    assert result.stdout.decode().splitlines() == [
        f"dissector: {dissector}", f"capture interface: {launcher}",
        f"  it runs {sys.executable}: after moving or removing that environment, run `belvan wireshark --install` "
        "again from where belvan is then",
        "(no tshark found: Wireshark 4.0's folders; restart Wireshark to load them)"]
    assert f"#   {sys.executable}\n" in launcher.read_text()  # the file says so too
    assert dissector.read_bytes() == DISSECTOR.read_bytes()
    listed = subprocess.run([str(launcher), "--extcap-interfaces"], capture_output=True, text=True, timeout=WAIT)
    assert listed.returncode == 0 and "interface {value=belvan}" in listed.stdout  # runs with this Python


@pytest.mark.parametrize("args, status, message", [
    (["wireshark", "--install"], 2, "Not a directory"),  # HOME is a file
    (["wireshark", "--install", "--path"], 2, "not allowed with argument"),
    (["monitor", "--device", "CAPTURE", "--quiet"], 2, "monitor --quiet writes nothing without --pcapng"),
    (["monitor", "--device", "CAPTURE", "--pcapng", "/nonexistent/bus.pcapng"], 2, "No such file or directory"),
])
def test_what_cannot_be_done_is_refused_with_a_reason(tmp_path, args, status, message):
    (tmp_path / "CAPTURE").write_bytes(CAPTURE)
    home = tmp_path / "a file"
    home.write_text("")
    result = belvan(*[str(tmp_path / a) if a == "CAPTURE" else a for a in args], env=environment(home))
    assert result.returncode == status and message in result.stderr.decode(), result.stderr


def test_a_capture_on_standard_output_is_all_that_goes_there(tmp_path):
    (tmp_path / "capture.bin").write_bytes(CAPTURE)
    result = belvan("monitor", "--device", str(tmp_path / "capture.bin"), "--pcapng", "-", "--no-priority",
                    env=environment(tmp_path))
    assert result.returncode == 0 and result.stderr == b""
    assert result.stdout[:4] == b"\x0a\x0d\x0d\x0a"
    (tmp_path / "out.pcapng").write_bytes(result.stdout)
    found = packets(tmp_path / "out.pcapng", tmp_path)
    assert [packet["belvan.raw"][0].replace(":", "") for packet in found] == [
        "051031c0", "00003412d3c0", "051809c0", "a5c0", "06100ec0"]


def test_the_text_output_runs_beside_the_capture(tmp_path):
    (tmp_path / "capture.bin").write_bytes(CAPTURE)
    args = ["monitor", "--device", str(tmp_path / "capture.bin"), "--no-priority"]
    alone = belvan(*args, env=environment(tmp_path)).stdout.decode()
    beside = belvan(*args, "--pcapng", str(tmp_path / "c.pcapng"), env=environment(tmp_path)).stdout.decode()
    cut = [line[12:] for line in alone.splitlines()]  # the time of day varies
    assert [line[12:] for line in beside.splitlines()] == cut and "3 exchanges" in alone
    assert len(packets(tmp_path / "c.pcapng", tmp_path)) == 5
    quiet = belvan(*args, "--pcapng", str(tmp_path / "q.pcapng"), "--quiet", env=environment(tmp_path))
    assert quiet.stdout == b"" and quiet.returncode == 0 and (tmp_path / "q.pcapng").stat().st_size > 0


def _environment_at(where: Path) -> Path:
    """A Python environment at ``where`` with this one's packages, as a
    moved virtual environment is; its interpreter."""
    (where / "bin").mkdir(parents=True)
    python = where / "bin" / "python"
    python.symlink_to(os.path.realpath(sys.executable))
    (where / "pyvenv.cfg").write_text((Path(sys.prefix) / "pyvenv.cfg").read_text())
    packages = where / Path(sysconfig.get_paths()["purelib"]).relative_to(sys.prefix)
    packages.parent.mkdir(parents=True)
    packages.symlink_to(sysconfig.get_paths()["purelib"])
    return python


def test_install_again_after_a_move_mends_the_capture_interface(tmp_path):
    env = environment(tmp_path, XDG_CONFIG_HOME=str(tmp_path / "config"), PATH=str(BIN))
    python = _environment_at(tmp_path / "env")
    launcher = tmp_path / "config" / "wireshark" / "extcap" / "belvan"

    def install(interpreter: Path) -> None:
        result = subprocess.run([str(interpreter), "-m", "belvan_cli", "wireshark", "--install", "--json"], env=env,
                                capture_output=True, text=True, timeout=WAIT)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["python"] == str(interpreter)

    def interfaces() -> subprocess.CompletedProcess:
        return subprocess.run([str(launcher), "--extcap-interfaces"], capture_output=True, text=True, timeout=WAIT)

    install(python)
    assert "interface {value=belvan}" in interfaces().stdout
    (tmp_path / "env").rename(tmp_path / "moved")
    broken = interfaces()
    assert (broken.returncode, broken.stdout) == (1, "")
    assert broken.stderr == (f"belvan's capture interface: {python} is gone (was its environment moved or removed?): "
                             "run `belvan wireshark --install` again from where belvan is now\n")
    launcher.chmod(0o555)  # even a launcher left read-only is replaced
    install(tmp_path / "moved" / "bin" / "python")
    mended = interfaces()
    assert mended.returncode == 0 and "interface {value=belvan}" in mended.stdout
    assert launcher.stat().st_mode & 0o777 == 0o755


def test_wireshark_takes_no_gateway_socket():
    help_text = subprocess.run([BELVAN, "wireshark", "--help"], capture_output=True, text=True, timeout=WAIT).stdout
    assert "--install" in help_text and "--via" not in help_text


@pytest.mark.parametrize("python", ["/opt/my env/bin/python", "/opt/it's/bin/python", "/opt/a\nrm -rf x/python",
                                    "/opt/$(touch pwned)/python"])
def test_the_launcher_runs_only_the_python_it_names(tmp_path, python):
    launcher = tmp_path / "belvan"
    launcher.write_text(launcher_text(python))
    launcher.chmod(0o755)
    result = subprocess.run([str(launcher)], capture_output=True, text=True, cwd=tmp_path, timeout=WAIT)
    assert result.returncode == 1 and f"{python} is gone" in result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["belvan"]  # nothing ran that the path spelt
