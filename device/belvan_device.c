/*
 * belvan_device: see belvan_device.h for the rules this code keeps.
 *
 * Who touches what: bv_feed (the receive interrupt) owns `rx`, `rx_len` and
 * `rx_esc` while the buffer is free, and hands the buffer over by setting
 * `rx` to RX_TAKEN and `tx` to TX_NEW in one step at a request's END. From
 * then on the main loop (bv_poll, bv_stream) and the port's bv_tx_done own
 * the buffer and `tx`, and bv_feed only notes in `rx_dirty` whether the
 * bytes it drops meanwhile stopped inside a frame. Releasing the buffer sets
 * `rx` to RX_RESUME in one write and never reads `rx_dirty`: the receiver
 * itself, at its next byte, goes on past that frame's END, so that no byte
 * that comes while the main loop releases is missed.
 *
 * The BROKEN_* macros build the deliberately faulty variants that the
 * conformance tests must catch. A product never defines them.
 */
#include "belvan_device.h"

#include <string.h>

#define END 0xC0u
#define ESC 0xDBu
#define ESC_END 0xDCu
#define ESC_ESC 0xDDu

enum { RX_IDLE, RX_FRAME, RX_SKIP, RX_TAKEN, RX_RESUME };
enum { TX_NONE, TX_NEW, TX_WAIT, TX_SENDING };

uint8_t bv_crc8(const uint8_t *data, size_t len)
{
    uint8_t crc = 0;
    while (len--) {
        unsigned bit;
        crc ^= *data++;
        for (bit = 0; bit < 8; bit++)
            crc = (uint8_t)((crc & 0x80u) ? ((unsigned)crc << 1) ^ 0x07u : (unsigned)crc << 1);
    }
    return crc;
}

void bv_init(bv_device *dev, uint8_t address, const bv_config *config, const bv_port *port, void *app)
{
    memset(dev, 0, sizeof *dev);
    dev->address = address;
    dev->config = config;
    dev->port = port;
    dev->app = app;
}

void bv_set_address(bv_device *dev, uint8_t address) { dev->address = address; }

void bv_set_turnaround(bv_device *dev, uint32_t ticks) { dev->turnaround = ticks; }

void bv_stream_restart(bv_device *dev) { dev->seq = 0; }

static int is_ours(const bv_device *dev, uint8_t address)
{
#ifdef BROKEN_ADDRESS
    if (address == (uint8_t)(dev->address + 1u))
        return 1;
#endif
    return address == dev->address;
}

void bv_feed(bv_device *dev, uint8_t byte)
{
    if (dev->rx == RX_RESUME)
        dev->rx = dev->rx_dirty ? RX_SKIP : RX_IDLE;
    switch (dev->rx) {
    case RX_TAKEN:
        dev->rx_dirty = byte != END;
        return;
    case RX_SKIP:
        if (byte == END)
            dev->rx = RX_IDLE;
        return;
    case RX_IDLE:
        if (byte == END)
            return; /* END bytes before a frame */
        dev->rx_len = 0;
        dev->rx_esc = 0;
        dev->rx = RX_FRAME;
        break;
    default:
        break;
    }
    if (byte == END) {
        if (dev->rx_esc) {
            dev->rx = RX_IDLE; /* an escape cut short: a broken frame */
            return;
        }
        dev->rx_dirty = 0;
        dev->tx = TX_NEW;
        dev->rx = RX_TAKEN;
        return;
    }
    if (dev->rx_esc) {
        dev->rx_esc = 0;
        if (byte == ESC_END) {
            byte = END;
        } else if (byte == ESC_ESC) {
            byte = ESC;
        } else {
            dev->rx = RX_SKIP;
            return;
        }
    } else if (byte == ESC) {
        dev->rx_esc = 1;
        return;
    }
    if ((dev->rx_len == 0 && !is_ours(dev, byte)) || dev->rx_len >= BV_MAX_REQUEST) {
        dev->rx = RX_SKIP;
        return;
    }
    dev->buf[dev->rx_len++] = byte;
}

void bv_feed_buffer(bv_device *dev, const uint8_t *data, size_t len)
{
    while (len--)
        bv_feed(dev, *data++);
}

/* The buffer is free again; the receiver starts past the frame that bytes
 * dropped meanwhile began (bv_feed decides, see above). */
static void release(bv_device *dev)
{
    dev->tx = TX_NONE;
    dev->rx = RX_RESUME;
}

/* Escape `len` content bytes in place and add END; 0 if the frame would
 * not fit the buffer. Filled from the back, so nothing is overwritten
 * before it is read. */
static uint8_t encode(bv_device *dev, uint8_t len)
{
    uint8_t *const buf = dev->buf;
    size_t total = (size_t)len + 1u, i;
    for (i = 0; i < len; i++) {
#ifdef BROKEN_ESCAPE
        if (buf[i] == ESC)
#else
        if (buf[i] == END || buf[i] == ESC)
#endif
            total++;
    }
    if (total > BV_MAX_FRAME)
        return 0;
    i = total;
    buf[--i] = END;
    while (len--) {
        const uint8_t byte = buf[len];
#ifndef BROKEN_ESCAPE
        if (byte == END) {
            buf[--i] = ESC_END;
            buf[--i] = ESC;
            continue;
        }
#endif
        if (byte == ESC) {
            buf[--i] = ESC_ESC;
            buf[--i] = ESC;
        } else {
            buf[--i] = byte;
        }
    }
    return (uint8_t)total;
}

static uint8_t signal_frame(bv_device *dev, uint8_t code)
{
    dev->buf[0] = code;
    return encode(dev, 1);
}

/* Header, the `len` data bytes already at buf + 2, CRC; 0 if it does not fit. */
static uint8_t data_frame(bv_device *dev, uint8_t header0, uint8_t header1, uint8_t len)
{
    dev->buf[0] = header0;
    dev->buf[1] = header1;
    dev->buf[len + 2u] = bv_crc8(dev->buf, len + 2u);
#ifdef BROKEN_CRC
    dev->buf[len + 2u] ^= 0x01u;
#endif
    return encode(dev, (uint8_t)(len + 3u));
}

/* The table's command for a request of `len` bytes with this id, or NULL. */
static const bv_command *find(const bv_config *config, uint8_t id, uint8_t len)
{
    const bv_command *raw = NULL;
    uint8_t i;
    for (i = 0; i < config->n_commands; i++) {
        const bv_command *const entry = &config->commands[i];
        if (entry->id != id)
            continue;
        if (entry->kind == BV_RAW)
            raw = entry;
        else if (len == 2 ? entry->kind <= BV_SIMPLE
                          : (len == 3 && entry->kind == BV_BYTE_ARG) || (len == 4 && entry->kind == BV_WORD_ARG))
            return entry;
    }
    return raw;
}

/* Run the request's handler and lay out its answer; the answer's wire
 * length, 0 for none. */
static uint8_t answer(bv_device *dev)
{
    const bv_config *const config = dev->config;
    const uint8_t size = dev->rx_len;
    const bv_command *entry;
    bv_handler handler;
    uint8_t kind, len, result, cap;
    bv_call call;

#ifndef BROKEN_BADCRC_DATA
    if (bv_crc8(dev->buf, size) != 0)
        return 0; /* the address may be anyone's: silence */
#endif
    len = (uint8_t)(size - 1u); /* without the CRC */
    if (len == 0 || !is_ours(dev, dev->buf[0]))
        return 0; /* the address may have changed since the frame began */
    if (len == 1)
        return signal_frame(dev, BV_NAK);
    memset(&call, 0, sizeof call);
    call.command = dev->buf[1];
    call.args = dev->buf + 2;
    call.n_args = (uint8_t)(len - 2u);
    call.out = dev->buf + 2;
    if (len >= 3)
        call.arg = dev->buf[2];
    if (len >= 4)
        call.arg = (uint16_t)(call.arg | dev->buf[3] << 8);
    entry = find(config, call.command, len);
    if (entry != NULL) {
        kind = entry->kind;
        handler = entry->handler;
    } else if (config->on_data != NULL && call.command == len - 2u) {
        kind = 0;
        handler = config->on_data;
    } else {
        return signal_frame(dev, BV_ACN);
    }
    /* Kept here too: a handler that widens call.out_cap gets no more room. */
    cap = kind == BV_ASK_DATA ? BV_MAX_ASK_DATA : BV_MAX_DATA;
    call.out_cap = cap;
    result = handler(dev->app, &call);
    if (result >= 0x81u)
        return signal_frame(dev, result);
    if (result != BV_DATA)
        return 0;
    if (kind >= BV_ASK_BYTE && kind <= BV_ASK_LONG) {
        const uint32_t value = (uint32_t)call.value;
        call.out_len = (uint8_t)(kind - BV_ASK_BYTE + 1);
        dev->buf[2] = (uint8_t)value;
        dev->buf[3] = (uint8_t)(value >> 8);
        dev->buf[4] = (uint8_t)(value >> 16);
    }
    if (call.out_len > cap)
        return signal_frame(dev, BV_EER);
    len = data_frame(dev, config->header[0], config->header[1], call.out_len);
    return len ? len : signal_frame(dev, BV_EER);
}

static void send(bv_device *dev, uint8_t size)
{
    const bv_port *const port = dev->port;
    dev->tx_len = size;
    dev->tx = TX_SENDING; /* before write: a blocking port may call bv_tx_done from it */
    if (port->direction != NULL)
        port->direction(port->ctx, 1);
    port->write(port->ctx, dev->buf, size);
}

uint32_t bv_poll(bv_device *dev, uint32_t now)
{
    if (dev->tx == TX_NEW) {
        const uint8_t size = answer(dev);
        if (size == 0) {
            release(dev);
            return BV_IDLE;
        }
        dev->tx_len = size;
        dev->seen_at = now;
        dev->tx = TX_WAIT;
    }
    if (dev->tx == TX_WAIT) {
        const uint32_t waited = now - dev->seen_at;
        if (waited < dev->turnaround) {
            const uint32_t left = dev->turnaround - waited;
            return left == BV_IDLE ? left - 1u : left; /* BV_IDLE would let the main loop sleep past it */
        }
        send(dev, dev->tx_len);
    }
    return BV_IDLE;
}

void bv_tx_done(bv_device *dev)
{
    const bv_port *const port = dev->port;
    if (dev->tx != TX_SENDING)
        return;
    if (port->direction != NULL)
        port->direction(port->ctx, 0);
    release(dev);
}

int bv_stream(bv_device *dev, uint8_t field, uint8_t second, const uint8_t *data, uint8_t len)
{
    const uint8_t rx = dev->rx;
    uint8_t size;
    if (len > BV_MAX_DATA || dev->tx != TX_NONE || (rx != RX_IDLE && (rx != RX_RESUME || dev->rx_dirty)))
        return 0;
    dev->rx_dirty = 0;
    dev->rx = RX_TAKEN;
    if (len)
        memcpy(dev->buf + 2, data, len);
    size = data_frame(dev, (uint8_t)((field & 0x1Fu) | (unsigned)dev->seq << 5), second, len);
    if (size == 0) { /* escaped, it does not fit */
        release(dev);
        return 0;
    }
    dev->seq = (uint8_t)((dev->seq + 1u) & 3u);
    send(dev, size);
    return 1;
}
