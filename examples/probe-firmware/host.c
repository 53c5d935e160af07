/* The probe on the virtual bus: its state and main-loop step for belvan_host.c. */
#include "belvan_host.h"
#include "probe.h"

static void init(void *app, bv_device *dev, const bv_port *port) { probe_init((probe *)app, dev, port); }

static uint32_t run(void *app, bv_device *dev, uint32_t now)
{
    (void)dev;
    return probe_run((probe *)app, now);
}

const bv_firmware bv_host_firmware = {sizeof(probe), init, run};
