/* The host port that the virtual bus drives: see belvan_host.h. */
#include "belvan_host.h"

#include <string.h>

#if defined(__GNUC__)
#define EXPORT __attribute__((visibility("default")))
#else
#define EXPORT
#endif

/* The head of the caller's block: one module's device, its port, and the bytes written but not yet
   taken. The firmware's state comes right after it, so nothing here is global and each block is a
   module of its own. */
typedef struct host {
    bv_device dev;
    bv_port port;
    size_t out_len;
    int driver;
    uint8_t out[2u * BV_MAX_FRAME];
} host;

/* The firmware's state follows the host's, aligned for any type. */
#define APP_OFFSET ((sizeof(host) + 15u) & ~(size_t)15u)

static void host_write(void *ctx, const uint8_t *data, uint8_t len)
{
    host *const h = (host *)ctx;
    const size_t room = sizeof h->out - h->out_len;
    const size_t n = len < room ? len : room; /* the library writes one frame before bv_tx_done */
    memcpy(h->out + h->out_len, data, n);
    h->out_len += n;
}

static void host_direction(void *ctx, int transmit) { ((host *)ctx)->driver = transmit; }

EXPORT uint32_t belvan_fw_abi(void) { return BELVAN_FW_ABI; }

/* The offset rounds the host part up to a multiple of 16: a struct of 100 bytes would put the
   firmware's state at 115 & ~15 = 112. */
EXPORT size_t belvan_fw_size(void) { return APP_OFFSET + bv_host_firmware.size; }

EXPORT int belvan_fw_init(void *mem, size_t size)
{
    host *const h = (host *)mem;
    /* Checked before the first write, so a block that is too small is left untouched. */
    if (size < belvan_fw_size())
        return -1;
    /* Zeroing empties the output and turns the driver off; it must come before the port is filled
       in. */
    memset(mem, 0, belvan_fw_size());
    h->port.write = host_write;
    h->port.direction = host_direction;
    h->port.ctx = h;
    bv_host_firmware.init((char *)mem + APP_OFFSET, &h->dev, &h->port);
    return 0;
}

EXPORT void belvan_fw_feed(void *mem, const uint8_t *data, size_t len) { bv_feed_buffer(&((host *)mem)->dev, data, len); }

EXPORT uint32_t belvan_fw_poll(void *mem, uint32_t now)
{
    return bv_host_firmware.run((char *)mem + APP_OFFSET, &((host *)mem)->dev, now);
}

EXPORT size_t belvan_fw_take(void *mem, uint8_t *out, size_t cap)
{
    host *const h = (host *)mem;
    const size_t n = h->out_len < cap ? h->out_len : cap;
    memcpy(out, h->out, n);
    /* The rest moves to the front, where host_write appends: with 10 bytes waiting and a cap of 4,
       6 stay. The ranges may overlap, hence memmove. */
    memmove(h->out, h->out + n, h->out_len - n);
    h->out_len -= n;
    return n;
}

EXPORT void belvan_fw_tx_done(void *mem) { bv_tx_done(&((host *)mem)->dev); }

EXPORT int belvan_fw_driver(const void *mem) { return ((const host *)mem)->driver; }

EXPORT uint8_t belvan_fw_address(const void *mem) { return ((const host *)mem)->dev.address; }
