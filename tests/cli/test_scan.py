"""scan: every address of the range gets the request; those that answered are listed."""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import subprocess
import time

import pytest
from belvan_cli.scan import address_range, range_text
from belvan_sim import Noise, Reply, VirtualBus, data_frame
from belvan_sim.demo import demo_modules
from cli_support import BELVAN, ENDING_WAIT, belvan, clean_env

h = bytes.fromhex
DATA_2A = h("00 00 2a d6 c0")  # a data answer: header 00 00, data 2a, CRC
BROKEN = h("00 00 2a d7 c0")  # the same with a CRC that fails: EER
FLOOD = Reply(b"\xc0" * 128)  # 128 END bytes: EER, the link's limit


def test_a_full_scan_finds_the_probe_alone(demo_bus):
    result = belvan("scan", "0x02", "--device", demo_bus.path)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[:2] == ["address     answer", "0x05 (  5)  data 00  |.|"]
    assert lines[2].startswith("1 of 256 addresses answered in ") and len(lines) == 3
    frames = demo_bus.received()
    # The probe answered after a silence: it is asked again on a settled line.
    assert frames[5:7] == [h("05 02 4f c0")] * 2
    del frames[6]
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
    # 2 answers after a silence, so twice; 3 answers damaged twice on a quiet
    # line: a frame came back each time.
    bus = scripted_bus(None, h("00 00 00 c0"), h("00 00 00 c0"), h("00 00 2a 00 c0"), h("00 00 2a 00 c0"), None)
    result = belvan("scan", "--addresses", "1-4", "0x10", "--device", bus.path)
    assert result.stdout.splitlines()[1:3] == ["0x02 (  2)  data, 0 bytes", "0x03 (  3)  EER (a damaged answer)"]
    assert result.stdout.splitlines()[3].startswith("2 of 4 addresses answered")
    assert result.stderr.splitlines() == [
        "belvan: the line is noisy: 2 exchanges ended in EER (a damaged answer, or bytes and no frame)",
        "belvan: hint: check the wiring, the termination and the rate"]


def test_no_answer_is_status_1(demo_bus):
    result = belvan("scan", "--addresses", "6-9", "0x02", "--device", demo_bus.path)
    assert (result.returncode, result.stdout) == (1, "0 of 4 addresses answered in " + result.stdout.split(" in ")[1])


def scan_json(path: str, *args: str) -> tuple[int, list[dict], dict, str]:
    """Run a scan with --json: its status, the answer records, the summary
    (without its time) and stderr."""
    result = belvan("scan", "--json", *args, "--device", path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    summary = records.pop()
    assert summary.pop("type") == "summary" and summary.pop("seconds") >= 0
    return result.returncode, records, summary, result.stderr


# A babbling device sends END every 2 ms: a silent address gets 128 of them
# and the link gives EER, where a clean line gives DSC. At 921 kbit/s a
# request rarely overlaps a babbled byte. A busy machine can hold the babble
# up for the 8 ms it has to spare in those 256 ms, which turns the address's
# EER into silence: no module either, but then not listed as unclear.
BABBLE = dict(babble=0.002)
HINT = re.compile(r"belvan: hint: (\d+) address(?:es gave no clean answer and are| gave no clean answer and is) "
                  r"not counted \(([-\d,]+)\): .*, then scan again with --addresses \2$")


@pytest.mark.parametrize("json_mode", [False, True], ids=["text", "json"])
def test_on_a_babbling_line_only_the_module_is_found_and_the_noise_is_named(json_mode):
    with VirtualBus(demo_modules(), **BABBLE) as path:
        if json_mode:
            status, records, summary, err = scan_json(path, "--rate", "921", "--addresses", "3-6", "0x02")
            assert records == [{"type": "answer", "address": 5, "answer": "data", "data": "00"}]
            assert (summary["answered"], summary["babble"]) == (1, True)
            assert set(summary["unclear"]) <= {3, 4, 6} and summary["damaged"] >= len(summary["unclear"])
        else:
            result = belvan("scan", "--rate", "921", "--addresses", "3-6", "0x02", "--device", path)
            status, err = result.returncode, result.stderr
            lines = result.stdout.splitlines()
            assert lines[:2] == ["address     answer", "0x05 (  5)  data 00  |.|"] and len(lines) == 3
            assert lines[2].startswith("1 of 4 addresses answered in ")
    assert status == 0
    note, hint = err.splitlines()
    assert note.startswith("belvan: the line is noisy: ") and note.endswith(", and bytes came while no module was asked")
    named = HINT.match(hint)
    assert named, hint
    unclear = set(address_range(named[2]))
    assert unclear <= {3, 4, 6} and len(unclear) == int(named[1])
    if json_mode:
        assert unclear == set(summary["unclear"])


def test_on_a_babbling_line_a_module_whose_answer_was_damaged_once_is_found(scripted_bus):
    # Address 4 gets a flood of END bytes after each ask (EER at once, which
    # babble alone would give only after 256 ms that a busy machine can
    # interrupt), and after the second a stray END, which the scan's watch
    # of the line finds; 5 answers with a broken CRC first, then cleanly.
    #
    # The stray END comes once, not every few ms: a request begun while a
    # babbled END is on the wire reaches no module as itself, and a script
    # answers by turn, so the answers would then meet other asks. Each of
    # these bytes is off the wire before the scan sees it and asks again:
    # every request reaches the module whole, on any machine.
    bus = scripted_bus(FLOOD, FLOOD, Noise(b"\xc0"), BROKEN, DATA_2A)
    status, records, summary, stderr = scan_json(bus.path, "--rate", "921", "--addresses", "4-5", "0x02")
    assert status == 0, (records, summary, stderr)
    assert records == [{"type": "answer", "address": 5, "answer": "data", "data": "2a"}]
    assert summary == {"scanned": 2, "answered": 1, "damaged": 3, "babble": True, "unclear": [4], "late": []}
    assert bus.received() == [h("04 02 5a c0")] * 2 + [h("05 02 4f c0")] * 2


@pytest.mark.parametrize(
    "corrupt, seed, answer, damaged",
    [
        (0.5, 3, {"answer": "data", "data": "00"}, 1),  # the first answer damaged, the second clean
        (1.0, 0, {"answer": "EER"}, 2),  # every answer damaged: a frame still came back
    ],
    ids=["damaged-once", "damaged-always"],
)
def test_on_a_quiet_line_a_module_with_damaged_answers_is_found(corrupt, seed, answer, damaged):
    bus = VirtualBus(demo_modules(), corrupt=corrupt, seed=seed)
    with bus as path:
        # 5 first: an answer after a silence would be asked for again.
        status, records, summary, err = scan_json(path, "--addresses", "5-6", "0x02")
        asked = [frame for frame in bus.received() if frame[0] == 5]
        faults = [faults for frame, faults in zip(bus.received(), bus.injected()) if frame[0] == 5]
    assert status == 0
    assert records == [{"type": "answer", "address": 5, **answer}]
    assert summary == {"scanned": 2, "answered": 1, "damaged": damaged, "babble": False, "unclear": [], "late": []}
    assert len(asked) == 2 and faults[:damaged] == [("corrupt",)] * damaged
    assert err.splitlines()[1] == "belvan: hint: check the wiring, the termination and the rate"


@pytest.mark.parametrize("late", [dict(latency_timer=0.016), dict(turnaround=0.015)], ids=["latency-timer", "slow"])
def test_a_late_answer_is_not_taken_for_the_next_address(late):
    # The probe's answer comes after the link has given up on it: the ask
    # to address 6 takes it, as the link takes the first frame that comes.
    # Asked again on a settled line, 6 is silent, and is not counted. A
    # loaded machine may let the link catch the probe's answer in time;
    # then the probe is found, never 6.
    bus = VirtualBus(demo_modules(), **late)
    with bus as path:
        status, records, summary, err = scan_json(path, "--addresses", "4-7", "0x02")
        asked = [frame[0] for frame in bus.received()]
    assert all(record == {"type": "answer", "address": 5, "answer": "data", "data": "00"} for record in records)
    if not records:
        assert status == 1
        assert summary["late"] == [6] and asked == [4, 5, 6, 6, 7]
        assert err.splitlines()[0] == (
            "belvan: answers came late: 1 address (6) answered only after an earlier ask had given up (DSC), "
            "and not when asked again: the late answers are not counted")


def test_the_line_settles_before_an_address_is_asked_again(scripted_bus):
    # 5 answers 15 ms late, so the ask to 6 takes its answer. 6's own answer
    # comes 10.5 ms late: asked again at once, 6 would take it, and the late
    # answer to that second ask would then be taken by the ask to 7, which
    # follows no silence. Settled first, the line drops 6's late answer, the
    # second ask meets silence, and no address is credited with another's
    # answer.
    #
    # 5's answer has 5 ms to spare on either side of the link's 10 ms. A host
    # that came late to its own ask may still catch it in time: then 5 is
    # found, the script's answers meet other asks than the ones above, and
    # which address the last answer goes to rests on the scheduler.
    five, six = data_frame(b"\x55"), data_frame(b"\x66")
    bus = scripted_bus(Reply(five, delay=0.015), Reply(six, delay=0.0105), Reply(six, delay=0.012))
    _, records, summary, _ = scan_json(bus.path, "--addresses", "5-8", "0x02")
    if records[:1] == [{"type": "answer", "address": 5, "answer": "data", "data": "55"}]:
        return
    assert all(record["address"] == 6 and record["data"] == "66" for record in records), records
    assert 7 not in [record["address"] for record in records]


def test_a_damaged_answer_then_silence_is_not_counted(scripted_bus):
    bus = scripted_bus(BROKEN, None)
    result = belvan("scan", "--addresses", "7", "0x02", "--device", bus.path)
    assert result.returncode == 1
    assert result.stdout.startswith("0 of 1 addresses answered in ")
    assert result.stderr.splitlines() == [
        "belvan: the line is noisy: 1 exchange ended in EER (a damaged answer, or bytes and no frame)",
        "belvan: hint: 1 address gave no clean answer and is not counted (7): check the wiring, the termination "
        "and the rate, then scan again with --addresses 7"]


def test_a_line_that_cannot_be_watched_is_a_system_error(scripted_bus, monkeypatch, capsys):
    from belvan_cli import __main__ as cli
    from belvan_cli import scan

    def refused(path: str) -> None:
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(scan, "LineWatch", refused)
    bus = scripted_bus(BROKEN, BROKEN)
    assert cli.main(["scan", "--addresses", "7", "0x02", "--device", bus.path]) == 2
    err = capsys.readouterr().err.splitlines()
    assert err[0] == f"belvan: {bus.path}: Permission denied" and err[1].startswith("belvan: hint: ")


@pytest.mark.parametrize(
    "addresses, text",
    [([7], "7"), ([1, 2, 3, 7], "1-3,7"), ([6, 3, 4], "3-4,6"), ([0, 255], "0,255"), (list(range(256)), "0-255")],
)
def test_addresses_not_counted_are_named_as_scan_takes_them(addresses, text):
    assert range_text(addresses) == text
    assert address_range(text) == sorted(addresses)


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


def test_ctrl_c_before_any_answer_ends_a_scan_with_its_summary_and_130():
    bus = VirtualBus()  # nobody answers: every address takes 10 ms
    with bus as path:
        proc = subprocess.Popen([BELVAN, "scan", "--json", "0x02", "--device", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env())
        assert eventually(lambda: len(bus.received()) >= 3)  # the scan is under way
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=ENDING_WAIT)
    assert (proc.returncode, err) == (130, "belvan: interrupted\n")
    (summary,) = map(json.loads, out.splitlines())
    assert summary["type"] == "summary" and summary["answered"] == 0 and summary["interrupted"] is True
    assert 2 <= summary["scanned"] < 256


@pytest.mark.parametrize("options", [[], ["--json"]], ids=["text", "json"])
def test_ctrl_c_keeps_what_the_scan_found(demo_bus, options):
    # The answer of 0x05 is said as soon as it counts; Ctrl-C at any later
    # address (250 silent ones, 2.5 s at least, remain) keeps it.
    proc = subprocess.Popen([BELVAN, "scan", *options, "0x02", "--device", demo_bus.path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=clean_env())
    shown = [proc.stdout.readline() for _ in range(1 if options else 2)]
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=ENDING_WAIT)
    lines = [line.rstrip("\n") for line in shown] + out.splitlines()
    assert (proc.returncode, err) == (130, "belvan: interrupted\n")
    if options:
        answer, summary = map(json.loads, lines)
        assert answer == {"type": "answer", "address": 5, "answer": "data", "data": "00"}
        assert summary["answered"] == 1 and summary["interrupted"] is True and 6 <= summary["scanned"] < 256
    else:
        header, answer, summary = lines
        assert (header, answer) == ("address     answer", "0x05 (  5)  data 00  |.|")
        match = re.fullmatch(r"1 of (\d+) addresses answered in \d+\.\d\d s, interrupted before the other (\d+)",
                             summary)
        assert match and int(match[1]) + int(match[2]) == 256 and int(match[1]) >= 6


def eventually(check) -> bool:
    deadline = time.monotonic() + ENDING_WAIT
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
