"""The receive interrupt striking the main loop at every instruction where
it hands the buffer back (gdb steps the library's release of the buffer and
calls the interrupt's bv_feed there): a frame for another module that
begins at that moment is dropped whole, never its tail answered as a
request of its own."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest
from firmware import ROOT, compiler

WAIT = 120.0  # a guard for what must end, never a speed limit

# A request that gets no answer, so that bv_poll releases the buffer; the
# interrupt brings 09, the first byte of a frame for module 9, whose rest
# (05 30 and a CRC that holds for them) would read as a request to module 5.
HARNESS = r"""
#include "belvan_device.h"
static int written;
static void write_out(void *ctx, const uint8_t *data, uint8_t len) { (void)ctx; (void)data; written += len; }
static uint8_t silent(void *app, bv_call *call) { (void)app; (void)call; return BV_SILENT; }
static uint8_t ack(void *app, bv_call *call) { (void)app; (void)call; return BV_ACK; }
static const bv_command commands[] = {{0x31, BV_SIMPLE, silent}, {0x30, BV_SIMPLE, ack}};
static const bv_config config = {commands, 2, {0, 0}, 0};
static const bv_port port = {write_out, 0, 0};
static bv_device dev;
volatile int wlen = -1;
void interrupt(void) { bv_feed(&dev, 0x09); }
void report(void) {}
int main(void)
{
    uint8_t request[] = {0x05, 0x31, 0, 0xC0}, rest[] = {0x05, 0x30, 0, 0xC0};
    request[2] = bv_crc8(request, 2);
    rest[2] = bv_crc8(rest, 2);
    bv_init(&dev, 5, &config, &port, 0);
    bv_feed_buffer(&dev, request, sizeof request);
    bv_poll(&dev, 0); /* silent: the buffer goes back to the receiver */
    bv_feed_buffer(&dev, rest, sizeof rest);
    bv_poll(&dev, 0);
    wlen = written;
    report();
    return 0;
}
"""

# Run to the release, step k instructions into it, strike; for k = 0, 1, ...
# while still inside it. Prints what the module wrote after each strike.
STEPPER = r"""
import gdb
gdb.execute("set pagination off")
gdb.execute("set confirm off")
release = gdb.Breakpoint("release")
gdb.Breakpoint("report")
results, k = [], 0
while k < 200:
    release.enabled = True
    gdb.execute("run", to_string=True)
    inside = True
    for _ in range(k):
        gdb.execute("stepi", to_string=True)
        if gdb.selected_frame().name() != "release":
            inside = False
            break
    if not inside:
        gdb.execute("kill", to_string=True)
        break
    release.enabled = False
    gdb.execute("call interrupt()", to_string=True)
    gdb.execute("continue", to_string=True)
    results.append(int(gdb.parse_and_eval("wlen")))
    gdb.execute("kill", to_string=True)
    k += 1
print("STRUCK", " ".join(map(str, results)))
"""


@pytest.fixture(scope="module")
def harness(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("race")
    (folder / "harness.c").write_text(HARNESS)
    program = folder / "harness"
    # -O0 keeps the release a function of its own, its steps in the source's order.
    subprocess.run([compiler(), "-std=c99", "-O0", "-g", "-fno-inline", f"-I{ROOT / 'device'}",
                    str(folder / "harness.c"), str(ROOT / "device" / "belvan_device.c"), "-o", str(program)],
                   check=True, timeout=WAIT)
    (folder / "stepper.py").write_text(STEPPER)
    return program


def test_an_interrupt_at_every_step_of_the_release_drops_the_frame_it_begins(harness):
    gdb = shutil.which("gdb")
    assert gdb, "gdb is missing (Debian: apt-get install gdb; scripts/test installs it)"
    result = subprocess.run([gdb, "-q", "-batch", "-nx", "-x", str(harness.parent / "stepper.py"), str(harness)],
                            capture_output=True, text=True, timeout=WAIT)
    lines = [line for line in result.stdout.splitlines() if line.startswith("STRUCK")]
    assert lines, result.stdout + result.stderr
    struck = lines[0].split()[1:]
    assert len(struck) >= 2, struck  # the release has steps, and each was struck
    assert struck == ["0"] * len(struck), f"what the module wrote after a strike at each step: {struck}"
