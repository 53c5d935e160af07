// The floor: the exchange's system calls from C++ with a precomputed frame,
// and the word read straight out of the answer. No program on this machine
// can run the exchange faster.
#include <cstdio>
#include <exception>

#include "calls.h"
#include "exchange.h"
#include "timing.h"

int main(int argc, char** argv) {
    bench::checkUsage(argc, argv);
    try {
        // The core's own line set-up, so the terminal is in the state the link uses.
        const auto link = RS485ImplFactory(argv[1], 115).create();
        const int fd = static_cast<const RS485TTYImpl&>(*link).fd;
        bench::Buffer buf;
        return bench::serveTimings(argc, argv, [&] {
            bench::exchangeFrame(fd, buf);
            return buf[2] | buf[3] << 8;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
