/*
 * The demo probe of the virtual bus, written with the module library: the
 * same address, commands, answers and stream as belvan_sim.demo's Python
 * probe. Board-independent: a port calls probe_init once and probe_run
 * from its main loop, with a clock in microseconds.
 */
#ifndef PROBE_H
#define PROBE_H

#include "belvan_device.h"

#define PROBE_ADDRESS 0x05u
#define PROBE_MEMORY_SIZE 64u
#define PROBE_MAX_LABEL 16u

typedef struct probe {
    bv_device *dev;
    uint32_t stream_due;    /* when the next streamed frame is due */
    uint32_t stream_period; /* microseconds between streamed frames; 0: stopped */
    uint32_t stream_index;  /* frames since the stream started */
    uint16_t counter;
    uint16_t interval_ms;
    uint8_t gain;
    uint8_t warmed_up;
    uint8_t samples_ready;
    uint8_t stream_start; /* the stream was started by a command: its first frame goes at once */
    uint8_t label_len;
    uint8_t label[PROBE_MAX_LABEL];
    uint8_t memory[PROBE_MEMORY_SIZE];
} probe;

void probe_init(probe *p, bv_device *dev, const bv_port *port);
uint32_t probe_run(probe *p, uint32_t now);

#endif
