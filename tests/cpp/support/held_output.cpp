#include "held_output.h"

#include <atomic>
#include <cstdarg>
#include <stdexcept>

#include <sys/ioctl.h>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {
std::atomic<int> heldFd{-1};
std::atomic<int> heldBytes{0};
}  // namespace

namespace ptytest {

HeldOutput::HeldOutput(int fd, int bytes) {
    int none = -1;
    heldBytes = bytes;
    if (!heldFd.compare_exchange_strong(none, fd))
        throw std::logic_error("one HeldOutput at a time");
}

HeldOutput::~HeldOutput() { heldFd = -1; }

void HeldOutput::release() { heldBytes = 0; }

}  // namespace ptytest

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && fd >= 0 && fd == heldFd.load()) {
        const int held = heldBytes.load();
        if (held > 0) {
            *static_cast<int*>(arg) = held;
            return 0;
        }
    }
    return __real_ioctl(fd, request, arg);
}
