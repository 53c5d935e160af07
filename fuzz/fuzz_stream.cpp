// The stream reader over a real pseudo-terminal: the input's chunks arrive
// one after another, readData is called after each, and at the end until the
// line and the buffer run dry. Whatever the bytes, results and stream state
// stay in range, nothing is written past the data of a frame, and a refused
// frame leaves every output alone.
//
// Input: maxBytes, then chunks, each a head byte (bits 0-6: length, bit 7:
// call readData twice after it) and that many bytes.
#include <termios.h>

#include "exchange.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr std::size_t kBufSize = BaseRS485::BufSize;
// Well inside the terminal's input queue, so every chunk is accepted whole.
constexpr std::size_t kMaxStream = 2048;
constexpr unsigned kUnset = 0xDEADBEEF;
constexpr unsigned char kUntouched = 0x5A;

// Writes a chunk to the device side and waits until the link can read it all.
void deliver(const PtyPair& pty, const Bytes& chunk) {
    if (chunk.empty())
        return;
    const int before = pendingInput(pty.slave);
    writeAll(pty.master, chunk.data(), chunk.size());
    const int wanted = before + static_cast<int>(chunk.size());
    waitUntil([&] { return pendingInput(pty.slave) >= wanted; }, std::chrono::milliseconds(100));
}

struct Reader {
    RS485TTYImpl& link;
    unsigned maxBytes;

    // One readData call into a values buffer of maxBytes rounded up to whole
    // shorts; returns its result.
    int call() {
        const std::size_t shorts = (maxBytes + 1) / 2;
        std::unique_ptr<unsigned short[]> values(new unsigned short[shorts]);
        auto* const bytes = reinterpret_cast<unsigned char*>(values.get());
        std::fill_n(bytes, 2 * shorts, kUntouched);
        unsigned header = kUnset;
        unsigned frame = kUnset;
        const auto totalBefore = link.frameTotal;
        const auto seqBefore = link.lastSeq;

        const int r = link.readData(header, frame, values.get(), maxBytes);

        FUZZ_CHECK(link.rxCount <= kBufSize);
        FUZZ_CHECK(r == EER || (r >= 0 && r <= 62));
        FUZZ_CHECK(link.lastSeq <= 3);
        // A frame of 2r or 2r + 1 data bytes: at most min(2r + 1, maxBytes)
        // bytes may change.
        const std::size_t writable = r == EER ? 0 : std::min<std::size_t>(2 * r + 1, maxBytes);
        FUZZ_CHECK(std::all_of(bytes + writable, bytes + 2 * shorts,
                               [](unsigned char b) { return b == kUntouched; }));
        if (r == EER) {
            FUZZ_CHECK(header == kUnset && frame == kUnset);
            FUZZ_CHECK(link.frameTotal == totalBefore && link.lastSeq == seqBefore);
            return r;
        }
        // The count moves on by the forward distance between sequence numbers.
        FUZZ_CHECK(link.frameTotal - totalBefore == (link.lastSeq + 4 - seqBefore) % 4);
        FUZZ_CHECK((header == kUnset) == (frame == kUnset));
        FUZZ_CHECK(r == 0 || header != kUnset);
        if (header != kUnset) {
            FUZZ_CHECK(header <= 0x1F);
            FUZZ_CHECK(frame == link.frameTotal);
        } else {
            FUZZ_CHECK(link.frameTotal == totalBefore && link.lastSeq == seqBefore);
        }
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PtyPair pty = openPty();
    static RS485TTYImpl& link = *new RS485TTYImpl(pty.slave, 115);
    // Every input starts on a quiet line with an empty stream.
    ::tcflush(pty.slave, TCIFLUSH);
    link.resetData();

    FuzzInput in(data, size);
    Reader reader{link, in.byte()};
    std::size_t streamed = 0;
    while (in.remaining() > 0 && streamed < kMaxStream) {
        const std::uint8_t head = in.byte();
        const Bytes chunk = in.bytes(head & 0x7F);
        streamed += chunk.size();
        deliver(pty, chunk);
        for (int call = 0; call <= head >> 7; ++call)
            reader.call();
    }
    // Every byte left makes progress or stays put; a call that changes
    // nothing means the stream has run dry.
    for (std::size_t calls = 0; calls < 2 * kMaxStream; ++calls) {
        const auto held = link.rxCount;
        const int waiting = pendingInput(pty.slave);
        if (reader.call() == 0 && link.rxCount == held && waiting == 0)
            break;
    }
    return 0;
}
