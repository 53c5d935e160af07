// A link without a line: its transaction records what the command layer
// handed over and answers with a scripted result, so the command operations
// can be tested byte for byte without a device.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"

using Bytes = std::vector<unsigned char>;

// "01 02 c0" — byte sequences compare readably in failure messages.
inline std::string hex(const unsigned char* data, std::size_t len) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < len; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", data[i]);
        text += digits;
    }
    return text;
}
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

class FakeLink final : public BaseRS485 {
public:
    struct Call {
        Bytes request;  // the first reqLen bytes of req (at most BufSize)
        unsigned reqLen;
        bool reqIsRequest;  // req pointed at this link's `request`
        bool dstIsReply;    // dst pointed at this link's `reply`
        unsigned dstCap;
    };

    // Scripts the next answers: `result` is returned after `replyBytes` have
    // been written to dst; a set `fatal` makes the transaction throw instead.
    void answer(int r, Bytes bytes = {}) {
        result = r;
        replyBytes = std::move(bytes);
    }
    void failWith(std::string message) { fatal = std::move(message); }

    int transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                    unsigned dstCap) override {
        // Never read past the buffer even when handed a wrong length; the
        // recorded reqLen shows the fault.
        const std::size_t readable = std::min<std::size_t>(reqLen, BufSize);
        calls.push_back(
            {Bytes(req, req + readable), reqLen, req == request.data(), dst == reply.data(), dstCap});
        if (fatal)
            throw ErrFatal(*fatal);
        std::copy_n(replyBytes.begin(), std::min<std::size_t>(replyBytes.size(), dstCap), dst);
        return result;
    }
    std::string protocol() override { return "fake"; }
    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }

    std::vector<Call> calls;

private:
    int result = 0;
    Bytes replyBytes;
    std::optional<std::string> fatal;
};
