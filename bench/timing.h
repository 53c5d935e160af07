// The common front end of the C++ benchmark programs: `PROGRAM PATH N` runs
// N exchanges and prints the nanoseconds they took; `PROGRAM PATH` does the
// same for every count read from standard input, one answer line each, so
// that the driver can keep one warm process for a whole run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "wire.h"

namespace bench {

// Call first: leaves the program unless the arguments are DEVICE [COUNT].
inline void checkUsage(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE [COUNT]\n", argv[0]);
        std::exit(2);
    }
}

// `exchange` returns the word of one answer. A run that fails (a wrong word,
// or a stall of the shared machine past the link's 10 ms) prints "error:"
// and the reason instead of a time, and the program goes on serving.
template <class Exchange>
int serveTimings(int argc, char** argv, Exchange&& exchange) {
    auto timeRun = [&](long count) -> std::string {
        try {
            const auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < count; ++i) {
                const int word = exchange();
                if (word != kWord)
                    return "error: answer " + std::to_string(word) + " instead of " +
                           std::to_string(kWord);
            }
            const auto spent = std::chrono::steady_clock::now() - start;
            return std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    if (argc == 3) {
        const std::string result = timeRun(std::atol(argv[2]));
        std::printf("%s\n", result.c_str());
        return result.rfind("error:", 0) == 0 ? 1 : 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%s\n", timeRun(std::atol(line.c_str())).c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench
