"""Fault options that reach past the CRC, and the one that keeps corruption
within its reach, seen on the wire at the host's end of the pty."""

from __future__ import annotations

import os
import random
import subprocess
import sys

import belvan_sim
import pytest
from belvan_sim import GARBAGE_MAX, ZEROS_MAX, VirtualBus, crc8, decode_frame
from belvan_sim.demo import IDENTITY_TEXT, demo_modules
from belvan_sim.server import corrupt_content, corrupt_content_even
from simhost import Host

h = bytes.fromhex

# Demo probe exchanges: a short data answer, a long one and a signal.
COUNTER = (h("05 10 31 C0"), h("00 00 34 12 D3"))
IDENTITY = (h("05 01 46 C0"), b"\x00\x00" + IDENTITY_TEXT + b"\x02")
IDENTIFY = (h("05 31 D6 C0"), h("C3"))


def answer(host: Host, exchange: tuple[bytes, bytes]) -> bytes:
    """The content of the answer to the exchange's request."""
    wire = host.exchange(exchange[0])
    assert wire.endswith(b"\xc0"), "no answer"
    return decode_frame(wire)


def bits_between(a: bytes, b: bytes) -> int:
    return sum(bin(x ^ y).count("1") for x, y in zip(a, b))


def test_corrupt_can_spare_the_signals(start_bus):
    _, host = start_bus(demo_modules(), corrupt=1.0, corrupt_signals=False, seed=1)
    for _ in range(20):
        assert answer(host, IDENTIFY) == IDENTIFY[1]
        broken = answer(host, COUNTER)
        assert len(broken) == 5 and crc8(broken) != 0


def test_even_flips_hit_the_data_and_spare_the_signals(start_bus):
    _, host = start_bus(demo_modules(), corrupt_even=1.0, seed=2)
    weights = set()
    for _ in range(30):
        good = IDENTITY[1]
        broken = answer(host, IDENTITY)
        assert len(broken) == len(good)
        assert broken[:2] == good[:2] and broken[-1] == good[-1]  # header and CRC untouched
        weights.add(bits_between(broken, good))
        assert answer(host, IDENTIFY) == IDENTIFY[1]
    assert weights == {2, 4}


def test_even_flips_get_past_the_crc_in_long_frames():
    body = b"\x00\x00" + bytes(range(20, 51))  # 31 data bytes
    content = body + bytes((crc8(body),))
    rng = random.Random(3)
    passed = sum(crc8(corrupt_content_even(content, rng)) == 0 for _ in range(4000))
    assert 0 < passed < 100  # about one in 200: blind, but rarely


def test_garbage_replaces_the_answer(start_bus):
    _, host = start_bus(demo_modules(), garbage=1.0, seed=4)
    frames = [host.exchange(COUNTER[0]) for _ in range(30)]
    for frame in frames:
        assert 2 <= len(frame) <= GARBAGE_MAX + 1
        assert frame.index(b"\xc0") == len(frame) - 1  # random bytes, then the one END
    assert len(set(frames)) == len(frames)
    assert len({len(frame) for frame in frames}) > 5


def test_leading_zeros_keep_the_crc_good(start_bus):
    _, host = start_bus(demo_modules(), leading_zeros=1.0, seed=5)
    zeros_seen = set()
    for _ in range(30):
        content = answer(host, COUNTER)
        zeros = len(content) - len(COUNTER[1])
        assert 1 <= zeros <= ZEROS_MAX
        assert content == bytes(zeros) + COUNTER[1] and crc8(content) == 0
        zeros_seen.add(zeros)
        # A signal with zeros in front is a frame whose CRC fails.
        signal = answer(host, IDENTIFY)
        assert signal.lstrip(b"\x00") == IDENTIFY[1] and crc8(signal) != 0
    assert zeros_seen == set(range(1, ZEROS_MAX + 1))


@pytest.mark.parametrize("name", ["corrupt_even", "garbage", "leading_zeros"])
def test_shares_are_checked(name):
    with pytest.raises(ValueError, match=name):
        VirtualBus(**{name: 1.5})


# The command line hands each option on to the bus.
CLI_CASES = [
    (["--corrupt", "1", "--corrupt-data-only"], lambda host: answer(host, IDENTIFY) == IDENTIFY[1]),
    (["--corrupt-even", "1"], lambda host: bits_between(answer(host, IDENTITY), IDENTITY[1]) in (2, 4)),
    (["--garbage", "1"], lambda host: answer(host, COUNTER) != COUNTER[1]),
    (["--leading-zeros", "1"], lambda host: answer(host, COUNTER)[1:].endswith(COUNTER[1])),
]


@pytest.mark.parametrize("options, check", CLI_CASES, ids=[" ".join(case[0]) for case in CLI_CASES])
def test_command_line_options(options, check):
    package_parent = os.path.dirname(os.path.dirname(belvan_sim.__file__))
    env = dict(os.environ, PYTHONPATH=package_parent)
    process = subprocess.Popen(
        [sys.executable, "-m", "belvan_sim", "--demo", "--seed", "6", *options],
        stdout=subprocess.PIPE,
        env=env,
        text=True,
    )
    try:
        host = Host(process.stdout.readline().strip())
        try:
            assert all(check(host) for _ in range(5))
        finally:
            host.close()
    finally:
        process.terminate()
        process.communicate(timeout=10)


@pytest.mark.parametrize("content_hex", ["00 00 2A 17 55 00", "01 02 00", "87", "00 00 FF FF FF FF FF"])
def test_corruption_is_always_caught_and_hits_the_data(content_hex):
    body = h(content_hex)
    content = body if len(body) == 1 else body + bytes((crc8(body),))
    rng = random.Random(7)
    for _ in range(500):
        broken = corrupt_content(content, rng)
        assert broken != content and len(broken) == len(content)
        if len(content) > 1:
            assert crc8(broken) != 0
        if len(content) > 3:
            assert broken[:2] == content[:2] and broken[-1] == content[-1]
