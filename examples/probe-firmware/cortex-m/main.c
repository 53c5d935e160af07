/* The probe on a board: the port's interrupts feed the library, the main
 * loop runs the probe and sleeps until an interrupt when it has nothing due. */
#include "belvan_device.h"
#include "probe.h"
#include "uart.h"

static probe the_probe;

int main(void)
{
    probe_init(&the_probe, &bus, &uart_port);
    port_init();
    for (;;) {
        if (probe_run(&the_probe, TIMER_US) != BV_IDLE)
            continue;
        /* A request's END taken by the interrupt between that check and
         * wfi would wait for the next byte: check again with interrupts
         * masked, which wfi still wakes from (the next byte wakes us). */
        __asm volatile("cpsid i" ::: "memory");
        if (probe_run(&the_probe, TIMER_US) == BV_IDLE)
            __asm volatile("wfi");
        __asm volatile("cpsie i" ::: "memory");
    }
}
