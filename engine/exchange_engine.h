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

private:
    using Clock = std::chrono::steady_clock;

    void run() noexcept;
    struct Settled {
        std::size_t count = 0;  // bytes taken off the line
        bool frame = false;     // among them, more than END bytes
    };

    Completion exchange(const Request& request);
    Settled settle(bool quick);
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
