/*
 * A serial driver's RS-485 mode, played on pseudo-terminals for the tests.
 *
 * Preloaded (LD_PRELOAD) into the processes under test, it answers
 * TIOCGRS485 and TIOCSRS485 on the ports that $BELVAN_RS485_SHIM names, as
 * the kernel's serial core does for a driver with the features given there;
 * every other call goes to the C library. The setting belongs to the port,
 * not to a descriptor or a process: it is kept in a file per port, so that
 * what one process set another reads back.
 *
 * $BELVAN_RS485_SHIM is a directory holding:
 *   ports       one line per port: "PATH none" (a UART without RS-485 mode:
 *               TIOCGRS485 answers all zeros, TIOCSRS485 ENOTTY), or
 *               "PATH FLAGS BEFORE AFTER": the flags the driver supports
 *               (hex) and whether it has each delay (0 or 1)
 *   state/      the mode each port holds, 32 bytes as the kernel keeps it
 *   log         one line per request on a named port, as asked and answered
 * A port not named in "ports" answers as without the shim: a pseudo-terminal
 * ENOTTY, as most USB adapters do.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef SER_RS485_MODE_RS422
#define SER_RS485_MODE_RS422 (1 << 9)
#endif

/* Flags older than the driver's list of supported ones: unsupported, they
 * are cleared, never refused. */
#define LEGACY_FLAGS \
    (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | \
     SER_RS485_TERMINATE_BUS)
#define MAX_DELAY_MS 100u

struct driver {
    int rs485;  /* 0: no RS-485 mode at all */
    unsigned flags;
    int before, after;
};

static int real_ioctl(int fd, unsigned long request, void *arg) {
    static int (*next)(int, unsigned long, ...);
    if (next == NULL)
        next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return next(fd, request, arg);
}

/* The port's driver, if the shim plays one for the device behind fd. */
static int driver_of(int fd, char *path, size_t size, struct driver *drv) {
    const char *dir = getenv("BELVAN_RS485_SHIM");
    char link[64], ports[4096], line[4352];
    if (dir == NULL || *dir == '\0')
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    snprintf(ports, sizeof ports, "%s/ports", dir);
    FILE *file = fopen(ports, "re");
    if (file == NULL)
        return 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, file) != NULL) {
        char name[4096], kind[32];
        unsigned before = 0, after = 0;
        const int fields = sscanf(line, "%4095s %31s %u %u", name, kind, &before, &after);
        if (fields < 2 || strcmp(name, path) != 0)
            continue;
        found = 1;
        memset(drv, 0, sizeof *drv);
        if (strcmp(kind, "none") != 0) {
            drv->rs485 = 1;
            sscanf(kind, "%x", &drv->flags);
            drv->before = fields > 2 && before != 0;
            drv->after = fields > 3 && after != 0;
        }
    }
    fclose(file);
    return found;
}

static void state_file(const char *path, char *out, size_t size) {
    char name[4096];
    size_t i = 0;
    for (; path[i] != '\0' && i + 1 < sizeof name; ++i)
        name[i] = path[i] == '/' ? '_' : path[i];
    name[i] = '\0';
    snprintf(out, size, "%s/state/%s", getenv("BELVAN_RS485_SHIM"), name);
}

static void load(const char *path, struct serial_rs485 *mode) {
    char file[8192];
    memset(mode, 0, sizeof *mode);
    state_file(path, file, sizeof file);
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, mode, sizeof *mode) != (ssize_t)sizeof *mode)
            memset(mode, 0, sizeof *mode);
        close(fd);
    }
}

static void store(const char *path, const struct serial_rs485 *mode) {
    char file[8192], temp[8300];
    state_file(path, file, sizeof file);
    snprintf(temp, sizeof temp, "%s.%d", file, (int)getpid());
    const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const int whole = write(fd, mode, sizeof *mode) == (ssize_t)sizeof *mode;
    close(fd);
    if (whole)
        rename(temp, file);  /* whole or not at all, for a reader in another process */
    else
        unlink(temp);
}

static void note(const char *format, ...) {
    char file[4200], text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    snprintf(file, sizeof file, "%s/log", getenv("BELVAN_RS485_SHIM"));
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, text, n < (int)sizeof text ? (size_t)n : sizeof text - 1) < 0) {
            /* the log is for the tests to read; a test without it fails there */
        }
        close(fd);
    }
}

#define MODE_FORMAT "flags=0x%x before=%u after=%u"
#define MODE_ARGS(m) (m).flags, (m).delay_rts_before_send, (m).delay_rts_after_send

/* The serial core's checks: any flag newer than the legacy ones that the
 * driver lacks is refused, and so is addressing that is not switched on. */
static int refused(const struct serial_rs485 *mode, const struct driver *drv) {
    if (mode->flags & ~LEGACY_FLAGS & ~drv->flags)
        return 1;
    if (!(mode->flags & SER_RS485_ADDRB) && (mode->flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)))
        return 1;
    if (!(mode->flags & SER_RS485_ADDR_RECV) && mode->addr_recv)
        return 1;
    if (!(mode->flags & SER_RS485_ADDR_DEST) && mode->addr_dest)
        return 1;
    return 0;
}

/* And its clean-up of what it takes. */
static void sanitize(struct serial_rs485 *mode, const struct driver *drv) {
    if (!(mode->flags & SER_RS485_ENABLED)) {
        memset(mode, 0, sizeof *mode);
        return;
    }
    if (mode->flags & SER_RS485_MODE_RS422) {
        mode->flags &= SER_RS485_ENABLED | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS;
        return;
    }
    mode->flags &= drv->flags;
    /* Equal levels would leave the transceiver as it is: the kernel picks
     * RTS_ON_SEND where the driver has it, RTS_AFTER_SEND otherwise. */
    if (!(mode->flags & SER_RS485_RTS_ON_SEND) == !(mode->flags & SER_RS485_RTS_AFTER_SEND)) {
        if (drv->flags & SER_RS485_RTS_ON_SEND) {
            mode->flags |= SER_RS485_RTS_ON_SEND;
            mode->flags &= ~SER_RS485_RTS_AFTER_SEND;
        } else {
            mode->flags |= SER_RS485_RTS_AFTER_SEND;
            mode->flags &= ~SER_RS485_RTS_ON_SEND;
        }
    }
    if (!drv->before)
        mode->delay_rts_before_send = 0;
    else if (mode->delay_rts_before_send > MAX_DELAY_MS)
        mode->delay_rts_before_send = MAX_DELAY_MS;
    if (!drv->after)
        mode->delay_rts_after_send = 0;
    else if (mode->delay_rts_after_send > MAX_DELAY_MS)
        mode->delay_rts_after_send = MAX_DELAY_MS;
    memset(mode->padding0, 0, sizeof mode->padding0);
    memset(mode->padding1, 0, sizeof mode->padding1);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    char path[4096];
    struct driver drv;
    if ((request != TIOCGRS485 && request != TIOCSRS485) || !driver_of(fd, path, sizeof path, &drv))
        return real_ioctl(fd, request, arg);

    struct serial_rs485 mode;
    if (request == TIOCGRS485) {
        load(path, &mode);  /* all zeros where the driver has no RS-485 mode */
        memcpy(arg, &mode, sizeof mode);
        note("TIOCGRS485 %s -> " MODE_FORMAT "\n", path, MODE_ARGS(mode));
        return 0;
    }
    memcpy(&mode, arg, sizeof mode);
    if (!drv.rs485) {
        note("TIOCSRS485 %s " MODE_FORMAT " -> ENOTTY\n", path, MODE_ARGS(mode));
        errno = ENOTTY;
        return -1;
    }
    if (refused(&mode, &drv)) {
        note("TIOCSRS485 %s " MODE_FORMAT " -> EINVAL\n", path, MODE_ARGS(mode));
        errno = EINVAL;
        return -1;
    }
    const struct serial_rs485 asked = mode;
    sanitize(&mode, &drv);
    store(path, &mode);
    memcpy(arg, &mode, sizeof mode);  /* handed back as applied */
    note("TIOCSRS485 %s " MODE_FORMAT " -> " MODE_FORMAT "\n", path, MODE_ARGS(asked), MODE_ARGS(mode));
    return 0;
}
