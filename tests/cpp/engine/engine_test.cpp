// The exchange engine: its queue, its thread's signals, its stopping, its
// settling after silence and damage, and a lost adapter. Links without a
// line (a gate the test opens) show the queue and the stop; a
// pseudo-terminal with a module thread shows the settling.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "exchange_engine.h"
#include "pty.h"

namespace {

using namespace ptytest;
using engine::Completion;
using engine::ExchangeEngine;
using engine::Operation;
using engine::Request;
using engine::SettleRule;

// Lets a link's exchanges through one at a time, and counts them. It
// outlives the link, which the engine's close() destroys.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++begun;
        changed.notify_all();
        changed.wait(lock, [this] { return permits > 0; });
        --permits;
        ++ended;
    }
    void letOneThrough() {
        std::lock_guard<std::mutex> lock(mutex);
        ++permits;
        changed.notify_all();
    }
    bool waitBegun(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return begun >= count; });
    }
    int endedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 0;
    int begun = 0;
    int ended = 0;
};

// A link whose exchanges each wait at the gate, then answer a word.
class GatedLink final : public BaseRS485 {
public:
    explicit GatedLink(Gate& gate) : gate(gate) {}
    int transaction(const unsigned char*, unsigned, unsigned char* dst, unsigned) override {
        gate.pass();
        dst[0] = 0x34;
        dst[1] = 0x12;
        return 2;
    }
    std::string protocol() override { return "gated"; }
    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }

private:
    Gate& gate;
};

// A link without a line: records the request it was handed and answers
// with a scripted result.
class FakeLinkForEngine final : public BaseRS485 {
public:
    void answer(int r, Bytes bytes) {
        result = r;
        replyBytes = std::move(bytes);
    }
    int transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                    unsigned dstCap) override {
        std::lock_guard<std::mutex> lock(mutex);
        handed.assign(req, req + reqLen);
        std::copy_n(replyBytes.begin(), std::min<std::size_t>(replyBytes.size(), dstCap), dst);
        return result;
    }
    std::string protocol() override { return "fake"; }
    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (unsigned char b : handed) {
            static const char digits[] = "0123456789abcdef";
            if (!text.empty())
                text += ' ';
            text += digits[b >> 4];
            text += digits[b & 0x0F];
        }
        return text;
    }

private:
    std::mutex mutex;
    int result = 0;
    Bytes replyBytes;
    Bytes handed;
};

// A read end that never gets a byte: the watch of a link without a line.
class QuietWatch {
public:
    QuietWatch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("no pipe");
        read_ = UniqueFd(ends[0]);
        write_ = UniqueFd(ends[1]);
    }
    int fd() const { return read_.get(); }

private:
    UniqueFd read_, write_;
};

Request askWord(std::uint64_t tag, unsigned address = 1, int command = 2) {
    Request request;
    request.tag = tag;
    request.operation = Operation::AskWord;
    request.address = address;
    request.command = command;
    return request;
}

// Waits until `count` completions have come, reading the descriptor as an
// owner's loop would.
std::vector<Completion> collect(ExchangeEngine& engine, std::size_t count) {
    std::vector<Completion> all;
    const auto deadline = Clock::now() + kPatience;
    while (all.size() < count && Clock::now() < deadline) {
        pollfd pfd{engine.fileno(), POLLIN, 0};
        if (::poll(&pfd, 1, msUntil(deadline)) <= 0)
            break;
        for (Completion& done : engine.take())
            all.push_back(std::move(done));
    }
    return all;
}

bool readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

TEST(EngineQueue, HoldsTheExchangeInProgressAndOneMore) {
    Gate link;
    QuietWatch watch;
    ExchangeEngine engine(std::make_unique<GatedLink>(link), watch.fd(), SettleRule{});

    ASSERT_TRUE(engine.submit(askWord(1)));
    ASSERT_TRUE(link.waitBegun(1));
    EXPECT_TRUE(engine.submit(askWord(2)));
    EXPECT_FALSE(engine.submit(askWord(3))) << "a third request would wait behind two";
    EXPECT_FALSE(readable(engine.fileno()));

    link.letOneThrough();
    ASSERT_TRUE(link.waitBegun(2));
    const std::vector<Completion> first = collect(engine, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].tag, 1u);
    EXPECT_EQ(first[0].kind, "value");
    EXPECT_EQ(std::get<int>(first[0].value), 0x1234);
    EXPECT_FALSE(readable(engine.fileno())) << "readable with nothing to take";
    // The first one's place is free again.
    EXPECT_TRUE(engine.submit(askWord(4)));
    EXPECT_FALSE(engine.submit(askWord(5)));

    link.letOneThrough();
    link.letOneThrough();
    const std::vector<Completion> rest = collect(engine, 2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].tag, 2u);
    EXPECT_EQ(rest[1].tag, 4u);
}

TEST(EngineQueue, WithdrawTakesBackWhatHasNotBegunAndMakesRoom) {
    Gate link;
    QuietWatch watch;
    ExchangeEngine engine(std::make_unique<GatedLink>(link), watch.fd(), SettleRule{});
    ASSERT_TRUE(engine.submit(askWord(1)));
    ASSERT_TRUE(link.waitBegun(1));
    ASSERT_TRUE(engine.submit(askWord(2)));
    EXPECT_EQ(engine.withdraw(), 1u);
    EXPECT_TRUE(engine.submit(askWord(3))) << "no room made";
    link.letOneThrough();
    link.letOneThrough();
    const std::vector<Completion> all = collect(engine, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::make_pair(all[0].tag, all[0].kind), std::make_pair(std::uint64_t{2}, std::string("cancelled")));
    EXPECT_EQ(std::make_pair(all[1].tag, all[1].kind), std::make_pair(std::uint64_t{1}, std::string("value")));
    EXPECT_EQ(std::make_pair(all[2].tag, all[2].kind), std::make_pair(std::uint64_t{3}, std::string("value")));
    EXPECT_EQ(link.endedCount(), 2) << "the withdrawn request ran";
}

TEST(EngineStop, FinishesTheExchangeInProgressAndCancelsTheQueuedOne) {
    Gate link;
    QuietWatch watch;
    ExchangeEngine engine(std::make_unique<GatedLink>(link), watch.fd(), SettleRule{});
    ASSERT_TRUE(engine.submit(askWord(1)));
    ASSERT_TRUE(link.waitBegun(1));
    ASSERT_TRUE(engine.submit(askWord(2)));

    auto closing = std::async(std::launch::async, [&] { engine.close(); });
    // A close that returned now would have cut the exchange off.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(engine.submit(askWord(3))) << "a stopping engine takes requests";
    link.letOneThrough();
    ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);

    EXPECT_EQ(link.endedCount(), 1);
    const std::vector<Completion> all = engine.take();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tag, 1u);
    EXPECT_EQ(all[0].kind, "value");
    EXPECT_EQ(all[1].tag, 2u);
    EXPECT_EQ(all[1].kind, "cancelled");
    engine.close();  // again: nothing left to do
}

// close() from several threads at once, while an exchange is in progress:
// each returns once the exchange has finished and the thread is joined, none
// hangs, and the engine stays closed. Run under ThreadSanitizer, the join,
// the link and the watch are released once and without a race.
TEST(EngineStop, CloseFromManyThreadsAtOnceReturnsInEachOnce) {
    Gate link;
    QuietWatch watch;
    ExchangeEngine engine(std::make_unique<GatedLink>(link), watch.fd(), SettleRule{});
    ASSERT_TRUE(engine.submit(askWord(1)));
    ASSERT_TRUE(link.waitBegun(1));
    ASSERT_TRUE(engine.submit(askWord(2)));

    constexpr int kClosers = 8;
    std::atomic<int> started{0};
    std::vector<std::future<void>> closers;
    for (int i = 0; i < kClosers; ++i)
        closers.push_back(std::async(std::launch::async, [&] {
            started.fetch_add(1);
            engine.close();
        }));
    while (started.load() < kClosers)
        std::this_thread::yield();
    // None may return while the exchange is still in progress.
    for (auto& closer : closers)
        EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    link.letOneThrough();
    for (auto& closer : closers)
        ASSERT_EQ(closer.wait_for(kPatience), std::future_status::ready) << "a close() hung";
    EXPECT_EQ(link.endedCount(), 1);
    const std::vector<Completion> all = engine.take();
    ASSERT_EQ(all.size(), 2u) << "each request completes once, whoever closed";
    EXPECT_EQ(all[0].kind, "value");
    EXPECT_EQ(all[1].kind, "cancelled");
    EXPECT_FALSE(engine.submit(askWord(3)));
    // Closes that race with the destructor's own are as harmless.
    engine.close();
}

TEST(EngineStart, RefusesSettlingTimesTheClockCannotHold) {
    QuietWatch watch;
    Gate gate;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const SettleRule& rule : {SettleRule{nan, 0.01, 0.5}, SettleRule{0.1, 0.01, inf}, SettleRule{0.1, -0.01, 0.5},
                                   SettleRule{0.1, 0.01, 3600.001}, SettleRule{0.1, 0.01, 1e12}}) {
        EXPECT_THROW(ExchangeEngine(std::make_unique<GatedLink>(gate), watch.fd(), rule), std::invalid_argument)
            << rule.wait << " " << rule.quiet << " " << rule.limit;
    }
    ExchangeEngine atTheBound(std::make_unique<GatedLink>(gate), watch.fd(), SettleRule{3600.0, 0.0, 3600.0});
}

// The handler's record of where a signal was delivered.
std::atomic<int> deliveries{0};
void countDelivery(int) { deliveries.fetch_add(1); }

TEST(EngineSignals, NoneIsDeliveredOnTheEngineThread) {
    struct sigaction action {};
    action.sa_handler = countDelivery;  // no SA_RESTART: a wait it met would end in EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    deliveries = 0;

    Gate link;
    QuietWatch watch;
    {
        ExchangeEngine engine(std::make_unique<GatedLink>(link), watch.fd(), SettleRule{});
        ASSERT_TRUE(engine.submit(askWord(1)));
        ASSERT_TRUE(link.waitBegun(1));
        // Aimed at the engine's thread, in the middle of an exchange: it
        // stays pending there, and dies with the thread.
        ASSERT_EQ(::pthread_kill(engine.threadHandle(), SIGUSR1), 0);
        link.letOneThrough();
        const std::vector<Completion> all = collect(engine, 1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].kind, "value");
        engine.close();
    }
    EXPECT_EQ(deliveries.load(), 0);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(EngineRequests, EachOperationGivesWhatTheModuleMethodGives) {
    struct Case {
        const char* name;
        Request request;
        int result;  // the scripted transaction result
        Bytes reply;
        std::string kind;
        std::variant<std::monostate, int, Bytes> value;
        std::string sent;  // the request bytes handed to the link, "" for none
    };
    auto make = [](Operation op, unsigned address, int command, int argument = 0, Bytes data = {},
                   std::size_t minLength = 0, std::size_t maxLength = SIZE_MAX) {
        Request r;
        r.operation = op;
        r.address = address;
        r.command = command;
        r.argument = argument;
        r.data = std::move(data);
        r.minLength = minLength;
        r.maxLength = maxLength;
        return r;
    };
    const Case cases[] = {
        {"byte", make(Operation::AskByte, 5, 2), 1, {0xFE}, "value", 0xFE, "05 02"},
        {"word", make(Operation::AskWord, 5, 0x10), 2, {0x34, 0x12}, "value", 0x1234, "05 10"},
        {"long_negative", make(Operation::AskLong, 5, 0x11), 3, {0xFF, 0xFF, 0xFF}, "value", -1, "05 11"},
        {"word_short", make(Operation::AskWord, 5, 0x10), 1, {0x34}, "EER", {}, "05 10"},
        {"signal", make(Operation::AskWord, 5, 0x10), Signal::ACN, {}, "ACN", {}, "05 10"},
        {"silence", make(Operation::AskByte, 9, 1), Signal::DSC, {}, "DSC", {}, "09 01"},
        {"data_nod", make(Operation::AskData, 5, 3), Signal::NOD, {}, "value", Bytes{}, "05 03"},
        {"raw", make(Operation::AskRaw, 0, 0, 0, {5, 3}, 1, 16), 2, {0x61, 0x62}, "value", Bytes{0x61, 0x62}, "05 03"},
        {"raw_too_short", make(Operation::AskRaw, 0, 0, 0, {5, 3}, 3, 16), 2, {0x61, 0x62}, "EER", {}, "05 03"},
        {"raw_nod", make(Operation::AskRaw, 0, 0, 0, {5, 3}), Signal::NOD, {}, "NOD", {}, "05 03"},
        {"raw_too_long", make(Operation::AskRaw, 0, 0, 0, Bytes(129, 1)), 0, {}, "refused", {}, ""},
        {"simple_ack", make(Operation::SendSimpleCommand, 5, 0x20), Signal::ACK, {}, "DONE", {}, "05 20"},
        {"byte_acw", make(Operation::SendByteCommand, 5, 0x21, 0xFF), Signal::ACW, {}, "BUSY", {}, "05 21 ff"},
        {"word_acy", make(Operation::SendWordCommand, 5, 0x22, -2), Signal::ACY, {}, "DONE", {}, "05 22 fe ff"},
        {"data_nak", make(Operation::SendData, 5, 0, 0, {1, 2, 3}), Signal::NAK, {}, "NAK", {}, "05 03 01 02 03"},
        {"data_too_long", make(Operation::SendData, 5, 0, 0, Bytes(127, 0)), 0, {}, "refused", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<FakeLinkForEngine>();
        FakeLinkForEngine& link = *owned;
        link.answer(c.result, c.reply);
        QuietWatch watch;
        ExchangeEngine engine(std::move(owned), watch.fd(), SettleRule{0.0, 0.0, 0.001});
        Request request = c.request;
        request.tag = 7;
        ASSERT_TRUE(engine.submit(request));
        const std::vector<Completion> all = collect(engine, 1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].tag, 7u);
        EXPECT_EQ(all[0].kind, c.kind);
        EXPECT_EQ(all[0].value.index(), c.value.index());
        if (const int* number = std::get_if<int>(&c.value))
            EXPECT_EQ(std::get<int>(all[0].value), *number);
        if (const Bytes* bytes = std::get_if<Bytes>(&c.value))
            EXPECT_EQ(hex(std::get<Bytes>(all[0].value)), hex(*bytes));
        EXPECT_EQ(c.kind == "refused", !all[0].error.empty()) << all[0].error;
        EXPECT_EQ(link.sent(), c.sent);
        engine.close();
    }
}

// -- on a line ---------------------------------------------------------------

// A module on the master side of a pty: for each request frame, the script
// of its turn writes what it likes; turns past the script stay silent.
class LineModule {
public:
    using Turn = std::function<void(int master)>;

    LineModule(Pty& pty, std::vector<Turn> turns) : pty_(pty), turns_(std::move(turns)) {
        thread_ = quietThread([this] { run(); });
    }
    ~LineModule() {
        stop_ = true;
        thread_.join();
    }
    LineModule(const LineModule&) = delete;
    LineModule& operator=(const LineModule&) = delete;

    bool stopped() const { return stop_; }

private:
    void run() {
        const sched_param urgent{1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &urgent);
        for (std::size_t turn = 0; !stop_; ++turn) {
            std::optional<Bytes> request;
            // END bytes ahead of a frame are padding to a module, as to the link.
            while (!stop_ && (!(request = readFrame(pty_.masterFd().get(), Clock::now() + std::chrono::milliseconds(20))) ||
                              *request == Bytes{slip::END}))
                ;
            if (stop_)
                return;
            if (turn < turns_.size())
                turns_[turn](pty_.masterFd().get());
        }
    }

    Pty& pty_;
    std::vector<Turn> turns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The wire bytes of an answer with this data (header 01 02, CRC, END).
Bytes answerFrame(const Bytes& data) {
    const Bytes content = fromHex("01 02") + data;
    Bytes wire(2 * content.size() + 3);
    wire.resize(encodeFrame(content.data(), content.size(), wire.data()));
    return wire;
}

LineModule::Turn answerAfter(Bytes wire, std::chrono::milliseconds delay) {
    return [wire = std::move(wire), delay](int master) {
        std::this_thread::sleep_for(delay);
        writeAll(master, wire);
    };
}

LineModule::Turn answerAt(std::vector<std::pair<std::chrono::milliseconds, Bytes>> pieces) {
    return [pieces = std::move(pieces)](int master) {
        const auto start = Clock::now();
        for (const auto& [at, bytes] : pieces) {
            std::this_thread::sleep_until(start + at);
            writeAll(master, bytes);
        }
    };
}

class EngineOnALine : public ::testing::Test {
protected:
    std::unique_ptr<ExchangeEngine> start(SettleRule rule) {
        watch_ = UniqueFd(::open(pty_.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (watch_.get() < 0)
            throw std::runtime_error("cannot open the watch");
        return std::make_unique<ExchangeEngine>(RS485ImplFactory(pty_.slavePath(), 115).create(),
                                                watch_.get(), rule);
    }
    // Runs requests one after another; their completions.
    std::vector<Completion> run(ExchangeEngine& engine, const std::vector<Request>& requests) {
        std::vector<Completion> all;
        for (const Request& request : requests) {
            EXPECT_TRUE(engine.submit(request));
            std::vector<Completion> one = collect(engine, 1);
            if (one.size() != 1)
                break;
            all.push_back(std::move(one[0]));
        }
        return all;
    }

    Pty pty_;
    UniqueFd watch_;
};

const Bytes kWordA = fromHex("11 11");
const Bytes kWordB = fromHex("22 22");

TEST_F(EngineOnALine, ALateAnswerAfterSilenceIsTakenOffTheLine) {
    Watchdog watchdog("a late answer");
    const Bytes late = answerFrame(kWordA);
    // After the first request, the silent module's answer comes 40 ms late,
    // a lone END first (a stray END ends no wait).
    LineModule module(pty_, {answerAt({{std::chrono::milliseconds(15), fromHex("C0")},
                                       {std::chrono::milliseconds(40), late}}),
                             answerAfter(answerFrame(kWordB), std::chrono::milliseconds(0))});
    auto engine = start(SettleRule{0.1, 0.01, 0.5});
    const std::vector<Completion> all = run(*engine, {askWord(1), askWord(2)});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, "DSC");
    EXPECT_EQ(all[0].late, 1 + late.size());
    ASSERT_EQ(all[1].kind, "value") << "the late answer was taken for the next one's";
    EXPECT_EQ(std::get<int>(all[1].value), 0x2222);
}

TEST_F(EngineOnALine, SettlingOnABabblingLineStopsAtTheLimit) {
    Watchdog watchdog("settling on a babbling line");
    std::atomic<bool> babbling{true};
    // Garbage every 2 ms for 5 s, far beyond the limit.
    LineModule module(pty_, {[&](int master) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && babbling) {
            writeAll(master, fromHex("55"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }});
    auto engine = start(SettleRule{0.05, 0.01, 0.3});
    const auto start = Clock::now();
    ASSERT_TRUE(engine->submit(askWord(1)));
    const std::vector<Completion> all = collect(*engine, 1);
    const auto took = Clock::now() - start;
    babbling = false;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].kind == "DSC" || all[0].kind == "EER") << all[0].kind;
    EXPECT_GE(all[0].busy, 0.3);
    EXPECT_GT(all[0].late, 0u);
    // Ended by the limit, long before the babble does.
    EXPECT_LT(took, std::chrono::seconds(4));
}

// After a damaged answer, garbage that follows is taken off and ends on a
// quiet line. A line that stays quiet is waited out for a frame that may
// still begin, unless the quick rule says that none will: the module has
// answered. An address that has answered late keeps the full wait.
TEST_F(EngineOnALine, AfterDamageTheQuickRuleEndsOnAQuietLine) {
    Watchdog watchdog("settling after damage");
    const Bytes damaged = fromHex("01 02 2A 98 C0");  // a bad CRC
    const Bytes garbage = fromHex("55 66 77");
    struct Case {
        const char* name;
        bool quick;
        bool garbageAfter;
        bool lateBefore;  // the address gave a late answer first
        bool waitsOut;
    };
    const Case cases[] = {
        {"full_quiet", false, false, false, true},
        {"full_garbage", false, true, false, false},
        {"quick_quiet", true, false, false, false},
        {"quick_garbage", true, true, false, false},
        {"quick_for_a_late_answerer", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LineModule::Turn> turns;
        if (c.lateBefore)
            turns.push_back(answerAfter(answerFrame(kWordA), std::chrono::milliseconds(30)));
        if (c.garbageAfter)
            turns.push_back(answerAt({{std::chrono::milliseconds(0), damaged},
                                      {std::chrono::milliseconds(3), garbage}}));
        else
            turns.push_back(answerAfter(damaged, std::chrono::milliseconds(0)));
        LineModule module(pty_, turns);
        auto engine = start(SettleRule{1.0, 0.01, 2.0, c.quick});
        std::vector<Request> requests;
        if (c.lateBefore)
            requests.push_back(askWord(1));
        requests.push_back(askWord(1));
        const std::vector<Completion> all = run(*engine, requests);
        ASSERT_EQ(all.size(), requests.size());
        const Completion& damage = all.back();
        EXPECT_EQ(damage.kind, "EER");
        EXPECT_EQ(damage.late, c.garbageAfter ? garbage.size() : 0u);
        if (c.waitsOut)
            EXPECT_GE(damage.busy, 1.0);
        else
            EXPECT_LT(damage.busy, 0.5);
        engine->close();
    }
}

// -- the adaptive rule ------------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer with this data whose CRC fails: one bit of it flipped.
Bytes brokenFrame(const Bytes& data) {
    Bytes content = fromHex("01 02") + data;
    content.push_back(static_cast<unsigned char>(crc8(content.data(), content.size()) ^ 0x01));
    Bytes wire(2 * content.size() + 3);
    wire.resize(encodeFrame(content.data(), content.size(), wire.data()));
    return wire;
}

SettleRule adaptiveRule(double wait, bool adaptive = true, double byteTime = 10.0 / 115200) {
    SettleRule rule{wait, 0.01, 2 * wait};
    rule.adaptive = adaptive;
    rule.byteTime = byteTime;
    return rule;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// After a damaged answer the adaptive rule settles nothing when garbage came
// in front of the module's whole answer of the size asked for, at a module
// that has answered in time 16 times since it last answered late: nothing of
// the module is on its way. Anything else is waited out, as the fixed rule
// waits out all.
TEST_F(EngineOnALine, TheAdaptiveRuleCutsTheSettlingShortOnlyBehindAWholeAnswer) {
    Watchdog watchdog("the adaptive rule after damage", std::chrono::seconds(30));
    const Bytes garbage = fromHex("55 66 77");
    constexpr double kWait = 0.5;
    struct Case {
        const char* name;
        bool adaptive;
        int inTime;       // answers in time first
        bool lateBefore;  // then a late answer
        Bytes answer;
        Operation operation;
        bool waitsOut;
    };
    const Case cases[] = {
        {"garbage_ahead_of_a_whole_answer", true, 16, false, garbage + answerFrame(kWordA), Operation::AskWord, false},
        {"the_fixed_rule", false, 16, false, garbage + answerFrame(kWordA), Operation::AskWord, true},
        {"one_answer_short_of_trust", true, 15, false, garbage + answerFrame(kWordA), Operation::AskWord, true},
        {"after_a_late_answer", true, 16, true, garbage + answerFrame(kWordA), Operation::AskWord, true},
        {"a_broken_answer_of_the_right_length", true, 16, false, brokenFrame(kWordA), Operation::AskWord, true},
        {"garbage_ahead_of_an_answer_of_another_size", true, 16, false, garbage + answerFrame(fromHex("11")),
         Operation::AskWord, true},
        {"garbage_ahead_of_an_answer_to_a_read_of_any_size", true, 16, false, garbage + answerFrame(kWordA),
         Operation::AskData, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LineModule::Turn> turns;
        std::vector<Request> requests;
        for (int i = 0; i < c.inTime; ++i) {
            turns.push_back(answerAfter(answerFrame(kWordB), std::chrono::milliseconds(0)));
            requests.push_back(askWord(requests.size()));
        }
        if (c.lateBefore) {
            turns.push_back(answerAfter(answerFrame(kWordB), std::chrono::milliseconds(30)));
            requests.push_back(askWord(requests.size()));
        }
        turns.push_back(answerAfter(c.answer, std::chrono::milliseconds(0)));
        Request last = askWord(requests.size());
        last.operation = c.operation;
        requests.push_back(last);
        LineModule module(pty_, turns);
        auto engine = start(adaptiveRule(kWait, c.adaptive));
        const std::vector<Completion> all = run(*engine, requests);
        ASSERT_EQ(all.size(), requests.size());
        if (c.lateBefore)
            EXPECT_EQ(all[all.size() - 2].kind, "DSC");
        const Completion& damage = all.back();
        EXPECT_EQ(damage.kind, "EER");
        if (c.waitsOut) {
            EXPECT_GE(damage.busy, kWait);
            EXPECT_EQ(engine->settleStats().shortSettles, 0u);
        } else {
            EXPECT_LT(damage.busy, kWait / 2);
            EXPECT_EQ(engine->settleStats().shortSettles, 1u);
        }
        EXPECT_EQ(engine->settleStats().widened, c.lateBefore ? 1u : 0u);
        engine->close();
    }
}

// A module that answers fast and then turns slow: its first late answer is
// taken off the line, never for the next read's, and the settling of its
// damaged answers widens back to the full wait at once.
TEST_F(EngineOnALine, AModuleThatTurnsSlowIsNeverReadWrong) {
    Watchdog watchdog("a module that turns slow", std::chrono::seconds(30));
    std::vector<LineModule::Turn> turns;
    std::vector<Request> requests;
    for (int i = 0; i < 20; ++i) {
        turns.push_back(answerAfter(answerFrame(kWordB), std::chrono::milliseconds(0)));
        requests.push_back(askWord(requests.size(), 1, 2));
    }
    // Slow now: 40 ms late, with garbage ahead of it; then a read of another
    // point, answered at once.
    turns.push_back(answerAt({{std::chrono::milliseconds(0), fromHex("55 66")},
                              {std::chrono::milliseconds(40), answerFrame(kWordA)}}));
    requests.push_back(askWord(requests.size(), 1, 3));
    turns.push_back(answerAfter(answerFrame(kWordB), std::chrono::milliseconds(0)));
    requests.push_back(askWord(requests.size(), 1, 2));
    // Garbage ahead of a whole answer: no longer trusted, so waited out.
    turns.push_back(answerAfter(fromHex("55 66") + answerFrame(kWordB), std::chrono::milliseconds(0)));
    requests.push_back(askWord(requests.size(), 1, 2));
    LineModule module(pty_, turns);
    auto engine = start(adaptiveRule(0.2));
    EXPECT_EQ(engine->settleWindow(1), 0.2);
    const std::vector<Completion> all = run(*engine, requests);
    ASSERT_EQ(all.size(), requests.size());
    EXPECT_EQ(all[20].kind, "DSC");
    EXPECT_GT(all[20].late, 0u);
    ASSERT_EQ(all[21].kind, "value") << "the late answer was taken for the next read's";
    EXPECT_EQ(std::get<int>(all[21].value), 0x2222);
    EXPECT_EQ(all[22].kind, "EER");
    EXPECT_GE(all[22].busy, 0.2);
    EXPECT_EQ(engine->settleStats().widened, 1u);
    EXPECT_EQ(engine->settleStats().shortSettles, 0u);
}

// Before each request the adaptive rule lets bytes that are arriving end,
// and takes them off the line: the request goes only after the last of
// them. The fixed rule talks into them.
TEST_F(EngineOnALine, TheAdaptiveRuleNeverTalksIntoArrivingBytes) {
    Watchdog watchdog("listening before talking", std::chrono::seconds(30));
    for (const bool adaptive : {true, false}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        std::atomic<double> lastByte{0.0};
        constexpr int kBytes = 12;
        // After its answer the line babbles a byte every 4 ms for 48 ms:
        // pauses longer than one byte time, shorter than four.
        LineModule module(pty_, {[&](int master) {
                                     writeAll(master, answerFrame(kWordA));
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     for (int i = 0; i < kBytes; ++i) {
                                         writeAll(master, fromHex("55"));
                                         lastByte = wallNow();
                                         std::this_thread::sleep_for(std::chrono::milliseconds(4));
                                     }
                                 },
                                 answerAfter(answerFrame(kWordB), std::chrono::milliseconds(0))});
        // A gap of 10 ms (4 byte times of 2.5 ms): the babble's pauses do not
        // open one, even when its thread is a little late.
        auto engine = start(adaptiveRule(0.1, adaptive, 0.0025));
        ASSERT_TRUE(engine->submit(askWord(1)));
        ASSERT_EQ(collect(*engine, 1).size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the babble is arriving
        ASSERT_TRUE(engine->submit(askWord(2)));
        const std::vector<Completion> second = collect(*engine, 1);
        ASSERT_EQ(second.size(), 1u);
        if (adaptive) {
            EXPECT_GT(second[0].at, lastByte.load()) << "the request went into arriving bytes";
            EXPECT_GE(second[0].late, static_cast<std::size_t>(kBytes / 2));
            EXPECT_EQ(second[0].kind, "value");
            EXPECT_EQ(engine->settleStats().waitedBeforeTalk, 1u);
        } else {
            EXPECT_LT(second[0].at, lastByte.load());
            EXPECT_EQ(engine->settleStats().waitedBeforeTalk, 0u);
        }
        engine->close();
    }
}

// On a quiet line listening costs one poll that returns at once: no request
// is held back, nothing is taken off the line.
TEST_F(EngineOnALine, TheAdaptiveRuleNeverWaitsOnAQuietLine) {
    Watchdog watchdog("a quiet line");
    std::vector<LineModule::Turn> turns;
    std::vector<Request> requests;
    for (int i = 0; i < 20; ++i) {
        turns.push_back(answerAfter(answerFrame(kWordA), std::chrono::milliseconds(0)));
        requests.push_back(askWord(requests.size()));
    }
    LineModule module(pty_, turns);
    auto engine = start(adaptiveRule(0.1));
    const std::vector<Completion> all = run(*engine, requests);
    ASSERT_EQ(all.size(), requests.size());
    for (const Completion& done : all) {
        EXPECT_EQ(done.kind, "value");
        EXPECT_EQ(done.late, 0u);
    }
    EXPECT_EQ(engine->settleStats().waitedBeforeTalk, 0u);
    // Trusted now: its damaged answers ending in a whole answer are not settled.
    EXPECT_EQ(engine->settleWindow(1), SettleRule{}.gap());
}

TEST_F(EngineOnALine, ALostAdapterIsReportedAndEndsTheEngine) {
    Watchdog watchdog("a lost adapter");
    auto engine = start(SettleRule{0.05, 0.01, 0.2});
    pty_.masterFd().reset();  // the adapter goes away
    ASSERT_TRUE(engine->submit(askWord(1)));
    engine->submit(askWord(2));  // queued behind it, if the first has not failed yet
    const std::vector<Completion> first = collect(*engine, 1);
    ASSERT_GE(first.size(), 1u);
    EXPECT_EQ(first[0].kind, "lost");
    EXPECT_FALSE(first[0].error.empty());
    for (std::size_t i = 1; i < first.size(); ++i)
        EXPECT_EQ(first[i].kind, "cancelled");
    EXPECT_TRUE(engine->lost());
    EXPECT_FALSE(engine->submit(askWord(3)));
    engine->close();
    for (const Completion& rest : engine->take())
        EXPECT_EQ(rest.kind, "cancelled");
}

// Whether the thread has left its own code for good (the kernel's
// PF_EXITING, set before a join can return): a joined thread stays listed
// in /proc for a moment, until the kernel has taken it down.
bool ending(const std::string& task) {
    constexpr unsigned long kExiting = 0x4;
    std::ifstream stat("/proc/self/task/" + task + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;  // gone meanwhile
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 6; ++i)  // state, ppid, pgrp, session, tty_nr, tpgid
        fields >> field;
    unsigned long flags = 0;
    fields >> flags;
    return (flags & kExiting) != 0;
}

// The engine's thread, found by the name that it gives itself once it runs
// (waited for: a loaded machine may not have run it yet); another engine's
// thread that is ending is not it. -1 if none came within kPatience.
pid_t engineThread() {
    const auto deadline = Clock::now() + kPatience;
    do {
        DIR* tasks = ::opendir("/proc/self/task");
        if (tasks == nullptr)
            return -1;
        pid_t found = -1;
        while (dirent* entry = ::readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "belvan-engine" && !ending(entry->d_name))
                found = static_cast<pid_t>(std::atoi(entry->d_name));
        }
        ::closedir(tasks);
        if (found != -1)
            return found;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    } while (Clock::now() < deadline);
    return -1;
}

// A line that takes no bytes: the exchange ends as "lost" with the link's
// message at the limit, and close(), called while it waits, returns.
TEST_F(EngineOnALine, AnExchangeOnALineThatTakesNoBytesEndsAndCloseReturns) {
    Watchdog watchdog("an engine on a line that takes no bytes");
    auto engine = start(SettleRule{0.05, 0.01, 0.2});
    fillLine(pty_);
    ASSERT_TRUE(engine->submit(askWord(1)));
    const pid_t thread = engineThread();
    ASSERT_NE(thread, -1);
    ASSERT_TRUE(waitSleepsInPoll(thread, [] { return false; })) << "the exchange did not begin";
    engine->close();
    const std::vector<Completion> all = engine->take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "lost");
    EXPECT_EQ(all[0].error, "The line takes no bytes: the request could not be sent within 251 ms");
    EXPECT_GE(all[0].rtt, 0.251);
    EXPECT_TRUE(engine->lost());
}

}  // namespace
