// A line that takes no bytes: the request cannot be written (the module's
// side of a pseudo-terminal has stopped reading, so its buffer is full) or
// the driver holds what was written (a port stopped by CTS). The call ends
// with ErrFatal once the request's time on the wire plus 250 ms has passed,
// never before, what was left of the request is discarded, and the link
// works again once the line moves. A line slow but moving is not failed.
//
// Under load the call can end late, never early: the tests assert the
// message and the least time, and a watchdog stands in for "at all".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "held_output.h"
#include "open_record.h"
#include "pty.h"

namespace {

using namespace ptytest;
using std::chrono::milliseconds;

const Bytes kRequest = fromHex("01 02");
const std::string kRequestFrame = "01 02 1B C0";

std::string takesNoBytes(int ms) {
    return "The line takes no bytes: the request could not be sent within " + std::to_string(ms) +
           " ms";
}
const std::string kSilence = "returned " + std::to_string(Signal::DSC);

struct Outcome {
    std::string text;  // the ErrFatal message, or "returned <result>"
    Clock::duration took;
};

Outcome transact(BaseRS485& link, const Bytes& request) {
    Watchdog watchdog("a transaction on a line that takes no bytes");
    std::array<unsigned char, BaseRS485::BufSize> dst{};
    const auto start = Clock::now();
    std::string text;
    try {
        text = "returned " + std::to_string(link.transaction(request.data(),
                                                             static_cast<unsigned>(request.size()),
                                                             dst.data(), BaseRS485::BufSize));
    } catch (const BaseRS485::ErrFatal& e) {
        text = e.what();
    }
    return {text, Clock::now() - start};
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

TEST(StuckLine, TheLimitIsTheFramesTimeOnTheWirePlusTheMargin) {
    struct Case {
        std::size_t frameLen;
        long bitsPerSecond;
        int limitMs;
    };
    // 127 bytes are 1270 bits: 11.02 ms at 115200 bit/s, 1.38 ms at 921600.
    const Case cases[] = {
        {4, 115200, 251}, {127, 115200, 262}, {127, 230400, 256},
        {127, 921600, 252}, {128, 921600, 252}, {0, 115200, 250},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RS485TTYImpl::sendLimitMs(c.frameLen, c.bitsPerSecond), c.limitMs)
            << c.frameLen << " bytes at " << c.bitsPerSecond;
}

// The module's side stops reading: the request cannot be written at all.
// The limit follows the frame's length and the line's rate.
TEST(StuckLine, ARequestThatCannotBeWrittenFailsAtItsLimit) {
    struct Case {
        int rate;        // kbit/s
        std::size_t len;  // request bytes, none escaped: a frame of len + 2 or 3
        int limitMs;
    };
    const Case cases[] = {{115, 2, 251}, {115, 125, 262}, {921, 125, 252}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " kbit/s, " + std::to_string(c.len) + " bytes");
        Pty pty;
        auto link = openLink(pty, c.rate);
        fillLine(pty);
        const Bytes request = fromHex("01 02") + repeated(0x11, c.len - 2);

        const Outcome out = transact(*link, request);
        EXPECT_EQ(out.text, takesNoBytes(c.limitMs));
        EXPECT_GE(ms(out.took), c.limitMs) << "failed early";
        EXPECT_EQ(link->txCount, 0u) << "counted as sent";
        std::string logged = "-> " + hex(request) + " <- ";
        std::transform(logged.begin(), logged.end(), logged.begin(), ::tolower);
        EXPECT_EQ(link->logstr, logged) << "an outcome was logged";
    }
}

// Once the module's side reads again, the next call goes through, and its
// request comes alone: what the line held when the call gave up was
// discarded, so nothing of it goes out ahead of the next request.
TEST(StuckLine, TheLinkWorksAgainOnceTheLineMoves) {
    Pty pty;
    auto link = openLink(pty);
    const std::size_t filled = fillLine(pty);
    ASSERT_EQ(transact(*link, kRequest).text, takesNoBytes(251));

    const Bytes held = drainInput(pty.masterFd().get());
    EXPECT_LT(held.size(), filled) << "the line's queue was not discarded";
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](unsigned char b) { return b == kFill; }))
        << "request bytes went out after the call gave up";

    const Exchange ex = exchangeWith(pty.masterFd(), link->fd, Device::answer("87 C0"), [&] {
        return link->transaction(kRequest.data(), 2, link->reply.data(), BaseRS485::BufSize);
    });
    EXPECT_EQ(ex.result, Signal::ACK);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), kRequestFrame);
    EXPECT_EQ(link->txCount, ex.attempts);
}

// A line that holds the request for more than half its limit and then takes
// it: the call waits for the module's answer as on any line. Had the
// module's side come later than the limit (a loaded machine), the call may
// fail, but not before the limit.
TEST(StuckLine, ALineSlowButMovingIsNotFailed) {
    constexpr auto kHeld = milliseconds(150);
    Pty pty;
    auto link = openLink(pty);
    fillLine(pty);
    std::atomic<bool> over{false};
    std::optional<Bytes> frame;
    std::thread module = quietThread([&] {
        std::this_thread::sleep_for(kHeld);
        frame = readFrame(pty.masterFd().get(), Clock::now() + kPatience);
        while (!over)
            drainInput(pty.masterFd().get());
    });
    const Outcome out = transact(*link, kRequest);
    over = true;
    module.join();
    if (out.text == takesNoBytes(251)) {
        EXPECT_GE(ms(out.took), 251) << "failed early";
    } else {
        EXPECT_EQ(out.text, kSilence);
        ASSERT_TRUE(frame.has_value());
        ASSERT_GE(frame->size(), 4u);
        EXPECT_EQ(hex(Bytes(frame->end() - 4, frame->end())), kRequestFrame);
        EXPECT_EQ(link->txCount, 1u);
    }
}

// A line with little room takes a few bytes at each write: the request
// goes out whole and in order, one piece after another.
TEST(StuckLine, AWriteCutShortIsFollowedByTheRest) {
    Pty pty;
    OpenRecord record(pty.slavePath());
    auto link = openLink(pty);
    record.limitWrites(1);
    const Bytes request = fromHex("01 02") + repeated(0x11, 121) + fromHex("DB");
    Bytes frame(2 * request.size() + 3);
    frame.resize(encodeFrame(request.data(), request.size(), frame.data()));
    const Exchange ex = exchangeWith(pty.masterFd(), link->fd, Device::answer("87 C0"), [&] {
        return link->transaction(request.data(), static_cast<unsigned>(request.size()),
                                 link->reply.data(), BaseRS485::BufSize);
    });
    EXPECT_EQ(ex.result, Signal::ACK);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), hex(frame));
    const std::vector<IoCall> calls = record.ioCalls();
    EXPECT_GE(std::count_if(calls.begin(), calls.end(), [](const IoCall& c) { return c.write; }),
              static_cast<long>(frame.size()));
}

// The request is written, but the driver does not send it: its output queue
// stays full. Held for good, the call fails at the limit; released within
// it, the call goes on.
TEST(StuckLine, ARequestTheDriverHoldsFailsAtItsLimitUnlessItMovesInTime) {
    struct Case {
        const char* name;
        std::optional<milliseconds> releasedAfter;
    };
    const Case cases[] = {{"held", std::nullopt}, {"released", milliseconds(150)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        auto link = openLink(pty);
        HeldOutput output(link->fd, 4);
        std::thread port = quietThread([&] {
            if (c.releasedAfter) {
                std::this_thread::sleep_for(*c.releasedAfter);
                output.release();
            }
        });
        const Outcome out = transact(*link, kRequest);
        port.join();
        const std::optional<Bytes> request = readFrame(pty.masterFd().get(), Clock::now() + kPatience);
        if (!c.releasedAfter || out.text == takesNoBytes(251)) {
            EXPECT_EQ(out.text, takesNoBytes(251));
            EXPECT_GE(ms(out.took), 251) << "failed early";
            EXPECT_EQ(link->txCount, 0u);
        } else {
            EXPECT_EQ(out.text, kSilence);
            EXPECT_EQ(link->txCount, 1u);
            ASSERT_TRUE(request.has_value());
            EXPECT_EQ(hex(*request), kRequestFrame);
        }
    }
}

}  // namespace
