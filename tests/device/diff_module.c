/* The module of the differential test (test_differential.py), with the
 * library: every kind of command, ids shared between kinds, answers with
 * bytes that need escapes, data blocks. The same module is described there
 * for the virtual bus's device model. */
#include <string.h>

#include "belvan_host.h"

static uint8_t byte_c0(void *app, bv_call *call) { (void)app; call->value = 0xC0; return BV_DATA; }
static uint8_t word_dbc0(void *app, bv_call *call) { (void)app; call->value = 0xDBC0; return BV_DATA; }
static uint8_t long_minus_two(void *app, bv_call *call) { (void)app; call->value = -2; return BV_DATA; }
static uint8_t data_block(void *app, bv_call *call)
{
    static const uint8_t data[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0, 0xDB};
    (void)app;
    memcpy(call->out, data, sizeof data);
    call->out_len = sizeof data;
    return BV_DATA;
}
static uint8_t nothing_ready(void *app, bv_call *call) { (void)app; (void)call; return BV_NOD; }
static uint8_t ack(void *app, bv_call *call) { (void)app; (void)call; return BV_ACK; }
static uint8_t busy(void *app, bv_call *call) { (void)app; (void)call; return BV_ACW; }
static uint8_t silent(void *app, bv_call *call) { (void)app; (void)call; return BV_SILENT; }
static uint8_t even_byte(void *app, bv_call *call) { (void)app; return call->arg % 2 ? BV_NAK : BV_ACK; }
static uint8_t small_word(void *app, bv_call *call) { (void)app; return call->arg > 1000 ? BV_NOD : BV_ACY; }
static uint8_t reversed(void *app, bv_call *call)
{
    uint8_t i, n = call->n_args;
    (void)app;
    for (i = 0; i < n / 2; i++) { /* in place: args and out are the same bytes */
        const uint8_t swap = call->out[i];
        call->out[i] = call->out[n - 1 - i];
        call->out[n - 1 - i] = swap;
    }
    call->out_len = n;
    return BV_DATA;
}
static uint8_t first_as_count(void *app, bv_call *call)
{
    uint8_t count;
    (void)app;
    if (call->n_args == 0)
        return BV_ACN;
    count = call->args[0] % 32;
    memset(call->out, 0xDB, count);
    call->out_len = count;
    return BV_DATA;
}
static uint8_t short_block(void *app, bv_call *call) { (void)app; return call->n_args <= 8 ? BV_ACK : BV_NAK; }

/* The raw entry of 0x08 comes before its word entry: the request's length, not the order, decides. */
static const bv_command commands[] = {
    {0x01, BV_ASK_BYTE, byte_c0},     {0x02, BV_ASK_WORD, word_dbc0},   {0x03, BV_ASK_LONG, long_minus_two},
    {0x04, BV_ASK_DATA, data_block},  {0x05, BV_SIMPLE, ack},           {0x05, BV_BYTE_ARG, even_byte},
    {0x06, BV_SIMPLE, busy},          {0x07, BV_BYTE_ARG, even_byte},   {0x08, BV_RAW, first_as_count},
    {0x09, BV_ASK_DATA, nothing_ready}, {0x0A, BV_SIMPLE, silent},      {0x40, BV_RAW, reversed},
    {0x41, BV_RAW, first_as_count},   {0x08, BV_WORD_ARG, small_word},   {0xC0, BV_ASK_WORD, word_dbc0},
};
static const bv_config config = {commands, sizeof commands / sizeof commands[0], {0x12, 0x34}, short_block};

static void init(void *app, bv_device *dev, const bv_port *port) { bv_init(dev, 0x05, &config, port, app); }
static uint32_t run(void *app, bv_device *dev, uint32_t now) { (void)app; return bv_poll(dev, now); }

const bv_firmware bv_host_firmware = {1, init, run};
