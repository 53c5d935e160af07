// The exchange engine: one bus's exchanges run on a thread of their own,
// apart from the interpreter and everything else its owner does.
//
// The owner hands requests to a short queue and reads completions when the
// engine's descriptor turns readable. The thread owns the link (the only
// writer of the device), runs each request through the core's command
// operations, and after a silent or damaged answer settles the line on a
// read-only descriptor of the same terminal, so that a late answer never
// passes for the answer to the next request.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "exchange.h"

namespace engine {

// The module's nine methods, by the names it gives them.
enum class Operation {
    AskByte,
    AskWord,
    AskLong,
    AskData,
    AskRaw,
    SendSimpleCommand,
    SendByteCommand,
    SendWordCommand,
    SendData,
};

// The operation of a method name, false when there is none of that name.
bool operationNamed(const std::string& name, Operation& operation) noexcept;

struct Request {
    std::uint64_t tag = 0;  // the owner's, handed back in the completion
    Operation operation = Operation::AskByte;
    unsigned address = 0;
    int command = 0;
    int argument = 0;                 // sendByteCommand, sendWordCommand
    std::vector<unsigned char> data;  // askRaw's request, sendData's block
    // askRaw: an answer of fewer or more data bytes is damage (EER).
    std::size_t minLength = 0;
    std::size_t maxLength = std::numeric_limits<std::size_t>::max();
};

struct Completion {
    std::uint64_t tag = 0;
    // "value", "DONE", "BUSY", a signal's abbreviation, "interrupted";
    // "lost" (the adapter failed: `error` says how), "refused" (a request
    // the core would not send: `error` says why), "cancelled" (never sent:
    // the engine stopped first).
    std::string kind;
    std::variant<std::monostate, int, std::vector<unsigned char>> value;
    double at = 0.0;    // wall-clock time the exchange began, in seconds since the epoch
    double rtt = 0.0;   // seconds of the exchange itself
    double busy = 0.0;  // seconds the bus was taken, settling included
    std::size_t late = 0;  // bytes taken off the line after the exchange
    std::string error;
};

struct SettleRule {
    // The longest of each time below; the engine refuses any other (NaN, an
    // infinity, a negative time) with std::invalid_argument.
    static constexpr double MaxSeconds = 3600.0;
    double wait = 0.1;    // how long a late answer may still begin
    double quiet = 0.01;  // a late answer is over once the line is quiet this long
    double limit = 0.5;   // no settling lasts longer
    // After a damaged answer (EER), a whole frame has come: the module
    // answered, and what may follow is garbage, over once the line is
    // quiet. So the wait ends `quiet` after the last byte instead of
    // waiting out `wait` for a frame that will not come. An address that
    // has ever answered late keeps the full wait.
    bool quickAfterDamage = false;
    // The outcomes after which a late or stray answer may follow.
    std::vector<std::string> after = {"DSC", "EER", "interrupted"};
    // The adaptive rule (see AnswerTrust): before each request, let bytes
    // that are arriving end; after a damaged answer to a read of a fixed
    // size that ends in a whole answer of that size, at a module trusted to
    // answer in time, settle only until the line is quiet for `gap()`; after
    // a silence that followed garbage, begin the next request with an END.
    bool adaptive = false;
    double byteTime = 10.0 / 115200;  // one byte on the wire at the line's rate

    // The quiet that tells a burst of bytes has ended: a few bytes' time,
    // and never less than a scheduler's wake-up.
    double gap() const noexcept { return std::max(4 * byteTime, 0.001); }
};

// Whether a module may have its settling cut short: it has answered in time
// `Trust` times since it last answered late. A late answer, seen anywhere,
// takes the trust back at once: the module's settling widens to the full
// wait.
class AnswerTrust {
public:
    static constexpr unsigned Trust = 16;

    void answered() noexcept {
        if (inTime < Trust)
            ++inTime;
    }
    void late() noexcept { inTime = 0; }
    bool trusted() const noexcept { return inTime >= Trust; }

private:
    unsigned inTime = 0;
};

// What the adaptive rule did, for the owner's health and metrics.
struct SettleStats {
    std::uint64_t shortSettles = 0;      // damaged answers settled short: the module's answer had come whole
    std::uint64_t widened = 0;           // late answers, each of which widened its module's settling
    std::uint64_t waitedBeforeTalk = 0;  // requests held back while bytes were arriving
};

class ExchangeEngine {
public:
    // Requests waiting or running at most: a request waits for at most the
    // exchange in progress and one more.
    static constexpr std::size_t Capacity = 2;
    // How long the thread stays awake after an exchange for the next request.
    // A caller that awaits each completion before it asks again (one task of
    // an event loop) submits the next within tens of microseconds; a thread
    // asleep on the condition variable would take as long again to wake. A
    // caller that comes back later than this is not waited for awake again
    // until it comes back sooner.
    static constexpr std::chrono::microseconds SpinAfterExchange{200};

    // Takes over the link, and settles on a duplicate of `watchFd` (a
    // read-only, non-blocking descriptor of the same terminal).
    ExchangeEngine(std::unique_ptr<BaseRS485> link, int watchFd, SettleRule rule);
    // As close().
    ~ExchangeEngine();
    ExchangeEngine(const ExchangeEngine&) = delete;
    ExchangeEngine& operator=(const ExchangeEngine&) = delete;

    // Queues a request; false when the queue is full, the engine is
    // stopping, or the adapter is lost.
    bool submit(Request request);
    // Readable while completions wait.
    int fileno() const noexcept { return eventFd; }
    // Every completion that waits, in the order the requests ended (ran, or
    // were cancelled).
    std::vector<Completion> take();
    // Takes back the requests that wait and have not begun: each completes
    // as "cancelled". The number taken back. Makes room for one that must
    // go next.
    std::size_t withdraw();
    // Lets the exchange in progress finish, cancels the queued ones, and
    // joins the thread. Idempotent, from any number of threads at once:
    // each returns once the thread is joined and the device given back.
    void close() noexcept;
    // The adapter failed; the engine takes no more requests.
    bool lost() const;
    // The engine's thread, while it runs.
    std::thread::native_handle_type threadHandle() { return thread.native_handle(); }
    SettleStats settleStats() const;
    // Seconds the line is settled now after a damaged answer of `address`
    // that ends in a whole answer: `gap()` for a trusted module under the
    // adaptive rule, `wait` otherwise.
    double settleWindow(unsigned address) const;

private:
    using Clock = std::chrono::steady_clock;

    void run() noexcept;
    struct Settled {
        std::size_t count = 0;  // bytes taken off the line
        bool frame = false;     // among them, more than END bytes
        bool answer = false;    // among them, a well-formed frame: somebody's answer
    };

    Completion exchange(const Request& request);
    Completion attempt(const Request& request);
    // Takes bytes off the line: waits up to `wait` for the first, then until
    // the line has been quiet for `quietFor`, never past the limit.
    Settled settle(bool quick, double wait, double quietFor);
    Settled listenBeforeTalk();
    void complete(Completion completion);
    void cancelQueued();
    // Under the mutex, after the queue or `stopping` changed.
    void noteWork() noexcept { work.store(stopping || !queue.empty(), std::memory_order_release); }
    // After an exchange, until a request or the stop comes (true) or
    // `SpinAfterExchange` passed (false).
    bool spinForWork() const noexcept;

    std::unique_ptr<BaseRS485> link;
    const SettleRule rule;
    int watch = -1;
    int eventFd = -1;
    // Addresses that have answered late: their settling keeps the full wait.
    std::array<bool, 256> lateAnswerer{};
    // Written by the engine's thread alone, read under the mutex.
    std::array<AnswerTrust, 256> trust{};
    SettleStats stats;
    unsigned lastAddress = 0;  // of the exchange before, to which stray answers belong

    std::mutex closeMutex;  // serialises close(): the join, the link and the watch
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    bool running = false;  // an exchange is in progress
    bool stopping = false;
    bool adapterLost = false;
    // stopping || !queue.empty(), readable without the mutex.
    std::atomic<bool> work{false};
    std::vector<Completion> completions;
    std::thread thread;
};

}  // namespace engine
