// The module library against fixed wire vectors, written out byte by byte
// (the codec's worked examples among them), and against malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "belvan_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the handlers saw and did, for the tests to look at.
struct App {
    int gain = -1;
    int interval = -1;
    Bytes block;
    int simple_calls = 0;
};

uint8_t ask_byte(void*, bv_call* call) { call->value = 0x2A; return BV_DATA; }
uint8_t ask_word(void*, bv_call* call) { call->value = 0x1234; return BV_DATA; }
uint8_t ask_long(void*, bv_call* call) { call->value = -12345; return BV_DATA; }
uint8_t ask_minus_one(void*, bv_call* call) { call->value = -1; return BV_DATA; }
uint8_t ask_escapes(void*, bv_call* call) { call->value = 0xC0DB; return BV_DATA; }
uint8_t ask_hi(void*, bv_call* call) {
    call->out[0] = 'h';
    call->out[1] = 'i';
    call->out_len = 2;
    return BV_DATA;
}
uint8_t ask_32(void*, bv_call* call) {
    for (int i = 0; i < 32; ++i) call->out[i] = uint8_t(i);
    call->out_len = 32;
    return BV_DATA;
}
uint8_t ask_31(void*, bv_call* call) {
    for (int i = 0; i < 31; ++i) call->out[i] = uint8_t(i);
    call->out_len = 31;
    return BV_DATA;
}
uint8_t not_ready(void*, bv_call*) { return BV_NOD; }
uint8_t trigger(void* app, bv_call*) { static_cast<App*>(app)->simple_calls++; return BV_ACK; }
uint8_t identify(void*, bv_call*) { return BV_ACY; }
uint8_t silent(void*, bv_call*) { return BV_SILENT; }
uint8_t set_gain(void* app, bv_call* call) { static_cast<App*>(app)->gain = call->arg; return BV_ACK; }
uint8_t set_interval(void* app, bv_call* call) { static_cast<App*>(app)->interval = call->arg; return BV_ACW; }
// A raw ask that answers with its own arguments.
uint8_t echo(void*, bv_call* call) {
    call->out_len = call->n_args;  // args and out are the same bytes
    return BV_DATA;
}
// A raw ask that answers with 124 bytes of its first argument.
uint8_t fill(void*, bv_call* call) {
    const uint8_t byte = call->n_args ? call->args[0] : 0;
    for (unsigned i = 0; i < BV_MAX_DATA; ++i) call->out[i] = byte;
    call->out_len = BV_MAX_DATA;
    return BV_DATA;
}
uint8_t too_much(void*, bv_call* call) { call->out_len = BV_MAX_DATA + 1; return BV_DATA; }
uint8_t on_data(void* app, bv_call* call) {
    static_cast<App*>(app)->block.assign(call->args, call->args + call->n_args);
    return BV_ACK;
}

const bv_command kCommands[] = {
    {0x02, BV_ASK_BYTE, ask_byte},     {0x10, BV_ASK_WORD, ask_word},    {0x11, BV_ASK_LONG, ask_long},
    {0x12, BV_ASK_LONG, ask_minus_one}, {0xDB, BV_ASK_WORD, ask_escapes}, {0x01, BV_ASK_DATA, ask_hi},
    {0x03, BV_ASK_DATA, ask_32},       {0x04, BV_ASK_DATA, ask_31},      {0x18, BV_ASK_DATA, not_ready},
    {0x30, BV_SIMPLE, trigger},        {0x43, BV_SIMPLE, identify},      {0x31, BV_SIMPLE, silent},
    {0x21, BV_BYTE_ARG, set_gain},     {0x20, BV_WORD_ARG, set_interval}, {0x40, BV_RAW, echo},
    {0x41, BV_RAW, fill},              {0x42, BV_RAW, too_much},
};
const bv_config kConfig = {kCommands, sizeof kCommands / sizeof kCommands[0], {0x01, 0x02}, on_data};

// A port that records what the module writes and how it drives the line.
struct Port {
    Bytes wire;          // every byte written
    std::string events;  // 'D' driver on, 'W' write, 'd' driver off
    static void write(void* ctx, const uint8_t* data, uint8_t len) {
        auto* port = static_cast<Port*>(ctx);
        port->wire.insert(port->wire.end(), data, data + len);
        port->events += 'W';
    }
    static void direction(void* ctx, int transmit) { static_cast<Port*>(ctx)->events += transmit ? 'D' : 'd'; }
};

class Device : public ::testing::Test {
protected:
    void SetUp() override { bv_init(&dev, 0x01, &kConfig, &port_, &app); }

    // Feed `bytes`, run the main loop once, finish any transmission, and
    // return what the module wrote.
    Bytes exchange(const Bytes& bytes) {
        port.wire.clear();
        bv_feed_buffer(&dev, bytes.data(), bytes.size());
        bv_poll(&dev, now);
        bv_tx_done(&dev);
        return port.wire;
    }

    Port port;
    const bv_port port_ = {Port::write, Port::direction, &port};
    App app;
    bv_device dev{};
    uint32_t now = 0;
};

const Bytes kSilence;
const Bytes kAskByte = {0x01, 0x02, 0x1B, 0xC0};         // the codec's worked example: 01 02 -> CRC 1B
const Bytes kAskByteAnswer = {0x01, 0x02, 0x2A, 0x97, 0xC0};  // header 01 02, data 2A: CRC 97

TEST_F(Device, AnswersEveryKindWithTheBytesOnTheWire) {
    struct Case {
        const char* what;
        Bytes request, answer;
    };
    const Case cases[] = {
        {"ask byte", kAskByte, kAskByteAnswer},
        {"ask word 0x1234", {0x01, 0x10, 0x65, 0xC0}, {0x01, 0x02, 0x34, 0x12, 0x13, 0xC0}},
        {"ask long -12345", {0x01, 0x11, 0x62, 0xC0}, {0x01, 0x02, 0xC7, 0xCF, 0xFF, 0x08, 0xC0}},
        {"ask long -1", {0x01, 0x12, 0x6B, 0xC0}, {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0x41, 0xC0}},
        {"ask data", {0x01, 0x01, 0x12, 0xC0}, {0x01, 0x02, 0x68, 0x69, 0x85, 0xC0}},
        {"ask data, none ready", {0x01, 0x18, 0x5D, 0xC0}, {0xA5, 0xC0}},
        {"simple command", {0x01, 0x30, 0x85, 0xC0}, {0x87, 0xC0}},
        // The codec's worked example: request 01 43 has the CRC DB, escaped.
        {"simple command, CRC escaped", {0x01, 0x43, 0xDB, 0xDD, 0xC0}, {0xC3, 0xC0}},
        {"byte argument 0xC0, escaped", {0x01, 0x21, 0xDB, 0xDC, 0x9E, 0xC0}, {0x87, 0xC0}},
        {"word argument 0x1234", {0x01, 0x20, 0x34, 0x12, 0x86, 0xC0}, {0xD2, 0xC0}},
        // The codec's worked example: request 01 DB goes out as 01 DB DD 1A.
        {"id 0xDB, answer with escapes", {0x01, 0xDB, 0xDD, 0x1A, 0xC0},
         {0x01, 0x02, 0xDB, 0xDD, 0xDB, 0xDC, 0xA3, 0xC0}},
        {"raw ask echoing C0 DB 01", {0x01, 0x40, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0x5E, 0xC0},
         {0x01, 0x02, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xE9, 0xC0}},
        {"raw ask without arguments: no data", {0x01, 0x40, 0xD2, 0xC0}, {0x01, 0x02, 0x1B, 0xC0}},
        {"data block of 2 bytes", {0x01, 0x02, 0xAA, 0xBB, 0x72, 0xC0}, {0x87, 0xC0}},
        {"unknown id", {0x01, 0x77, 0x57, 0xC0}, {0xB4, 0xC0}},
        {"ask byte's id with a byte argument", {0x01, 0x02, 0xAA, 0x1E, 0xC0}, {0xB4, 0xC0}},
        {"byte command's id without its argument", {0x01, 0x21, 0xF2, 0xC0}, {0xB4, 0xC0}},
        {"only the address", {0x01, 0x07, 0xC0}, {0x96, 0xC0}},
        {"handler stays silent", {0x01, 0x31, 0x82, 0xC0}, kSilence},
        {"ask data of 32 bytes: EER", {0x01, 0x03, 0x1C, 0xC0}, {0x83, 0xC0}},
        {"raw answer of 125 bytes: EER", {0x01, 0x42, 0xDC, 0xC0}, {0x83, 0xC0}},
        {"124 bytes of C0 do not fit once escaped: EER", {0x01, 0x41, 0xDB, 0xDC, 0x6B, 0xC0}, {0x83, 0xC0}},
    };
    for (const Case& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.what;
    EXPECT_EQ(app.gain, 0xC0);
    EXPECT_EQ(app.interval, 0x1234);
    EXPECT_EQ(app.block, (Bytes{0xAA, 0xBB}));
}

TEST_F(Device, LargestAnswersGoOut) {
    Bytes answer = exchange({0x01, 0x04, 0x09, 0xC0});
    ASSERT_EQ(answer.size(), 31u + 4u);  // 31 bytes 00..1E, no escapes
    EXPECT_EQ(answer[2], 0x00);
    EXPECT_EQ(answer[32], 0x1E);
    // 124 zero bytes: header, data, CRC and END make exactly 128.
    Bytes request = {0x01, 0x41, 0x00};
    request.push_back(bv_crc8(request.data(), request.size()));
    request.push_back(0xC0);
    answer = exchange(request);
    ASSERT_EQ(answer.size(), BV_MAX_FRAME);
    EXPECT_EQ(answer.back(), 0xC0);
    EXPECT_EQ(bv_crc8(answer.data(), answer.size() - 1), 0);
}

TEST_F(Device, CrcIsTheWiresCrc8) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(bv_crc8(digits, sizeof digits), 0xF4);
    EXPECT_EQ(bv_crc8(nullptr, 0), 0x00);
    const uint8_t request[] = {0x01, 0x46};
    EXPECT_EQ(bv_crc8(request, 2), 0xC0);  // the codec's worked example
}

// Each malformed input gets no answer, and the good request after it is answered.
TEST_F(Device, MalformedInputIsNeverAnswered) {
    struct Case {
        const char* what;
        Bytes input;
    };
    Bytes too_long = {0x01, 0x40};
    too_long.resize(2 + 125, 0x11);  // 128 content bytes with the CRC: one over the largest request
    too_long.push_back(bv_crc8(too_long.data(), too_long.size()));
    too_long.push_back(0xC0);
    Bytes runaway(300, 0x01);  // no END at all for 300 bytes, then one
    runaway.push_back(0xC0);
    const Case cases[] = {
        {"bad CRC", {0x01, 0x02, 0x1C, 0xC0}},
        {"truncated: the CRC missing", {0x01, 0x02, 0xC0}},
        {"truncated: the address alone", {0x01, 0xC0}},
        {"one over the largest request", too_long},
        {"300 bytes without END", runaway},
        {"an escape at the end", {0x01, 0x02, 0x1B, 0xDB, 0xC0}},
        {"ESC followed by another byte", {0x01, 0xDB, 0x41, 0x02, 0x1B, 0xC0}},
        {"ESC ESC", {0x01, 0xDB, 0xDB, 0xDD, 0x1A, 0xC0}},
        {"another address", {0x02, 0x02, 0x24, 0xC0}},
        {"garbage, then a good frame without an END between", {0x12, 0x34, 0x01, 0x02, 0x1B, 0xC0}},
        {"garbage ending in END", {0x12, 0x34, 0x56, 0xC0}},
        {"our address, then garbage", {0x01, 0xFF, 0xFF, 0xFF, 0xC0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.input), kSilence) << c.what;
        EXPECT_EQ(exchange(kAskByte), kAskByteAnswer) << "after " << c.what;
    }
}

TEST_F(Device, LargestRequestIsTaken) {
    Bytes request = {0x01, 0x40};
    request.resize(2 + 124, 0x11);  // 127 content bytes with the CRC: 128 on the wire with END
    request.push_back(bv_crc8(request.data(), request.size()));
    request.push_back(0xC0);
    ASSERT_EQ(request.size(), BV_MAX_FRAME);
    const Bytes answer = exchange(request);
    ASSERT_EQ(answer.size(), 2u + 124u + 2u);
    EXPECT_EQ(answer[2], 0x11);
}

TEST_F(Device, LeadingEndsAreIgnored) {
    EXPECT_EQ(exchange({0xC0, 0xC0, 0xC0, 0x01, 0x02, 0x1B, 0xC0}), kAskByteAnswer);
}

TEST_F(Device, BytesInAnyChunksGiveTheSameAnswer) {
    const Bytes input = {0xC0, 0x01, 0x21, 0xDB, 0xDC, 0x9E, 0xC0};
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        port.wire.clear();
        bv_feed_buffer(&dev, input.data(), cut);
        bv_poll(&dev, now);
        for (size_t i = cut; i < input.size(); ++i) bv_feed(&dev, input[i]);
        bv_poll(&dev, now);
        bv_tx_done(&dev);
        EXPECT_EQ(port.wire, (Bytes{0x87, 0xC0})) << "cut at " << cut;
    }
}

TEST_F(Device, RequestWhileAnsweringIsDropped) {
    bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
    bv_poll(&dev, now);
    ASSERT_EQ(port.wire, kAskByteAnswer);
    // A whole request while the answer goes out: it collided with the answer.
    bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
    bv_poll(&dev, now);
    bv_tx_done(&dev);
    EXPECT_EQ(exchange({}), kSilence);
    // A frame begun before the end of the answer: the rest of it is dropped
    // too, even where it reads as a request of its own.
    bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
    bv_poll(&dev, now);
    bv_feed_buffer(&dev, kAskByte.data(), 2);
    bv_tx_done(&dev);
    EXPECT_EQ(exchange(kAskByte), kSilence);
    EXPECT_EQ(exchange(kAskByte), kAskByteAnswer);
}

TEST_F(Device, RequestBeforeThePreviousIsHandledIsDropped) {
    bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
    bv_feed_buffer(&dev, kAskByte.data(), 3);  // the main loop has not run yet
    EXPECT_EQ(exchange({0xC0}), kAskByteAnswer);
    EXPECT_EQ(exchange(kAskByte), kAskByteAnswer);
}

TEST_F(Device, DriverIsOnBeforeTheFirstByteAndOffOnlyAtTransmissionComplete) {
    bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
    bv_poll(&dev, now);
    EXPECT_EQ(port.events, "DW");
    bv_poll(&dev, now);
    EXPECT_EQ(port.events, "DW");
    bv_tx_done(&dev);
    EXPECT_EQ(port.events, "DWd");
    bv_tx_done(&dev);  // a second report changes nothing
    EXPECT_EQ(port.events, "DWd");
    exchange({0x01, 0x31, 0x82, 0xC0});  // no answer: the driver stays off
    EXPECT_EQ(port.events, "DWd");
}

TEST_F(Device, AnswerWaitsForTheTurnaround) {
    bv_set_turnaround(&dev, 100);
    for (uint32_t start : {0u, 0xFFFFFFF0u}) {  // the clock may wrap meanwhile
        port.wire.clear();
        bv_feed_buffer(&dev, kAskByte.data(), kAskByte.size());
        EXPECT_EQ(bv_poll(&dev, start), 100u);
        EXPECT_EQ(bv_poll(&dev, start + 99), 1u);
        EXPECT_TRUE(port.wire.empty());
        EXPECT_EQ(bv_poll(&dev, start + 100), BV_IDLE);
        EXPECT_EQ(port.wire, kAskByteAnswer);
        bv_tx_done(&dev);
    }
    EXPECT_EQ(bv_poll(&dev, 5), BV_IDLE);
}

TEST_F(Device, AddressChangesAtRunTime) {
    bv_set_address(&dev, 0x02);
    EXPECT_EQ(exchange(kAskByte), kSilence);
    EXPECT_EQ(exchange({0x02, 0x30, 0xBA, 0xC0}), (Bytes{0x87, 0xC0}));
    // Address 0xC0 goes out escaped: the codec's worked example C0 02 -> DB DC 02 E3.
    bv_set_address(&dev, 0xC0);
    EXPECT_EQ(exchange({0xDB, 0xDC, 0x02, 0xE3, 0xC0}), (Bytes{0x01, 0x02, 0x2A, 0x97, 0xC0}));
}

TEST_F(Device, StreamedFramesCountTheirSequence) {
    const uint8_t values[] = {1, 2, 3, 4};
    const Bytes expected_first = {0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0xCA, 0xC0};
    const Bytes expected_second = {0x21, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF1, 0xC0};
    std::vector<uint8_t> headers;
    for (int i = 0; i < 5; ++i) {
        port.wire.clear();
        ASSERT_EQ(bv_stream(&dev, 0x01, 0x00, values, 4), 1);
        EXPECT_EQ(bv_stream(&dev, 0x01, 0x00, values, 4), 0) << "busy while the frame goes out";
        if (i == 0) EXPECT_EQ(port.wire, expected_first);
        if (i == 1) EXPECT_EQ(port.wire, expected_second);
        headers.push_back(port.wire[0]);
        bv_tx_done(&dev);
    }
    EXPECT_EQ(headers, (std::vector<uint8_t>{0x01, 0x21, 0x41, 0x61, 0x01}));
    bv_stream_restart(&dev);
    port.wire.clear();
    ASSERT_EQ(bv_stream(&dev, 0xFF, 0x00, values, 4), 1);  // only 5 bits of the field
    EXPECT_EQ(port.wire[0], 0x1F);
    bv_tx_done(&dev);
    // Not while a request is coming in, nor while one waits.
    bv_feed_buffer(&dev, kAskByte.data(), 2);
    EXPECT_EQ(bv_stream(&dev, 1, 0, values, 4), 0);
    bv_feed_buffer(&dev, kAskByte.data() + 2, 2);
    EXPECT_EQ(bv_stream(&dev, 1, 0, values, 4), 0);
    EXPECT_EQ(exchange({}), kAskByteAnswer);
    EXPECT_EQ(bv_stream(&dev, 1, 0, values, BV_MAX_DATA + 1), 0);
}

TEST(DeviceInstances, TwoBusesShareNothing) {
    Port first, second;
    const bv_port port1 = {Port::write, nullptr, &first}, port2 = {Port::write, nullptr, &second};
    App app;
    bv_device one{}, two{};
    bv_init(&one, 0x01, &kConfig, &port1, &app);
    bv_init(&two, 0x01, &kConfig, &port2, &app);
    bv_feed_buffer(&one, kAskByte.data(), 3);
    bv_feed_buffer(&two, kAskByte.data(), kAskByte.size());
    bv_poll(&one, 0);
    bv_poll(&two, 0);
    EXPECT_TRUE(first.wire.empty());
    EXPECT_EQ(second.wire, kAskByteAnswer);
}

}  // namespace
