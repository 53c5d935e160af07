// The module library against a hostile line and a careless firmware: the
// address changed while a frame comes in, handlers that answer every
// length and every code, a handler that widens its own limit, and the
// longest turnaround the clock can hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "belvan_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a handler should do, set by each case.
struct Script {
    uint8_t result = BV_DATA;
    unsigned out_len = 0;
    uint8_t fill = 0;
    uint8_t widen_cap_to = 0;  // 0: leave out_cap alone
};

uint8_t scripted(void* app, bv_call* call) {
    const Script& script = *static_cast<Script*>(app);
    if (script.widen_cap_to) call->out_cap = script.widen_cap_to;
    const unsigned room = BV_MAX_FRAME - 2u;  // out lies 2 bytes into the device's buffer
    std::memset(call->out, script.fill, script.out_len < room ? script.out_len : room);
    call->out_len = uint8_t(script.out_len);
    return script.result;
}

const bv_command kCommands[] = {
    {0x30, BV_SIMPLE, scripted},
    {0x40, BV_RAW, scripted},
    {0x01, BV_ASK_DATA, scripted},
};
const bv_config kConfig = {kCommands, 3, {0x01, 0x02}, nullptr};

struct Port {
    Bytes wire;
    static void write(void* ctx, const uint8_t* data, uint8_t len) {
        auto* port = static_cast<Port*>(ctx);
        port->wire.insert(port->wire.end(), data, data + len);
    }
};

// The device with guard bytes behind it: whatever the library writes past
// its buffer lands there.
struct Guarded {
    bv_device dev;
    uint8_t guard[256];
};

Bytes frame(Bytes content) {
    content.push_back(bv_crc8(content.data(), content.size()));
    Bytes wire;
    for (uint8_t byte : content) {
        if (byte == 0xC0) wire.insert(wire.end(), {0xDB, 0xDC});
        else if (byte == 0xDB) wire.insert(wire.end(), {0xDB, 0xDD});
        else wire.push_back(byte);
    }
    wire.push_back(0xC0);
    return wire;
}

// What the host's transaction makes of `wire`: a signal code, a data count
// with the data in `data`, or -1 for a frame it refuses (EER).
int host_reads(const Bytes& wire, Bytes* data) {
    if (wire.empty() || wire.size() > BV_MAX_FRAME || wire.back() != 0xC0) return -1;
    Bytes content;
    bool esc = false;
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
        const uint8_t byte = wire[i];
        if (byte == 0xC0) return -1;  // a second frame in one write
        if (byte == 0xDB) { esc = true; continue; }
        if (esc && byte == 0xDC) content.push_back(0xC0);
        else if (esc && byte == 0xDD) content.push_back(0xDB);
        else if (esc) return -1;  // the library never sends a broken escape
        else content.push_back(byte);
        esc = false;
    }
    if (content.size() == 1 && content[0] >= 0x81) return content[0];
    if (content.size() < 3 || bv_crc8(content.data(), content.size()) != 0) return -1;
    data->assign(content.begin() + 2, content.end() - 1);
    return int(data->size());
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&guarded, 0, sizeof guarded);
        std::memset(guarded.guard, 0x5A, sizeof guarded.guard);
        bv_init(&guarded.dev, 0x05, &kConfig, &port_, &script);
    }
    void TearDown() override {
        for (uint8_t byte : guarded.guard) ASSERT_EQ(byte, 0x5A) << "written past the device";
    }
    Bytes exchange(const Bytes& bytes) {
        port.wire.clear();
        bv_feed_buffer(&guarded.dev, bytes.data(), bytes.size());
        bv_poll(&guarded.dev, 0);
        bv_tx_done(&guarded.dev);
        return port.wire;
    }

    Port port;
    const bv_port port_ = {Port::write, nullptr, &port};
    Script script;
    Guarded guarded;
    bv_device& dev = guarded.dev;
};

const Bytes kSimple = frame({0x05, 0x30});
const Bytes kRaw = frame({0x05, 0x40});
const Bytes kAskData = frame({0x05, 0x01});

// A frame that began for this module is not answered once the module has
// moved to another address, and the new address is answered.
TEST_F(Hostile, AddressChangedWhileAFrameComesInIsNotAnsweredForTheOldOne) {
    script.result = BV_ACK;
    for (size_t cut : {size_t(1), size_t(2), kSimple.size()}) {  // after the address, mid-frame, after the END
        bv_set_address(&dev, 0x05);
        port.wire.clear();
        bv_feed_buffer(&dev, kSimple.data(), cut);
        bv_set_address(&dev, 0x06);
        bv_feed_buffer(&dev, kSimple.data() + cut, kSimple.size() - cut);
        bv_poll(&dev, 0);
        bv_tx_done(&dev);
        EXPECT_TRUE(port.wire.empty()) << "changed after " << cut << " bytes";
        EXPECT_EQ(exchange(frame({0x06, 0x30})), (Bytes{0x87, 0xC0})) << "changed after " << cut << " bytes";
    }
}

// Every code a handler may return: 0x81 and up go out as that signal (the
// host reads it back), 0x01 to 0x80 give silence.
TEST_F(Hostile, EveryHandlerResultGoesOutAsTheHostReadsIt) {
    for (unsigned code = 1; code <= 0xFF; ++code) {
        script.result = uint8_t(code);
        Bytes data;
        const Bytes wire = exchange(kSimple);
        if (code < 0x81) EXPECT_TRUE(wire.empty()) << code;
        else EXPECT_EQ(host_reads(wire, &data), int(code)) << code;
    }
}

// Every answer length a handler may claim, with bytes that escape and that
// do not: the host takes exactly what was meant, or the module says EER.
TEST_F(Hostile, EveryAnswerLengthIsTakenWholeOrRefusedWithEer) {
    struct Case {
        const Bytes* request;
        unsigned cap;
    };
    for (const Case& c : {Case{&kRaw, BV_MAX_DATA}, Case{&kAskData, BV_MAX_ASK_DATA}}) {
        for (uint8_t fill : {0x00, 0xC0, 0xDB, 0x81}) {
            for (unsigned len = 0; len <= 0xFF; ++len) {
                script = Script{BV_DATA, len, fill, 0};
                Bytes data;
                const int read = host_reads(exchange(*c.request), &data);
                Bytes content = {0x01, 0x02};
                content.resize(2 + len, fill);
                const bool fits = len <= c.cap && frame(content).size() <= BV_MAX_FRAME;
                if (fits) {
                    ASSERT_EQ(read, int(len)) << "cap " << c.cap << " fill " << int(fill) << " len " << len;
                    EXPECT_EQ(data, Bytes(len, fill));
                } else {
                    ASSERT_EQ(read, int(BV_EER)) << "cap " << c.cap << " fill " << int(fill) << " len " << len;
                }
            }
        }
    }
}

// out_cap is the library's word, not the handler's: widening it buys no room.
TEST_F(Hostile, AHandlerThatWidensItsCapGetsEerAndNoWritePastTheBuffer) {
    for (unsigned len : {BV_MAX_DATA + 1u, 200u, 255u}) {
        script = Script{BV_DATA, len, 0x11, 0xFF};
        EXPECT_EQ(exchange(kRaw), (Bytes{0x83, 0xC0})) << len;
    }
    script = Script{BV_DATA, BV_MAX_ASK_DATA + 1u, 0x11, 0xFF};
    EXPECT_EQ(exchange(kAskData), (Bytes{0x83, 0xC0}));
}

// While an answer waits for its turnaround, bv_poll never says BV_IDLE,
// whatever the turnaround: the main loop would sleep past it.
TEST_F(Hostile, AnswerWaitingForTheLongestTurnaroundIsNeverIdle) {
    script.result = BV_ACK;
    for (uint32_t turnaround : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u}) {
        bv_set_turnaround(&dev, turnaround);
        port.wire.clear();
        bv_feed_buffer(&dev, kSimple.data(), kSimple.size());
        uint32_t now = 7, polls = 0;
        while (port.wire.empty() && polls++ < 8) {
            const uint32_t wait = bv_poll(&dev, now);
            if (!port.wire.empty()) break;
            ASSERT_NE(wait, BV_IDLE) << "turnaround " << turnaround;
            now += wait;
        }
        EXPECT_EQ(port.wire, (Bytes{0x87, 0xC0})) << "turnaround " << turnaround;
        EXPECT_EQ(uint32_t(now - 7u), turnaround);
        bv_tx_done(&dev);
    }
}

// A storm of END bytes, and ESC at every place of a request: never an
// answer but to the whole, good request.
TEST_F(Hostile, EscAtEveryPlaceOfARequestBreaksItAndTheNextIsAnswered) {
    script.result = BV_ACK;
    const Bytes storm(4096, 0xC0);
    EXPECT_TRUE(exchange(storm).empty());
    EXPECT_EQ(exchange(kSimple), (Bytes{0x87, 0xC0}));
    for (size_t at = 0; at + 1 < kSimple.size(); ++at) {
        for (uint8_t after : {0x00, 0xDB, 0xDE, 0x7F}) {
            Bytes broken(kSimple.begin(), kSimple.begin() + long(at));
            broken.push_back(0xDB);
            broken.push_back(after);
            broken.insert(broken.end(), kSimple.begin() + long(at), kSimple.end());
            EXPECT_TRUE(exchange(broken).empty()) << "ESC at " << at << " before " << int(after);
            EXPECT_EQ(exchange(kSimple), (Bytes{0x87, 0xC0})) << "after ESC at " << at;
        }
    }
}

}  // namespace

namespace {

// Tables a careless firmware may give: none at all, duplicate ids, and no
// driver-enable pin (direction NULL, as the header allows).
TEST(HostileConfig, EmptyAndDuplicateTablesAnswerAsTheHeaderSays) {
    auto first_handler = [](void*, bv_call*) -> uint8_t { return BV_ACK; };
    auto second_handler = [](void*, bv_call*) -> uint8_t { return BV_ACW; };
    const bv_command duplicates[] = {{0x30, BV_SIMPLE, first_handler}, {0x30, BV_SIMPLE, second_handler}};
    const bv_config empty = {nullptr, 0, {0, 0}, nullptr};
    const bv_config twice = {duplicates, 2, {0, 0}, nullptr};
    struct Case {
        const char* what;
        const bv_config* config;
        Bytes request, answer;
    };
    const Case cases[] = {
        {"no table: ACN", &empty, frame({0x05, 0x30}), {0xB4, 0xC0}},
        {"no table, no data blocks: ACN for a block", &empty, frame({0x05, 0x01, 0x00}), {0xB4, 0xC0}},
        {"no table: the address alone still gets NAK", &empty, frame({0x05}), {0x96, 0xC0}},
        {"the same id twice: the first entry", &twice, frame({0x05, 0x30}), {0x87, 0xC0}},
    };
    for (const Case& c : cases) {
        Port port;
        const bv_port no_pin = {Port::write, nullptr, &port};
        bv_device dev{};
        bv_init(&dev, 0x05, c.config, &no_pin, nullptr);
        bv_feed_buffer(&dev, c.request.data(), c.request.size());
        bv_poll(&dev, 0);
        bv_tx_done(&dev);
        EXPECT_EQ(port.wire, c.answer) << c.what;
        EXPECT_EQ(bv_stream(&dev, 1, 2, nullptr, 0), 1) << c.what << ": an empty stream frame without data";
        EXPECT_EQ(port.wire.size(), c.answer.size() + 4u) << c.what;
        bv_tx_done(&dev);
        bv_feed_buffer(&dev, nullptr, 0);
    }
}

}  // namespace

namespace {

// A request that is all escapes (address 0xC0, id 0xDB, raw arguments
// C0 DB), cut in two at every place and in three around each escape.
TEST(HostileChunks, EscapesSplitAcrossBuffersDecodeAsWhole) {
    auto echo = [](void*, bv_call* call) -> uint8_t { call->out_len = call->n_args; return BV_DATA; };
    const bv_command commands[] = {{0xDB, BV_RAW, echo}};
    const bv_config config = {commands, 1, {0xC0, 0xDB}, nullptr};
    const Bytes request = frame({0xC0, 0xDB, 0xC0, 0xDB});
    Bytes expected_content = {0xC0, 0xDB, 0xC0, 0xDB};
    const Bytes expected = frame(expected_content);  // the echo: header C0 DB, data C0 DB
    Port port;
    const bv_port bus_port = {Port::write, nullptr, &port};
    bv_device dev{};
    bv_init(&dev, 0xC0, &config, &bus_port, nullptr);
    for (size_t a = 0; a <= request.size(); ++a) {
        for (size_t b = a; b <= request.size(); ++b) {
            port.wire.clear();
            bv_feed_buffer(&dev, request.data(), a);
            bv_feed_buffer(&dev, request.data() + a, b - a);
            bv_feed_buffer(&dev, request.data() + b, request.size() - b);
            bv_poll(&dev, 0);
            bv_tx_done(&dev);
            ASSERT_EQ(port.wire, expected) << "cut at " << a << " and " << b;
        }
    }
}

}  // namespace

namespace {

// A request that meets a streamed frame on the line collided with it: the
// part of it heard while the frame goes out is dropped with its rest, and
// the next request is answered.
TEST(HostileStreams, ARequestOverlappingAStreamedFrameIsDroppedWhole) {
    auto ack = [](void*, bv_call*) -> uint8_t { return BV_ACK; };
    const bv_command commands[] = {{0x30, BV_SIMPLE, ack}};
    const bv_config config = {commands, 1, {0, 0}, nullptr};
    const Bytes request = frame({0x05, 0x30});
    const uint8_t values[] = {1, 2};
    for (size_t during = 1; during <= request.size(); ++during) {  // bytes heard while the frame goes out
        Port port;
        const bv_port bus_port = {Port::write, nullptr, &port};
        bv_device dev{};
        bv_init(&dev, 0x05, &config, &bus_port, nullptr);
        ASSERT_EQ(bv_stream(&dev, 1, 0, values, 2), 1);
        port.wire.clear();
        bv_feed_buffer(&dev, request.data(), during);
        bv_poll(&dev, 0);
        bv_tx_done(&dev);
        bv_feed_buffer(&dev, request.data() + during, request.size() - during);
        bv_poll(&dev, 0);
        EXPECT_TRUE(port.wire.empty()) << during << " bytes during the frame";
        bv_tx_done(&dev);
        bv_feed_buffer(&dev, request.data(), request.size());
        bv_poll(&dev, 0);
        EXPECT_EQ(port.wire, (Bytes{0x87, 0xC0})) << during << " bytes during the frame";
    }
}

}  // namespace
