// Shared pieces of the fuzz targets: reading an input as a script, checks
// that stop the fuzzer with a readable message, and heap buffers of exact
// size so that AddressSanitizer sees every byte written past their end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using Bytes = std::vector<unsigned char>;

[[noreturn]] inline void fuzzFail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? void(0) : fuzzFail(#cond, __FILE__, __LINE__))

// Reads an input front to back. Running out is not an error: missing bytes
// read as 0, so every input, however short, is a valid script.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : data(data), size(size) {}

    std::uint8_t byte() noexcept { return pos < size ? data[pos++] : 0; }

    std::uint32_t u32() noexcept {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8)
            value |= static_cast<std::uint32_t>(byte()) << shift;
        return value;
    }

    std::int32_t i32() noexcept { return static_cast<std::int32_t>(u32()); }

    // Up to `n` bytes; fewer when the input ends first.
    Bytes bytes(std::size_t n) {
        n = std::min(n, remaining());
        Bytes out(data + pos, data + pos + n);
        pos += n;
        return out;
    }

    std::size_t remaining() const noexcept { return size - pos; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// SLIP decoding for the targets' models, written from the frame format
// rather than taken from the link: ESC sets a flag, ESC_END and ESC_ESC are
// translated while it is set and clear it, anything else passes unchanged.
// The range must hold no END.
template <class Iterator>
Bytes modelDecode(Iterator from, Iterator to) {
    Bytes out;
    bool escaped = false;
    for (; from != to; ++from) {
        switch (*from) {
            case 0xDB:
                escaped = true;
                break;
            case 0xDC:
                out.push_back(escaped ? 0xC0 : 0xDC);
                escaped = false;
                break;
            case 0xDD:
                out.push_back(escaped ? 0xDB : 0xDD);
                escaped = false;
                break;
            default:
                out.push_back(*from);
        }
    }
    return out;
}

// new[] of exactly n bytes (n may be 0): a buffer with no slack behind it.
class HeapBuffer {
public:
    explicit HeapBuffer(std::size_t n) : bytes(new unsigned char[n]), n(n) {}
    HeapBuffer(const unsigned char* from, std::size_t n) : HeapBuffer(n) {
        if (n != 0)
            std::memcpy(bytes.get(), from, n);
    }
    unsigned char* data() noexcept { return bytes.get(); }
    std::size_t size() const noexcept { return n; }

private:
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t n;
};
