"""Every call holds the interpreter lock for its whole exchange, so calls on
one object never overlap and no other thread of the process runs meanwhile."""

from __future__ import annotations

import sys
import threading
import time
from typing import Iterator

import pytest

import belvan

# Calls that each wait out the link's 10 ms of silence.
CALLS = 10


@pytest.fixture
def lock_held_between_bytecodes() -> Iterator[None]:
    """A switch interval so long that the calling thread gives the lock up
    only when it waits: in time.sleep, or in a call that releases it. However
    late a thread is woken, it cannot run while the caller merely computes."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(saved)


def test_no_other_thread_runs_while_a_call_waits(pty_path: str, lock_held_between_bytecodes) -> None:
    device = belvan.RS485(pty_path, 115)  # nothing answers: every call waits 10 ms for DSC
    in_call = False
    ran_in_call = False
    ticks = 0
    done = threading.Event()

    def other_thread() -> None:
        nonlocal ran_in_call, ticks
        while not done.is_set():
            ran_in_call = ran_in_call or in_call
            ticks += 1
            time.sleep(0.0005)

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        for _ in range(CALLS):
            # The thread runs whenever the lock is free: prove it before each call.
            seen = ticks
            while ticks == seen:
                time.sleep(0.001)
            in_call = True
            with pytest.raises(belvan.ErrSignal, match="^DSC$"):
                device.askByte(1, 2)
            in_call = False
    finally:
        done.set()
        thread.join()
    assert not ran_in_call, "another thread ran while a call waited for its answer"
