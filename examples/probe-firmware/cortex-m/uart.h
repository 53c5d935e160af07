/* A generic UART, a DMA channel pair, a microsecond timer and the pin of
 * the transceiver's driver enable, as registers at made-up addresses. A
 * real part has the same pieces under its own names: map each line here to
 * its reference manual. */
#ifndef UART_H
#define UART_H

#include <stdint.h>

typedef struct {
    volatile uint32_t data;    /* received byte on read; byte to send on write */
    volatile uint32_t status;  /* UART_* flags; writing a flag clears it */
    volatile uint32_t control; /* UART_*_IE: interrupts enabled; UART_DMA_*: DMA requests */
} uart_regs;

#define UART_RX_READY 0x01u /* a byte was received */
#define UART_TX_EMPTY 0x02u /* the data register takes the next byte */
#define UART_TX_DONE 0x04u  /* transmission complete: the last stop bit has left */
#define UART_IDLE 0x08u     /* the line has been idle for one byte time after bytes */
#define UART_RX_IE 0x01u
#define UART_TX_EMPTY_IE 0x02u
#define UART_TX_DONE_IE 0x04u
#define UART_IDLE_IE 0x08u
#define UART_DMA_RX 0x10u
#define UART_DMA_TX 0x20u

typedef struct {
    volatile uint32_t address;   /* memory address */
    volatile uint32_t count;     /* bytes to move; counts down as it goes */
    volatile uint32_t control;   /* DMA_* */
} dma_regs;

#define DMA_ENABLE 0x01u
#define DMA_CIRCULAR 0x02u /* starts over at the end of the buffer */

#define UART0 ((uart_regs *)0x40001000u)
#define DMA_RX ((dma_regs *)0x40002000u)
#define DMA_TX ((dma_regs *)0x40002010u)
#define TIMER_US (*(volatile uint32_t *)0x40003000u) /* free-running, 1 MHz */
#define DRIVER_ENABLE (*(volatile uint32_t *)0x40004000u) /* the DE pin: 1 drives the bus */

#define NVIC_ISER0 (*(volatile uint32_t *)0xE000E100u)
#define UART_IRQ_BIT 0x01u

/* The port: the same two calls whichever way bytes come in. */
void port_init(void);
extern const struct bv_port uart_port;
extern struct bv_device bus;

#endif
