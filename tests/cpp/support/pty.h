// Pseudo-terminal test bench for the serial transport: the link under test
// opens the slave side like any serial port, while the test plays the module
// on the master side, either inline or from a Device thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "exchange.h"

namespace ptytest {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Bound of every wait in the bench. Far beyond any real latency, so it only
// matters when something is broken, and then no test hangs.
constexpr auto kPatience = std::chrono::seconds(5);

// The link's silence rule: a wait for the next byte ends after 10 ms, never
// sooner, so silence can only be reported 10 ms after a wait began.
constexpr auto kSilenceLimit = std::chrono::milliseconds(10);

// "01 02 c0" -> {0x01, 0x02, 0xC0}
inline Bytes fromHex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token)
        out.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
    return out;
}

// {0x01, 0x02, 0xC0} -> "01 02 C0"
inline std::string hex(const unsigned char* data, std::size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        if (i != 0)
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

inline Bytes repeated(unsigned char value, std::size_t count) { return Bytes(count, value); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline int msUntil(Clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Entries of /proc/self/fd: a leaked descriptor shows up here.
inline int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        throw std::runtime_error("cannot list /proc/self/fd");
    int count = 0;
    while (::readdir(dir) != nullptr)
        ++count;
    ::closedir(dir);
    return count;
}

inline bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Writes every byte, however the kernel splits the write.
inline void writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0)
            throw std::runtime_error("write to the test line failed");
        done += static_cast<std::size_t>(n);
    }
}

// Reads up to and including the first END, or gives up at the deadline.
inline std::optional<Bytes> readFrame(int fd, Clock::time_point deadline) {
    Bytes frame;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, msUntil(deadline)) <= 0 || !(pfd.revents & POLLIN))
            return std::nullopt;
        unsigned char b;
        if (::read(fd, &b, 1) != 1)
            return std::nullopt;
        frame.push_back(b);
        if (b == slip::END)
            return frame;
    }
}

// Bytes the terminal holds for readers of `fd` and nobody has read yet.
inline int pendingInput(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until at least `count` bytes are waiting on `fd`. A write to the
// master reaches the slave through a kernel work queue, so it is not
// readable the instant write() returns.
inline bool waitInput(int fd, int count) {
    const auto deadline = Clock::now() + kPatience;
    while (pendingInput(fd) < count) {
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 1);
        if (Clock::now() > deadline)
            return false;
    }
    return true;
}

// Waits until the link has read every byte written to the master so far.
// `observer` is another descriptor on the slave: its pending input drops to
// 0 only through reads, once poll has pushed the bytes still in flight.
// Gives up early once `giveUp` says so.
inline bool waitTaken(int observer, const std::function<bool()>& giveUp) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        pollfd pfd{observer, POLLIN, 0};
        ::poll(&pfd, 1, 0);
        if (pendingInput(observer) == 0)
            return true;
        if (giveUp() || Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Waits until thread `tid` of this process sleeps in poll(), that is until it
// has looked at its descriptors and waits to be woken. False if that does not
// happen within kPatience, or the system does not tell.
inline bool waitSleepsInPoll(pid_t tid, const std::function<bool()>& giveUp) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && !giveUp()) {
        std::ifstream state(path);
        long number = -1;  // stays -1 while the thread runs ("running")
        if (state >> number) {
#ifdef SYS_poll
            if (number == SYS_poll)
                return true;
#endif
            if (number == SYS_ppoll)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// Starts a thread with every signal blocked: process-wide signals (the
// timer's SIGALRM, the EINTR test) must land on the test thread.
template <class F>
std::thread quietThread(F&& body) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

// A pseudo-terminal pair. `observer` is a second descriptor on the slave
// that never reads: it shows the slave's settings and pending input while the
// link owns the line.
class Pty {
public:
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            throw std::runtime_error("no pseudo-terminal available");
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0)
            throw std::runtime_error("pseudo-terminal without a name");
        slavePath_ = name;
        observer_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (observer_.get() < 0)
            throw std::runtime_error("cannot open " + slavePath_);
    }

    const std::string& slavePath() const noexcept { return slavePath_; }
    int observer() const noexcept { return observer_.get(); }
    UniqueFd& masterFd() noexcept { return master_; }

    // Bytes the module "sends": they arrive as input on the slave.
    void send(const Bytes& bytes) { writeAll(master_.get(), bytes); }
    void send(const std::string& hexText) { send(fromHex(hexText)); }

    termios slaveSettings() const {
        termios t{};
        if (::tcgetattr(observer_.get(), &t) != 0)
            throw std::runtime_error("cannot read the slave's settings");
        return t;
    }
    void setSlaveSettings(const termios& t) {
        if (::tcsetattr(observer_.get(), TCSANOW, &t) != 0)
            throw std::runtime_error("cannot set the slave's settings");
    }

private:
    UniqueFd master_;
    std::string slavePath_;
    UniqueFd observer_;
};

// One module on the line: a thread that waits for one request frame on
// `line`, records it and runs a script, typically writing an answer at once.
// Every wait is bounded by kPatience, so the destructor's join always returns.
class Device {
public:
    using Script = std::function<void(Device&)>;

    Device(UniqueFd& line, Script script) : line_(line), script_(std::move(script)) {
        thread_ = quietThread([this] { run(); });
    }
    Device(Pty& pty, Script script) : Device(pty.masterFd(), std::move(script)) {}
    ~Device() { finish(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Scripts

    static Script answer(const std::string& hexText) {
        return [bytes = fromHex(hexText)](Device& d) { d.write(bytes); };
    }
    static Script answer(Bytes bytes) {
        return [bytes = std::move(bytes)](Device& d) { d.write(bytes); };
    }
    // Writes each piece once the link has read the one before, so that the
    // link meets them in separate reads. `observer`: see waitTaken.
    static Script inPieces(std::vector<Bytes> pieces, int observer) {
        return [pieces = std::move(pieces), observer](Device& d) {
            for (const Bytes& piece : pieces) {
                d.write(piece);
                if (!waitTaken(observer, [&d] { return d.callIsOver(); }))
                    return;
            }
        };
    }
    // An adapter that hears its own transmission.
    static Script echo() {
        return [](Device& d) { d.write(*d.request_); };
    }

    // For scripts

    void write(const Bytes& bytes) { writeAll(line_.get(), bytes); }
    void hangUp() { line_.reset(); }
    bool callIsOver() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callReturned_;
    }
    // Blocks until the test reports the call under test over (or kPatience).
    void waitCallReturned() { waitCallReturned(Clock::now() + kPatience); }
    // The same, up to `deadline`; true when the call was over by then.
    bool waitCallReturned(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_until(lock, deadline, [this] { return callReturned_; });
    }

    // For the test

    // Lets a script that waits for the end of the call go on.
    void callReturned() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callReturned_ = true;
        }
        done_.notify_all();
    }
    // The request frame as it came over the wire, END included; nullopt when
    // none arrived.
    const std::optional<Bytes>& request() {
        finish();
        return request_;
    }

private:
    void run() {
        // An answer later than 10 ms reads as silence. On a loaded machine a
        // real-time thread is woken first; without the privilege the thread
        // simply stays an ordinary one.
        const sched_param urgent{1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &urgent);
        request_ = readFrame(line_.get(), Clock::now() + kPatience);
        if (request_)
            script_(*this);
    }
    void finish() {
        callReturned();
        if (thread_.joinable())
            thread_.join();
    }

    UniqueFd& line_;
    Script script_;
    std::optional<Bytes> request_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool callReturned_ = false;
    std::thread thread_;
};

// One exchange with a module that answers at once.
//
// The kernel moves pseudo-terminal data through a work queue, and on a loaded
// machine the answer can reach the line after the link's 10 ms limit. The
// link then reports silence (DSC) while the answer still waits unread: such
// an attempt says nothing about the link and is repeated, a few times at
// most. A link that ignores an answer in time leaves nothing unread, or fails
// every attempt.
struct Exchange {
    int result;
    std::optional<Bytes> request;  // as the device read it
    std::uint32_t attempts;        // frames sent, one per attempt
};

constexpr std::uint32_t kAttempts = 5;

// Input that arrived on `fd` and nobody has read, bytes in flight included.
inline bool unreadInput(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 0);
    return pendingInput(fd) > 0;
}

// `call` runs the transaction on the link whose descriptor is `linkFd`;
// `deviceLine` is the other end.
template <class Call>
Exchange exchangeWith(UniqueFd& deviceLine, int linkFd, const Device::Script& script, Call&& call) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        Device device(deviceLine, script);
        const int result = call();
        device.callReturned();
        std::optional<Bytes> request = device.request();
        if (result != Signal::DSC || attempt == kAttempts || !unreadInput(linkFd))
            return {result, std::move(request), attempt};
    }
}

// Aborts the test program if the guarded scope outlives `limit`: a call that
// never returns would otherwise stall the whole suite.
class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = kPatience) {
        thread_ = quietThread([this, what, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
                std::fprintf(stderr, "\nWATCHDOG: %s did not return within %lld s\n", what,
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    std::thread thread_;
};

// Fills the line towards the module until it takes no more bytes, as an
// adapter does whose module side has stopped reading: writes kFill bytes
// through a descriptor of the slave of its own until the kernel refuses,
// lets the kernel move what is in flight towards `master` (which poll
// does), and again, until a round takes nothing. Returns how many it took.
// No END among them, so the module's next frame still ends at the link's
// request.
constexpr unsigned char kFill = 0x55;
inline std::size_t fillLine(const std::string& slavePath, int master) {
    UniqueFd writer(::open(slavePath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (writer.get() < 0)
        throw std::runtime_error("cannot open " + slavePath);
    const Bytes chunk(1024, kFill);
    std::size_t taken = 0;
    for (std::size_t round = 1;; ++round) {
        std::size_t thisRound = 0;
        for (std::size_t size = chunk.size(); size != 0; size /= 2) {
            ssize_t n;
            while ((n = ::write(writer.get(), chunk.data(), size)) > 0)
                thisRound += static_cast<std::size_t>(n);
            if (errno != EAGAIN)
                throw std::runtime_error("filling the line failed");
        }
        taken += thisRound;
        if (thisRound == 0 && round > 1)
            return taken;
        pollfd pfd{master, POLLIN, 0};
        ::poll(&pfd, 1, 0);
    }
}
inline std::size_t fillLine(Pty& pty) { return fillLine(pty.slavePath(), pty.masterFd().get()); }

// Reads everything waiting on `fd` (the module's side), bytes in flight
// included: poll pushes them into the buffer.
inline Bytes drainInput(int fd) {
    Bytes all;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 0);
        const int waiting = pendingInput(fd);
        if (waiting <= 0)
            break;
        Bytes chunk(static_cast<std::size_t>(waiting));
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got <= 0)
            break;
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
    }
    return all;
}

// Opens the slave the way the module does, through the factory.
inline std::unique_ptr<RS485TTYImpl> openLink(const std::string& path, int baudrate = 115) {
    std::unique_ptr<BaseRS485> link = RS485ImplFactory(path, baudrate).create();
    auto* tty = dynamic_cast<RS485TTYImpl*>(link.get());
    if (tty == nullptr)
        throw std::logic_error("the factory made something other than a terminal link");
    link.release();
    return std::unique_ptr<RS485TTYImpl>(tty);
}
inline std::unique_ptr<RS485TTYImpl> openLink(const Pty& pty, int baudrate = 115) {
    return openLink(pty.slavePath(), baudrate);
}

}  // namespace ptytest
