// The system calls of one exchange and nothing else, with the precomputed
// request frame: discard stale input, write (the descriptor is
// non-blocking, as the link's), see the output queue empty and drain, then poll in waits of 10 ms and read until
// an END arrives. Shared by the floor and the minimal
// extension so that both make exactly the calls the link makes.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "exchange.h"
#include "wire.h"

namespace bench {

using Buffer = std::array<unsigned char, 128>;

[[noreturn]] inline void throwErrno(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

// Leaves the answer in `buf` and returns the number of bytes before its END.
inline std::size_t exchangeFrame(int fd, Buffer& buf) {
    if (::tcflush(fd, TCIFLUSH) < 0)
        throwErrno("tcflush");
    if (::write(fd, kRequestFrame.data(), kRequestFrame.size()) < 0)
        throwErrno("write");
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) < 0)
        throwErrno("ioctl");
    if (::tcdrain(fd) < 0)
        throwErrno("tcdrain");
    std::size_t count = 0;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kSilenceMs);
        if (ready < 0)
            throwErrno("poll");
        if (ready == 0)
            throw std::runtime_error("no answer within 10 ms");
        const ssize_t got = ::read(fd, buf.data() + count, buf.size() - count);
        if (got <= 0)
            throwErrno("read");
        const auto* end = static_cast<const unsigned char*>(
            std::memchr(buf.data() + count, slip::END, static_cast<std::size_t>(got)));
        count += static_cast<std::size_t>(got);
        if (end != nullptr)
            return static_cast<std::size_t>(end - buf.data());
        if (count == buf.size())
            throw std::runtime_error("128 bytes without an END");
    }
}

}  // namespace bench
