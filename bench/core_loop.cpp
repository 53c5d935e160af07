// The link core without Python: askWord in a C++ loop. Its cost per exchange,
// set against the module's, shows what the binding adds.
#include <cstdio>
#include <exception>

#include "exchange.h"
#include "timing.h"
#include "wire.h"

int main(int argc, char** argv) {
    bench::checkUsage(argc, argv);
    try {
        const auto link = RS485ImplFactory(argv[1], 115).create();
        return bench::serveTimings(argc, argv, [&] {
            return link->askWord(bench::kAddress, BaseRS485::AWord{bench::kCommand});
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
