"""The command itself: version, help, and the way it is started."""

from __future__ import annotations

import json
import subprocess
import sys
from importlib.metadata import version

import pytest
from belvan_cli.__main__ import build_parser
from cli_support import ENDING_WAIT, belvan, clean_env

SUBCOMMANDS = ["ports", "ask-byte", "ask-word", "ask-long", "ask-data", "ask-raw", "send", "send-byte", "send-word",
               "send-data", "poll", "scan", "monitor", "doctor", "conform", "rs485", "wireshark"]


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


# Every number the command line takes, on each side of each of its limits:
# the value parsed, or the usage error (status 2) that names the problem.
OK, REFUSED = "ok", "refused"
NUMBER_LIMITS = [
    # --rate: kbit/s that the link rounds to one of its four rates, nothing else
    (["--rate", "57", "ask-byte", "5", "2"], "rate", REFUSED, "57: Unsupported exchange rate"),
    (["--rate", "58", "ask-byte", "5", "2"], "rate", OK, 58),
    (["ask-byte", "5", "2", "--rate", "172"], "rate", OK, 172),
    (["ask-byte", "5", "2", "--rate", "173"], "rate", OK, 173),
    (["ask-byte", "5", "2", "--rate", "288"], "rate", OK, 288),
    (["ask-byte", "5", "2", "--rate", "289"], "rate", REFUSED, "289: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "403"], "rate", REFUSED, "403: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "404"], "rate", OK, 404),
    (["ask-byte", "5", "2", "--rate", "518"], "rate", OK, 518),
    (["ask-byte", "5", "2", "--rate", "519"], "rate", REFUSED, "519: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "863"], "rate", REFUSED, "863: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "864"], "rate", OK, 864),
    (["ask-byte", "5", "2", "--rate", "0x3d3"], "rate", OK, 979),
    (["ask-byte", "5", "2", "--rate", "980"], "rate", REFUSED, "980: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "0"], "rate", REFUSED, "0: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "-921"], "rate", REFUSED, "-921: Unsupported exchange rate"),
    (["ask-byte", "5", "2", "--rate", "2147483648"], "rate", REFUSED, "2147483648 is out of range"),
    (["monitor", "--rate", "230"], "rate", OK, 230),
    (["monitor", "--rate", "9600"], "rate", REFUSED, "9600: Unsupported exchange rate"),
    (["doctor", "--rate", "1"], "rate", REFUSED, "1: Unsupported exchange rate"),
    (["scan", "2", "--rate", "460"], "rate", OK, 460),
    # poll --interval: seconds, 0 to a day
    (["poll", "--interval", "-0.5", "ask-byte", "5", "2"], "interval", REFUSED, "-0.5 is out of range (0..86400"),
    (["poll", "--interval", "0", "ask-byte", "5", "2"], "interval", OK, 0.0),
    (["poll", "--interval", "86400", "ask-byte", "5", "2"], "interval", OK, 86400.0),
    (["poll", "--interval", "86400.5", "ask-byte", "5", "2"], "interval", REFUSED, "86400.5 is out of range"),
    (["poll", "--interval", "1e10", "ask-byte", "5", "2"], "interval", REFUSED, "1e10 is out of range"),
    (["poll", "--interval", "inf", "ask-byte", "5", "2"], "interval", REFUSED, "inf is out of range"),
    (["poll", "--interval", "nan", "ask-byte", "5", "2"], "interval", REFUSED, "nan is out of range"),
    (["poll", "--interval", "0x10", "ask-byte", "5", "2"], "interval", REFUSED, "'0x10' is no number of seconds"),
    (["poll", "ask-byte", "5", "2", "--interval", "2e-3"], "interval", OK, 0.002),
    # poll --count
    (["poll", "--count", "0", "ask-byte", "5", "2"], "count", REFUSED, "0 is out of range (1..9223372036854775807)"),
    (["poll", "--count", "1", "ask-byte", "5", "2"], "count", OK, 1),
    (["poll", "--count", str(2**63 - 1), "ask-byte", "5", "2"], "count", OK, 2**63 - 1),
    (["poll", "--count", str(2**63), "ask-byte", "5", "2"], "count", REFUSED, f"{2**63} is out of range"),
    (["poll", "--count", "-1", "ask-byte", "5", "2"], "count", REFUSED, "-1 is out of range"),
    # poll --settle: the gateway's two rules
    (["poll", "--settle", "fixed", "ask-byte", "5", "2"], "settle", OK, "fixed"),
    (["poll", "ask-byte", "5", "2", "--settle", "adaptive"], "settle", OK, "adaptive"),
    (["poll", "--settle", "short", "ask-byte", "5", "2"], "settle", REFUSED, "invalid choice: 'short'"),
    # monitor --window: milliseconds
    (["monitor", "--window", "0"], "window", REFUSED, "0 is out of range (1..10000)"),
    (["monitor", "--window", "1"], "window", OK, 1),
    (["monitor", "--window", "10000"], "window", OK, 10000),
    (["monitor", "--window", "10001"], "window", REFUSED, "10001 is out of range (1..10000)"),
    # doctor: asks, and addresses and a command id
    (["doctor", "--count", "0"], "count", REFUSED, "0 is out of range (1..100000)"),
    (["doctor", "--count", "1"], "count", OK, 1),
    (["doctor", "--count", "100000"], "count", OK, 100000),
    (["doctor", "--count", "100001"], "count", REFUSED, "100001 is out of range (1..100000)"),
    (["doctor", "--unused", "-1"], "unused", REFUSED, "-1 is out of range (0..255)"),
    (["doctor", "--unused", "0x7e"], "unused", OK, 0x7E),
    (["doctor", "--address", "0"], "address", OK, 0),
    (["doctor", "--address", "256"], "address", REFUSED, "256 is out of range (0..255)"),
    (["doctor", "--command", "255"], "command", OK, 255),
    (["doctor", "--command", "0x100"], "command", REFUSED, "0x100 is out of range (0..255)"),
    # scan: the command id, the argument bytes and the addresses
    (["scan", "255"], "command", OK, 255),
    (["scan", "256"], "command", REFUSED, "256 is out of range (0..255)"),
    (["scan", "2", "0", "0xff"], "arguments", OK, [0, 255]),
    (["scan", "2", "-1"], "arguments", REFUSED, "-1 is out of range (0..255)"),
    (["scan", "2", "256"], "arguments", REFUSED, "256 is out of range (0..255)"),
    (["scan", "--addresses", "0-255", "2"], "addresses", OK, list(range(256))),
    (["scan", "--addresses", "0-256", "2"], "addresses", REFUSED, "256 is out of range (0..255)"),
    (["scan", "--addresses", "-1", "2"], "addresses", REFUSED, "address range '-1' is not N or N-M"),
    # the exchanges: addresses, command ids, bytes and values
    (["ask-byte", "-1", "2"], "address", REFUSED, "-1 is out of range (0..255)"),
    (["ask-byte", "0xff", "0"], "address", OK, 255),
    (["ask-raw", "0", "255"], "bytes", OK, [0, 255]),
    (["ask-raw", "0", "-0x1"], "bytes", REFUSED, "-0x1 is out of range (0..255)"),
    (["send-data", "5", "256"], "data", REFUSED, "256 is out of range (0..255)"),
    (["send-byte", "5", "1", "-0x81"], "value", REFUSED, "-0x81 is out of range (-128..255)"),
    (["send-byte", "5", "1", "-0x80"], "value", OK, -128),
    (["send-byte", "5", "1", "0xff"], "value", OK, 255),
    (["send-byte", "5", "1", "0x100"], "value", REFUSED, "0x100 is out of range (-128..255)"),
    (["send-word", "5", "1", "-0x8001"], "value", REFUSED, "-0x8001 is out of range (-32768..65535)"),
    (["send-word", "5", "1", "-0x8000"], "value", OK, -32768),
    (["send-word", "5", "1", "-32768"], "value", OK, -32768),
    (["send-word", "5", "1", "0xFFFF"], "value", OK, 65535),
    (["send-word", "5", "1", "0x10000"], "value", REFUSED, "0x10000 is out of range (-32768..65535)"),
    (["poll", "send-word", "5", "1", "-0x8000"], "value", OK, -32768),
]


@pytest.mark.parametrize("argv, name, verdict, expected", NUMBER_LIMITS, ids=[" ".join(c[0]) for c in NUMBER_LIMITS])
def test_every_number_is_checked_at_both_sides_of_its_limits(capsys, argv, name, verdict, expected):
    parser = build_parser()
    if verdict == OK:
        assert getattr(parser.parse_args(argv), name) == expected
        return
    with pytest.raises(SystemExit) as info:
        parser.parse_args(argv)
    assert info.value.code == 2
    assert expected in capsys.readouterr().err


def test_a_number_out_of_range_is_a_usage_error_without_a_traceback(scripted_bus):
    bus = scripted_bus()
    result = belvan("poll", "--interval", "1e10", "--count", "2", "ask-byte", "5", "2", "--device", bus.path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == (
        "belvan poll: error: argument --interval: interval 1e10 is out of range (0..86400 seconds)")
    assert bus.received() == []


# A --json run that fails on the system's side: one JSON record on stdout
# for the error, the message and hint on stderr, the status unchanged.
JSON_ERRORS = [
    (["ask-word", "--json", "--device", "/nonexistent", "5", "0x10"], "/nonexistent: No such file or directory"),
    (["poll", "--json", "--count", "1", "ask-byte", "5", "2", "--device", "/nonexistent"],
     "/nonexistent: No such file or directory"),
    (["scan", "--json", "--device", "/dev/null", "0x02"],
     "/dev/null: Device file is neither tty nor legacy rs485 device"),
    (["monitor", "--json", "--device", "/nonexistent"], None),
    (["rs485", "--json", "--device", "/nonexistent"], "/nonexistent: No such file or directory"),
    (["send", "--json", "5", "0x30"], "no device given"),
]


@pytest.mark.parametrize("argv, error", JSON_ERRORS, ids=[c[0][0] for c in JSON_ERRORS])
def test_json_prints_a_record_for_a_system_error(argv, error):
    result = belvan(*argv)
    assert result.returncode == 2
    (line,) = result.stdout.splitlines()
    record = json.loads(line)
    assert record["type"] == "error"
    assert record["error"] == error if error is not None else record["error"].startswith("/nonexistent")
    assert result.stderr.splitlines()[0] == f"belvan: {record['error']}"
    assert result.stderr.splitlines()[1:] == ([f"belvan: hint: {record['hint']}"] if record["hint"] else [])


def test_an_error_without_json_leaves_stdout_empty():
    result = belvan("ask-word", "--device", "/nonexistent", "5", "0x10")
    assert (result.returncode, result.stdout) == (2, "")
