// The stream reader over a real pseudo-terminal, against a model of it. The
// input's chunks arrive one after another, readData is called after each,
// and at the end until the line and the buffer run dry. Every call must give
// what the model gives: the result, the outputs, what is written to the
// values and nothing beyond, the bytes taken off the line and held, and the
// sequence count. The model has its own SLIP decoder and the reference
// CRC-8, so a fault shared with the link's codec cannot hide.
//
// Input: maxBytes, then chunks, each a head byte (bits 0-6: length, bit 7:
// call readData twice after it) and that many bytes.
#include <deque>

#include <termios.h>

#include "crc_reference.h"
#include "exchange.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr std::size_t kBufSize = BaseRS485::BufSize;
// Well inside the terminal's input queue, so every chunk is accepted whole.
constexpr std::size_t kMaxStream = 2048;
constexpr unsigned kUnset = 0xDEADBEEF;
constexpr unsigned char kUntouched = 0x5A;
constexpr unsigned char kEnd = 0xC0;
constexpr int kBroken = 131;

// Writes a chunk to the device side and waits until the link can read it
// all: the model assumes every chunk is there when readData runs.
void deliver(const PtyPair& pty, const Bytes& chunk) {
    if (chunk.empty())
        return;
    const int before = pendingInput(pty.slave);
    writeAll(pty.master, chunk.data(), chunk.size());
    const int wanted = before + static_cast<int>(chunk.size());
    FUZZ_CHECK(waitUntil([&] { return pendingInput(pty.slave) >= wanted; },
                         std::chrono::seconds(10)));
}

struct Outcome {
    int result = 0;
    unsigned header = kUnset;
    unsigned frame = kUnset;
    Bytes data;  // what the values receive
};

Outcome broken() {
    Outcome out;
    out.result = kBroken;
    return out;
}

// What the reader must do, call by call.
class Model {
public:
    explicit Model(unsigned maxBytes) : maxBytes(maxBytes) {}

    void delivered(const Bytes& chunk) { line.insert(line.end(), chunk.begin(), chunk.end()); }

    Outcome call() {
        // One read takes whatever waits on the line, as much as fits.
        if (line.empty() && held.empty())
            return {};
        const std::size_t taken = std::min(line.size(), kBufSize - held.size());
        held.insert(held.end(), line.begin(), line.begin() + static_cast<long>(taken));
        line.erase(line.begin(), line.begin() + static_cast<long>(taken));

        // END bytes ahead of a frame are padding.
        while (!held.empty() && held.front() == kEnd)
            held.pop_front();
        const auto end = std::find(held.begin(), held.end(), kEnd);
        if (end == held.end()) {
            if (held.size() < kBufSize)
                return {};
            // A full buffer without an END can never complete.
            held.clear();
            return broken();
        }
        const Bytes content = modelDecode(held.begin(), end);
        held.erase(held.begin(), end + 1);
        if (content.size() < 3 || referenceCrc8(content.data(), content.size()) != 0)
            return broken();

        const unsigned seq = (content[0] >> 5) & 3;
        total += (seq + 4 - lastSeq) % 4;
        lastSeq = seq;
        const std::size_t n = content.size() - 3;
        Outcome out{static_cast<int>(n / 2), content[0] & 0x1Fu, total, {}};
        out.data.assign(content.begin() + 2,
                        content.begin() + 2 + static_cast<long>(std::min<std::size_t>(n, maxBytes)));
        return out;
    }

    const unsigned maxBytes;
    std::deque<unsigned char> line;  // delivered, not yet read by the link
    std::deque<unsigned char> held;  // what the link's buffer must hold
    std::uint32_t lastSeq = 0;
    std::uint32_t total = 0;
};

// One readData call, checked against the model; returns its result.
int callAndCompare(RS485TTYImpl& link, const PtyPair& pty, Model& model) {
    const std::size_t shorts = (model.maxBytes + 1) / 2;
    std::unique_ptr<unsigned short[]> values(new unsigned short[shorts]);
    auto* const bytes = reinterpret_cast<unsigned char*>(values.get());
    std::fill_n(bytes, 2 * shorts, kUntouched);
    unsigned header = kUnset;
    unsigned frame = kUnset;

    const int r = link.readData(header, frame, values.get(), model.maxBytes);
    const Outcome want = model.call();

    FUZZ_CHECK(r == want.result);
    FUZZ_CHECK(header == want.header);
    FUZZ_CHECK(frame == want.frame);
    FUZZ_CHECK(std::equal(want.data.begin(), want.data.end(), bytes));
    FUZZ_CHECK(std::all_of(bytes + want.data.size(), bytes + 2 * shorts,
                           [](unsigned char b) { return b == kUntouched; }));
    FUZZ_CHECK(pendingInput(pty.slave) == static_cast<int>(model.line.size()));
    FUZZ_CHECK(link.rxCount == model.held.size());
    FUZZ_CHECK(std::equal(model.held.begin(), model.held.end(), link.rxBuf.begin()));
    FUZZ_CHECK(link.lastSeq == model.lastSeq);
    FUZZ_CHECK(link.frameTotal == model.total);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PtyPair pty = openPty();
    static RS485TTYImpl& link = *new RS485TTYImpl(pty.slave, 115);
    // Every input starts on a quiet line with an empty stream.
    ::tcflush(pty.slave, TCIFLUSH);
    link.resetData();

    FuzzInput in(data, size);
    Model model(in.byte());
    std::size_t streamed = 0;
    while (in.remaining() > 0 && streamed < kMaxStream) {
        const std::uint8_t head = in.byte();
        const Bytes chunk = in.bytes(head & 0x7F);
        streamed += chunk.size();
        deliver(pty, chunk);
        model.delivered(chunk);
        for (int call = 0; call <= head >> 7; ++call)
            callAndCompare(link, pty, model);
    }
    // Every frame left comes out; the model says when the stream has run dry.
    while (!model.line.empty() || !model.held.empty()) {
        const auto before = model.line.size() + model.held.size();
        callAndCompare(link, pty, model);
        if (model.line.size() + model.held.size() == before)
            break;
    }
    return 0;
}
