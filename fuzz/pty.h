// A pseudo-terminal for the transport targets: the link runs on the slave
// side, the target plays the device on the master side.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct PtyPair {
    int master;
    int slave;
};

inline PtyPair openPty() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("posix_openpt");
        std::abort();
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror("open pty slave");
        std::abort();
    }
    return {master, slave};
}

inline void writeAll(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t put = ::write(fd, data, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            std::perror("write to pty master");
            std::abort();
        }
        data += put;
        len -= static_cast<std::size_t>(put);
    }
}

// Bytes waiting to be read on the slave side `fd`, including those written
// to the master that are still on their way: the kernel hands them over from
// a work queue, and a poll of the slave waits for that hand-over.
inline int pendingInput(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 0);
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Waits, at most `limit`, until `done()` holds.
template <typename Done>
bool waitUntil(Done done, std::chrono::microseconds limit = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
