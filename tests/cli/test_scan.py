"""scan: every address of the range gets the request; those that answered are listed."""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import time

import pytest
from belvan_cli.scan import address_range
from belvan_sim import VirtualBus
from cli_support import BELVAN, ENDING_WAIT, belvan, clean_env

h = bytes.fromhex


def test_a_full_scan_finds_the_probe_alone(demo_bus):
    result = belvan("scan", "0x02", "--device", demo_bus.path)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[:2] == ["address     answer", "0x05 (  5)  data 00  |.|"]
    assert lines[2].startswith("1 of 256 addresses answered in ") and len(lines) == 3
    frames = demo_bus.received()
    assert len(frames) == 256
    # Fixed vectors: the first, an escaped address, the probe's, the last.
    assert [frames[0], frames[0xC0], frames[0xDB], frames[5], frames[255]] == [
        h("00 02 0e c0"), h("db dc 02 e3 c0"), h("db dd 02 23 c0"), h("05 02 4f c0"), h("ff 02 d9 c0")]


def test_the_request_carries_the_arguments_to_each_address_of_the_range(scripted_bus):
    bus = scripted_bus(h("b4 c0"), None)
    result = belvan("scan", "--json", "--addresses", "3-4", "0x40", "7", "8", "--device", bus.path)
    assert bus.received() == [h("03 40 07 08 ef c0"), h("04 40 07 08 8d c0")]
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert records[0] == {"type": "answer", "address": 3, "answer": "ACN"}
    assert (records[1]["type"], records[1]["scanned"], records[1]["answered"]) == ("summary", 2, 1)
    assert result.returncode == 0


def test_signals_and_damage_count_as_answers_and_silence_does_not(scripted_bus):
    bus = scripted_bus(None, h("00 00 00 c0"), h("00 00 2a 00 c0"), None)
    result = belvan("scan", "--addresses", "1-4", "0x10", "--device", bus.path)
    assert result.stdout.splitlines()[1:3] == ["0x02 (  2)  data, 0 bytes", "0x03 (  3)  EER (a damaged answer)"]


def test_no_answer_is_status_1(demo_bus):
    result = belvan("scan", "--addresses", "6-9", "0x02", "--device", demo_bus.path)
    assert (result.returncode, result.stdout) == (1, "0 of 4 addresses answered in " + result.stdout.split(" in ")[1])


@pytest.mark.parametrize(
    "text, addresses",
    [
        ("0-255", list(range(256))),
        ("5", [5]),
        ("1-3,7", [1, 2, 3, 7]),
        ("0x10-0x12", [16, 17, 18]),
        ("3, 1-3", [3, 1, 2]),  # in the order given, each once
        ("255", [255]),
    ],
)
def test_address_ranges(text, addresses):
    assert address_range(text) == addresses


@pytest.mark.parametrize("text", ["9-6", "1-", "-3", "256", "0-256", "a", "1-2-3", ""])
def test_bad_address_ranges(text):
    with pytest.raises(argparse.ArgumentTypeError):
        address_range(text)


@pytest.mark.parametrize("options, answer_line", [
    ([], "0x05 (  5)  data 00  |.|"),
    (["--json"], '{"type": "answer", "address": 5, "answer": "data", "data": "00"}'),
])
def test_progress_shows_on_a_terminal_only(demo_bus, options, answer_line):
    master, slave = os.openpty()
    try:
        proc = subprocess.run([BELVAN, "scan", *options, "--addresses", "4-6", "2", "--device", demo_bus.path],
                              stdout=subprocess.PIPE, stderr=slave, env=clean_env(), timeout=ENDING_WAIT, text=True)
        progress = os.read(master, 4096).decode()
    finally:
        os.close(slave)
        os.close(master)
    assert "scanning 0x04 (1 of 3), 0 answered" in progress and "scanning 0x06 (3 of 3), 1 answered" in progress
    assert progress.endswith("\r\033[K")  # the line is cleared at the end
    assert answer_line in proc.stdout.splitlines()


@pytest.mark.parametrize("options, answer_line", [
    ([], "0x05 (  5)  data 00  |.|"),
    (["--json"], '{"type": "answer", "address": 5, "answer": "data", "data": "00"}'),
])
def test_progress_is_cleared_before_each_result_on_a_shared_terminal(demo_bus, options, answer_line):
    master, slave = os.openpty()
    try:
        subprocess.run([BELVAN, "scan", *options, "--addresses", "4-6", "2", "--device", demo_bus.path],
                       stdout=slave, stderr=slave, env=clean_env(), timeout=ENDING_WAIT)
        shown = os.read(master, 4096).decode()
    finally:
        os.close(slave)
        os.close(master)
    # What each line of the terminal shows: the text after the last erasure.
    screen = [line.rsplit("\r\033[K", 1)[-1] for line in shown.split("\r\n")]
    assert answer_line in screen


def test_ctrl_c_ends_a_scan_with_one_line_and_130():
    bus = VirtualBus()  # nobody answers: every address takes 10 ms
    with bus as path:
        proc = subprocess.Popen([BELVAN, "scan", "--json", "0x02", "--device", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env())
        assert eventually(lambda: len(bus.received()) >= 3)  # the scan is under way
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=ENDING_WAIT)
    assert (proc.returncode, out, err) == (130, "", "belvan: interrupted\n")


def eventually(check) -> bool:
    deadline = time.monotonic() + ENDING_WAIT
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
