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

#include <cerrno>
#include <cstring>

#include <sys/time.h>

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

TEST(LineFailure, HungUpWhileWaitingForTheAnswer) {
    // A loaded machine may delay the device past the link's 10 ms limit: the
    // link then ends with DSC before the hang-up, and the round is repeated.
    for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
        Pty pty;
        auto link = openLink(pty);
        const int observer = pty.observer();
        const pid_t caller = ::gettid();
        int hangUpError = 0;
        // Hang up once the link has taken a first answer byte and sleeps in
        // poll waiting for more: it is past the steps that would fail first,
        // and the hang-up is complete when it looks again. It is seen asleep
        // twice, 2 ms apart, because the kernel may wake it once more right
        // after the byte, and a wait running during the hang-up sees only
        // half of it.
        Device device(pty, [observer, caller, &hangUpError](Device& d) {
            const auto callIsOver = [&d] { return d.callIsOver(); };
            d.write(fromHex("01"));
            if (!waitTaken(observer, callIsOver) || !waitSleepsInPoll(caller, callIsOver))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!waitSleepsInPoll(caller, callIsOver))
                return;
            if (::ioctl(observer, TIOCVHANGUP) != 0)
                hangUpError = errno;
        });

        const std::string message = outcome(*link);
        device.request();  // joins: hangUpError is settled
        if (hangUpError == EPERM)
            GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
        ASSERT_EQ(hangUpError, 0) << std::strerror(hangUpError);
        if (message == kSilence && attempt < kAttempts)
            continue;
        EXPECT_EQ(message, "The device hung up");
        EXPECT_EQ(link->logstr, "-> 01 02 <- ");
        EXPECT_EQ(link->txCount, 1u);
        EXPECT_EQ(link->errCount, 0u);
        return;
    }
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
        Device device(pty, [late, observer](Device& d) {
            if (late) {
                d.write(fromHex("01"));
                waitTaken(observer, [&d] { return d.callIsOver(); });
            }
            d.hangUp();
        });

        const std::string message = outcome(*link);
        if (message != kSilence) {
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

}  // namespace
