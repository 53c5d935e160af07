"""Letting a line settle: late bytes are taken off the line, on a real
pseudo-terminal, and a babbling line cannot hold the watch for ever."""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Iterator

import pytest
from belvan_wire.settle import LineWatch
from belvan_wire.terminal import make_raw


@pytest.fixture
def line() -> Iterator[tuple[int, int, str]]:
    """(master, host descriptor, path): the host end stays open like the link's."""
    master, slave = os.openpty()
    make_raw(slave)
    path = os.ttyname(slave)
    host = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    yield master, host, path
    for fd in (host, slave, master):
        os.close(fd)


def send_later(master: int, pieces: list[tuple[float, bytes]]) -> threading.Thread:
    """Write each piece after its pause, from another thread."""

    def run() -> None:
        for pause, data in pieces:
            time.sleep(pause)
            os.write(master, data)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_a_quiet_line_settles_after_the_wait(line):
    _, _, path = line
    with LineWatch(path) as watch:
        start = time.monotonic()
        settled = watch.settle(wait=0.05, quiet=0.02, limit=1.0)
    assert time.monotonic() - start >= 0.05
    assert (settled.first, settled.count, settled.quiet) == (None, 0, True)


def test_a_late_answer_is_taken_off_the_line_and_timed(line):
    master, host, path = line
    with LineWatch(path) as watch:
        since = time.monotonic()
        sender = send_later(master, [(0.03, b"\x00\x00\x34"), (0.002, b"\x12\xd3\xc0")])
        settled = watch.settle(wait=0.5, quiet=0.05, limit=2.0, since=since)
        sender.join()
    assert settled.quiet and settled.count == 6
    assert settled.first is not None and settled.first >= 0.03
    assert settled.data == b"\x00\x00\x34\x12\xd3\xc0"
    times = [when for when, _ in settled.reads]
    assert times[0] == settled.first and times == sorted(times)
    assert not settled.hung_up
    with pytest.raises(BlockingIOError):
        os.read(host, 100)  # the host can no longer take it for an answer


def test_a_stray_end_does_not_cut_the_wait_for_a_late_frame_short(line):
    # A babbled END comes first, then the line is quiet for longer than
    # ``quiet``, then the late answer: watching for a frame, it is taken all
    # the same, so that the next request cannot take it for its own.
    master, host, path = line
    with LineWatch(path) as watch:
        since = time.monotonic()
        sender = send_later(master, [(0.005, b"\xc0"), (0.03, b"\x00\x00\x34\x12\xd3\xc0")])
        settled = watch.settle(wait=0.2, quiet=0.01, limit=1.0, since=since, for_frame=True)
        sender.join()
    assert settled.data == b"\xc0\x00\x00\x34\x12\xd3\xc0" and settled.quiet
    with pytest.raises(BlockingIOError):
        os.read(host, 100)


def test_bytes_after_the_wait_are_left_alone(line):
    master, host, path = line
    with LineWatch(path) as watch:
        settled = watch.settle(wait=0.01, quiet=0.01, limit=1.0)
        os.write(master, b"\x87\xc0")
    assert settled.first is None
    assert os.read(host, 100) == b"\x87\xc0"


@pytest.mark.parametrize("for_frame", [False, True])
def test_a_babbling_line_ends_the_watch_at_its_limit(line, for_frame):
    master, _, path = line
    stop = threading.Event()

    def babble() -> None:
        while not stop.is_set():
            os.write(master, b"\xc0")
            time.sleep(0.002)

    thread = threading.Thread(target=babble, daemon=True)
    thread.start()
    try:
        with LineWatch(path) as watch:
            start = time.monotonic()
            settled = watch.settle(wait=0.1, quiet=0.05, limit=0.2, for_frame=for_frame)
            elapsed = time.monotonic() - start
    finally:
        stop.set()
        thread.join()
    assert not settled.quiet and settled.count > 0
    assert elapsed >= 0.2


def test_drain_takes_what_waits_without_waiting(line):
    master, host, path = line
    os.write(master, b"\xc0\xc0\x05")
    time.sleep(0.01)
    with LineWatch(path) as watch:
        assert watch.drain() == 3
        assert watch.drain() == 0
    with pytest.raises(BlockingIOError):
        os.read(host, 100)


def test_a_hung_up_line_ends_the_watch():
    master, slave = os.openpty()
    try:
        with LineWatch(os.ttyname(slave)) as watch:
            os.close(master)  # the far end goes away: the terminal hangs up
            master = -1
            start = time.monotonic()
            settled = watch.settle(wait=30.0, quiet=30.0, limit=30.0)
            elapsed = time.monotonic() - start
    finally:
        for fd in (master, slave):
            if fd >= 0:
                os.close(fd)
    assert settled.quiet and settled.first is None and settled.hung_up
    assert elapsed < 30.0  # ended by the hang-up, not by its limit


def test_listening_for_a_while_takes_every_byte_and_its_time(line):
    master, _, path = line
    with LineWatch(path) as watch:
        since = time.monotonic()
        sender = send_later(master, [(0.02, b"\xc0"), (0.03, b"\xc0"), (0.03, b"\x55\xaa")])
        settled = watch.settle(wait=0.3, quiet=0.3, limit=0.3, since=since)
        elapsed = time.monotonic() - since
        sender.join()
    assert elapsed >= 0.3  # neither the first byte nor a pause ended it
    assert settled.data == b"\xc0\xc0\x55\xaa"
    assert settled.reads[0][0] >= 0.02 and settled.reads[-1][0] >= 0.08


def test_a_line_with_nothing_to_read_has_not_hung_up(line):
    _, _, path = line
    with LineWatch(path) as watch:
        assert watch._take() == b""  # EAGAIN: another reader may have been quicker
