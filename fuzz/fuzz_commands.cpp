// The nine command operations over a link whose transaction answers with a
// result and reply bytes taken from the input, results outside the
// transaction's range included. Each operation must hand over the request
// laid out for it, accept exactly its results, build its value from the
// reply, and throw nothing but ErrSignal, the transaction's ErrFatal, or
// std::length_error for a request beyond the limits.
//
// Input: operations until the input ends, each an op byte (low nibble mod 9:
// which operation; bit 4: the transaction throws ErrFatal; bit 5: a 4-byte
// result instead of 1 byte), the result, a reply length and the reply bytes,
// the address (4 bytes), the command (4 bytes), then the operation's own
// arguments: a byte, a 16-bit word, a length byte and the raw bytes, or a
// 4-byte length, a size byte and the data.
#include <functional>

#include "exchange.h"
#include "support.h"

namespace {

constexpr std::size_t kBufSize = BaseRS485::BufSize;

struct Answer {
    int result = 0;
    Bytes reply;
    bool fatal = false;
};

class ScriptedLink final : public BaseRS485 {
public:
    int transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                    unsigned dstCap) override {
        FUZZ_CHECK(req == request.data() && dst == reply.data() && dstCap == kBufSize);
        FUZZ_CHECK(reqLen <= kBufSize);
        ++calls;
        sent.assign(req, req + reqLen);
        if (answer.fatal)
            throw ErrFatal("line failure");
        // All of dst, so every byte an operation reads from it is known.
        std::fill_n(dst, dstCap, 0);
        std::copy_n(answer.reply.begin(), std::min<std::size_t>(answer.reply.size(), dstCap), dst);
        return answer.result;
    }
    std::string protocol() override { return "scripted"; }
    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }

    Answer answer;
    int calls = 0;
    Bytes sent;
};

bool isSendAccepted(int r) { return r == Signal::ACK || r == Signal::ACY || r == Signal::ACW; }

void runOperation(ScriptedLink& link, FuzzInput& in) {
    const std::uint8_t op = in.byte();
    Answer answer;
    answer.fatal = (op & 0x10) != 0;
    answer.result = (op & 0x20) != 0 ? in.i32() : in.byte();
    answer.reply = in.bytes(in.byte());
    const int r = answer.result;
    const auto replyByte = [&answer](std::size_t i) -> int {
        return i < answer.reply.size() ? answer.reply[i] : 0;
    };
    const auto replyPrefix = [&answer](int n) {
        Bytes prefix(answer.reply.begin(),
                     answer.reply.begin() + std::min<std::size_t>(answer.reply.size(), n));
        prefix.resize(static_cast<std::size_t>(n), 0);
        return prefix;
    };

    const unsigned address = in.u32();
    const int command = in.i32();
    Bytes request{static_cast<unsigned char>(address), static_cast<unsigned char>(command)};
    bool accepted = false;
    bool beyondLimits = false;
    Bytes raw;
    std::function<void()> call;

    switch ((op & 0x0F) % 9) {
        case 0:
            accepted = r == 1;
            call = [&] {
                const int value = link.askByte(address, BaseRS485::AByte(command));
                FUZZ_CHECK(value == replyByte(0));
            };
            break;
        case 1:
            accepted = r == 2;
            call = [&] {
                const int value = link.askWord(address, BaseRS485::AWord(command));
                FUZZ_CHECK(value == replyByte(0) + 256 * replyByte(1));
            };
            break;
        case 2:
            accepted = r == 3;
            call = [&] {
                const int value = link.askLong(address, BaseRS485::ALong(command));
                const int bits = replyByte(0) | replyByte(1) << 8 | replyByte(2) << 16;
                FUZZ_CHECK(value == (bits & 0x800000 ? bits - 0x1000000 : bits));
            };
            break;
        case 3:
            accepted = (r >= 0 && r <= BaseRS485::MaxAnswerData) || r == Signal::NOD;
            call = [&] {
                const Bytes value = link.askData(address, BaseRS485::AData(command));
                FUZZ_CHECK(value == (r == Signal::NOD ? Bytes{} : replyPrefix(r)));
            };
            break;
        case 4:
            raw = in.bytes(in.byte());
            request = raw;
            beyondLimits = raw.size() > kBufSize;
            accepted = r >= 0 && r <= BaseRS485::MaxAnswerData;
            call = [&] {
                const Bytes value = link.askRaw(raw);
                FUZZ_CHECK(value == replyPrefix(r));
            };
            break;
        case 5:
            accepted = isSendAccepted(r);
            call = [&] {
                const int code = link.sendSimpleCommand(address, BaseRS485::SComm(command));
                FUZZ_CHECK(code == (r == Signal::ACW ? 1 : 0));
            };
            break;
        case 6: {
            const char argument = static_cast<char>(in.byte());
            request.push_back(static_cast<unsigned char>(argument));
            accepted = isSendAccepted(r);
            call = [&, argument] {
                const int code = link.sendByteCommand(address, BaseRS485::SByte(command), argument);
                FUZZ_CHECK(code == (r == Signal::ACW ? 1 : 0));
            };
            break;
        }
        case 7: {
            const auto low = in.byte();
            const auto high = in.byte();
            const auto argument = static_cast<short>(low | high << 8);
            request.push_back(low);
            request.push_back(high);
            accepted = isSendAccepted(r);
            call = [&, argument] {
                const int code = link.sendWordCommand(address, BaseRS485::SWord(command), argument);
                FUZZ_CHECK(code == (r == Signal::ACW ? 1 : 0));
            };
            break;
        }
        case 8: {
            const int length = in.i32();
            raw = in.bytes(in.byte());
            beyondLimits = length < 0 || length > static_cast<int>(kBufSize) - 2 ||
                           static_cast<std::size_t>(length) > raw.size();
            if (!beyondLimits) {
                request[1] = static_cast<unsigned char>(length);
                request.insert(request.end(), raw.begin(), raw.begin() + length);
            }
            accepted = isSendAccepted(r);
            call = [&, length] {
                const int code = link.sendData(address, BaseRS485::SData(length), raw);
                FUZZ_CHECK(code == (r == Signal::ACW ? 1 : 0));
            };
            break;
        }
    }

    link.answer = answer;
    link.calls = 0;
    try {
        call();
        FUZZ_CHECK(accepted && !answer.fatal && !beyondLimits);
    } catch (const BaseRS485::ErrSignal& e) {
        FUZZ_CHECK(!accepted && !answer.fatal && !beyondLimits);
        FUZZ_CHECK(e.what() == Signal::abbrev(r));
    } catch (const BaseRS485::ErrFatal&) {
        FUZZ_CHECK(answer.fatal && !beyondLimits);
    } catch (const std::length_error&) {
        // Refused before anything was sent.
        FUZZ_CHECK(beyondLimits && link.calls == 0);
        return;
    }
    FUZZ_CHECK(link.calls == 1);
    FUZZ_CHECK(link.sent == request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedLink link;
    FuzzInput in(data, size);
    while (in.remaining() > 0)
        runOperation(link, in);
    return 0;
}
