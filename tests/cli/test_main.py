"""The command itself: version, help, and the way it is started."""

from __future__ import annotations

import subprocess
import sys
from importlib.metadata import version

import pytest
from belvan_cli.__main__ import build_parser
from cli_support import ENDING_WAIT, belvan, clean_env

SUBCOMMANDS = ["ports", "ask-byte", "ask-word", "ask-long", "ask-data", "ask-raw", "send", "send-byte", "send-word",
               "send-data", "poll", "scan", "monitor", "doctor"]


def test_version_comes_from_the_package_metadata():
    result = belvan("--version")
    assert (result.returncode, result.stdout) == (0, f"belvan {version('belvan')}\n")


def test_python_dash_m_is_the_same_program():
    result = subprocess.run([sys.executable, "-m", "belvan_cli", "--version"], capture_output=True, text=True,
                            env=clean_env(), timeout=ENDING_WAIT)
    assert result.stdout == f"belvan {version('belvan')}\n"


def test_every_subcommand_is_listed_and_has_help_with_an_example():
    top = belvan("--help").stdout
    for name in ("BELVAN_DEVICE", "BELVAN_SYSFS_ROOT", "BELVAN_DEV_ROOT", "exit status", "/dev/serial/by-id/"):
        assert name in top
    choices = build_parser()._subparsers._group_actions[0].choices  # type: ignore[union-attr]
    assert list(choices) == SUBCOMMANDS


@pytest.mark.parametrize("name", SUBCOMMANDS)
def test_subcommand_help(name):
    result = belvan(name, "--help")
    assert result.returncode == 0
    assert "example" in result.stdout and f"belvan {name}" in result.stdout.split("example", 1)[1]


def test_poll_help_per_operation():
    result = belvan("poll", "ask-word", "--help")
    assert "--interval" in result.stdout and "--count" in result.stdout
    assert "belvan poll --count 10 ask-word 5 0x10" in result.stdout


def test_scan_help_warns_that_requests_have_effects():
    assert "Requests can have effects on a module" in belvan("scan", "--help").stdout


def test_no_subcommand_is_a_usage_error():
    result = belvan()
    assert result.returncode == 2 and "name a subcommand" in result.stderr


def test_an_unknown_subcommand_is_a_usage_error():
    result = belvan("frobnicate")
    assert result.returncode == 2 and "invalid choice" in result.stderr


def test_an_interrupted_open_is_an_interrupt(monkeypatch, capsys):
    # Opening a terminal that waits for its modem line ends with EINTR on Ctrl-C.
    import types

    import belvan
    from belvan_cli import __main__ as cli
    from belvan_cli import common

    def interrupted_open(path, rate):
        raise belvan.ErrFatal("Interrupted system call")

    monkeypatch.setattr(common, "belvan", types.SimpleNamespace(RS485=interrupted_open, ErrFatal=belvan.ErrFatal))
    assert cli.main(["ask-word", "5", "0x10", "--device", "/dev/ttyS9"]) == 130
    assert capsys.readouterr().err == "belvan: interrupted\n"
