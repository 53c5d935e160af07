"""`belvan wireshark` and the monitor's --pcapng on the command line."""

from __future__ import annotations

import json
import subprocess

import pytest
from belvan_cli.wireshark import DISSECTOR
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
        "(no tshark found: Wireshark 4.0's folders; restart Wireshark to load them)"]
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
