"""The nine exchanges through the console script: what goes on the wire,
what is printed, and the exit status for values, refusals, silence and errors."""

from __future__ import annotations

import json

import pytest
from belvan_cli.common import parse_number
from cli_support import belvan, clean_env

h = bytes.fromhex
ACK = h("87 c0")

# Against the demo probe at address 5: arguments, exit status, stdout, a piece of stderr.
DEMO_CASES = [
    (["ask-byte", "5", "0x02"], 0, "0 (0x00)\n", ""),
    (["ask-word", "5", "0x10"], 0, "4660 (0x1234)\n", ""),
    (["ask-long", "5", "0x11"], 0, "-12345 (0xffcfc7)\n", ""),
    (["ask-long", "5", "18"], 0, "101325 (0x018bcd)\n", ""),
    (["ask-data", "5", "1"], 0,
     "62 65 6c 76 61 6e 20 64 65 6d 6f 20 70 72 6f 62 65 20 66 77 31 2e 32  |belvan demo probe fw1.2|  (23 bytes)\n",
     ""),
    (["ask-data", "5", "0x18"], 0, "no data (0 bytes)\n", ""),  # NOD: no samples yet
    (["ask-raw", "5", "0x40", "32", "4"], 0, "69 7a 00 00  |iz..|  (4 bytes)\n", ""),
    (["send", "5", "0x30"], 0, "DONE\n", ""),
    (["send", "5", "0x31"], 0, "DONE\n", ""),  # ACY
    (["send-byte", "5", "0x21", "-1"], 0, "DONE\n", ""),
    (["send-word", "5", "0x20", "500"], 1, "BUSY\n", "BUSY: the module cannot execute the command now (ACW)"),
    (["send-data", "5", "--text", "tank 3"], 0, "DONE\n", ""),
    (["ask-word", "6", "0x10"], 1, "", "belvan: DSC: Module doesn't respond"),
    (["send", "5", "0x7f"], 1, "", "belvan: ACN: This command does not exist\n"),
    (["ask-byte", "5", "0x10"], 1, "", "belvan: EER: General exchange error"),  # two bytes for a byte
    (["ask-raw", "5", "0x31"], 1, "", "belvan: ACY: Acknowledgement of existing command\n"),
    (["send-word", "5", "0x22", "5000"], 1, "", "belvan: NAK: Broken packet was received\n"),
]


@pytest.mark.parametrize("args, status, stdout, stderr", DEMO_CASES, ids=[" ".join(c[0]) for c in DEMO_CASES])
def test_exchanges_with_the_demo_probe(demo_bus, args, status, stdout, stderr):
    result = belvan(*args, "--device", demo_bus.path)
    assert (result.returncode, result.stdout) == (status, stdout)
    assert stderr in result.stderr
    if not stderr:
        assert result.stderr == ""


# Requests on the wire, against vectors written out by hand.
WIRE_CASES = [
    (["ask-byte", "1", "2"], "01 02 1b c0", "00 00 2a d6 c0"),
    (["ask-word", "5", "0x10"], "05 10 31 c0", "00 00 34 12 d3 c0"),
    (["ask-long", "0xc0", "2"], "db dc 02 e3 c0", "00 00 ff ff ff 0f c0"),
    (["ask-data", "1", "0xdb"], "01 db dd 1a c0", "a5 c0"),
    (["ask-raw", "1", "0x46"], "01 46 db dc c0", "00 00 00 c0"),
    (["send", "1", "0x43"], "01 43 db dd c0", "87 c0"),
    (["send-byte", "5", "0x21", "-1"], "05 21 ff 88 c0", "87 c0"),
    (["send-byte", "7", "0x21", "200"], "07 21 c8 db dd c0", "87 c0"),
    (["send-byte", "5", "0x21", "-128"], "05 21 80 f2 c0", "87 c0"),  # the ends of the argument's range
    (["send-byte", "5", "0x21", "255"], "05 21 ff 88 c0", "87 c0"),
    (["send-word", "5", "0x20", "-32768"], "05 20 00 80 84 c0", "87 c0"),
    (["send-word", "5", "0x20", "65535"], "05 20 ff ff 29 c0", "87 c0"),
    (["ask-byte", "255", "255"], "ff ff 24 c0", "00 00 2a d6 c0"),
    (["ask-byte", "0", "0"], "00 00 00 c0", "00 00 2a d6 c0"),
    (["send-word", "5", "0x20", "0x1234"], "05 20 34 12 de c0", "87 c0"),
    (["send-word", "5", "0x20", "-1"], "05 20 ff ff 29 c0", "87 c0"),
    # Negative values in hex, as the help promises: the same two's complement.
    (["send-word", "5", "0x21", "-0x8000"], "05 21 00 80 ef c0", "87 c0"),
    (["send-word", "5", "0x20", "-0X1"], "05 20 ff ff 29 c0", "87 c0"),
    (["send-byte", "5", "0x21", "-0x80"], "05 21 80 f2 c0", "87 c0"),
    (["send-word", "--json", "5", "0x20", "-0x7ffe"], "05 20 02 80 ae c0", "87 c0"),
    (["send-data", "9"], "09 00 bd c0", "87 c0"),
    (["send-data", "9", "1", "0x02"], "09 02 01 02 6b c0", "87 c0"),
]


@pytest.mark.parametrize("args, request_wire, answer", WIRE_CASES, ids=[" ".join(c[0]) for c in WIRE_CASES])
def test_request_bytes_on_the_wire(scripted_bus, args, request_wire, answer):
    bus = scripted_bus(h(answer))
    result = belvan(*args, "--device", bus.path)
    assert result.returncode == 0, result.stderr
    assert bus.received() == [h(request_wire)]


@pytest.mark.parametrize(
    "answer, fields, status",
    [
        ("00 00 34 12 d3 c0", {"outcome": "value", "value": 4660}, 0),
        ("a5 c0", {"outcome": "NOD", "signal": "NOD"}, 1),
        (None, {"outcome": "DSC", "signal": "DSC"}, 1),
    ],
)
def test_json_for_a_value_a_signal_and_silence(scripted_bus, answer, fields, status):
    bus = scripted_bus(h(answer) if answer else None)
    result = belvan("ask-word", "5", "0x10", "--json", "--device", bus.path)
    assert result.returncode == status
    record = json.loads(result.stdout)
    assert record.pop("rtt_ms") >= 0
    assert record == {"operation": "ask-word", "request": "0510", **fields}


def test_json_for_data_and_a_result_code(scripted_bus):
    bus = scripted_bus(h("00 00 41 00 4e c0"), h("d2 c0"))
    data = json.loads(belvan("--json", "ask-data", "5", "1", "--device", bus.path).stdout)
    assert (data["outcome"], data["data"], data["text"]) == ("value", "4100", "A.")
    busy = belvan("--json", "send-word", "5", "0x20", "1", "--device", bus.path)
    assert busy.returncode == 1
    assert json.loads(busy.stdout)["outcome"] == "BUSY"


USAGE_ERRORS = [
    (["ask-byte", "256", "1"], "256 is out of range (0..255)"),
    (["ask-byte", "-1", "1"], "-1 is out of range (0..255)"),
    (["ask-byte", "5", "x"], "'x' is no number"),
    (["ask-byte", "5", "1e3"], "'1e3' is no number"),
    (["ask-byte", "5"], "the following arguments are required: command"),
    (["send-byte", "5", "1", "256"], "256 is out of range (-128..255)"),
    (["send-byte", "5", "1", "-129"], "-129 is out of range (-128..255)"),
    (["send-word", "5", "1", "65536"], "65536 is out of range (-32768..65535)"),
    (["send-word", "5", "1", "-32769"], "-32769 is out of range (-32768..65535)"),
    (["ask-raw"], "the following arguments are required: BYTE"),
    # What looks like an option and is none stays a usage error; a negative
    # number in hex is a value, and a stray one is named as such.
    (["send-word", "5", "1", "-x8000"], "the following arguments are required: value"),
    (["send-word", "5", "1", "-0x80g0"], "the following arguments are required: value"),
    (["send-word", "5", "1", "--8000"], "the following arguments are required: value"),
    (["send-word", "5", "1", "-0x8000", "--jsn"], "unrecognized arguments: --jsn"),
    (["ask-byte", "5", "2", "-0x1"], "unrecognized arguments: -0x1"),
    (["send-data", "5", "1", "--text", "a"], "send-data takes byte values or --text, not both"),
    (["send-data", "5", *["0"] * 125], "nothing sent: data block of 125 bytes exceeds the limit of 124 bytes"),
    (["send-data", "5", "0xdb", *["0"] * 123], "nothing sent: request frame of 129 bytes exceeds the limit of 128 bytes"),
    (["ask-raw", *["0xc0"] * 64], "nothing sent: request frame of 130 bytes exceeds the limit of 128 bytes"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=[" ".join(c[0])[:40] for c in USAGE_ERRORS])
def test_usage_errors_send_nothing(scripted_bus, args, message):
    bus = scripted_bus()
    result = belvan(*args, "--device", bus.path)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    assert bus.received() == []


def test_the_longest_data_block_goes_out(scripted_bus):
    # At 921 kbit/s: at 115 the 128-byte frame alone outlasts the link's
    # 10 ms on the paced wire, as on many real adapters.
    bus = scripted_bus(ACK)
    result = belvan("send-data", "5", *["0"] * 124, "--device", bus.path, "--rate", "921")
    assert (result.returncode, result.stdout) == (0, "DONE\n")
    assert len(bus.received()[0]) == 128


@pytest.mark.parametrize(
    "device, message, hint",
    [
        ("/nonexistent/ttyUSB9", "belvan: /nonexistent/ttyUSB9: No such file or directory\n", "is the adapter plugged in?"),
        ("/dev/null", "belvan: /dev/null: Device file is neither tty nor legacy rs485 device\n", "`belvan ports` lists them"),
    ],
)
def test_system_errors_name_the_cause_and_a_hint(device, message, hint):
    result = belvan("ask-word", "5", "0x10", "--device", device)
    assert (result.returncode, result.stdout) == (2, "")
    first, second = result.stderr.splitlines()
    assert first + "\n" == message
    assert second.startswith("belvan: hint: ") and hint in second


def test_an_unsupported_rate_is_a_usage_error_with_the_rates(scripted_bus):
    bus = scripted_bus()
    result = belvan("ask-word", "5", "0x10", "--rate", "57", "--device", bus.path)
    assert result.returncode == 2
    assert "Unsupported exchange rate" in result.stderr and "115, 230, 460 or 921" in result.stderr
    assert bus.received() == []


def test_the_device_comes_from_the_environment_unless_given(scripted_bus, tmp_path):
    bus = scripted_bus(h("00 00 34 12 d3 c0"), h("00 00 34 12 d3 c0"))
    from_env = belvan("ask-word", "5", "0x10", env=clean_env(BELVAN_DEVICE=bus.path))
    assert (from_env.returncode, from_env.stdout) == (0, "4660 (0x1234)\n")
    overridden = belvan("ask-word", "5", "0x10", "--device", bus.path, env=clean_env(BELVAN_DEVICE=str(tmp_path)))
    assert (overridden.returncode, overridden.stdout) == (0, "4660 (0x1234)\n")
    missing = belvan("ask-word", "5", "0x10")
    assert missing.returncode == 2
    assert "no device given" in missing.stderr and "BELVAN_DEVICE" in missing.stderr


def test_common_options_go_before_or_after_the_subcommand(scripted_bus):
    bus = scripted_bus(h("00 00 34 12 d3 c0"), h("00 00 34 12 d3 c0"))
    before = belvan("--device", bus.path, "--json", "--rate", "115", "ask-word", "5", "0x10")
    after = belvan("ask-word", "--json", "5", "0x10", "--rate", "115", "--device", bus.path)
    assert json.loads(before.stdout)["value"] == json.loads(after.stdout)["value"] == 4660


@pytest.mark.parametrize(
    "text, value",
    [("0", 0), ("255", 255), ("0x1F", 31), ("0XfF", 255), ("010", 10), ("-128", -128), ("+7", 7)],
)
def test_numbers_are_decimal_or_hex(text, value):
    assert parse_number(text, -128, 255, "n") == value


@pytest.mark.parametrize("text", ["0b1", "0o7", "1_0", "0x", "", "5.0", "256", "-129", "ff"])
def test_other_spellings_and_out_of_range_are_refused(text):
    with pytest.raises(Exception) as info:
        parse_number(text, -128, 255, "n")
    assert type(info.value).__name__ == "ArgumentTypeError"
