/*
 * Running a firmware on the virtual bus: the firmware, built for the host
 * as a shared object with belvan_host.c and the library, exports the
 * `belvan_fw_*` functions below, which `belvan-sim --firmware FILE.so`
 * calls through ctypes. The firmware itself provides `bv_host_firmware`:
 * its state's size, its set-up and one step of its main loop, the same
 * code that its board's main() runs.
 *
 * The clock is the virtual bus's wire time in microseconds: a request's
 * END comes at the time it is off the wire, and what the module writes goes
 * on the wire at the time of the step that wrote it, so the firmware's
 * turnaround (a late answer included) is timed on the paced wire.
 */
#ifndef BELVAN_HOST_H
#define BELVAN_HOST_H

#include "belvan_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BELVAN_FW_ABI 1u

typedef struct bv_firmware {
    size_t size; /* bytes of the firmware's own state, handed to init and run */
    /* Power-up: calls bv_init on `dev` with `port`, and anything else the board's main() does first. */
    void (*init)(void *app, bv_device *dev, const bv_port *port);
    /* One step of the main loop at `now` (microseconds): bv_poll and the
     * firmware's own timers. Returns the microseconds until it must run
     * again, or BV_IDLE when only a received byte can give it work. */
    uint32_t (*run)(void *app, bv_device *dev, uint32_t now);
} bv_firmware;

extern const bv_firmware bv_host_firmware;

/* What the shared object exports. `mem` is the caller's memory of
 * belvan_fw_size() bytes, aligned for any type: one module. */
uint32_t belvan_fw_abi(void);
size_t belvan_fw_size(void);
int belvan_fw_init(void *mem, size_t size); /* power-up; 0, or -1 if `size` is too small */
void belvan_fw_feed(void *mem, const uint8_t *data, size_t len);
uint32_t belvan_fw_poll(void *mem, uint32_t now);
size_t belvan_fw_take(void *mem, uint8_t *out, size_t cap); /* bytes written since the last take */
void belvan_fw_tx_done(void *mem);                          /* the last byte written is off the wire */
int belvan_fw_driver(const void *mem);                      /* the driver enable, 1 while on */
uint8_t belvan_fw_address(const void *mem);

#ifdef __cplusplus
}
#endif

#endif
