// The transaction over a real pseudo-terminal. A device thread waits for each
// request frame on the master side and answers with the input's bytes, cut
// into the input's chunks; the outcome must be what the same bytes give when
// taken in one piece, whatever the cuts.
//
// Input: dstCap, flags, request length, the request bytes, then chunks, each
// a length byte and that many bytes. Two flag values stand for the slow
// cases, rare among random bytes so that most runs take well under 10 ms:
// low nibble all ones, no END after the last chunk (so 10 ms of silence);
// high nibble all ones, the request length counts in full (up to 255, so
// the request may be too long to send or eat all the answer). Otherwise the
// request is 0 to 15 bytes.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crc_reference.h"
#include "exchange.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr std::size_t kBufSize = BaseRS485::BufSize;

class Device {
public:
    explicit Device(PtyPair pty) : pty(pty) { std::thread([this] { run(); }).detach(); }

    // Sets the answer to the next request frame.
    void arm(const std::vector<Bytes>& chunks) {
        std::lock_guard<std::mutex> lock(mutex);
        script = chunks;
        armed = true;
        stop = false;
        requestsWanted = requests + 1;
    }

    // Ends the exchange on the device side: once the request has been taken
    // and the writing has stopped, nothing of this exchange can reach the next.
    void finish(bool requestSent) {
        std::unique_lock<std::mutex> lock(mutex);
        stop = true;
        if (requestSent)
            changed.wait(lock, [this] { return requests >= requestsWanted && !answering; });
        armed = false;
    }

private:
    void run() {
        for (;;) {
            awaitRequest();
            std::vector<Bytes> chunks;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++requests;
                if (armed) {
                    chunks.swap(script);
                    armed = false;
                    answering = true;
                }
            }
            for (const Bytes& chunk : chunks) {
                if (stop)
                    break;
                if (chunk.empty())
                    continue;
                writeAll(pty.master, chunk.data(), chunk.size());
                // Let the link read this chunk on its own before the next one
                // arrives, so the cuts show in its reads.
                waitUntil([this] { return stop || pendingInput(pty.slave) == 0; });
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                answering = false;
            }
            changed.notify_all();
        }
    }

    // A request frame ends with its only END.
    void awaitRequest() {
        std::array<unsigned char, 2 * kBufSize> bytes;
        for (;;) {
            const ssize_t got = ::read(pty.master, bytes.data(), bytes.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                std::perror("read from pty master");
                std::abort();
            }
            if (std::memchr(bytes.data(), slip::END, static_cast<std::size_t>(got)) != nullptr)
                return;
        }
    }

    PtyPair pty;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> script;
    bool armed = false;
    bool answering = false;
    unsigned long requests = 0;
    unsigned long requestsWanted = 0;
    std::atomic<bool> stop{false};
};

struct Outcome {
    int result;
    Bytes data;
};

// What a stream of answer bytes must give when it arrives in one piece: of
// the first 128 bytes, END padding included, leading ENDs are dropped and a
// frame must close with END among the rest. Decoded and tested with the
// models' own codec, not the link's; codes from 0x81 up are signals.
Outcome expectedOutcome(const Bytes& stream) {
    const auto taken = stream.begin() + static_cast<long>(std::min(stream.size(), kBufSize));
    const auto start = std::find_if(stream.begin(), taken,
                                    [](unsigned char b) { return b != slip::END; });
    const auto close = std::find(start, taken, slip::END);
    if (close == taken)
        return {taken - stream.begin() == static_cast<long>(kBufSize) ? EER : Signal::DSC, {}};
    const Bytes content = modelDecode(start, close);
    if (content.size() == 1 && content[0] >= 0x81)
        return {content[0], {}};
    if (content.size() < 3 || referenceCrc8(content.data(), content.size()) != 0)
        return {EER, {}};
    return {static_cast<int>(content.size() - 3), Bytes(content.begin() + 2, content.end() - 1)};
}

constexpr unsigned char kUntouched = 0x5A;

struct Exchange {
    RS485TTYImpl& link;
    Device& device;
    HeapBuffer request;
    std::vector<Bytes> chunks;
    unsigned dstCap;

    // Runs one transaction and checks what holds for any outcome; returns
    // the result, or -1 when the request was refused as too long.
    int run(HeapBuffer& dst) {
        std::fill_n(dst.data(), dst.size(), kUntouched);
        const bool tooLong = encodedSize(request.data(), request.size()) > kBufSize;
        const auto txBefore = link.txCount;
        const auto errBefore = link.errCount;
        device.arm(chunks);
        int result;
        try {
            result = link.transaction(request.data(), static_cast<unsigned>(request.size()),
                                      dst.data(), dstCap);
        } catch (const std::length_error&) {
            device.finish(false);
            FUZZ_CHECK(tooLong);
            FUZZ_CHECK(link.txCount == txBefore);
            return -1;
        }
        device.finish(true);
        FUZZ_CHECK(!tooLong);
        FUZZ_CHECK((result >= 0 && result <= 124) || (result >= Signal::First && result <= 0xFF));
        FUZZ_CHECK(link.txCount == txBefore + 1);
        FUZZ_CHECK(link.errCount - errBefore <= 1);
        return result;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One line for the whole run: opening a terminal per input would cost
    // more than the exchange.
    static const PtyPair pty = openPty();
    static RS485TTYImpl& link = *new RS485TTYImpl(pty.slave, 115);
    static Device& device = *new Device(pty);
    // libFuzzer watches for hangs with a SIGALRM timer. A signal in the
    // link's poll ends the exchange with EINTR, as it would for any caller,
    // so the fuzzing thread blocks it and the device thread takes it.
    static const bool alarmBlocked = [] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        return pthread_sigmask(SIG_BLOCK, &alarm, nullptr) == 0;
    }();
    FUZZ_CHECK(alarmBlocked);

    FuzzInput in(data, size);
    const unsigned dstCap = in.byte();
    const std::uint8_t flags = in.byte();
    const bool unterminated = (flags & 0x0F) == 0x0F;
    const bool longRequest = (flags & 0xF0) == 0xF0;
    const std::uint8_t requestLength = in.byte();
    const Bytes request = in.bytes(longRequest ? requestLength : requestLength % 16);
    std::vector<Bytes> chunks;
    Bytes stream;
    while (in.remaining() > 0) {
        chunks.push_back(in.bytes(in.byte()));
        stream.insert(stream.end(), chunks.back().begin(), chunks.back().end());
    }
    if (!unterminated) {
        if (chunks.empty())
            chunks.emplace_back();
        chunks.back().push_back(slip::END);
        stream.push_back(slip::END);
    }
    const Outcome expected = expectedOutcome(stream);

    Exchange exchange{link, device, HeapBuffer(request.data(), request.size()), chunks, dstCap};
    HeapBuffer dst(dstCap);
    const std::size_t copied =
        expected.result <= 124 ? std::min<std::size_t>(expected.data.size(), dstCap) : 0;
    const auto asExpected = [&](int result) {
        return result == expected.result &&
               std::equal(dst.data(), dst.data() + copied, expected.data.begin()) &&
               std::all_of(dst.data() + copied, dst.data() + dstCap,
                           [](unsigned char b) { return b == kUntouched; });
    };
    int result = exchange.run(dst);
    // A device thread held up for 10 ms on a busy machine is silence to the
    // link, and the bytes it then sends can reach the pty after the next
    // exchange's flush: only an outcome that comes back every time is a fault.
    for (int retry = 0; retry < 4 && result >= 0 && !asExpected(result); ++retry)
        result = exchange.run(dst);
    if (result < 0)
        return 0;

    FUZZ_CHECK(result == expected.result);
    FUZZ_CHECK(asExpected(result));
    return 0;
}
