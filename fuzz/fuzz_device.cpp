// The module library (device/) driven by arbitrary scripts: bytes fed one by
// one (the receive interrupt) or as buffers (DMA), main-loop steps at
// arbitrary times, transmission complete at arbitrary moments, streamed
// frames, and handlers that answer with anything, lengths past their limits
// included. The device lives in a heap block of exactly its size, so that a
// write past its buffer (its last member) shows.
//
// Input: address, turnaround, then operations, each an opcode byte and its
// operands (see the switch). Every frame the module writes must be one whole
// frame that the host takes: at most 128 bytes, one END at its end, a signal
// or a data frame whose CRC holds; the driver is on while it goes out and
// only then, and nothing new goes out before transmission complete.
#include <cstdint>
#include <cstring>
#include <memory>

#include "belvan_device.h"
#include "support.h"

namespace {

struct Script {
    uint8_t result = BV_DATA;  // what the next handler returns
    uint8_t out_len = 0;       // and how many data bytes it claims
    uint8_t fill = 0;
};

struct Port {
    bv_device* dev = nullptr;
    bool driver = false;
    bool sending = false;
    int frames = 0;
};

Script script;
Port port;

uint8_t handler(void*, bv_call* call) {
    FUZZ_CHECK(call->out_cap <= BV_MAX_DATA);
    FUZZ_CHECK(call->n_args <= BV_MAX_REQUEST - 3);
    // Read every argument, write the whole answer area: both must lie in the buffer.
    unsigned sum = 0;
    for (unsigned i = 0; i < call->n_args; ++i) sum += call->args[i];
    std::memset(call->out, script.fill ^ static_cast<uint8_t>(sum), call->out_cap);
    call->value = static_cast<int32_t>(sum * 0x01010101u);
    call->out_len = script.out_len;
    return script.result;
}

void write(void* ctx, const uint8_t* data, uint8_t len) {
    auto* p = static_cast<Port*>(ctx);
    FUZZ_CHECK(p->driver);
    FUZZ_CHECK(!p->sending);
    FUZZ_CHECK(data >= p->dev->buf && data + len <= p->dev->buf + BV_MAX_FRAME);
    FUZZ_CHECK(len >= 2 && len <= BV_MAX_FRAME);
    FUZZ_CHECK(data[len - 1] == 0xC0);
    FUZZ_CHECK(std::memchr(data, 0xC0, len - 1u) == nullptr);
    const Bytes content = modelDecode(data, data + len - 1);
    if (content.size() == 1) {
        FUZZ_CHECK(content[0] >= 0x81);
    } else {
        FUZZ_CHECK(content.size() >= 3);
        FUZZ_CHECK(bv_crc8(content.data(), content.size()) == 0);
    }
    p->sending = true;
    p->frames++;
}

void direction(void* ctx, int transmit) {
    auto* p = static_cast<Port*>(ctx);
    FUZZ_CHECK(p->driver != (transmit != 0));  // each switch changes the state
    if (!transmit) {
        FUZZ_CHECK(p->sending);
        p->sending = false;
    }
    p->driver = transmit != 0;
}

const bv_command commands[] = {
    {0x01, BV_ASK_BYTE, handler}, {0x02, BV_ASK_WORD, handler}, {0x03, BV_ASK_LONG, handler},
    {0x04, BV_ASK_DATA, handler}, {0x05, BV_SIMPLE, handler},   {0x06, BV_BYTE_ARG, handler},
    {0x07, BV_WORD_ARG, handler}, {0x08, BV_RAW, handler},      {0x06, BV_SIMPLE, handler},
    {0xC0, BV_ASK_DATA, handler}, {0xDB, BV_RAW, handler},
};
const bv_config config = {commands, sizeof commands / sizeof commands[0], {0xC0, 0xDB}, handler};
const bv_config no_data = {commands, sizeof commands / sizeof commands[0], {0x00, 0x00}, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    script = Script{};
    port = Port{};
    auto dev = std::make_unique<bv_device>();
    port.dev = dev.get();
    const bv_port bus_port = {write, direction, &port};
    const uint8_t setup = in.byte();
    bv_init(dev.get(), in.byte(), (setup & 1) ? &no_data : &config, &bus_port, nullptr);
    bv_set_turnaround(dev.get(), setup >> 1);
    uint32_t now = in.u32();
    while (in.remaining() > 0) {
        switch (in.byte() % 7) {
            case 0: {  // bytes one by one, as a receive interrupt gives them
                for (uint8_t byte : in.bytes(in.byte())) bv_feed(dev.get(), byte);
                break;
            }
            case 1: {  // a buffer, as a DMA or idle-line driver gives it
                const Bytes chunk = in.bytes(in.byte());
                HeapBuffer exact(chunk.data(), chunk.size());
                bv_feed_buffer(dev.get(), exact.data(), exact.size());
                break;
            }
            case 2: {  // a main-loop step, later
                now += in.byte();
                const uint32_t wait = bv_poll(dev.get(), now);
                FUZZ_CHECK(wait == BV_IDLE || wait <= dev->turnaround);
                break;
            }
            case 3:  // transmission complete
                if (port.sending) bv_tx_done(dev.get());
                break;
            case 4: {  // a streamed frame
                const uint8_t field = in.byte(), second = in.byte();
                const uint8_t len = in.byte();
                const Bytes values = in.bytes(len);
                HeapBuffer exact(values.data(), values.size());
                const bool idle = !port.sending;
                const int sent = bv_stream(dev.get(), field, second, exact.data(), static_cast<uint8_t>(exact.size()));
                FUZZ_CHECK(!sent || idle);
                break;
            }
            case 5:  // what the next handlers answer
                script.result = in.byte();
                script.out_len = in.byte();
                script.fill = in.byte();
                break;
            case 6:
                bv_set_address(dev.get(), in.byte());
                break;
        }
    }
    return 0;
}
