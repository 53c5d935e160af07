/*
 * How long the module library takes to answer, on the host at 921,600
 * bit/s over a pseudo-terminal: the example probe's handlers behind a
 * responder thread that reads the line, feeds the library and writes what
 * it answers, as a board's port would.
 *
 * Two figures per request kind:
 * - the library's own part: from the read that brought the request's END
 *   to the write of the answer's first byte, inside the responder (feed,
 *   main-loop step, handler, encoding), on the monotonic clock;
 * - the whole turn as the host sees it: from writing the request to reading
 *   the answer's first byte, kernel and scheduling included (a pty moves
 *   bytes at once, so the request's END is off the line when written).
 *
 *   bench/device/latency [EXCHANGES]     (scripts/bench-device builds and runs it)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "belvan_device.h"
#include "probe.h"

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

typedef struct responder {
    int fd;
    bv_device dev;
    probe probe;
    double end_read_at; /* when the read holding the END returned */
    double *own;        /* the library's own part, one per answer */
    size_t answers;
    size_t capacity;
    volatile int stop;
} responder;

static void respond_write(void *ctx, const uint8_t *data, uint8_t len)
{
    responder *r = (responder *)ctx;
    if (r->answers < r->capacity)
        r->own[r->answers++] = now_us() - r->end_read_at; /* the first byte is handed to the line now */
    if (write(r->fd, data, len) != len)
        perror("responder write");
}

static void *serve(void *arg)
{
    responder *r = (responder *)arg;
    uint8_t chunk[256];
    while (!r->stop) {
        const ssize_t n = read(r->fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            continue;
        }
        r->end_read_at = now_us();
        bv_feed_buffer(&r->dev, chunk, (size_t)n);
        probe_run(&r->probe, (uint32_t)r->end_read_at);
        bv_tx_done(&r->dev); /* the pty has taken every byte */
    }
    return NULL;
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static void report(const char *what, double *values, size_t n)
{
    qsort(values, n, sizeof *values, compare);
    printf("  %-34s median %7.2f us   p99 %7.2f us   max %8.2f us\n", what, values[n / 2], values[n * 99 / 100],
           values[n - 1]);
}

int main(int argc, char **argv)
{
    const size_t count = argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 20000;
    static const struct { const char *name; uint8_t wire[8]; size_t len; } kinds[] = {
        {"askWord 5 0x10", {0x05, 0x10, 0x31, 0xC0}, 4},
        {"askData 5 0x01 (23 bytes)", {0x05, 0x01, 0x46, 0xC0}, 4},
        {"sendWordCommand 5 0x22 0", {0x05, 0x22, 0x00, 0x00, 0xDB, 0xDD, 0xC0}, 7},
    };
    int master, slave;
    struct termios line;
    if (count < 100 || openpty(&master, &slave, NULL, NULL, NULL) != 0) {
        fprintf(stderr, "usage: latency [EXCHANGES >= 100] (and a pseudo-terminal)\n");
        return 2;
    }
    tcgetattr(slave, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, B921600);
    tcsetattr(slave, TCSANOW, &line);
    tcsetattr(master, TCSANOW, &line);
    printf("module library on the host, %zu exchanges a kind, 921600 bit/s on a pty\n", count);
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        responder *r = calloc(1, sizeof *r);
        double *turn = calloc(count, sizeof *turn);
        bv_port *p = calloc(1, sizeof *p);
        pthread_t thread;
        size_t done = 0;
        r->fd = slave;
        r->own = calloc(count, sizeof *r->own);
        r->capacity = count;
        p->write = respond_write;
        p->ctx = r;
        probe_init(&r->probe, &r->dev, p);
        pthread_create(&thread, NULL, serve, r);
        while (done < count) {
            uint8_t answer[256];
            const double sent = now_us();
            if (write(master, kinds[k].wire, kinds[k].len) != (ssize_t)kinds[k].len)
                return 1;
            ssize_t got = read(master, answer, sizeof answer);
            turn[done++] = now_us() - sent;
            while (got > 0 && memchr(answer, 0xC0, (size_t)got) == NULL)
                got = read(master, answer, sizeof answer);
            if (got <= 0)
                return 1;
            usleep(50); /* let the responder finish its turn */
        }
        r->stop = 1;
        if (write(master, "\xC0", 1) != 1) /* wake its read */
            return 1;
        pthread_join(thread, NULL);
        printf("%s\n", kinds[k].name);
        report("library's own part (END to write)", r->own, r->answers);
        report("host: request written to answer", turn, count);
        free(turn);
        free(r->own);
        free(r);
        free(p);
    }
    return 0;
}
