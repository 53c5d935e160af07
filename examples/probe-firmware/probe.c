/* The demo probe's handlers and its stream: see probe.h. */
#include "probe.h"

#include <string.h>

enum {
    IDENTITY = 0x01,     /* ask data: the identity text */
    STATUS = 0x02,       /* ask byte: the STATUS_* bits */
    LABEL = 0x03,        /* ask data: the label last sent as a data block */
    COUNTER = 0x10,      /* ask word: measurements taken, 4660 at power-up */
    TEMPERATURE = 0x11,  /* ask long: milli-degrees Celsius */
    PRESSURE = 0x12,     /* ask long: pascal */
    SAMPLES = 0x18,      /* ask data: NOD once after power-up and each trigger, then four int16 */
    SET_INTERVAL = 0x20, /* word: ACW the first time, then ACK */
    SET_GAIN = 0x21,     /* byte: ACK */
    STREAM = 0x22,       /* word: rate in Hz, 0 stops; NAK above MAX_STREAM_HZ */
    TRIGGER = 0x30,      /* simple: ACK */
    IDENTIFY = 0x31,     /* simple: ACY */
    READ_MEMORY = 0x40   /* raw (offset, count): memory bytes */
};

enum { STATUS_SAMPLES_READY = 0x01, STATUS_STREAMING = 0x02, STATUS_CONFIGURED = 0x04 };

#define MAX_STREAM_HZ 1000u
#define STREAM_FIELD 1u
#define SERIAL_NUMBER 31337ul

static const char identity[] = "belvan demo probe fw1.2";
static const int16_t sample_values[4] = {-1234, -1236, -1233, -1235};

static void put_words(uint8_t *out, const int16_t *values, unsigned count)
{
    unsigned i;
    for (i = 0; i < count; i++) {
        const uint16_t word = (uint16_t)values[i];
        out[2 * i] = (uint8_t)word;
        out[2 * i + 1] = (uint8_t)(word >> 8);
    }
}

static uint8_t ask_identity(void *app, bv_call *call)
{
    (void)app;
    call->out_len = sizeof identity - 1;
    memcpy(call->out, identity, call->out_len);
    return BV_DATA;
}

static uint8_t ask_status(void *app, bv_call *call)
{
    const probe *p = (const probe *)app;
    call->value = (p->samples_ready ? STATUS_SAMPLES_READY : 0) | (p->stream_period ? STATUS_STREAMING : 0) |
                  (p->interval_ms ? STATUS_CONFIGURED : 0);
    return BV_DATA;
}

static uint8_t ask_label(void *app, bv_call *call)
{
    const probe *p = (const probe *)app;
    call->out_len = p->label_len;
    memcpy(call->out, p->label, p->label_len);
    return BV_DATA;
}

static uint8_t ask_counter(void *app, bv_call *call)
{
    call->value = ((const probe *)app)->counter;
    return BV_DATA;
}

static uint8_t ask_temperature(void *app, bv_call *call)
{
    (void)app;
    call->value = -12345;
    return BV_DATA;
}

static uint8_t ask_pressure(void *app, bv_call *call)
{
    (void)app;
    call->value = 101325;
    return BV_DATA;
}

static uint8_t ask_samples(void *app, bv_call *call)
{
    probe *p = (probe *)app;
    if (!p->samples_ready) { /* a conversion takes one request cycle */
        p->samples_ready = 1;
        return BV_NOD;
    }
    put_words(call->out, sample_values, 4);
    call->out_len = 8;
    return BV_DATA;
}

static uint8_t set_interval(void *app, bv_call *call)
{
    probe *p = (probe *)app;
    if (!p->warmed_up) { /* busy warming up on the first try */
        p->warmed_up = 1;
        return BV_ACW;
    }
    p->interval_ms = call->arg;
    return BV_ACK;
}

static uint8_t set_gain(void *app, bv_call *call)
{
    ((probe *)app)->gain = (uint8_t)call->arg;
    return BV_ACK;
}

static uint8_t set_stream(void *app, bv_call *call)
{
    probe *p = (probe *)app;
    if (call->arg > MAX_STREAM_HZ)
        return BV_NAK;
    p->stream_period = call->arg ? 1000000ul / call->arg : 0;
    p->stream_index = 0;
    p->stream_start = call->arg != 0;
    bv_stream_restart(p->dev);
    return BV_ACK;
}

static uint8_t trigger(void *app, bv_call *call)
{
    probe *p = (probe *)app;
    (void)call;
    p->counter++;
    p->samples_ready = 0;
    return BV_ACK;
}

static uint8_t identify(void *app, bv_call *call)
{
    (void)app;
    (void)call;
    return BV_ACY;
}

static uint8_t read_memory(void *app, bv_call *call)
{
    const probe *p = (const probe *)app;
    uint8_t offset, count;
    if (call->n_args != 2)
        return BV_NAK;
    offset = call->args[0]; /* read before writing: args and out share the buffer */
    count = call->args[1];
    if (count > 31 || offset + count > (int)PROBE_MEMORY_SIZE)
        return BV_NAK;
    memcpy(call->out, p->memory + offset, count);
    call->out_len = count;
    return BV_DATA;
}

static uint8_t set_label(void *app, bv_call *call)
{
    probe *p = (probe *)app;
    if (call->n_args > PROBE_MAX_LABEL)
        return BV_NAK;
    memcpy(p->label, call->args, call->n_args);
    p->label_len = call->n_args;
    return BV_ACK;
}

static const bv_command commands[] = {
    {IDENTITY, BV_ASK_DATA, ask_identity},      {STATUS, BV_ASK_BYTE, ask_status},
    {LABEL, BV_ASK_DATA, ask_label},            {COUNTER, BV_ASK_WORD, ask_counter},
    {TEMPERATURE, BV_ASK_LONG, ask_temperature}, {PRESSURE, BV_ASK_LONG, ask_pressure},
    {SAMPLES, BV_ASK_DATA, ask_samples},        {SET_INTERVAL, BV_WORD_ARG, set_interval},
    {SET_GAIN, BV_BYTE_ARG, set_gain},          {STREAM, BV_WORD_ARG, set_stream},
    {TRIGGER, BV_SIMPLE, trigger},              {IDENTIFY, BV_SIMPLE, identify},
    {READ_MEMORY, BV_RAW, read_memory},
};

static const bv_config config = {commands, sizeof commands / sizeof commands[0], {0, 0}, set_label};

void probe_init(probe *p, bv_device *dev, const bv_port *port)
{
    memset(p, 0, sizeof *p);
    p->dev = dev;
    p->counter = 0x1234;
    p->gain = 1;
    p->label_len = 7;
    memcpy(p->label, "probe-1", 7);
    /* Identity, serial number, then erased cells. */
    memset(p->memory, 0xFF, sizeof p->memory);
    memset(p->memory, 0, 32);
    memcpy(p->memory, identity, sizeof identity - 1);
    p->memory[32] = (uint8_t)SERIAL_NUMBER;
    p->memory[33] = (uint8_t)(SERIAL_NUMBER >> 8);
    p->memory[34] = 0;
    p->memory[35] = 0;
    bv_init(dev, PROBE_ADDRESS, &config, port, p);
#ifdef BROKEN_LATE
    bv_set_turnaround(dev, 12000); /* 12 ms: past the host's 10 ms */
#endif
}

/* Four values of a slow triangle wave per frame. */
static void stream_values(uint32_t index, uint8_t *out)
{
    int16_t values[4];
    unsigned k;
    for (k = 0; k < 4; k++) {
        const int phase = (int)((4u * index + k) % 400u) - 200;
        values[k] = (int16_t)((phase < 0 ? -phase : phase) - 100);
    }
    put_words(out, values, 4);
}

uint32_t probe_run(probe *p, uint32_t now)
{
    uint32_t wake = bv_poll(p->dev, now);
    if (p->stream_period) {
        uint8_t data[8];
        if (p->stream_start) {
            p->stream_start = 0;
            p->stream_due = now;
        }
        if ((int32_t)(now - p->stream_due) >= 0) {
            stream_values(p->stream_index, data);
            if (bv_stream(p->dev, STREAM_FIELD, 0, data, sizeof data)) {
                p->stream_index++;
                p->stream_due += p->stream_period;
                if ((int32_t)(now - p->stream_due) > 0)
                    p->stream_due = now; /* after a stall, no burst */
            } else {
                p->stream_due = now + 100; /* the line is busy: soon again */
            }
        }
        if (p->stream_due - now < wake)
            wake = p->stream_due - now;
    }
    return wake;
}
