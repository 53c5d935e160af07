/*
 * belvan_device: the module's side of a belvan bus, in C99.
 *
 * One `bv_device` holds everything of one module on one bus: the caller
 * owns it (a static, a struct member, a stack frame in a test), and the
 * library keeps no state anywhere else, allocates nothing and calls nothing
 * from the C library beyond memcpy and memset.
 *
 * Bytes come in through `bv_feed` (one byte, from the UART's receive
 * interrupt: constant time, no handler runs there) or `bv_feed_buffer` (a
 * DMA or idle-line driver's buffer). The main loop calls `bv_poll`, which
 * runs the command's handler and, after the turnaround, hands the answer to
 * the port's `write`. The port calls `bv_tx_done` once the last byte has
 * left the UART (transmission complete), which switches the driver off.
 *
 * Rules of the wire, as this library keeps them:
 * - END bytes before a frame are ignored.
 * - A frame for another address is never answered; its bytes are not kept.
 * - A frame longer than the largest request (BV_MAX_REQUEST content bytes,
 *   CRC included) is dropped up to the next END.
 * - An ESC followed by anything but ESC_END or ESC_ESC, or by END, breaks
 *   the frame: it is dropped up to the next END.
 * - A frame whose CRC fails gets silence, never NAK: its address byte
 *   cannot be trusted, and on a shared line several modules answering NAK
 *   would collide. The host reports the silence as DSC.
 * - A frame that holds only the address gets NAK.
 * - An id that no command of the table takes at the request's length gets
 *   ACN, a request of the wrong length for its id included (unless it reads
 *   as a data block, below).
 * - Bytes that arrive while a request waits for its handler or while the
 *   answer goes out are dropped, and the frame they belong to with them
 *   (up to its END): the module hears a request only when it can answer it.
 * - Data that cannot go out as one frame the host takes (more than the
 *   command's kind allows, or more than 128 bytes once escaped) are not
 *   sent: the module answers EER instead.
 */
#ifndef BELVAN_DEVICE_H
#define BELVAN_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wire bytes of the longest frame either side sends or takes, END included. */
#define BV_MAX_FRAME 128u
/* Content bytes of the longest request, its CRC included: the host's frame
 * fits 128 bytes with its END. */
#define BV_MAX_REQUEST 127u
/* Most data bytes of a data answer (2 header bytes and the CRC around them). */
#define BV_MAX_DATA 124u
/* Most data bytes that the host takes for an ask-data request. */
#define BV_MAX_ASK_DATA 31u

/* Signal codes. */
#define BV_ACK 0x87u
#define BV_NOD 0xA5u
#define BV_ACN 0xB4u
#define BV_ACY 0xC3u
#define BV_ACW 0xD2u
#define BV_NAK 0x96u
#define BV_COL 0x86u
#define BV_UND 0x90u
#define BV_EER 0x83u

/* What a handler returns: BV_DATA to answer with its value or data, a
 * signal code (0x81 to 0xFF), or BV_SILENT (any other value below 0x81 too)
 * to give no answer at all. */
#define BV_DATA 0x00u
#define BV_SILENT 0x01u

/* bv_poll's result while nothing is pending: no need to call it before
 * the next byte arrives. */
#define BV_IDLE 0xFFFFFFFFu

/* The kinds of command; the request's length picks among them. */
enum bv_kind {
    BV_ASK_BYTE = 1, /* (address, id) -> 1 byte of `value` */
    BV_ASK_WORD,     /* (address, id) -> 2 bytes of `value`, little-endian */
    BV_ASK_LONG,     /* (address, id) -> 3 bytes of `value` (24-bit signed) */
    BV_ASK_DATA,     /* (address, id) -> up to 31 bytes in `out` */
    BV_SIMPLE,       /* (address, id) -> a signal */
    BV_BYTE_ARG,     /* (address, id, arg) -> a signal */
    BV_WORD_ARG,     /* (address, id, low, high) -> a signal */
    BV_RAW           /* (address, id, args...) of any length -> data (up to 124) or a signal */
};

/* One request, as its handler sees it. `args` and `out` share the device's
 * buffer: read the arguments before writing the answer. */
typedef struct bv_call {
    const uint8_t *args; /* the bytes after the id (after the length of a data block) */
    uint8_t *out;        /* a data answer goes here */
    int32_t value;       /* the value an ask byte, word or long answers with */
    uint16_t arg;        /* the byte or word argument */
    uint8_t n_args;
    uint8_t out_len;     /* set by the handler: data bytes in `out` */
    uint8_t out_cap;     /* most data bytes this kind may answer with */
    uint8_t command;     /* the id (the length of a data block) */
} bv_call;

typedef uint8_t (*bv_handler)(void *app, bv_call *call);

typedef struct bv_command {
    uint8_t id;
    uint8_t kind; /* enum bv_kind */
    bv_handler handler;
} bv_command;

/* What a module offers; const, so that it lives in flash.
 *
 * How a request finds its command: one of 2 bytes goes to the entry of its
 * id among the asks and simple commands (one id, one such entry), one of 3
 * bytes to a BV_BYTE_ARG entry, one of 4 to a BV_WORD_ARG entry; otherwise
 * to the BV_RAW entry of its id; otherwise, when byte 1 is the number of
 * bytes after it and `on_data` is set, it is a data block; anything else
 * gets ACN. Data blocks of 0, 1 and 2 bytes therefore look like ids 0, 1
 * and 2 of a 2-, 3- or 4-byte request: a module that takes short blocks
 * leaves those ids free. */
typedef struct bv_config {
    const bv_command *commands;
    uint8_t n_commands;
    uint8_t header[2];  /* the two header bytes of every data answer; byte 0 no module's address on the
                         * bus, which would hear the answer as a request to it (so too streamed frames) */
    bv_handler on_data; /* data blocks (sendData); NULL: none */
} bv_config;

/* The board's side. `write` starts sending `len` bytes; they stay valid and
 * unchanged until the port calls bv_tx_done. `direction` (may be NULL)
 * switches the transceiver's driver: 1 before the first byte, 0 from
 * bv_tx_done, once the last byte has left the UART. */
typedef struct bv_port {
    void (*write)(void *ctx, const uint8_t *data, uint8_t len);
    void (*direction)(void *ctx, int transmit);
    void *ctx;
} bv_port;

/* The small fields come first, where Thumb's short load offsets reach them. */
typedef struct bv_device {
    const bv_config *config;
    const bv_port *port;
    void *app;               /* handed to every handler */
    uint32_t turnaround;     /* ticks of bv_poll's clock from the request to the answer */
    uint32_t seen_at;        /* when bv_poll took the request */
    volatile uint8_t rx;     /* receive state; see belvan_device.c */
    volatile uint8_t rx_len; /* content bytes received */
    volatile uint8_t rx_esc; /* an ESC waits for its second byte */
    volatile uint8_t rx_dirty; /* bytes came while the buffer was taken */
    volatile uint8_t tx;     /* answer state */
    uint8_t tx_len;          /* wire bytes of the answer in buf */
    uint8_t address;
    uint8_t seq;             /* sequence number of the next streamed frame, 0 to 3 */
    uint8_t buf[BV_MAX_FRAME]; /* the request as it is received, then the answer as it goes out */
} bv_device;

/* Set up `dev` for `address`, answering from `config` through `port`;
 * `app` goes to every handler. The turnaround starts at 0. */
void bv_init(bv_device *dev, uint8_t address, const bv_config *config, const bv_port *port, void *app);
void bv_set_address(bv_device *dev, uint8_t address);
/* Ticks of bv_poll's clock (whatever unit the port passes) from taking a
 * request to starting its answer. */
void bv_set_turnaround(bv_device *dev, uint32_t ticks);

/* One received byte; safe in a receive interrupt: constant time. */
void bv_feed(bv_device *dev, uint8_t byte);
/* Received bytes in a buffer. */
void bv_feed_buffer(bv_device *dev, const uint8_t *data, size_t len);
/* From the main loop, with the time now in the port's ticks (any unit,
 * wrapping at 2^32): handles a received request and starts its answer once
 * the turnaround has passed. Returns the ticks until it needs to run again,
 * or BV_IDLE when only a new byte can give it work. */
uint32_t bv_poll(bv_device *dev, uint32_t now);
/* From the port, when the last byte of the answer has left the UART. */
void bv_tx_done(bv_device *dev);
/* Send a streamed data frame: header byte 0 holds `field` (5 bits) and the
 * running 2-bit sequence number, byte 1 `second`. Returns 1 if it went out,
 * 0 if the module is busy receiving or answering (try again later), or if
 * the frame would not fit. */
int bv_stream(bv_device *dev, uint8_t field, uint8_t second, const uint8_t *data, uint8_t len);
/* The next streamed frame gets sequence number 0 (a stream that starts over). */
void bv_stream_restart(bv_device *dev);
/* The CRC-8 of the wire (polynomial 0x07, initial value 0). */
uint8_t bv_crc8(const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
