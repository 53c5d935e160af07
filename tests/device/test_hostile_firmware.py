"""A shared object that claims the firmware interface and breaks it: the
bus refuses it with a message, or bounds what it takes from it, and never
hangs on it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from firmware import compiler

WAIT = 60.0  # a guard for what must end, never a speed limit

# Every symbol of the interface; SIZE and TAKE are the case's.
HOSTILE = r"""
#include <stddef.h>
#include <stdint.h>
#include <string.h>
uint32_t belvan_fw_abi(void) { return 1; }
size_t belvan_fw_size(void) { return SIZE; }
int belvan_fw_init(void *mem, size_t size) { (void)mem; (void)size; return 0; }
void belvan_fw_feed(void *mem, const uint8_t *data, size_t len) { (void)mem; (void)data; (void)len; }
uint32_t belvan_fw_poll(void *mem, uint32_t now) { (void)mem; (void)now; return 0xFFFFFFFFu; }
size_t belvan_fw_take(void *mem, uint8_t *out, size_t cap) { (void)mem; TAKE }
void belvan_fw_tx_done(void *mem) { (void)mem; }
int belvan_fw_driver(const void *mem) { (void)mem; return 0; }
uint8_t belvan_fw_address(const void *mem) { (void)mem; return 9; }
"""

NOTHING = "(void)out; (void)cap; return 0;"


def hostile(tmp_path: Path, name: str, size: str, take: str) -> Path:
    source = tmp_path / f"{name}.c"
    source.write_text(HOSTILE.replace("SIZE", size).replace("TAKE", take))
    library = tmp_path / f"{name}.so"
    subprocess.run([compiler(), "-shared", "-fPIC", "-O1", str(source), "-o", str(library)], check=True)
    return library


def python(code: str, library: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", code, str(library)], capture_output=True, text=True, timeout=WAIT)


@pytest.mark.parametrize(
    "take",
    [
        "memset(out, 0x55, cap); return cap;",  # writes without end: megabytes and more
        "memset(out, 0x55, cap); return cap + 4096;",  # claims more than the room it was given
        "memset(out, 0x55, cap); return (size_t)-1;",
    ],
    ids=["endless", "over-cap", "size-max"],
)
def test_a_firmware_that_never_stops_writing_gives_a_bounded_take(tmp_path, take):
    from belvan_sim.firmware import TAKE_LIMIT

    library = hostile(tmp_path, "babbler", "64", take)
    result = python("import sys\nfrom belvan_sim import Firmware\nprint(len(Firmware(sys.argv[1]).take()))", library)
    assert result.returncode == 0, result.stderr
    assert 0 < int(result.stdout) <= TAKE_LIMIT


@pytest.mark.parametrize("size", ["(size_t)-1", "((size_t)1 << 40)"], ids=["size-max", "a-terabyte"])
def test_belvan_sim_refuses_a_firmware_that_asks_for_absurd_memory(tmp_path, size):
    library = hostile(tmp_path, "greedy", size, NOTHING)
    result = subprocess.run([sys.executable, "-m", "belvan_sim", "--firmware", str(library)], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 2 and "asks for" in result.stderr, result.stderr


# Built with the library and its host port: a main loop that raises the
# driver itself, at every step (HOLD 1) or only once its answer is out (HOLD 2).
HOLDING = r"""
#include "belvan_host.h"
static uint8_t ack(void *app, bv_call *call) { (void)app; (void)call; return BV_ACK; }
static const bv_command commands[] = {{0x30, BV_SIMPLE, ack}};
static const bv_config config = {commands, 1, {0, 0}, NULL};
static void init(void *app, bv_device *dev, const bv_port *port) { bv_init(dev, 9, &config, port, app); }
static uint32_t run(void *app, bv_device *dev, uint32_t now)
{
    uint32_t wait = bv_poll(dev, now);
    (void)app;
    if (HOLD == 1 || dev->tx == 0)
        dev->port->direction(dev->port->ctx, 1);
    return wait;
}
const bv_firmware bv_host_firmware = {1, init, run};
"""


@pytest.mark.parametrize("hold", [1, 2], ids=["from-power-up", "after-its-answer"])
def test_the_bus_reports_a_firmware_that_keeps_its_driver_on(tmp_path, hold):
    import belvan
    from belvan_sim import Firmware, Module, VirtualBus
    from firmware import build_host_module

    source = tmp_path / f"hold{hold}.c"
    source.write_text(HOLDING.replace("HOLD", str(hold)))
    holding = Firmware(build_host_module(f"hold{hold}", (source,), [], tmp_path))
    bus = VirtualBus([holding, Module(6, ask_words={0x10: 7})])
    with bus as path:
        link = belvan.RS485(path, 921)
        link.sendSimpleCommand(9, 0x30)  # its answer: then HOLD 2 raises the driver too
        for _ in range(3):
            link.askWord(6, 0x10)
        errors = bus.errors()
    assert any("keeps its driver on" in error for error in errors), errors
