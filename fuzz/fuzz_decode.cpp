// The frame codec on arbitrary bytes: decoding in and out of place, the CRC
// against the shift-register form, and encode/decode round trips, all in buffers
// of exact size.
#include "exchange.h"
#include "crc_reference.h"
#include "support.h"

namespace {

// The decoding table written out byte by byte, stray escapes included: an
// ESC with no ESC_END or ESC_ESC behind it stays pending.
Bytes decodeByTable(const unsigned char* data, std::size_t size) {
    Bytes content;
    bool escaped = false;
    for (std::size_t i = 0; i < size && data[i] != slip::END; ++i) {
        const unsigned char b = data[i];
        if (b == slip::ESC) {
            escaped = true;
        } else if (b == slip::ESC_END || b == slip::ESC_ESC) {
            content.push_back(!escaped ? b : b == slip::ESC_END ? slip::END : slip::ESC);
            escaped = false;
        } else {
            content.push_back(b);
        }
    }
    return content;
}

void checkDecode(const unsigned char* data, std::size_t size) {
    HeapBuffer out(size);
    const std::size_t n = decodeFrame(data, size, out.data());
    const Bytes expected = decodeByTable(data, size);
    FUZZ_CHECK(n == expected.size());
    FUZZ_CHECK(n == 0 || std::memcmp(out.data(), expected.data(), n) == 0);

    HeapBuffer inPlace(data, size);
    FUZZ_CHECK(decodeFrame(inPlace.data(), size, inPlace.data()) == n);
    FUZZ_CHECK(n == 0 || std::memcmp(inPlace.data(), out.data(), n) == 0);
}

void checkCrc(const unsigned char* data, std::size_t size) {
    const unsigned char crc = crc8(data, size);
    FUZZ_CHECK(crc == referenceCrc8(data, size));

    // The readers' test: content followed by its CRC checks to 0.
    HeapBuffer framed(size + 1);
    if (size != 0)
        std::memcpy(framed.data(), data, size);
    framed.data()[size] = crc;
    FUZZ_CHECK(crc8(framed.data(), size + 1) == 0);
}

void checkRoundTrip(const unsigned char* content, std::size_t size) {
    const std::size_t wireSize = encodedSize(content, size);
    HeapBuffer wire(wireSize);
    FUZZ_CHECK(encodeFrame(content, size, wire.data()) == wireSize);
    // Exactly one END, the last byte: the content can never end a frame early.
    FUZZ_CHECK(std::find(wire.data(), wire.data() + wireSize, slip::END) ==
               wire.data() + wireSize - 1);

    HeapBuffer decoded(size + 1);
    FUZZ_CHECK(decodeFrame(wire.data(), wireSize, decoded.data()) == size + 1);
    FUZZ_CHECK(size == 0 || std::memcmp(decoded.data(), content, size) == 0);
    FUZZ_CHECK(decoded.data()[size] == crc8(content, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands over an exact-size heap copy, so reads past the end show.
    checkDecode(data, size);
    checkCrc(data, size);
    checkRoundTrip(data, size);
    return 0;
}
