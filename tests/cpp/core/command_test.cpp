// The nine command operations over a scripted link: request layout, what
// each accepts from the transaction, and how requests that cannot fit are
// refused.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "exchange.h"
#include "fake_link.h"

namespace {

using B = BaseRS485;
using Call = std::function<void(B&)>;

// Fills the request buffer before a call, so that bytes the operation did not write can be
// recognised afterwards.
constexpr unsigned char kSentinel = 0xEE;
// Held as int because a transaction reports either a data count or one of these codes through the
// same int result.
constexpr int ACK = 0x87, NOD = 0xA5, ACN = 0xB4, ACY = 0xC3, ACW = 0xD2;
constexpr int DSC = 0x84, NAK = 0x96, COL = 0x86, UND = 0x90, EER_ = 0x83;

// What a caller sees: a return, or which exception with which message.
std::string outcome(const std::function<void()>& f) {
    // The first matching handler wins, so std::exception has to come last: std::length_error
    // derives from it and would otherwise be reported as "other exception".
    try {
        f();
        return "returned";
    } catch (const B::ErrSignal& e) {
        return std::string("ErrSignal ") + e.what();
    } catch (const B::ErrFatal& e) {
        return std::string("ErrFatal ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other exception ") + e.what();
    }
}

// Consecutive values make a shifted or truncated copy visible. counting(3, 0x50) gives 50 51 52;
// past FF the values wrap to 00.
Bytes counting(std::size_t n, unsigned char first = 0) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

// Both ends are included: 0 is a valid answer without data, and MaxAnswerData is the largest count
// still accepted.
std::set<int> dataCounts() {
    std::set<int> counts;
    for (int r = 0; r <= B::MaxAnswerData; ++r)
        counts.insert(r);
    return counts;
}

// One operation with valid arguments, and the transaction results on which it must return
// normally. Any other result has to surface as ErrSignal.
struct Op {
    const char* name;
    Call call;
    std::set<int> accepted;
};

const std::set<int> kSendAccepts = {ACK, ACY, ACW};

const std::vector<Op>& ops() {
    // Built on the first call, which comes from a test body, so kSendAccepts is already
    // initialised when it is copied into the entries.
    static const std::vector<Op> all = [] {
        std::set<int> askDataAccepts = dataCounts();
        // NOD separates askData from askRaw: askData turns it into an empty result, while askRaw
        // must refuse it like any other signal.
        askDataAccepts.insert(NOD);
        return std::vector<Op>{
            {"askByte", [](B& l) { l.askByte(5, B::AByte(0x10)); }, {1}},
            {"askWord", [](B& l) { l.askWord(5, B::AWord(0x10)); }, {2}},
            {"askLong", [](B& l) { l.askLong(5, B::ALong(0x10)); }, {3}},
            {"askData", [](B& l) { l.askData(5, B::AData(0x10)); }, askDataAccepts},
            {"askRaw", [](B& l) { l.askRaw({5, 0x10}); }, dataCounts()},
            {"sendSimpleCommand", [](B& l) { l.sendSimpleCommand(5, B::SComm(0x20)); }, kSendAccepts},
            {"sendByteCommand", [](B& l) { l.sendByteCommand(5, B::SByte(0x21), 7); }, kSendAccepts},
            {"sendWordCommand", [](B& l) { l.sendWordCommand(5, B::SWord(0x22), 7); }, kSendAccepts},
            {"sendData", [](B& l) { l.sendData(5, B::SData(2), {1, 2}); }, kSendAccepts},
        };
    }();
    return all;
}

// Written out here rather than taken from the table under test.
const std::map<int, std::string> kAbbrev = {
    {ACK, "ACK"}, {NOD, "NOD"}, {ACN, "ACN"}, {ACY, "ACY"}, {ACW, "ACW"},
    {DSC, "DSC"}, {NAK, "NAK"}, {COL, "COL"}, {UND, "UND"}, {EER_, "EER"},
};

TEST(Commands, AcceptOnlyTheirResultsAndRefuseTheRestByAbbreviation) {
    // 0x187 has the same low byte as ACK, so an operation that cut the result down to a byte would
    // wrongly accept it.
    std::vector<int> results = {0x81, 0x82, 0x88, 0xFF, 0x187,  // signals without a record
                                -1, -200,                          // outside the contract
                                0, 1, 2, 3, 4, 31, 32, 124, 128};  // data counts
    // Adds each named code, so each is also tried on operations that accept it.
    for (const auto& entry : kAbbrev)
        results.push_back(entry.first);

    for (const Op& op : ops()) {
        for (int r : results) {
            SCOPED_TRACE(std::string(op.name) + " answered " + std::to_string(r));
            FakeLink link;
            link.answer(r, counting(124, 1));
            const auto known = kAbbrev.find(r);
            // For askByte, which accepts only 1, a result of 0x87 must give "ErrSignal ACK", while
            // 2 has no abbreviation and gives "ErrSignal EER". The same 0x87 makes sendData
            // return.
            const std::string expected =
                op.accepted.count(r) ? "returned"
                                     : "ErrSignal " + (known != kAbbrev.end() ? known->second : "EER");
            EXPECT_EQ(outcome([&] { op.call(link); }), expected);
            EXPECT_EQ(link.calls.size(), 1u) << "exactly one exchange, no retry";
        }
    }
}

// The whole outcome text is compared, so adding a prefix to the message or turning it into another
// exception kind fails the test.
TEST(Commands, TransportFailurePassesThroughUnchanged) {
    for (const Op& op : ops()) {
        SCOPED_TRACE(op.name);
        FakeLink link;
        link.failWith("Input/output error");
        EXPECT_EQ(outcome([&] { op.call(link); }), "ErrFatal Input/output error");
        EXPECT_EQ(link.calls.size(), 1u);
    }
}

struct LayoutCase {
    const char* name;
    Call call;
    int result;  // one the operation accepts
    Bytes request;
};

// Addresses and commands wider than a byte keep only their low byte: 0x105 is laid out as 05 and
// 0x2C3 as C3. Words go low byte first, so -32768, which is 0x8000, becomes 00 80. For sendData
// the second byte is the length, and a block byte beyond it, such as 77, must not appear.
const std::vector<LayoutCase>& layoutCases() {
    static const std::vector<LayoutCase> all = {
        {"askByte", [](B& l) { l.askByte(5, B::AByte(0x10)); }, 1, {0x05, 0x10}},
        {"askByte, wide address and -1", [](B& l) { l.askByte(0x105, B::AByte(-1)); }, 1, {0x05, 0xFF}},
        {"askWord", [](B& l) { l.askWord(0x1FF, B::AWord(0x100)); }, 2, {0xFF, 0x00}},
        {"askLong", [](B& l) { l.askLong(0xFFFFFFFF, B::ALong(0x2C3)); }, 3, {0xFF, 0xC3}},
        {"askData", [](B& l) { l.askData(0x100, B::AData(0x11)); }, 0, {0x00, 0x11}},
        {"askRaw, empty", [](B& l) { l.askRaw({}); }, 0, {}},
        {"askRaw, bytes as given", [](B& l) { l.askRaw({0x05, 0x12, 0xC0, 0xDB}); }, 0,
         {0x05, 0x12, 0xC0, 0xDB}},
        {"sendSimpleCommand", [](B& l) { l.sendSimpleCommand(0x105, B::SComm(-1)); }, ACK,
         {0x05, 0xFF}},
        {"sendByteCommand -1", [](B& l) { l.sendByteCommand(5, B::SByte(0x21), -1); }, ACK,
         {0x05, 0x21, 0xFF}},
        {"sendByteCommand, wide command",
         [](B& l) { l.sendByteCommand(5, B::SByte(0x121), 0x7F); }, ACK, {0x05, 0x21, 0x7F}},
        {"sendWordCommand 0x1234", [](B& l) { l.sendWordCommand(5, B::SWord(0x20), 0x1234); }, ACK,
         {0x05, 0x20, 0x34, 0x12}},
        {"sendWordCommand -1", [](B& l) { l.sendWordCommand(5, B::SWord(0x20), -1); }, ACK,
         {0x05, 0x20, 0xFF, 0xFF}},
        {"sendWordCommand -32768", [](B& l) { l.sendWordCommand(5, B::SWord(0x20), -32768); }, ACK,
         {0x05, 0x20, 0x00, 0x80}},
        {"sendData, empty block", [](B& l) { l.sendData(5, B::SData(0), {}); }, ACK, {0x05, 0x00}},
        {"sendData", [](B& l) { l.sendData(5, B::SData(3), {1, 2, 3}); }, ACY,
         {0x05, 0x03, 0x01, 0x02, 0x03}},
        {"sendData, only `length` bytes of a longer block",
         [](B& l) { l.sendData(0x105, B::SData(2), {0xC0, 0xDB, 0x77}); }, ACW,
         {0x05, 0x02, 0xC0, 0xDB}},
    };
    return all;
}

TEST(Commands, HandOverRequestLayoutAndReplyBuffer) {
    for (const auto& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.request.fill(kSentinel);
        link.answer(c.result);
        // Has to stop the test on failure, as does the next check, since calls[0] exists only
        // after an exchange.
        ASSERT_EQ(outcome([&] { c.call(link); }), "returned");
        ASSERT_EQ(link.calls.size(), 1u);
        const auto& call = link.calls[0];
        EXPECT_EQ(hex(call.request), hex(c.request));
        EXPECT_EQ(call.reqLen, c.request.size());
        EXPECT_TRUE(call.reqIsRequest);
        EXPECT_TRUE(call.dstIsReply);
        EXPECT_EQ(call.dstCap, 128u);
        // Starts right behind the expected request; for the empty askRaw that means the entire
        // buffer must still hold the sentinel.
        for (std::size_t i = c.request.size(); i < link.request.size(); ++i)
            ASSERT_EQ(link.request[i], kSentinel) << "request written past its length at " << i;
    }
}

// A scripted transaction result with its reply bytes, and the integer the caller must get from
// them.
struct ValueCase {
    const char* name;
    std::function<int(B&)> call;
    int result;
    Bytes reply;  // a trailing byte beyond the value must not count
    int expected;
};

TEST(Commands, BuildValuesFromAcceptedAnswers) {
    const std::function<int(B&)> askByte = [](B& l) { return l.askByte(1, B::AByte(2)); };
    const std::function<int(B&)> askWord = [](B& l) { return l.askWord(1, B::AWord(2)); };
    const std::function<int(B&)> askLong = [](B& l) { return l.askLong(1, B::ALong(2)); };
    const std::function<int(B&)> sendSimple = [](B& l) { return l.sendSimpleCommand(1, B::SComm(2)); };
    const std::function<int(B&)> sendByte = [](B& l) { return l.sendByteCommand(1, B::SByte(2), 3); };
    const std::function<int(B&)> sendWord = [](B& l) { return l.sendWordCommand(1, B::SWord(2), 3); };
    const std::function<int(B&)> sendData = [](B& l) { return l.sendData(1, B::SData(1), {3}); };

    // Words are unsigned: 34 12 is 0x34 + 0x12 * 256 = 0x1234, and FF FF stays 65535. Longs are
    // 24-bit two's complement: 00 00 80 is 8388608, which has the sign bit set, so 16777216 is
    // subtracted and -8388608 remains. For the send operations ACK and ACY both give 0 and ACW
    // gives 1.
    const ValueCase cases[] = {
        {"askByte FF", askByte, 1, {0xFF, 0x77}, 255},
        {"askByte 00", askByte, 1, {0x00, 0x77}, 0},
        {"askWord 34 12", askWord, 2, {0x34, 0x12, 0x77}, 0x1234},
        {"askWord FF FF", askWord, 2, {0xFF, 0xFF, 0x77}, 65535},
        {"askLong FF FF FF", askLong, 3, {0xFF, 0xFF, 0xFF, 0x77}, -1},
        {"askLong 00 00 80", askLong, 3, {0x00, 0x00, 0x80, 0x77}, -8388608},
        {"askLong FF FF 7F", askLong, 3, {0xFF, 0xFF, 0x7F, 0x77}, 8388607},
        {"askLong 01 00 00", askLong, 3, {0x01, 0x00, 0x00, 0x77}, 1},
        {"askLong 56 34 12", askLong, 3, {0x56, 0x34, 0x12, 0x77}, 0x123456},
        {"sendSimpleCommand ACK", sendSimple, ACK, {}, 0},
        {"sendSimpleCommand ACY", sendSimple, ACY, {}, 0},
        {"sendSimpleCommand ACW", sendSimple, ACW, {}, 1},
        {"sendByteCommand ACK", sendByte, ACK, {}, 0},
        {"sendByteCommand ACY", sendByte, ACY, {}, 0},
        {"sendByteCommand ACW", sendByte, ACW, {}, 1},
        {"sendWordCommand ACK", sendWord, ACK, {}, 0},
        {"sendWordCommand ACY", sendWord, ACY, {}, 0},
        {"sendWordCommand ACW", sendWord, ACW, {}, 1},
        {"sendData ACK", sendData, ACK, {}, 0},
        {"sendData ACY", sendData, ACY, {}, 0},
        {"sendData ACW", sendData, ACW, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.answer(c.result, c.reply);
        EXPECT_EQ(c.call(link), c.expected);
    }
}

struct DataCase {
    const char* name;
    std::function<Bytes(B&)> call;
    int result;
    Bytes expected;
};

TEST(Commands, ReturnTheDataOfAcceptedAnswers) {
    const std::function<Bytes(B&)> askData = [](B& l) { return l.askData(1, B::AData(2)); };
    const std::function<Bytes(B&)> askRaw = [](B& l) { return l.askRaw({1, 2}); };
    // The reply is the same in each case, so the length of the returned data can only come from
    // the transaction result. With NOD nothing may be returned although reply bytes are present.
    const Bytes reply = counting(40, 0x50);  // more than any accepted answer holds

    const DataCase cases[] = {
        {"askData NOD", askData, NOD, {}},
        {"askData without data", askData, 0, {}},
        {"askData 3", askData, 3, {0x50, 0x51, 0x52}},
        {"askData 31", askData, 31, counting(31, 0x50)},
        {"askRaw without data", askRaw, 0, {}},
        {"askRaw 3", askRaw, 3, {0x50, 0x51, 0x52}},
        {"askRaw 31", askRaw, 31, counting(31, 0x50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.answer(c.result, reply);
        EXPECT_EQ(hex(c.call(link)), hex(c.expected));
    }
}

// The size and limit are texts that must both appear in the exception message.
struct OversizeCase {
    const char* name;
    Call call;
    std::string size;
    std::string limit;
};

TEST(Commands, RefuseRequestsThatDoNotFitBeforeTouchingAnything) {
    // The request buffer holds 128 bytes. askRaw may use all of them, while sendData spends two on
    // address and length, leaving 126. When the block itself is shorter than the length, its size
    // is the limit reported, as with 100 against 60. A negative length is reported against 126,
    // not against the ten bytes supplied.
    const OversizeCase cases[] = {
        {"askRaw 129 bytes", [](B& l) { l.askRaw(Bytes(129, 0x11)); }, "129", "128"},
        {"askRaw 1000 bytes", [](B& l) { l.askRaw(Bytes(1000, 0x11)); }, "1000", "128"},
        {"sendData length 127", [](B& l) { l.sendData(5, B::SData(127), Bytes(127, 0x11)); },
         "127", "126"},
        {"sendData length 300", [](B& l) { l.sendData(5, B::SData(300), Bytes(300, 0x11)); },
         "300", "126"},
        {"sendData length above the block",
         [](B& l) { l.sendData(5, B::SData(100), Bytes(60, 0x11)); }, "100", "60"},
        {"sendData negative length", [](B& l) { l.sendData(5, B::SData(-1), Bytes(10, 0x11)); },
         "-1", "126"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.request.fill(kSentinel);
        link.answer(ACK);
        const std::string result = outcome([&] { c.call(link); });
        // rfind with position 0 can match only at the start, so this checks the exception kind at
        // the front of the outcome text.
        EXPECT_EQ(result.rfind("length_error ", 0), 0u) << result;
        EXPECT_NE(result.find(c.size), std::string::npos) << result;
        EXPECT_NE(result.find(c.limit), std::string::npos) << result;
        EXPECT_TRUE(link.calls.empty());
        // Runs over the complete buffer: the size check must come before even the address byte is
        // stored.
        for (std::size_t i = 0; i < link.request.size(); ++i)
            ASSERT_EQ(link.request[i], kSentinel) << "request written at " << i;
    }
}

TEST(Commands, AcceptRequestsThatJustFit) {
    // The values 80 to FF include C0 and DB, so comparing the request with raw also shows that no
    // SLIP escaping has been applied at this stage.
    const Bytes raw = counting(128, 0x80);
    FakeLink link;
    link.answer(0);
    link.askRaw(raw);
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(link.calls[0].reqLen, 128u);
    EXPECT_EQ(hex(link.calls[0].request), hex(raw));

    // The largest block: 126 bytes plus address and length fill the 128-byte request exactly.
    const Bytes block = counting(126, 0x01);
    // The same link gets a second scripted answer, so its call record grows to two and the new
    // exchange is calls[1].
    link.answer(ACK);
    EXPECT_EQ(link.sendData(0x42, B::SData(126), block), 0);
    ASSERT_EQ(link.calls.size(), 2u);
    Bytes expected = {0x42, 126};
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(link.calls[1].reqLen, 128u);
    EXPECT_EQ(hex(link.calls[1].request), hex(expected));
}

}  // namespace
