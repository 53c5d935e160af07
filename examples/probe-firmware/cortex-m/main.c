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
        if (probe_run(&the_probe, TIMER_US) == BV_IDLE)
            __asm volatile("wfi"); /* the next byte wakes us */
    }
}
