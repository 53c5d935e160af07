// Streamed frames: the test writes them to the master and waits until the
// slave holds them, since readData never waits by itself.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "pty.h"

namespace {

using namespace ptytest;

// Stream frame of a header (sequence number and 5-bit field), an unexamined
// second byte and the data, escaped and closed by END.
Bytes streamFrame(unsigned seq, unsigned field, const Bytes& data) {
    Bytes content{static_cast<unsigned char>(seq << 5 | field), 0x00};
    content.insert(content.end(), data.begin(), data.end());
    content.push_back(crc8(content.data(), content.size()));
    Bytes wire;
    for (unsigned char b : content) {
        if (b == slip::END)
            wire.insert(wire.end(), {slip::ESC, slip::ESC_END});
        else if (b == slip::ESC)
            wire.insert(wire.end(), {slip::ESC, slip::ESC_ESC});
        else
            wire.push_back(b);
    }
    wire.push_back(slip::END);
    return wire;
}

// What readData hands out; everything starts at a value it never writes.
struct Outputs {
    Outputs() { std::memset(values.data(), 0xEE, sizeof values); }
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(values.data());
    }

    unsigned header = 0xDEAD;
    unsigned number = 0xBEEF;
    std::array<unsigned short, 64> values;
};

class StreamTest : public ::testing::Test {
protected:
    // The bytes are written and waiting on the slave when this returns.
    void feed(const Bytes& bytes) {
        const int before = pendingInput(link->fd);
        pty.send(bytes);
        ASSERT_TRUE(waitInput(link->fd, before + static_cast<int>(bytes.size())));
    }
    void feed(const std::string& hexText) { feed(fromHex(hexText)); }

    int read(Outputs& out, unsigned maxBytes = sizeof(Outputs::values)) {
        return link->readData(out.header, out.number, out.values.data(), maxBytes);
    }
    void expectUntouched(const Outputs& out) {
        const Outputs fresh;
        EXPECT_EQ(out.header, fresh.header);
        EXPECT_EQ(out.number, fresh.number);
        EXPECT_EQ(hex(out.bytes(), sizeof out.values), hex(fresh.bytes(), sizeof fresh.values));
    }
    void expectState(std::uint32_t rxCount, std::uint32_t lastSeq, std::uint32_t frameTotal) {
        EXPECT_EQ(link->rxCount, rxCount);
        EXPECT_EQ(link->lastSeq, lastSeq);
        EXPECT_EQ(link->frameTotal, frameTotal);
    }

    // Outlives everything else: a call that blocks aborts the program.
    Watchdog watchdog{"a test of the suite", 4 * kPatience};
    Pty pty;
    std::unique_ptr<RS485TTYImpl> link = openLink(pty);
};

TEST_F(StreamTest, NothingWaiting) {
    Outputs out;
    EXPECT_EQ(read(out), 0);
    expectUntouched(out);
    expectState(0, 0, 0);
}

TEST_F(StreamTest, GoodFrameAgainstAFixedVector) {
    // Header 25: sequence 1, field 5; four data bytes.
    feed("25 00 11 22 33 44 4F C0");
    Outputs out;
    EXPECT_EQ(read(out), 2);
    EXPECT_EQ(out.header, 5u);
    EXPECT_EQ(out.number, 1u);
    EXPECT_EQ(hex(out.bytes(), 5), "11 22 33 44 EE");
    expectState(0, 1, 1);
    EXPECT_EQ(read(out), 0) << "the frame was delivered twice";
}

TEST_F(StreamTest, CopiesAtMostMaxBytesAndCountsWholeValues) {
    struct Case {
        const char* data;
        unsigned maxBytes;
        int result;
        const char* copied;  // the first bytes of `values` afterwards
    };
    const Case cases[] = {
        {"11 22 33 44", 3, 2, "11 22 33 EE"},
        {"11 22 33 44", 0, 2, "EE EE"},
        {"11 22 33 44 55", 10, 2, "11 22 33 44 55 EE"},  // the odd byte is copied, not counted
        {"11", 10, 0, "11 EE"},
        {"", 10, 0, "EE"},
        {"C0 DB 01 02", 10, 2, "C0 DB 01 02 EE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        feed(streamFrame(2, 0x1F, fromHex(c.data)));
        Outputs out;
        EXPECT_EQ(read(out, c.maxBytes), c.result);
        EXPECT_EQ(out.header, 0x1Fu);
        const std::size_t shown = fromHex(c.copied).size();
        EXPECT_EQ(hex(out.bytes(), shown), c.copied);
    }
}

TEST_F(StreamTest, NoRoomForDataNeedsNoBuffer) {
    // Only the header and the count wanted: values may be null.
    feed("25 00 11 22 33 44 4F C0");
    unsigned header = 0, number = 0;
    EXPECT_EQ(link->readData(header, number, nullptr, 0), 2);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(number, 1u);
}

TEST_F(StreamTest, PartialFrameIsKeptUntilItCompletes) {
    const Bytes frame = streamFrame(1, 3, fromHex("10 20 30 40 50 60 70 80"));
    ASSERT_EQ(frame.size(), 12u);
    feed(Bytes(frame.begin(), frame.begin() + 10));

    Outputs out;
    EXPECT_EQ(read(out), 0);
    expectUntouched(out);
    EXPECT_EQ(link->rxCount, 10u);
    EXPECT_EQ(hex(link->rxBuf.data(), 10), hex(Bytes(frame.begin(), frame.begin() + 10)));

    feed(Bytes(frame.begin() + 10, frame.end()));
    EXPECT_EQ(read(out), 4);
    EXPECT_EQ(hex(out.bytes(), 8), "10 20 30 40 50 60 70 80");
    expectState(0, 1, 1);
}

TEST_F(StreamTest, TwoFramesInOneReadComeOutOneByOne) {
    const Bytes second = streamFrame(1, 2, fromHex("03 04"));
    feed(streamFrame(0, 1, fromHex("01 02")) + second);

    Outputs out;
    EXPECT_EQ(read(out), 1);
    EXPECT_EQ(out.header, 1u);
    EXPECT_EQ(hex(out.bytes(), 2), "01 02");
    EXPECT_EQ(link->rxCount, second.size()) << "the second frame waits in rxBuf";

    EXPECT_EQ(read(out), 1);
    EXPECT_EQ(out.header, 2u);
    EXPECT_EQ(hex(out.bytes(), 2), "03 04");
    expectState(0, 1, 1);
}

// Frames that cannot be delivered give 131 and leave the arguments and the
// count alone; the frame behind them still comes through.
struct BrokenCase {
    const char* name;
    Bytes wire;
};

std::ostream& operator<<(std::ostream& os, const BrokenCase& c) { return os << c.name; }

const BrokenCase kBroken[] = {
    {"bad_crc", fromHex("25 00 11 22 33 44 40 C0")},
    {"byte_and_crc", fromHex("05 1B C0")},
    {"single_zero", fromHex("00 C0")},
    // END padding ahead of a broken frame does not save it.
    {"padded_bad_crc", fromHex("C0 C0 25 00 11 22 33 44 40 C0")},
    // A full buffer without an END after its first byte can never hold a
    // frame end: it is dropped as a whole.
    {"full_without_end", repeated(0x01, 128)},
};

class BrokenFrameTest : public StreamTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFrameTest, DroppedAndTheStreamGoesOn) {
    feed(streamFrame(1, 0, fromHex("AA BB")));
    Outputs first;
    ASSERT_EQ(read(first), 1);

    feed(GetParam().wire + streamFrame(2, 7, fromHex("01 02")));
    Outputs out;
    EXPECT_EQ(read(out), EER);
    expectUntouched(out);
    EXPECT_EQ(link->lastSeq, 1u);
    EXPECT_EQ(link->frameTotal, 1u);

    EXPECT_EQ(read(out), 1);
    EXPECT_EQ(out.header, 7u);
    EXPECT_EQ(out.number, 2u);
    EXPECT_EQ(hex(out.bytes(), 2), "01 02");
    EXPECT_EQ(read(out), 0);
    expectState(0, 2, 2);
}

INSTANTIATE_TEST_SUITE_P(Frames, BrokenFrameTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Devices that send END before every frame as well as after it: the END
// ahead of a frame is padding, never an empty frame that swallows the next.
TEST_F(StreamTest, DoubleEndedFramesAreAllDelivered) {
    const unsigned seqs[] = {0, 1, 2, 3, 0};
    const auto doubleEnded = [](unsigned seq) {
        return fromHex("C0") + streamFrame(seq, 6, {static_cast<unsigned char>(0x10 + seq), 0x00});
    };
    struct Case {
        const char* name;
        bool oneRead;  // all frames waiting at once, or each fed before its read
    };
    for (const Case c : {Case{"one_read", true}, Case{"frame_by_frame", false}}) {
        SCOPED_TRACE(c.name);
        link->resetData();
        if (c.oneRead) {
            Bytes wire;
            for (unsigned seq : seqs)
                wire = wire + doubleEnded(seq);
            feed(wire);
        }
        unsigned expectedNumber = 0;
        for (unsigned seq : seqs) {
            if (!c.oneRead)
                feed(doubleEnded(seq));
            Outputs out;
            EXPECT_EQ(read(out), 1);
            EXPECT_EQ(out.header, 6u);
            EXPECT_EQ(out.number, expectedNumber++);
            EXPECT_EQ(hex(out.bytes(), 2), hex(Bytes{static_cast<unsigned char>(0x10 + seq), 0x00}));
        }
        Outputs out;
        EXPECT_EQ(read(out), 0);
        expectState(0, 0, 4);
    }
}

TEST_F(StreamTest, PaddingAloneIsNoFrame) {
    feed("C0 C0 C0");
    Outputs out;
    EXPECT_EQ(read(out), 0);
    expectUntouched(out);
    expectState(0, 0, 0);
}

TEST_F(StreamTest, SequenceNumbersExtendIntoAFrameCount) {
    struct Case {
        const char* name;
        std::vector<unsigned> seqs;
        std::vector<unsigned> numbers;
    };
    const Case cases[] = {
        {"wrap", {0, 1, 2, 3, 0}, {0, 1, 2, 3, 4}},
        {"gap", {0, 2}, {0, 2}},
        {"gap_across_wrap", {3, 1}, {3, 5}},
        {"repeat", {1, 1}, {1, 1}},
        {"three_lost", {0, 3, 2}, {0, 3, 6}},
        {"first_after_reset", {2}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->resetData();
        Bytes wire;
        for (unsigned seq : c.seqs)
            wire = wire + streamFrame(seq, 0, fromHex("00 00"));
        feed(wire);
        for (unsigned expected : c.numbers) {
            Outputs out;
            EXPECT_EQ(read(out), 1);
            EXPECT_EQ(out.number, expected);
        }
    }
}

TEST_F(StreamTest, ResetStartsTheStreamOver) {
    feed(streamFrame(0, 0, {}) + streamFrame(1, 0, {}) + streamFrame(2, 0, {}));
    Outputs out;
    for (int i = 0; i < 3; ++i)
        read(out);
    // Half a frame waits in the buffer when the stream is reset.
    feed(Bytes{0x21, 0x00, 0x10});
    EXPECT_EQ(read(out), 0);
    expectState(3, 2, 2);

    link->resetData();
    expectState(0, 0, 0);

    feed(streamFrame(2, 4, fromHex("10 20")));
    EXPECT_EQ(read(out), 1);
    EXPECT_EQ(out.number, 2u);
    EXPECT_EQ(out.header, 4u);
    EXPECT_EQ(hex(out.bytes(), 2), "10 20");
}

TEST_F(StreamTest, BufferedBytesSurviveATransaction) {
    // A transaction flushes the terminal, not what the reader already holds.
    const Bytes frame = streamFrame(1, 0, fromHex("10 20"));
    feed(Bytes(frame.begin(), frame.begin() + 4));
    Outputs out;
    EXPECT_EQ(read(out), 0);

    const Bytes req = fromHex("01 02");
    const Exchange ex = exchangeWith(pty.masterFd(), link->fd, Device::answer("87 C0"), [&] {
        return link->transaction(req.data(), 2, link->reply.data(), BaseRS485::BufSize);
    });
    EXPECT_EQ(ex.result, Signal::ACK);
    EXPECT_EQ(link->rxCount, 4u);

    feed(Bytes(frame.begin() + 4, frame.end()));
    EXPECT_EQ(read(out), 1);
    EXPECT_EQ(hex(out.bytes(), 2), "10 20");
}

}  // namespace
