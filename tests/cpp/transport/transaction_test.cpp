// Request/reply exchanges over a pseudo-terminal, with a device thread that
// answers as soon as it has read the request (see exchangeWith for what
// happens when a loaded machine makes it late).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "pty.h"

namespace {

using namespace ptytest;

constexpr unsigned char kUntouched = 0xEE;
const Bytes kRequest = fromHex("01 02");

class TransactionTest : public ::testing::Test {
protected:
    TransactionTest() { dst.fill(kUntouched); }

    int call(const Bytes& req = kRequest, unsigned dstCap = BaseRS485::BufSize) {
        return link->transaction(req.data(), static_cast<unsigned>(req.size()), dst.data(), dstCap);
    }
    // An exchange with a device that answers at once; `before` runs ahead of
    // every attempt.
    Exchange exchange(const Device::Script& script, const Bytes& req = kRequest,
                      unsigned dstCap = BaseRS485::BufSize,
                      const std::function<void()>& before = {}) {
        return exchangeWith(pty.masterFd(), link->fd, script, [&] {
            dst.fill(kUntouched);
            if (before)
                before();
            return call(req, dstCap);
        });
    }
    // dst must hold `copied` and nothing beyond it.
    void expectCopied(const std::string& copied) {
        const Bytes want = fromHex(copied);
        EXPECT_EQ(hex(dst.data(), want.size()), hex(want));
        EXPECT_TRUE(std::all_of(dst.begin() + static_cast<long>(want.size()), dst.end(),
                                [](unsigned char b) { return b == kUntouched; }))
            << "bytes copied beyond the data: " << hex(dst.data(), dst.size());
    }

    // Outlives everything else: a call that blocks aborts the program.
    Watchdog watchdog{"a test of the suite", 12 * kPatience};
    Pty pty;
    std::unique_ptr<RS485TTYImpl> link = openLink(pty);
    std::array<unsigned char, BaseRS485::BufSize> dst;
};

// ---------------------------------------------------------------------------
// What comes back decides the result, what is copied, the log and the error
// counter.

struct AnswerCase {
    const char* name;
    Bytes answer;  // what the device writes once it has read the request
    int result;
    std::string copied;
    std::string log;
    std::uint32_t errors;  // exchanges the link itself ended with DSC or EER
};

std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }

// 124 data bytes 00 01 .. 7B: with header, CRC and END the answer fills all
// 128 bytes of the receive buffer.
Bytes largestData() {
    Bytes data;
    for (unsigned char b = 0; b < 124; ++b)
        data.push_back(b);
    return data;
}
const Bytes kLargestAnswer = fromHex("01 02") + largestData() + fromHex("B1 C0");

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const AnswerCase kAnswers[] = {
    {"data", fromHex("01 02 2A FF 1F C0"), 2, "2A FF", "-> 01 02 <- 2a ff ", 0},
    {"no_data", fromHex("01 02 1B C0"), 0, "", "-> 01 02 <- ", 0},
    {"leading_ends", fromHex("C0 C0 01 02 2A 97 C0"), 1, "2A", "-> 01 02 <- 2a ", 0},
    {"escaped_data", fromHex("01 02 DB DC DB DD 22 C0"), 2, "C0 DB", "-> 01 02 <- c0 db ", 0},
    {"bytes_after_end", fromHex("01 02 2A 97 C0 55 66 C0"), 1, "2A", "-> 01 02 <- 2a ", 0},
    {"largest", kLargestAnswer, 124, hex(largestData()),
     "-> 01 02 <- " + lower(hex(largestData())) + " ", 0},
    {"ack", fromHex("87 C0"), 0x87, "", "-> 01 02 <- ACK ", 0},
    {"nod", fromHex("A5 C0"), 0xA5, "", "-> 01 02 <- NOD ", 0},
    // Codes outside the table come back as they are; only the log says EER.
    {"unknown_81", fromHex("81 C0"), 0x81, "", "-> 01 02 <- EER ", 0},
    {"unknown_ff", fromHex("FF C0"), 0xFF, "", "-> 01 02 <- EER ", 0},
    // Signals start at 0x81: a lone 0x80 is a broken frame, the link's own EER.
    {"lone_80", fromHex("80 C0"), EER, "", "-> 01 02 <- EER ", 1},
    // A module may send the link's own verdicts; they are not the link's errors.
    {"module_eer", fromHex("83 C0"), EER, "", "-> 01 02 <- EER ", 0},
    {"module_dsc", fromHex("84 C0"), Signal::DSC, "", "-> 01 02 <- DSC ", 0},
    {"bad_crc", fromHex("01 02 2A 98 C0"), EER, "", "-> 01 02 <- EER ", 1},
    // Good CRC but no room for two header bytes and a CRC.
    {"single_zero", fromHex("00 C0"), EER, "", "-> 01 02 <- EER ", 1},
    {"byte_and_crc", fromHex("05 1B C0"), EER, "", "-> 01 02 <- EER ", 1},
    {"no_end_in_128", repeated(0x01, 128), EER, "", "-> 01 02 <- EER ", 1},
    {"end_as_129th", repeated(0x01, 128) + fromHex("C0"), EER, "", "-> 01 02 <- EER ", 1},
    {"silence", {}, Signal::DSC, "", "-> 01 02 <- DSC ", 1},
    {"only_ends", fromHex("C0 C0 C0"), Signal::DSC, "", "-> 01 02 <- DSC ", 1},
    // END padding counts toward the 128 bytes an answer may take: a line
    // that babbles END bytes ends the call instead of holding it.
    {"padding_and_frame_in_128", repeated(0xC0, 123) + fromHex("01 02 2A 97 C0"), 1, "2A",
     "-> 01 02 <- 2a ", 0},
    {"padding_and_frame_in_129", repeated(0xC0, 124) + fromHex("01 02 2A 97 C0"), EER, "",
     "-> 01 02 <- EER ", 1},
    {"end_babble", repeated(0xC0, 128), EER, "", "-> 01 02 <- EER ", 1},
    {"stops_midway", fromHex("01 02 2A"), Signal::DSC, "", "-> 01 02 <- DSC ", 1},
};

class AnswerTest : public TransactionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, ResultCopyLogAndCounters) {
    const AnswerCase& c = GetParam();
    const Exchange ex = exchange(Device::answer(c.answer));

    EXPECT_EQ(ex.result, c.result);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), "01 02 1B C0");
    expectCopied(c.copied);
    EXPECT_EQ(link->logstr, c.log);
    // Every attempt sends one frame; a repeated one ended in DSC.
    EXPECT_EQ(link->txCount, ex.attempts);
    EXPECT_EQ(link->errCount, c.errors + ex.attempts - 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The request as it leaves the port, against fixed vectors.

struct WireCase {
    const char* name;
    Bytes request;
    const char* wire;
};

std::ostream& operator<<(std::ostream& os, const WireCase& c) { return os << c.name; }

std::string zeros(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "00 ";
    return s;
}

const WireCase kWires[] = {
    {"plain", fromHex("01 02"), "01 02 1B C0"},
    {"escaped_end", fromHex("C0 02"), "DB DC 02 E3 C0"},
    {"escaped_esc", fromHex("01 DB"), "01 DB DD 1A C0"},
    {"crc_is_end", fromHex("01 46"), "01 46 DB DC C0"},
    {"crc_is_esc", fromHex("01 43"), "01 43 DB DD C0"},
    {"empty", {}, "00 C0"},
    // 126 bytes, CRC and END fill the working buffer exactly.
    {"fills_buffer", repeated(0x00, 126), nullptr},
};

class WireTest : public TransactionTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, FrameOnTheWire) {
    const WireCase& c = GetParam();
    const Exchange ex = exchange(Device::answer("87 C0"), c.request);

    EXPECT_EQ(ex.result, Signal::ACK);
    const std::string wire = c.wire != nullptr ? c.wire : zeros(127) + "C0";
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), hex(fromHex(wire)));
    std::string log = "-> ";
    for (unsigned char b : c.request) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x ", b);
        log += two;
    }
    EXPECT_EQ(link->logstr, log + "<- ACK ");
}

INSTANTIATE_TEST_SUITE_P(Requests, WireTest, ::testing::ValuesIn(kWires),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests whose frame does not fit the working buffer are refused before
// the line is touched: pending input stays, nothing is sent, and the log
// still describes the exchange before.

struct OversizeCase {
    const char* name;
    Bytes request;
    const char* frameSize;
};

std::ostream& operator<<(std::ostream& os, const OversizeCase& c) { return os << c.name; }

const OversizeCase kOversize[] = {
    {"one_byte_too_many", repeated(0x00, 127), "129"},
    {"all_escaped", repeated(0xC0, 126), "255"},  // the CRC is C0 as well
    {"beyond_the_buffer", repeated(0x01, 200), "202"},
};

class OversizeTest : public TransactionTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, RefusedBeforeLogFlushOrWrite) {
    const OversizeCase& c = GetParam();
    const Exchange before = exchange(Device::answer("01 02 2A 97 C0"));
    ASSERT_EQ(before.result, 1);
    pty.send("55 66 C0");
    ASSERT_TRUE(waitInput(link->fd, 3));

    try {
        call(c.request);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.frameSize), std::string::npos) << what;
        EXPECT_NE(what.find("128"), std::string::npos) << what;
    }
    EXPECT_EQ(pendingInput(link->fd), 3) << "pending input was flushed";
    EXPECT_EQ(link->txCount, before.attempts);
    EXPECT_EQ(link->errCount, before.attempts - 1);
    EXPECT_EQ(link->logstr, "-> 01 02 <- 2a ");

    // Had any of the refused frame gone out, the device would read it first.
    const Exchange ex = exchange(Device::answer("87 C0"));
    EXPECT_EQ(ex.result, Signal::ACK);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), "01 02 1B C0");
}

INSTANTIATE_TEST_SUITE_P(Requests, OversizeTest, ::testing::ValuesIn(kOversize),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// The decoded content of an answer that failed its CRC test is kept (the
// engine tells garbage ahead of a whole answer by it); every other outcome,
// the next exchange's included, leaves none.
TEST_F(TransactionTest, ADamagedAnswerIsKeptAndNothingElseIs) {
    struct Case {
        const char* name;
        Bytes answer;
        std::string kept;
    };
    const Case cases[] = {
        {"bad_crc", fromHex("01 02 2A 98 C0"), "01 02 2A 98"},
        {"garbage_ahead", fromHex("55 DB DC 01 02 2A 97 C0"), "55 C0 01 02 2A 97"},
        {"good_after_damage", fromHex("01 02 2A 97 C0"), ""},
        {"byte_and_crc", fromHex("05 1B C0"), "05 1B"},
        {"signal", fromHex("87 C0"), ""},
        {"bad_crc_again", fromHex("01 02 2A 98 C0"), "01 02 2A 98"},
        {"silence", {}, ""},
        {"no_end_in_128", repeated(0x01, 128), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange(Device::answer(c.answer));
        EXPECT_EQ(hex(link->damaged.data(), link->damagedLength), c.kept.empty() ? "" : hex(fromHex(c.kept)));
    }
}

// Silence after bytes that never ended in an END is told apart: the
// modules may hold them as the start of a frame. Any other outcome, plain
// silence and END bytes alone included, is not.
TEST_F(TransactionTest, SilenceAfterAnUnendedFrameIsToldApart) {
    struct Case {
        const char* name;
        Bytes answer;
        int result;
        bool unended;
    };
    const Case cases[] = {
        {"stops_midway", fromHex("01 02 2A"), Signal::DSC, true},
        {"good", fromHex("01 02 2A 97 C0"), 1, false},
        {"garbage_alone", fromHex("55"), Signal::DSC, true},
        {"silence", {}, Signal::DSC, false},
        {"only_ends", fromHex("C0 C0"), Signal::DSC, false},
        {"bad_crc", fromHex("01 02 2A 98 C0"), EER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(Device::answer(c.answer)).result, c.result);
        EXPECT_EQ(link->unendedSilence, c.unended);
    }
}

// Asked for, one END goes ahead of the next request, and of that one alone;
// a request whose frame fills the working buffer goes without it rather
// than being refused.
TEST_F(TransactionTest, AnEndGoesAheadOfTheOneRequestAskedFor) {
    struct Case {
        const char* name;
        Bytes request;
        bool endFirst;
        std::string wire;  // what the device reads, the END ahead included
    };
    const Case cases[] = {
        {"asked", kRequest, true, "C0 01 02 1B C0"},
        {"once", kRequest, false, "01 02 1B C0"},
        {"escaped", fromHex("C0 02"), true, "C0 DB DC 02 E3 C0"},
        {"fills_buffer", repeated(0x00, 126), true, zeros(127) + "C0"},
    };
    bool asked = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rest;
        const Exchange ex = exchange(
            [&](Device& d) {
                if (c.wire.rfind("C0 ", 0) == 0) {  // the END alone was read as a frame: the request follows
                    const std::optional<Bytes> frame = readFrame(pty.masterFd().get(), Clock::now() + kPatience);
                    rest = frame.value_or(Bytes{});
                }
                d.write(fromHex("87 C0"));
            },
            c.request, BaseRS485::BufSize, [&] {
                link->endFirst = asked = c.endFirst;  // again for an attempt made again
                rest.clear();
            });
        EXPECT_EQ(ex.result, Signal::ACK);
        ASSERT_TRUE(ex.request.has_value());
        EXPECT_EQ(hex(*ex.request + rest), hex(fromHex(c.wire)));
        EXPECT_FALSE(link->endFirst) << "asked for " << asked << ", and still set after the request";
    }
}

TEST_F(TransactionTest, AnswerInPieces) {
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        int result;
        std::string copied;
    };
    const Case cases[] = {
        {"ends_apart", {fromHex("C0"), fromHex("C0 01 02"), fromHex("2A 97 C0")}, 1, "2A"},
        {"escape_split", {fromHex("01 02 DB"), fromHex("DC DB"), fromHex("DD 22 C0")}, 2, "C0 DB"},
        // 128 bytes with the END arriving last still make a complete answer.
        {"largest_end_last",
         {Bytes(kLargestAnswer.begin(), kLargestAnswer.end() - 1), fromHex("C0")},
         124,
         hex(largestData())},
        {"128_without_end", {repeated(0x01, 100), repeated(0x01, 28), fromHex("C0")}, EER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(Device::inPieces(c.pieces, pty.observer())).result, c.result);
        expectCopied(c.copied);
    }
}

TEST_F(TransactionTest, PendingInputIsNotTakenForTheAnswer) {
    // A complete, well-formed answer already waits before the request.
    const auto noise = [this] {
        pty.send("01 02 55 ED C0");
        ASSERT_TRUE(waitInput(link->fd, 5));
    };
    const Exchange ex =
        exchange(Device::answer("01 02 2A 97 C0"), kRequest, BaseRS485::BufSize, noise);
    EXPECT_EQ(ex.result, 1);
    expectCopied("2A");
}

TEST_F(TransactionTest, PauseInsideAnAnswerIsSilence) {
    // The rest of the answer is held back until the call has returned, so
    // the pause lasts as long as the call needs to notice it. Unless the
    // first part was read by then, the device was late (see exchangeWith)
    // and the attempt is repeated.
    std::uint32_t attempts = 0;
    bool firstPartRead = false;
    while (!firstPartRead && attempts < kAttempts) {
        ++attempts;
        Device device(pty, [](Device& d) {
            d.write(fromHex("01 02"));
            d.waitCallReturned();
            d.write(fromHex("2A 97 C0"));
        });
        EXPECT_EQ(call(), Signal::DSC);
        firstPartRead = !unreadInput(link->fd);
    }
    EXPECT_TRUE(firstPartRead);
    EXPECT_EQ(link->errCount, attempts);
    EXPECT_EQ(link->logstr, "-> 01 02 <- DSC ");
    expectCopied("");

    // The late rest now waits on the line; the next exchange must drop it.
    ASSERT_TRUE(waitInput(link->fd, 3));
    EXPECT_EQ(exchange(Device::answer("87 C0")).result, Signal::ACK);
}

TEST_F(TransactionTest, EndlessEndBabbleEndsTheCall) {
    // A device that sends an END byte every millisecond, well inside the
    // 10 ms rule, until the call returns or it gives up by itself. Late
    // bytes on a loaded machine can only end the call sooner, as DSC.
    constexpr auto kGiveUp = std::chrono::seconds(10);
    std::size_t sent = 0;
    bool gaveUp = false;
    {
        Device device(pty, [&](Device& d) {
            const auto deadline = Clock::now() + kGiveUp;
            while (!d.callIsOver()) {
                if (Clock::now() > deadline) {
                    gaveUp = true;
                    return;
                }
                d.write(fromHex("C0"));
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const int result = call();
        device.callReturned();
        device.request();
        EXPECT_TRUE(result == EER || result == Signal::DSC) << result;
        if (result == EER)
            EXPECT_GE(sent, BaseRS485::BufSize);
    }
    EXPECT_FALSE(gaveUp) << "the call lasted as long as the babble";
    EXPECT_EQ(link->errCount, 1u);
}

TEST_F(TransactionTest, EchoOfTheRequestIsTakenForTheAnswer) {
    EXPECT_EQ(exchange(Device::echo()).result, 0);
    expectCopied("");
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");
}

TEST_F(TransactionTest, SmallDestinationGetsOnlyItsCapacity) {
    EXPECT_EQ(exchange(Device::answer("01 02 11 22 33 44 14 C0"), kRequest, 2).result, 4);
    expectCopied("11 22");
    EXPECT_EQ(link->logstr, "-> 01 02 <- 11 22 33 44 ");
}

TEST_F(TransactionTest, CountersFollowTheExchanges) {
    struct Step {
        const char* answer;
        int result;
        std::uint32_t linkError;  // 1 when the link itself ends it with DSC or EER
    };
    const Step steps[] = {
        {"87 C0", Signal::ACK, 0},
        {"", Signal::DSC, 1},
        {"01 02 2A 98 C0", EER, 1},
        {"84 C0", Signal::DSC, 0},  // sent by the module: not a link error
        {"01 02 2A 97 C0", 1, 0},
    };
    std::uint32_t sent = 0, errors = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.answer);
        const Exchange ex = exchange(Device::answer(s.answer));
        EXPECT_EQ(ex.result, s.result);
        sent += ex.attempts;
        errors += s.linkError + ex.attempts - 1;
        EXPECT_EQ(link->txCount, sent);
        EXPECT_EQ(link->errCount, errors);
    }
}

TEST_F(TransactionTest, CommandOperationGoesThroughTheLine) {
    // askWord lays out 05 10, the module answers the word 0x1234.
    int value = 0;
    const auto askWord = [&] {
        try {
            value = link->askWord(5, BaseRS485::AWord{0x10});
            return 2;
        } catch (const BaseRS485::ErrSignal& e) {
            // Only a refusal for silence may be a late answer.
            return std::string(e.what()) == "DSC" ? Signal::DSC : -1;
        }
    };
    const Exchange ex =
        exchangeWith(pty.masterFd(), link->fd, Device::answer("05 10 34 12 3F C0"), askWord);
    EXPECT_EQ(ex.result, 2);
    EXPECT_EQ(value, 0x1234);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), "05 10 31 C0");
}

}  // namespace
