#include "exchange_engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace engine {

namespace {

constexpr std::array<std::pair<const char*, Operation>, 9> kOperationNames = {{
    {"askByte", Operation::AskByte},
    {"askWord", Operation::AskWord},
    {"askLong", Operation::AskLong},
    {"askData", Operation::AskData},
    {"askRaw", Operation::AskRaw},
    {"sendSimpleCommand", Operation::SendSimpleCommand},
    {"sendByteCommand", Operation::SendByteCommand},
    {"sendWordCommand", Operation::SendWordCommand},
    {"sendData", Operation::SendData},
}};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* doneOrBusy(int result) noexcept { return result == 1 ? "BUSY" : "DONE"; }

// The address a request goes to: askRaw's is its first byte.
unsigned addressOf(const Request& request) noexcept {
    if (request.operation == Operation::AskRaw)
        return request.data.empty() ? 0u : request.data[0];
    return request.address & 0xFFu;
}

// The data bytes of every right answer to a read of a fixed size; none for
// a read of any size and for commands.
std::optional<std::size_t> fixedAnswerSize(const Request& request) noexcept {
    switch (request.operation) {
        case Operation::AskByte: return 1;
        case Operation::AskWord: return 2;
        case Operation::AskLong: return 3;
        case Operation::AskRaw:
            if (request.minLength == request.maxLength)
                return request.minLength;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Whether the damaged answer the link has just reported ends in a whole
// answer of `size` data bytes (two header bytes, the data, a CRC that
// holds), with bytes in front of it: garbage that came ahead of the
// module's answer, so that the module has answered and nothing of it is
// still on its way. A broken answer of the right length (a bit flipped,
// zeros held after it) has nothing in front and does not count.
bool endsInWholeAnswer(const BaseRS485& line, std::size_t size) noexcept {
    const std::size_t whole = size + 3;
    const std::size_t length = line.damagedLength;
    return length > whole && length <= line.damaged.size() &&
           crc8(line.damaged.data() + (length - whole), whole) == 0;
}

// Outcomes that are a module's answer, whose round trip tells its timing.
bool answeredInTime(const std::string& kind) noexcept {
    return kind != "DSC" && kind != "EER" && kind != "interrupted" && kind != "lost" && kind != "refused" &&
           kind != "cancelled";
}

// Tells whether bytes taken off the line hold a well-formed frame: a
// signal, or a frame whose CRC holds. Garbage rarely does; a late answer
// always does.
class FrameSpotter {
public:
    void feed(const unsigned char* bytes, std::size_t count) noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == slip::END) {
                found = found || wellFormed();
                length = 0;
                escaped = overlong = false;
            } else if (b == slip::ESC) {
                escaped = true;
            } else if (length == frame.size()) {
                overlong = true;
            } else {
                frame[length++] = escaped && b == slip::ESC_END ? slip::END
                                  : escaped && b == slip::ESC_ESC ? slip::ESC
                                                                  : b;
                escaped = false;
            }
        }
    }
    bool found = false;

private:
    bool wellFormed() const noexcept {
        if (overlong || length == 0)
            return false;
        if (length == 1)
            return frame[0] >= Signal::First;
        return length >= 3 && crc8(frame.data(), length) == 0;
    }
    std::array<unsigned char, BaseRS485::BufSize> frame{};
    std::size_t length = 0;
    bool escaped = false;
    bool overlong = false;
};

}  // namespace

bool operationNamed(const std::string& name, Operation& operation) noexcept {
    for (const auto& [text, op] : kOperationNames) {
        if (name == text) {
            operation = op;
            return true;
        }
    }
    return false;
}

namespace {

// A settling time the clock can hold: NaN, infinities and times beyond the
// clock's range would turn into no settling at all.
void checkSeconds(const char* name, double seconds) {
    if (!(seconds >= 0.0 && seconds <= SettleRule::MaxSeconds))
        throw std::invalid_argument(std::string(name) + " must be 0 to " +
                                    std::to_string(static_cast<int>(SettleRule::MaxSeconds)) + " seconds");
}

}  // namespace

ExchangeEngine::ExchangeEngine(std::unique_ptr<BaseRS485> link, int watchFd, SettleRule rule)
    : link(std::move(link)), rule(rule) {
    checkSeconds("settle_wait", rule.wait);
    checkSeconds("settle_quiet", rule.quiet);
    checkSeconds("settle_limit", rule.limit);
    watch = ::fcntl(watchFd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0)
        throw BaseRS485::ErrFatal(std::strerror(errno));
    eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) {
        const int error = errno;
        ::close(watch);
        throw BaseRS485::ErrFatal(std::strerror(error));
    }
    // The thread starts with every signal blocked, so that none is ever
    // delivered there, not even before its first instruction: no exchange
    // meets EINTR, and no handler of the owner's runs on this thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(watch);
        ::close(eventFd);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ExchangeEngine::~ExchangeEngine() {
    close();
    ::close(eventFd);
}

bool ExchangeEngine::submit(Request request) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || adapterLost || queue.size() + (running ? 1 : 0) >= Capacity)
            return false;
        queue.push_back(std::move(request));
        noteWork();
    }
    wake.notify_one();
    return true;
}

std::vector<Completion> ExchangeEngine::take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Under the lock, as every completion is added: the descriptor is
    // readable exactly while completions wait.
    std::uint64_t count;
    [[maybe_unused]] const ssize_t got = ::read(eventFd, &count, sizeof count);
    return std::exchange(completions, {});
}

std::size_t ExchangeEngine::withdraw() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t count = queue.size();
    cancelQueued();
    return count;
}

void ExchangeEngine::close() noexcept {
    // One close at a time: a second caller waits here until the first has
    // joined the thread and given the device back, then finds nothing to do.
    std::lock_guard<std::mutex> closing(closeMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        noteWork();
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    // The device goes back: the link restores the terminal and closes its
    // descriptor.
    link.reset();
    if (watch >= 0) {
        ::close(watch);
        watch = -1;
    }
}

bool ExchangeEngine::lost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return adapterLost;
}

SettleStats ExchangeEngine::settleStats() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stats;
}

double ExchangeEngine::settleWindow(unsigned address) const {
    std::lock_guard<std::mutex> lock(mutex);
    return rule.adaptive && trust[address & 0xFFu].trusted() ? rule.gap() : rule.wait;
}

void ExchangeEngine::run() noexcept {
    // Already blocked by the constructor; said again here, where it matters.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Named, so that top -H and /proc show the bus's own thread.
    pthread_setname_np(pthread_self(), "belvan-engine");
    // Whether the caller's last request came within SpinAfterExchange of the
    // exchange before it: only for such a caller is staying awake worth it;
    // one that comes back later (a poll at its period) is waited for asleep.
    bool quickCaller = true;
    bool idle = false;  // an exchange has ended since the last request
    Clock::time_point idleSince;
    for (;;) {
        if (idle && quickCaller)
            quickCaller = spinForWork();
        Request request;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) {
                cancelQueued();
                return;
            }
            if (idle && !quickCaller)
                quickCaller = Clock::now() - idleSince < SpinAfterExchange;
            idle = false;
            request = std::move(queue.front());
            queue.pop_front();
            noteWork();
            running = true;
        }
        Completion done;
        try {
            done = exchange(request);
        } catch (...) {
            // Only an allocation can fail here; the line's state is unknown.
            done.tag = request.tag;
            done.kind = "lost";
            done.error = "out of memory";
        }
        const bool lostNow = done.kind == "lost";
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
            complete(std::move(done));
            if (lostNow) {
                adapterLost = true;
                cancelQueued();
                return;
            }
        }
        idle = true;
        idleSince = Clock::now();
    }
}

bool ExchangeEngine::spinForWork() const noexcept {
    const auto until = Clock::now() + SpinAfterExchange;
    while (!work.load(std::memory_order_acquire)) {
        if (Clock::now() >= until)
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    return true;
}

Completion ExchangeEngine::attempt(const Request& request) {
    Completion done;
    done.tag = request.tag;
    BaseRS485& line = *link;
    const unsigned address = request.address;
    const int command = request.command;
    done.at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto start = Clock::now();
    try {
        switch (request.operation) {
            case Operation::AskByte:
                done.value = line.askByte(address, BaseRS485::AByte(command));
                break;
            case Operation::AskWord:
                done.value = line.askWord(address, BaseRS485::AWord(command));
                break;
            case Operation::AskLong:
                done.value = line.askLong(address, BaseRS485::ALong(command));
                break;
            case Operation::AskData:
                done.value = line.askData(address, BaseRS485::AData(command));
                break;
            case Operation::AskRaw: {
                std::vector<unsigned char> answer = line.askRaw(request.data);
                // An answer of the wrong size is damage, as the module's own
                // asks report it: a frame of zeros passes the CRC.
                if (answer.size() < request.minLength || answer.size() > request.maxLength)
                    done.kind = "EER";
                else
                    done.value = std::move(answer);
                break;
            }
            case Operation::SendSimpleCommand:
                done.kind = doneOrBusy(line.sendSimpleCommand(address, BaseRS485::SComm(command)));
                break;
            case Operation::SendByteCommand:
                done.kind = doneOrBusy(line.sendByteCommand(address, BaseRS485::SByte(command),
                                                            static_cast<char>(request.argument)));
                break;
            case Operation::SendWordCommand:
                done.kind = doneOrBusy(line.sendWordCommand(address, BaseRS485::SWord(command),
                                                            static_cast<short>(request.argument)));
                break;
            case Operation::SendData: {
                BaseRS485::checkFramedData(request.data.size());  // refused as the module refuses it
                // Saturated as the module does: the core refuses the size.
                const auto n = static_cast<int>(
                    std::min<std::size_t>(request.data.size(), std::numeric_limits<int>::max()));
                done.kind = doneOrBusy(line.sendData(address, BaseRS485::SData(n), request.data));
                break;
            }
        }
        if (done.kind.empty())
            done.kind = "value";
    } catch (const BaseRS485::ErrSignal& e) {
        done.kind = e.what();
    } catch (const BaseRS485::ErrFatal& e) {
        if (std::strcmp(e.what(), std::strerror(EINTR)) == 0) {
            done.kind = "interrupted";
        } else {
            done.kind = "lost";
            done.error = e.what();
        }
    } catch (const std::exception& e) {
        // The core's refusals of a request too long: raised before anything is sent.
        done.kind = "refused";
        done.error = e.what();
    }
    done.rtt = secondsSince(start);
    return done;
}

Completion ExchangeEngine::exchange(const Request& request) {
    const auto start = Clock::now();
    const unsigned from = addressOf(request);
    const auto settles = [this](const std::string& kind) {
        return std::find(rule.after.begin(), rule.after.end(), kind) != rule.after.end();
    };
    const auto lateAnswer = [this](unsigned address) {
        std::lock_guard<std::mutex> lock(mutex);
        trust[address].late();
        if (rule.adaptive)
            ++stats.widened;
    };
    // Bytes arriving now belong to the exchange before: an answer it gave
    // up on, or garbage after its answer.
    const Settled before = listenBeforeTalk();
    if (before.answer)
        lateAnswer(lastAddress);
    lastAddress = from;
    Completion done = attempt(request);
    done.late = before.count;
    // Garbage that met silence may still sit in the modules' receivers as
    // the start of a frame, which would swallow the next request too: that
    // one begins with an END, which ends it.
    link->endFirst = rule.adaptive && done.kind == "DSC" && link->unendedSilence;
    if (!settles(done.kind)) {
        if (rule.adaptive && answeredInTime(done.kind)) {
            std::lock_guard<std::mutex> lock(mutex);
            trust[from].answered();
        }
        done.busy = secondsSince(start);
        return done;
    }
    // Garbage ahead of a whole answer: the module has answered and nothing
    // of it is on its way, as after a right answer, which is not settled
    // either. Anything else may still hide an answer on its way.
    const std::optional<std::size_t> size = fixedAnswerSize(request);
    bool answered = false;
    if (rule.adaptive && done.kind == "EER" && size && endsInWholeAnswer(*link, *size)) {
        std::lock_guard<std::mutex> lock(mutex);
        answered = trust[from].trusted();
        if (answered)
            ++stats.shortSettles;
    }
    if (answered) {
        done.busy = secondsSince(start);
        return done;
    }
    const bool quick = rule.quickAfterDamage && done.kind == "EER" && !lateAnswerer[from];
    const Settled settled = settle(quick, rule.wait, rule.quiet);
    done.late += settled.count;
    // A frame after silence is a late answer: this module may be slow.
    if (done.kind == "DSC" && settled.frame)
        lateAnswerer[from] = true;
    if (settled.answer)
        lateAnswer(from);
    done.busy = secondsSince(start);
    return done;
}

ExchangeEngine::Settled ExchangeEngine::listenBeforeTalk() {
    // A request sent into bytes on their way collides with them. On a quiet
    // line this is one poll that returns at once.
    Settled settled;
    if (!rule.adaptive)
        return settled;
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0)
        return settled;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.waitedBeforeTalk;
    }
    // Whatever is arriving, let it end: the line quiet for a few bytes' time.
    return settle(true, 0.0, rule.gap());
}

ExchangeEngine::Settled ExchangeEngine::settle(bool quick, double wait, double quietFor) {
    // Wait up to `wait` for a byte; once a frame has begun, take bytes until
    // the line has been quiet for `quiet`; stop at `limit` in any case. END
    // bytes alone (a babbling device, or the tail of a frame already read)
    // begin no frame and do not cut the wait short. The quick rule waits
    // only `quiet`, and any byte counts.
    const auto begin = Clock::now();
    const auto stop = begin + toDuration(rule.limit);
    const auto quiet = toDuration(quietFor);
    auto deadline = begin + (quick ? quiet : toDuration(wait));
    bool frameBegun = false;
    Settled settled;
    FrameSpotter spotter;
    std::array<unsigned char, 4096> buf;
    for (;;) {
        auto now = Clock::now();
        if (now >= stop || now >= deadline)
            return settled;
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(deadline, stop) - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd pfd{watch, POLLIN, 0};
        if (::ppoll(&pfd, 1, &timeout, nullptr) <= 0)
            continue;
        const ssize_t got = ::read(watch, buf.data(), buf.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;  // the link's reader was quicker
        if (got <= 0)
            return settled;  // hung up: nothing more comes, and the next exchange says so
        settled.count += static_cast<std::size_t>(got);
        spotter.feed(buf.data(), static_cast<std::size_t>(got));
        settled.answer = spotter.found;
        now = Clock::now();
        frameBegun = frameBegun || std::any_of(buf.begin(), buf.begin() + got,
                                               [](unsigned char b) { return b != slip::END; });
        settled.frame = frameBegun;
        deadline = frameBegun || quick ? now + quiet : std::max(deadline, now + quiet);
    }
}

void ExchangeEngine::complete(Completion completion) {
    completions.push_back(std::move(completion));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(eventFd, &one, sizeof one);
}

void ExchangeEngine::cancelQueued() {
    for (Request& request : queue) {
        Completion cancelled;
        cancelled.tag = request.tag;
        cancelled.kind = "cancelled";
        complete(std::move(cancelled));
    }
    queue.clear();
    noteWork();
}

}  // namespace engine
