// A line that goes away or a wait that is interrupted ends the exchange with
// ErrFatal at once; no call may hang. Each call runs under a watchdog that
// aborts the program instead of letting a regression spin for ever.
//
// How a pseudo-terminal reports a hang-up on Linux:
// - A hung-up slave (after TIOCVHANGUP, or once the master's close has run
//   to its end) polls POLLIN|POLLERR|POLLHUP and reads 0 bytes; tcflush,
//   write and tcdrain fail with EIO.
// - Closing the master marks the slave "other side closed" and wakes its
//   waiters before it hangs it up. A wait that ends in between sees POLLHUP
//   without POLLIN, or POLLIN followed by a read that fails with EIO. So a
//   master that goes away mid-exchange gives any of the three messages.
// - Closing the slave leaves the master with POLLHUP alone (POLLIN as well
//   while unread input remains) and reads that fail with EIO, while tcflush,
//   write and tcdrain still succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/time.h>
#include <sys/wait.h>

#include "held_output.h"
#include "pty.h"

namespace {

using namespace ptytest;

const Bytes kRequest = fromHex("01 02");

int call(BaseRS485& link) {
    std::array<unsigned char, BaseRS485::BufSize> dst{};
    return link.transaction(kRequest.data(), 2, dst.data(), BaseRS485::BufSize);
}

// The ErrFatal message of the call, or "returned <result>". A call that
// does not end within kPatience aborts the program.
std::string outcome(BaseRS485& link) {
    Watchdog watchdog("a transaction on a failing line");
    try {
        return "returned " + std::to_string(call(link));
    } catch (const BaseRS485::ErrFatal& e) {
        return e.what();
    }
}

// Silence of 10 ms ends an exchange before a late hang-up can.
const std::string kSilence = "returned " + std::to_string(Signal::DSC);

bool isHangUpMessage(const std::string& message) {
    return message == "The device hung up" ||
           message == "An unknown error occured during receive" || message == std::strerror(EIO);
}

TEST(LineFailure, MasterClosedBeforeTheCall) {
    Pty pty;
    auto link = openLink(pty);
    pty.masterFd().reset();

    EXPECT_EQ(outcome(*link), std::strerror(EIO));
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");
    EXPECT_EQ(link->txCount, 0u);
}

// The link runs in a child process that shares the line. Once the link has
// taken a first answer byte, the test stops the child, closes the master,
// which hangs the line up completely before close() returns, and lets the
// child go on: whatever the scheduling, the link then finds a finished
// hang-up, never half of one, and no capability is needed.
class LinkInAChild {
public:
    // Forks; the child runs one transaction on `link` and reports.
    LinkInAChild(Pty& pty, RS485TTYImpl& link) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        report_ = UniqueFd(ends[0]);
        UniqueFd toParent(ends[1]);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot fork");
        if (pid_ == 0) {
            // Its copy of the master would keep the line up.
            pty.masterFd().reset();
            std::string text;
            try {
                text = "returned " + std::to_string(call(link));
            } catch (const BaseRS485::ErrFatal& e) {
                text = e.what();
            }
            text += '\n' + link.logstr + '\n' + std::to_string(link.txCount) + ' ' +
                    std::to_string(link.errCount);
            writeAll(toParent.get(), Bytes(text.begin(), text.end()));
            ::_exit(0);
        }
    }
    ~LinkInAChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LinkInAChild(const LinkInAChild&) = delete;
    LinkInAChild& operator=(const LinkInAChild&) = delete;

    bool finished() {
        pollfd pfd{report_.get(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }
    // Stops the child; false when it had ended already.
    bool stop() {
        ::kill(pid_, SIGSTOP);
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED);
        if (WIFSTOPPED(status))
            return true;
        pid_ = -1;  // reaped
        return false;
    }
    void resume() { ::kill(pid_, SIGCONT); }
    // The outcome line, the log and the counters; empty if the child does
    // not report within kPatience.
    std::string report() {
        std::string text;
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            pollfd pfd{report_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, msUntil(deadline)) <= 0)
                return text;
            char chunk[256];
            const ssize_t got = ::read(report_.get(), chunk, sizeof chunk);
            if (got <= 0)
                return text;
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    UniqueFd report_;
    pid_t pid_ = -1;
};

TEST(LineFailure, HungUpWhileWaitingForTheAnswer) {
    const std::string hungUp = "The device hung up\n-> 01 02 <- \n1 0";
    std::string report;
    for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
        Pty pty;
        auto link = openLink(pty);
        LinkInAChild child(pty, *link);
        ASSERT_TRUE(readFrame(pty.masterFd().get(), Clock::now() + kPatience));
        const auto sent = Clock::now();
        pty.send("01");
        const bool taken = waitTaken(pty.observer(), [&child] { return child.finished(); });
        const bool stopped = child.stop();
        const auto stoppedAt = Clock::now();
        pty.masterFd().reset();
        if (stopped)
            child.resume();
        report = child.report();
        // Silence is possible only when the link's wait for the next byte,
        // begun after `sent`, had its 10 ms before the child was stopped.
        const bool late = !taken || stoppedAt - sent >= kSilenceLimit;
        if (report.rfind(kSilence + "\n", 0) == 0 && late)
            continue;
        break;
    }
    EXPECT_EQ(report, hungUp);
}

TEST(LineFailure, MasterClosedDuringTheExchangeNeverHangs) {
    // Early: right after the request, racing the link's tcdrain.
    // Late: once the link has taken a first answer byte.
    for (int round = 0; round < 40; ++round) {
        const bool late = round % 2 != 0;
        SCOPED_TRACE(late ? "late" : "early");
        Pty pty;
        auto link = openLink(pty);
        const int observer = pty.observer();
        // When the link's current wait began at the earliest, and when the
        // line was hung up, if it was.
        Clock::time_point waitBegan = Clock::now();
        std::optional<Clock::time_point> hungUpAt;
        Device device(pty, [late, observer, &waitBegan, &hungUpAt](Device& d) {
            if (late) {
                const auto sent = Clock::now();
                d.write(fromHex("01"));
                if (!waitTaken(observer, [&d] { return d.callIsOver(); }))
                    return;
                waitBegan = sent;
            }
            d.hangUp();
            hungUpAt = Clock::now();
        });

        const std::string message = outcome(*link);
        device.request();  // joins: the times are settled
        if (message == kSilence) {
            // A wait hung up within its first 10 ms cannot end in silence.
            EXPECT_TRUE(!hungUpAt || *hungUpAt - waitBegan >= kSilenceLimit)
                << "silence reported although the line was hung up after "
                << std::chrono::duration_cast<std::chrono::microseconds>(*hungUpAt - waitBegan)
                       .count()
                << " us";
        } else {
            EXPECT_TRUE(isHangUpMessage(message)) << message;
            EXPECT_EQ(link->logstr, "-> 01 02 <- ");
        }
    }
}

TEST(LineFailure, SlaveClosedUnderALinkOnTheMaster) {
    // The line may be the master itself: the factory opens /dev/ptmx like any
    // terminal, and the module sits on the slave.
    auto link = openLink("/dev/ptmx");
    ASSERT_EQ(::grantpt(link->fd), 0);
    ASSERT_EQ(::unlockpt(link->fd), 0);
    UniqueFd slave(::open(::ptsname(link->fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave.get(), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);

    // A working exchange first: the set-up is sound in this direction too.
    const Exchange ex =
        exchangeWith(slave, link->fd, Device::answer("87 C0"), [&] { return call(*link); });
    EXPECT_EQ(ex.result, Signal::ACK);
    ASSERT_TRUE(ex.request.has_value());
    EXPECT_EQ(hex(*ex.request), "01 02 1B C0");

    slave.reset();
    EXPECT_EQ(outcome(*link), "An unknown error occured during receive");
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");
    EXPECT_EQ(link->txCount, ex.attempts + 1) << "the request went out all the same";
}

// A line that takes no bytes and then hangs up ends the call with the
// hang-up, not at the limit.
TEST(LineFailure, HungUpWhileTheLineTakesNoBytes) {
    Pty pty;
    auto link = openLink(pty);
    fillLine(pty);
    const auto caller = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> over{false};
    std::thread adapter = quietThread([&] {
        if (waitSleepsInPoll(caller, [&] { return over.load(); }))
            pty.masterFd().reset();
    });
    const std::string message = outcome(*link);
    over = true;
    adapter.join();
    EXPECT_TRUE(isHangUpMessage(message)) << message;
    EXPECT_EQ(link->txCount, 0u);
}

// A signal that interrupts the wait ends the exchange; it is not retried.
class InterruptingAlarm {
public:
    InterruptingAlarm() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the wait must see EINTR
        sigaction(SIGALRM, &action, &saved_);
        // Every millisecond, so a signal always falls into the 10 ms wait.
        const itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptingAlarm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
};

TEST(LineFailure, SignalDuringTheWait) {
    Pty pty;
    auto link = openLink(pty);

    std::string message;
    {
        InterruptingAlarm alarm;
        message = outcome(*link);
    }
    EXPECT_EQ(message, std::strerror(EINTR));
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");
}

// So does a signal while the request waits for a line that takes no bytes,
// whether it waits to be written or to leave the driver's queue: Ctrl-C
// ends the call at once, not at the limit.
TEST(LineFailure, SignalWhileTheLineTakesNoBytes) {
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "held by the driver" : "not written");
        Pty pty;
        auto link = openLink(pty);
        std::optional<HeldOutput> held;
        if (written)
            held.emplace(link->fd, 4);
        else
            fillLine(pty);

        std::string message;
        {
            InterruptingAlarm alarm;
            message = outcome(*link);
        }
        EXPECT_EQ(message, std::strerror(EINTR));
        EXPECT_EQ(link->logstr, "-> 01 02 <- ");
        EXPECT_EQ(link->txCount, 0u);
    }
}

}  // namespace
