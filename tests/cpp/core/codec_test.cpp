// SLIP framing and CRC-8: fixed wire vectors in both directions, the
// decoder's tolerance of stray escapes, and a CRC reference written here.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "crc_reference.h"
#include "exchange.h"
#include "fake_link.h"

namespace {

constexpr unsigned char kUntouched = 0xEE;

struct EncodeCase {
    Bytes request;
    unsigned char crc;
    Bytes wire;
};

const EncodeCase kEncodeCases[] = {
    {{0x01, 0x02}, 0x1B, {0x01, 0x02, 0x1B, 0xC0}},
    {{0xC0, 0x02}, 0xE3, {0xDB, 0xDC, 0x02, 0xE3, 0xC0}},
    {{0x01, 0xDB}, 0x1A, {0x01, 0xDB, 0xDD, 0x1A, 0xC0}},
    {{0x01, 0x46}, 0xC0, {0x01, 0x46, 0xDB, 0xDC, 0xC0}},  // the CRC itself needs ESC_END
    {{0x01, 0x43}, 0xDB, {0x01, 0x43, 0xDB, 0xDD, 0xC0}},  // the CRC itself needs ESC_ESC
    {{}, 0x00, {0x00, 0xC0}},
    {{0x01, 0x02, 0x2A}, 0x97, {0x01, 0x02, 0x2A, 0x97, 0xC0}},  // a data answer's framing
};

TEST(Codec, EncodesWorkedExamples) {
    for (const auto& c : kEncodeCases) {
        SCOPED_TRACE("request " + hex(c.request));
        EXPECT_EQ(crc8(c.request.data(), c.request.size()), c.crc);
        EXPECT_EQ(encodedSize(c.request.data(), c.request.size()), c.wire.size());

        std::array<unsigned char, 16> out;
        out.fill(kUntouched);
        const std::size_t n = encodeFrame(c.request.data(), c.request.size(), out.data());
        ASSERT_EQ(n, c.wire.size());
        EXPECT_EQ(hex(out.data(), n), hex(c.wire));
        EXPECT_EQ(out[n], kUntouched) << "wrote past the frame";
    }
}

TEST(Codec, DecodesWorkedExamplesBackToContent) {
    for (const auto& c : kEncodeCases) {
        SCOPED_TRACE("wire " + hex(c.wire));
        Bytes content = c.request;
        content.push_back(c.crc);
        std::array<unsigned char, 16> out;
        const std::size_t n = decodeFrame(c.wire.data(), c.wire.size(), out.data());
        EXPECT_EQ(hex(out.data(), n), hex(content));
        // The receiving side's check: CRC over content and CRC is zero.
        EXPECT_EQ(crc8(out.data(), n), 0);
    }
}

struct DecodeCase {
    Bytes input;
    std::size_t len;  // bytes the decoder may read
    Bytes content;
};

const DecodeCase kDecodeCases[] = {
    {{0x01, 0x02, 0x2A, 0x97, 0xC0}, 5, {0x01, 0x02, 0x2A, 0x97}},
    {{0x87, 0xC0}, 2, {0x87}},
    {{0xDB, 0xDC, 0xC0}, 3, {0xC0}},
    {{0xDB, 0xDD, 0xC0}, 3, {0xDB}},
    // ESC_END and ESC_ESC without ESC are plain bytes.
    {{0xDC, 0xDD, 0xC0}, 3, {0xDC, 0xDD}},
    // A stray ESC stays pending across other bytes until ESC_END/ESC_ESC.
    {{0xDB, 0x41, 0xDC, 0xC0}, 4, {0x41, 0xC0}},
    {{0xDB, 0x41, 0xDD, 0xC0}, 4, {0x41, 0xDB}},
    {{0xDB, 0xDB, 0xDC, 0xC0}, 4, {0xC0}},
    // A translation clears the pending escape.
    {{0xDB, 0xDC, 0xDC, 0xC0}, 4, {0xC0, 0xDC}},
    {{0x01, 0xDB, 0xC0}, 3, {0x01}},
    // Decoding stops at the first END.
    {{0xC0, 0x01, 0x02}, 3, {}},
    {{0x01, 0x02, 0xC0, 0x03, 0x04, 0xC0}, 6, {0x01, 0x02}},
    // ...or at the length bound when no END comes first.
    {{0x01, 0x02, 0x03, 0x04, 0xC0}, 2, {0x01, 0x02}},
    {{0xDB, 0xDC, 0xC0}, 1, {}},
    {{0x01, 0x02}, 2, {0x01, 0x02}},
    {{0xC0}, 0, {}},
};

TEST(Codec, DecodesIntoSeparateBuffer) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE("input " + hex(c.input) + " len " + std::to_string(c.len));
        std::array<unsigned char, 16> out;
        out.fill(kUntouched);
        const std::size_t n = decodeFrame(c.input.data(), c.len, out.data());
        EXPECT_EQ(hex(out.data(), n), hex(c.content));
        for (std::size_t i = n; i < out.size(); ++i)
            ASSERT_EQ(out[i], kUntouched) << "wrote past the content at " << i;
    }
}

TEST(Codec, DecodesInPlace) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE("input " + hex(c.input) + " len " + std::to_string(c.len));
        Bytes buf = c.input;
        const std::size_t n = decodeFrame(buf.data(), c.len, buf.data());
        EXPECT_EQ(hex(buf.data(), n), hex(c.content));
    }
}

TEST(Crc8, CheckValues) {
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8(digits, sizeof digits), 0xF4);
    EXPECT_EQ(crc8(digits, 0), 0x00);
}

TEST(Crc8, AgreesWithByteWiseReference) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        ASSERT_EQ(crc8(&byte, 1), referenceCrc8(&byte, 1)) << "byte " << b;
    }

    // Every prefix of a varied 300-byte sequence, and each followed by its
    // own CRC, which the readers' test expects to come out as zero.
    Bytes data(301);
    std::uint32_t state = 12345;
    for (auto& b : data) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 24);
    }
    for (std::size_t len = 0; len < data.size(); ++len) {
        const unsigned char expected = referenceCrc8(data.data(), len);
        ASSERT_EQ(crc8(data.data(), len), expected) << "length " << len;
        Bytes framed(data.begin(), data.begin() + len);
        framed.push_back(expected);
        ASSERT_EQ(crc8(framed.data(), framed.size()), 0) << "length " << len;
    }

    const Bytes ones(128, 0xFF);
    EXPECT_EQ(crc8(ones.data(), ones.size()), referenceCrc8(ones.data(), ones.size()));
}

// Checks one request against the framing rules without trusting the encoder:
// the size matches encodedSize, nothing is written past it, only the last
// byte is END, and the frame decodes to the request plus its CRC.
void expectConsistentFrame(const Bytes& request) {
    std::array<unsigned char, 16> out;
    out.fill(kUntouched);
    const std::size_t n = encodeFrame(request.data(), request.size(), out.data());
    ASSERT_EQ(n, encodedSize(request.data(), request.size())) << hex(request);
    ASSERT_EQ(out[n], kUntouched) << hex(request);
    for (std::size_t i = 0; i + 1 < n; ++i)
        ASSERT_NE(out[i], slip::END) << hex(request) << " at " << i;
    ASSERT_EQ(out[n - 1], slip::END) << hex(request);

    Bytes content = request;
    content.push_back(referenceCrc8(request.data(), request.size()));
    std::size_t escapes = 0;
    for (unsigned char b : content)
        escapes += (b == 0xC0 || b == 0xDB) ? 1 : 0;
    ASSERT_EQ(n, content.size() + escapes + 1) << hex(request);

    std::array<unsigned char, 16> decoded;
    const std::size_t m = decodeFrame(out.data(), n, decoded.data());
    ASSERT_EQ(hex(decoded.data(), m), hex(content));
}

TEST(Codec, EncodedSizeMatchesEncoderForAllShortRequests) {
    // All one-byte and all two-byte requests: among them every combination
    // of escaped request bytes and escaped CRC.
    for (int a = 0; a < 256; ++a) {
        expectConsistentFrame({static_cast<unsigned char>(a)});
        for (int b = 0; b < 256; ++b)
            expectConsistentFrame({static_cast<unsigned char>(a), static_cast<unsigned char>(b)});
        if (HasFailure())
            return;  // one systematic fault, not 65536 reports of it
    }
}

}  // namespace
