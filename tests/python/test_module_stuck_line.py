"""A line that takes no bytes: the module's side of a pseudo-terminal stops
reading until its buffer is full. A call raises ErrFatal naming the limit
instead of hanging the interpreter, Ctrl-C ends it, and once the line is read
again the next call works.

Each case runs in a child interpreter of its own, so that a call that hangs
fails the test at its timeout instead of stalling the suite."""

from __future__ import annotations

import errno
import json
import os
import signal
import subprocess
import sys

from module_helpers import wire

# The request of askWord(1, 2) at 115200 bit/s: 4 bytes, 0.35 ms on the wire.
LIMIT_MS = 251
TAKES_NO_BYTES = f"The line takes no bytes: the request could not be sent within {LIMIT_MS} ms"

CHILD_SETUP = r"""
import json, os, select, sys, time
import belvan

master, slave = os.openpty()
bus = belvan.RS485(os.ttyname(slave), 115)

def fill():
    # Writes on a descriptor of its own until the line takes nothing more;
    # polling the master lets the kernel move what is in flight.
    writer = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    while True:
        taken = 0
        for size in (1024, 256, 64, 16, 4, 1):
            while True:
                try:
                    taken += os.write(writer, b"\x55" * size)
                except BlockingIOError:
                    break
        select.select([master], [], [], 0)
        if not taken:
            break
    os.close(writer)

def drain():
    os.set_blocking(master, False)
    while select.select([master], [], [], 0.05)[0]:
        try:
            os.read(master, 65536)
        except BlockingIOError:
            break
    os.set_blocking(master, True)
"""

STUCK_THEN_MOVING = CHILD_SETUP + r"""
fill()
start = time.monotonic()
try:
    bus.askWord(1, 2)
    stuck = None
except belvan.ErrFatal as e:
    stuck = str(e)
elapsed = time.monotonic() - start
drain()

seen = []
def module():
    # A process of its own: the call holds the interpreter lock, so no
    # thread of this one could answer it.
    report_r, report_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        frame = b""
        while not frame.endswith(b"\xc0"):
            frame += os.read(master, 1)
        os.write(master, bytes.fromhex(sys.argv[1]))
        os.write(report_w, frame)
        os._exit(0)
    os.close(report_w)
    return pid, report_r
answers = []
for attempt in range(5):  # an answer late beyond 10 ms reads as silence
    pid, report = module()
    try:
        answers.append(bus.askWord(1, 2))
    except belvan.ErrSignal as e:
        answers.append(str(e))
    seen.append(os.read(report, 256).hex(" "))
    os.waitpid(pid, 0)
    os.close(report)
    if answers[-1] != "DSC":
        break
print(json.dumps({"stuck": stuck, "elapsed": elapsed, "seen": seen, "answers": answers}))
"""

INTERRUPTED = CHILD_SETUP + r"""
fill()
last = None
try:
    print("calling", flush=True)
    while True:
        try:
            bus.askWord(1, 2)
        except belvan.ErrFatal as e:
            last = str(e)
except KeyboardInterrupt:
    print(json.dumps({"interrupted": True, "last": last}), flush=True)
"""


def run_child(script: str, *args: str) -> dict:
    result = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_a_call_on_a_stuck_line_raises_and_the_next_one_works() -> None:
    report = run_child(STUCK_THEN_MOVING, "00 00 34 12 d3 c0")
    assert report["stuck"] == TAKES_NO_BYTES
    assert report["elapsed"] >= LIMIT_MS / 1000
    # The request the module finally read came alone: nothing of the one
    # given up went out ahead of it.
    assert report["seen"][-1] == wire("01 02 1b c0").hex(" ")
    assert report["answers"][-1] == 0x1234


def test_ctrl_c_ends_a_call_on_a_stuck_line() -> None:
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "calling\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report["interrupted"]
    assert report["last"] in (None, TAKES_NO_BYTES, os.strerror(errno.EINTR))
