// The 10 ms rule from both sides: a module that turns the request around in
// a few milliseconds, or pauses a few milliseconds inside its answer, is
// heard; 30 ms of silence, before or inside the answer, is no answer (DSC).
//
// A loaded machine can make the device or the link late, never early, so
// each side is asserted only where lateness cannot break it:
// - a short pause that still ends in DSC counts only when the answer was
//   left unread, that is when the device was late, and is then repeated
//   (exchangeWith);
// - for a long pause the device holds the rest back until the call has
//   returned, which makes DSC certain, but not beyond kHoldCap, well inside
//   the 250 ms a too patient link would wait. An answer taken after the cap
//   ran out is repeated, since a link starved of CPU for that long could
//   take it too; one taken every time is a fault.
#include <gtest/gtest.h>

#include <thread>

#include "pty.h"

namespace {

using namespace ptytest;
using std::chrono::milliseconds;

constexpr auto kShortPause = milliseconds(3);
constexpr auto kLongPause = milliseconds(30);
constexpr auto kHoldCap = milliseconds(120);

const Bytes kRequest = fromHex("01 02");

struct PauseCase {
    const char* name;
    Bytes before;  // sent at once; the pause follows once the link has read it
    Bytes after;   // sent after the pause
    unsigned char data;  // the answer's one data byte
};

std::ostream& operator<<(std::ostream& os, const PauseCase& c) { return os << c.name; }

const PauseCase kPauses[] = {
    {"turnaround", {}, fromHex("01 02 2A 97 C0"), 0x2A},
    {"inside_the_header", fromHex("01"), fromHex("02 2A 97 C0"), 0x2A},
    {"before_the_crc", fromHex("01 02 2A"), fromHex("97 C0"), 0x2A},
    {"inside_an_escape", fromHex("01 02 DB"), fromHex("DC 0F C0"), 0xC0},
};

class SilenceRuleTest : public ::testing::TestWithParam<PauseCase> {
protected:
    int call() {
        dst.fill(0);
        return link->transaction(kRequest.data(), 2, dst.data(), BaseRS485::BufSize);
    }

    // Sends the part before the pause; false when the call ended before the
    // link read it (the device was late).
    bool sendBefore(Device& d) {
        const PauseCase& c = GetParam();
        if (c.before.empty())
            return true;
        d.write(c.before);
        return waitTaken(pty.observer(), [&d] { return d.callIsOver(); });
    }

    Watchdog watchdog{"a test of the silence rule", 12 * kPatience};
    Pty pty;
    std::unique_ptr<RS485TTYImpl> link = openLink(pty);
    std::array<unsigned char, BaseRS485::BufSize> dst{};
};

TEST_P(SilenceRuleTest, AShortPauseIsHeard) {
    const PauseCase& c = GetParam();
    const Exchange ex = exchangeWith(pty.masterFd(), link->fd,
                                     [this, &c](Device& d) {
                                         if (!sendBefore(d))
                                             return;
                                         std::this_thread::sleep_for(kShortPause);
                                         d.write(c.after);
                                     },
                                     [this] { return call(); });
    EXPECT_EQ(ex.result, 1) << "after " << ex.attempts << " attempts";
    EXPECT_EQ(dst[0], c.data);
    EXPECT_EQ(link->errCount, ex.attempts - 1);
}

TEST_P(SilenceRuleTest, ALongPauseIsSilence) {
    const PauseCase& c = GetParam();
    int result = -1;
    std::uint32_t attempt = 0;
    bool heldUntilReturn = false;
    while (attempt < kAttempts) {
        ++attempt;
        heldUntilReturn = false;
        Device device(pty, [this, &c, &heldUntilReturn](Device& d) {
            if (!sendBefore(d))
                return;
            const auto paused = Clock::now();
            std::this_thread::sleep_for(kLongPause);
            heldUntilReturn = d.waitCallReturned(paused + kHoldCap);
            d.write(c.after);
        });
        result = call();
        device.callReturned();
        device.request();  // joins: heldUntilReturn is settled
        if (result == Signal::DSC || heldUntilReturn)
            break;
    }
    EXPECT_EQ(result, Signal::DSC) << "after " << attempt << " attempts; the answer was "
                                   << (heldUntilReturn ? "held until the call returned"
                                                       : "sent while the call still waited");
    EXPECT_EQ(link->logstr, "-> 01 02 <- DSC ");
    EXPECT_EQ(link->txCount, attempt);
}

INSTANTIATE_TEST_SUITE_P(Pauses, SilenceRuleTest, ::testing::ValuesIn(kPauses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
