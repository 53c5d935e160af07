/* Receive-interrupt port: every received byte goes to bv_feed from the
 * interrupt (constant time: it only stores the byte); the answer goes out
 * byte by byte on transmit-empty, and transmission complete ends it. */
#include "belvan_device.h"
#include "uart.h"

bv_device bus;
static const uint8_t *tx_next;
static uint8_t tx_left;

static void uart_write(void *ctx, const uint8_t *data, uint8_t len)
{
    (void)ctx;
    tx_next = data; /* stays valid until bv_tx_done */
    tx_left = len;
    UART0->status = UART_TX_DONE;
    UART0->control |= UART_TX_EMPTY_IE;
}

static void uart_direction(void *ctx, int transmit)
{
    (void)ctx;
    DRIVER_ENABLE = transmit ? 1u : 0u;
}

const bv_port uart_port = {uart_write, uart_direction, 0};

void port_init(void)
{
    UART0->control = UART_RX_IE;
    NVIC_ISER0 = UART_IRQ_BIT;
}

void uart_irq(void)
{
    const uint32_t status = UART0->status;
    if (status & UART_RX_READY)
        bv_feed(&bus, (uint8_t)UART0->data);
    if ((UART0->control & UART_TX_EMPTY_IE) && (status & UART_TX_EMPTY)) {
        UART0->data = *tx_next++;
        if (--tx_left == 0) /* the last byte is in: wait for it to leave */
            UART0->control = (UART0->control & ~UART_TX_EMPTY_IE) | UART_TX_DONE_IE;
    }
    if ((UART0->control & UART_TX_DONE_IE) && (status & UART_TX_DONE)) {
        UART0->control &= ~UART_TX_DONE_IE;
        UART0->status = UART_TX_DONE;
        bv_tx_done(&bus); /* the driver goes off only now */
    }
}
