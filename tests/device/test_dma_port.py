"""The example firmware's DMA port (examples/probe-firmware/cortex-m/
port_dma.c) built for the host against registers in memory: a DMA that
fills the ring as the wire brings bytes, and the idle-line interrupt after
each burst. Every request up to the largest reaches the library, wherever
in the ring it begins."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest
from firmware import ROOT, compiler

WAIT = 60.0  # a guard for what must end, never a speed limit
PORT = ROOT / "examples" / "probe-firmware" / "cortex-m" / "port_dma.c"

# uart.h's registers as plain memory; the rest as uart.h has it.
FAKE_UART_H = r"""
#ifndef UART_H
#define UART_H
#include <stdint.h>
typedef struct { volatile uint32_t data, status, control; } uart_regs;
#define UART_RX_READY 0x01u
#define UART_TX_EMPTY 0x02u
#define UART_TX_DONE 0x04u
#define UART_IDLE 0x08u
#define UART_RX_IE 0x01u
#define UART_TX_EMPTY_IE 0x02u
#define UART_TX_DONE_IE 0x04u
#define UART_IDLE_IE 0x08u
#define UART_DMA_RX 0x10u
#define UART_DMA_TX 0x20u
typedef struct { volatile uint32_t address, count, control; } dma_regs;
#define DMA_ENABLE 0x01u
#define DMA_CIRCULAR 0x02u
extern uart_regs fake_uart;
extern dma_regs fake_dma_rx, fake_dma_tx;
extern volatile uint32_t fake_driver, fake_nvic;
#define UART0 (&fake_uart)
#define DMA_RX (&fake_dma_rx)
#define DMA_TX (&fake_dma_tx)
#define DRIVER_ENABLE fake_driver
#define NVIC_ISER0 fake_nvic
#define UART_IRQ_BIT 0x01u
void port_init(void);
extern const struct bv_port uart_port;
extern struct bv_device bus;
#endif
"""

# Feeds the requests of argv (lengths of raw requests, each framed and
# received as one burst), and prints how many the module answered.
HARNESS = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "belvan_device.h"
#include "uart.h"
uart_regs fake_uart;
dma_regs fake_dma_rx, fake_dma_tx;
volatile uint32_t fake_driver, fake_nvic;
void uart_irq(void);
static uint8_t ack(void *app, bv_call *call) { (void)app; (void)call; return BV_ACK; }
static const bv_command commands[] = {{0x40, BV_RAW, ack}, {0x30, BV_SIMPLE, ack}};
static const bv_config config = {commands, 2, {0, 0}, NULL};
static uint32_t ring_size;
static void dma_receive(const uint8_t *data, size_t len)
{
    uint8_t *const ring = (uint8_t *)(uintptr_t)fake_dma_rx.address;
    while (len--) {
        ring[ring_size - fake_dma_rx.count] = *data++;
        if (--fake_dma_rx.count == 0)
            fake_dma_rx.count = ring_size; /* circular: starts over */
    }
    fake_uart.status |= UART_IDLE;
    uart_irq();
}
int main(int argc, char **argv)
{
    int i, answered = 0;
    port_init();
    ring_size = fake_dma_rx.count;
    bv_init(&bus, 5, &config, &uart_port, NULL);
    for (i = 1; i < argc; i++) {
        uint8_t frame[BV_MAX_FRAME];
        const size_t len = (size_t)atoi(argv[i]);
        memset(frame, 0x11, sizeof frame);
        frame[0] = 5;
        frame[1] = len == 2 ? 0x30 : 0x40;
        frame[len] = bv_crc8(frame, len);
        frame[len + 1] = 0xC0;
        fake_dma_tx.count = 0;
        dma_receive(frame, len + 2);
        bv_poll(&bus, 0);
        if (fake_dma_tx.count == 2 && fake_driver == 1)
            answered++;
        fake_uart.status |= UART_TX_DONE; /* the answer is out */
        uart_irq();
    }
    printf("%d\n", answered);
    return 0;
}
"""


@pytest.fixture(scope="module")
def harness(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("dma-port")
    shutil.copy(PORT, folder / "port_dma.c")  # beside the fake uart.h, which its #include "uart.h" then finds
    (folder / "uart.h").write_text(FAKE_UART_H)
    (folder / "harness.c").write_text(HARNESS)
    program = folder / "harness"
    # -no-pie: the port keeps addresses in 32-bit registers, so its memory must lie below 4 GiB.
    subprocess.run([compiler(), "-std=c99", "-O1", "-no-pie", "-Wall", "-Werror", f"-I{ROOT / 'device'}",
                    str(folder / "port_dma.c"), str(folder / "harness.c"), str(ROOT / "device" / "belvan_device.c"),
                    "-o", str(program)], check=True, timeout=WAIT)
    return program


@pytest.mark.parametrize(
    "requests",
    [
        ["126"],  # 128 bytes on the wire with the CRC and END: the largest request, from the ring's start
        ["2", "126"],  # the largest, from 4 bytes into the ring
        ["125", "126", "126", "2"],
        ["2"] * 40,  # small ones round the ring again and again
        ["125"],
    ],
    ids=["largest", "largest-from-4", "largest-twice-after-127", "small-round-the-ring", "one-under-largest"],
)
def test_every_request_up_to_the_largest_reaches_the_library(harness, requests):
    result = subprocess.run([str(harness), *requests], capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == len(requests)
