/* DMA and idle-line port: the receiver's DMA fills a circular buffer; the
 * idle-line interrupt hands the new bytes to bv_feed_buffer. The ring holds
 * more than the largest frame: a burst of exactly the ring's size between
 * two idle lines would leave the DMA's count where it was and look like no
 * bytes at all. The answer goes out by DMA straight from the library's
 * buffer, and transmission complete ends it. */
#include "belvan_device.h"
#include "uart.h"

#define RX_SIZE (2u * BV_MAX_FRAME)

bv_device bus;
static uint8_t rx_ring[RX_SIZE];
static uint32_t rx_taken;

static void uart_write(void *ctx, const uint8_t *data, uint8_t len)
{
    (void)ctx;
    DMA_TX->address = (uint32_t)(uintptr_t)data; /* stays valid until bv_tx_done */
    DMA_TX->count = len;
    UART0->status = UART_TX_DONE;
    DMA_TX->control = DMA_ENABLE;
    UART0->control |= UART_DMA_TX | UART_TX_DONE_IE;
}

static void uart_direction(void *ctx, int transmit)
{
    (void)ctx;
    DRIVER_ENABLE = transmit ? 1u : 0u;
}

const bv_port uart_port = {uart_write, uart_direction, 0};

void port_init(void)
{
    DMA_RX->address = (uint32_t)(uintptr_t)rx_ring;
    DMA_RX->count = RX_SIZE;
    DMA_RX->control = DMA_ENABLE | DMA_CIRCULAR;
    UART0->control = UART_DMA_RX | UART_IDLE_IE;
    NVIC_ISER0 = UART_IRQ_BIT;
}

/* The bytes the DMA has written since the last call, in order. */
static void take_received(void)
{
    const uint32_t head = RX_SIZE - DMA_RX->count;
    if (head < rx_taken) { /* wrapped: the end of the ring first */
        bv_feed_buffer(&bus, rx_ring + rx_taken, RX_SIZE - rx_taken);
        rx_taken = 0;
    }
    bv_feed_buffer(&bus, rx_ring + rx_taken, head - rx_taken);
    rx_taken = head == RX_SIZE ? 0 : head;
}

void uart_irq(void)
{
    const uint32_t status = UART0->status;
    if (status & UART_IDLE) {
        UART0->status = UART_IDLE;
        take_received();
    }
    if ((UART0->control & UART_TX_DONE_IE) && (status & UART_TX_DONE)) {
        UART0->control &= ~(UART_TX_DONE_IE | UART_DMA_TX);
        UART0->status = UART_TX_DONE;
        DMA_TX->control = 0;
        bv_tx_done(&bus);
    }
}
