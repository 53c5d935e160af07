// What the link asks of open, and how its descriptor stands at each read
// and write.
//
// A pseudo-terminal opens at once whatever the flags, so it cannot show
// that an open of a UART would wait for its carrier. The transport tests
// are linked with -Wl,--wrap=open,--wrap=read,--wrap=write: every call
// still goes to the C library, and while an OpenRecord watches a path it
// keeps the flags of each open of that path, and for each read or write on
// a descriptor those opens gave whether the descriptor was non-blocking; it
// can also cut those writes short.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ptytest {

struct IoCall {
    bool write;        // else a read
    bool nonBlocking;  // O_NONBLOCK was set on the descriptor at the call
};

class OpenRecord {
public:
    // Watches `path` until destroyed; one record at a time.
    explicit OpenRecord(const std::string& path);
    ~OpenRecord();
    OpenRecord(const OpenRecord&) = delete;
    OpenRecord& operator=(const OpenRecord&) = delete;

    // The flags of every open of the path so far, in order.
    std::vector<int> openFlags() const;
    // The reads and writes on descriptors of the path so far, in order.
    std::vector<IoCall> ioCalls() const;

    // From now on each write on a descriptor of the path takes at most
    // `bytes`, as the kernel's write does on a line with little room left.
    void limitWrites(std::size_t bytes);
};

}  // namespace ptytest
