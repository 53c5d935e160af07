/*
 * Keeps one process-wide record of the calls that the open, read and write wrappers see. It sits
 * in file-scope variables under one mutex, because the C wrappers have no object to reach. An open
 * of the watched path adds its descriptor, and noteIo then picks out reads and writes by that
 * descriptor.
 */
#include "open_record.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/types.h>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
}

namespace {
std::mutex guard;
std::optional<std::string> watched;
std::vector<int> flags;
std::vector<int> descriptors;  // those the opens of the watched path gave
std::vector<ptytest::IoCall> calls;
std::size_t writeLimit = 0;  // 0: none

// Notes the call; the bytes a write on `fd` may take of `count`.
std::size_t noteIo(int fd, bool write, std::size_t count) {
    const std::lock_guard<std::mutex> lock(guard);
    if (!watched || std::find(descriptors.begin(), descriptors.end(), fd) == descriptors.end())
        return count;
    // Asked afresh at each call, since O_NONBLOCK can change after the open; if fcntl fails, the
    // call is noted as blocking.
    const int status = ::fcntl(fd, F_GETFL);
    calls.push_back({write, status >= 0 && (status & O_NONBLOCK) != 0});
    // With a limit of 3, a write of 4 bytes becomes 3, while a read of 4 stays 4.
    return write && writeLimit != 0 ? std::min(count, writeLimit) : count;
}
}  // namespace

namespace ptytest {

OpenRecord::OpenRecord(const std::string& path) {
    const std::lock_guard<std::mutex> lock(guard);
    // Thrown before anything is changed, so the record already watching keeps its data.
    if (watched)
        throw std::logic_error("one OpenRecord at a time");
    watched = path;
    flags.clear();
    descriptors.clear();
    calls.clear();
    writeLimit = 0;
}

OpenRecord::~OpenRecord() {
    const std::lock_guard<std::mutex> lock(guard);
    watched.reset();
    flags.clear();
    descriptors.clear();
    calls.clear();
}

std::vector<int> OpenRecord::openFlags() const {
    const std::lock_guard<std::mutex> lock(guard);
    return flags;
}

std::vector<IoCall> OpenRecord::ioCalls() const {
    const std::lock_guard<std::mutex> lock(guard);
    return calls;
}

void OpenRecord::limitWrites(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(guard);
    writeLimit = bytes;
}

}  // namespace ptytest

extern "C" int __wrap_open(const char* path, int openFlags, ...) {
    mode_t mode = 0;
    // O_TMPFILE spans several bits, one shared with O_DIRECTORY, hence the comparison with the
    // whole mask.
    if ((openFlags & O_CREAT) != 0 || (openFlags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, openFlags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    // Called before the lock is taken, so an open that blocks does not stall other threads' reads
    // and writes.
    const int fd = __real_open(path, openFlags, mode);
    const std::lock_guard<std::mutex> lock(guard);
    if (watched && path != nullptr && *watched == path) {
        // A failed open leaves its flags too, but no descriptor.
        flags.push_back(openFlags);
        if (fd >= 0)
            descriptors.push_back(fd);
    }
    return fd;
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    return __real_read(fd, buf, noteIo(fd, false, count));
}

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    return __real_write(fd, buf, noteIo(fd, true, count));
}
