// The one-line record of an exchange that ends up in a link's logstr.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange.h"
#include "fake_link.h"

namespace {

using Log = BaseRS485::RS485log;

// Tests pass their own length with this array, so a log may cover two, one or none of its bytes.
const unsigned char kRequest[] = {0x01, 0x02};

// Runs one log over the request 01 02 to its end and returns the text.
std::string logOf(const std::function<void(Log&)>& outcome) {
    FakeLink link;
    {
        // The inner block destroys the log before logstr is read, because the text reaches the
        // link only when the log ends.
        Log log(kRequest, 2, &link);
        outcome(log);
    }
    return link.logstr;
}

struct OutcomeCase {
    const char* name;
    std::function<void(Log&)> outcome;
    const char* text;
};

TEST(ExchangeLog, RecordsRequestAndOutcome) {
    // Static storage lets the lambdas below use the array without capturing it.
    static const unsigned char data[] = {0x2A, 0xFF};
    // Each item in the text, arrows included, is followed by one blank, so every expected string
    // ends in a blank. A count of 0 or -1 adds nothing after the arrow.
    const OutcomeCase cases[] = {
        {"data answer", [](Log& l) { l.log(data, 2); }, "-> 01 02 <- 2a ff "},
        {"data answer without data", [](Log& l) { l.log(data, 0); }, "-> 01 02 <- "},
        {"negative count", [](Log& l) { l.log(data, -1); }, "-> 01 02 <- "},
        {"NOD", [](Log& l) { l.log(Signal::abbrev(0xA5)); }, "-> 01 02 <- NOD "},
        {"DSC", [](Log& l) { l.log(Signal::abbrev(0x84)); }, "-> 01 02 <- DSC "},
        {"EER", [](Log& l) { l.log(Signal::abbrev(0x83)); }, "-> 01 02 <- EER "},
        {"signal without a record", [](Log& l) { l.log(Signal::abbrev(0x81)); },
         "-> 01 02 <- EER "},
        {"nothing recorded", [](Log&) {}, "-> 01 02 <- "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logOf(c.outcome), c.text) << c.name;
}

TEST(ExchangeLog, EmptyRequestGoesStraightToSeparator) {
    const unsigned char data[] = {0x2A};
    // Two bytes are there to read, so a 01 in the text would mean the length was not respected.
    for (int len : {0, -1}) {
        FakeLink link;
        {
            Log log(kRequest, len, &link);
            log.log(data, 1);
        }
        EXPECT_EQ(link.logstr, "-> <- 2a ") << "length " << len;
    }
}

TEST(ExchangeLog, BytesKeepTwoLowercaseDigits) {
    // 05, 00 and 0f lose a digit if zero padding is dropped; ab and c0 show the letter case.
    const unsigned char request[] = {0x05, 0x00, 0xAB};
    const unsigned char data[] = {0x0F, 0xC0};
    FakeLink link;
    {
        Log log(request, 3, &link);
        log.log(data, 2);
    }
    EXPECT_EQ(link.logstr, "-> 05 00 ab <- 0f c0 ");
}

TEST(ExchangeLog, HoldsLargestRequestAndAnswerWhole) {
    // At three characters a byte plus two arrows of three, the text is 3 + 384 + 3 + 372 = 762
    // characters long.
    Bytes request(128), answer(124);
    std::string expected = "-> ";
    for (std::size_t i = 0; i < request.size(); ++i) {
        request[i] = static_cast<unsigned char>(i);
        expected += hex(&request[i], 1) + " ";
    }
    expected += "<- ";
    for (std::size_t i = 0; i < answer.size(); ++i) {
        // Answer bytes run from ff down to 84 and request bytes from 00 up to 7f, so no value
        // occurs in both and a mixed-up or cut part shows.
        answer[i] = static_cast<unsigned char>(0xFF - i);
        expected += hex(&answer[i], 1) + " ";
    }
    FakeLink link;
    {
        Log log(request.data(), 128, &link);
        log.log(answer.data(), 124);
    }
    EXPECT_EQ(link.logstr, expected);
}

TEST(ExchangeLog, ReplacesPreviousTextWhenItEnds) {
    FakeLink link;
    link.logstr = "-> 09 09 <- ACK ";
    {
        Log log(kRequest, 2, &link);
        log.log(Signal::abbrev(0xD2));
        // log() must leave the link alone; the old text stays until the destructor runs.
        EXPECT_EQ(link.logstr, "-> 09 09 <- ACK ") << "changed before the exchange ended";
    }
    EXPECT_EQ(link.logstr, "-> 01 02 <- ACW ");

    // A second exchange on the same link: replaced, not appended.
    {
        Log log(kRequest, 1, &link);
    }
    EXPECT_EQ(link.logstr, "-> 01 <- ");
}

TEST(ExchangeLog, IsWrittenWhenAnExceptionLeaves) {
    FakeLink link;
    link.logstr = "stale";
    // Unwinding destroys the log before the exception is caught, so the request is recorded with
    // an empty outcome in place of the old text.
    EXPECT_THROW(
        {
            Log log(kRequest, 2, &link);
            throw BaseRS485::ErrFatal("Interrupted system call");
        },
        BaseRS485::ErrFatal);
    EXPECT_EQ(link.logstr, "-> 01 02 <- ");
}

TEST(ExchangeLog, SetLogstrReplacesTheTextAsGiven) {
    FakeLink link;
    link.logstr = "old text";
    Log::set_logstr(&link, "-> 01 <- ");
    EXPECT_EQ(link.logstr, "-> 01 <- ");
}

}  // namespace
