/*
 * Linker-wrapped tcgetattr and tcsetattr consult file-level state that a TermiosRecord sets up and
 * clears, all under one mutex. The object itself holds nothing, so the wrappers need no pointer to
 * it.
 */
#include "termios_record.h"

#include <mutex>
#include <optional>
#include <stdexcept>

extern "C" {
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int action, const termios* settings);
}

namespace {
// What the one live TermiosRecord watches; calls on other descriptors pass.
std::mutex guard;
// Negative while no record is live.
int watched = -1;
std::optional<termios> presented;
std::vector<ptytest::SetAttrCall> calls;
}  // namespace

namespace ptytest {

TermiosRecord::TermiosRecord(int fd) {
    const std::lock_guard<std::mutex> lock(guard);
    // Throwing before any assignment keeps the live record intact; the failed object's destructor
    // never runs.
    if (watched >= 0)
        throw std::logic_error("one TermiosRecord at a time");
    watched = fd;
    presented.reset();
    calls.clear();
}

TermiosRecord::~TermiosRecord() {
    const std::lock_guard<std::mutex> lock(guard);
    watched = -1;
    presented.reset();
    calls.clear();
}

void TermiosRecord::presentOnce(const termios& settings) {
    const std::lock_guard<std::mutex> lock(guard);
    presented = settings;
}

std::vector<SetAttrCall> TermiosRecord::setCalls() const {
    const std::lock_guard<std::mutex> lock(guard);
    return calls;
}

}  // namespace ptytest

extern "C" int __wrap_tcgetattr(int fd, termios* settings) {
    const int result = __real_tcgetattr(fd, settings);
    const std::lock_guard<std::mutex> lock(guard);
    // A failed read leaves the presented settings in place for the next success.
    if (result == 0 && fd == watched && presented) {
        *settings = *presented;
        presented.reset();
    }
    return result;
}

extern "C" int __wrap_tcsetattr(int fd, int action, const termios* settings) {
    {
        // Logged before the real call, so failed attempts count too; the lock ends first because
        // TCSADRAIN can block.
        const std::lock_guard<std::mutex> lock(guard);
        if (fd == watched)
            calls.push_back({action, *settings});
    }
    return __real_tcsetattr(fd, action, settings);
}
