// The one-shot interval timer. Expiry is waited for generously; nothing here
// asserts how soon it fires.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <thread>

#include <atomic>
#include <csignal>

#include <dlfcn.h>
#include <sys/time.h>

#include "exchange.h"

namespace {
// While set, every setitimer call on a running real-time timer first
// delivers the alarm that timer would raise: the worst moment a real alarm
// can pick, made certain.
std::atomic<bool> alarmBeforeEachCall{false};
}  // namespace

// Takes the place of the C library's setitimer in this test program; the
// link core calls it like any other caller.
extern "C" int setitimer(__itimer_which_t which, const itimerval* value, itimerval* old) noexcept {
    using Real = int (*)(__itimer_which_t, const itimerval*, itimerval*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setitimer"));
    if (alarmBeforeEachCall && which == ITIMER_REAL) {
        itimerval running{};
        ::getitimer(ITIMER_REAL, &running);
        if (running.it_value.tv_sec != 0 || running.it_value.tv_usec != 0)
            std::raise(SIGALRM);
    }
    return real(which, value, old);
}

namespace {

class AlarmBeforeEachCall {
public:
    AlarmBeforeEachCall() { alarmBeforeEachCall = true; }
    ~AlarmBeforeEachCall() { alarmBeforeEachCall = false; }
    AlarmBeforeEachCall(const AlarmBeforeEachCall&) = delete;
    AlarmBeforeEachCall& operator=(const AlarmBeforeEachCall&) = delete;
};

itimerval armed() {
    itimerval now{};
    getitimer(ITIMER_REAL, &now);
    return now;
}

bool disarmed() {
    const itimerval now = armed();
    return now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0;
}

bool waitExpired(std::chrono::seconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!RSTimer::expired && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return RSTimer::expired;
}

struct Conversion {
    double seconds;
    long sec;
    long usec;
};

std::ostream& operator<<(std::ostream& os, const Conversion& c) {
    return os << std::setprecision(10) << c.seconds;
}

class TimerConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(TimerConversion, ArmsWholeSecondsAndRoundedMicroseconds) {
    const Conversion& c = GetParam();
    RSTimer timer(c.seconds);
    EXPECT_EQ(timer.timer.it_value.tv_sec, c.sec);
    EXPECT_EQ(timer.timer.it_value.tv_usec, c.usec);
    EXPECT_EQ(timer.timer.it_interval.tv_sec, 0);
    EXPECT_EQ(timer.timer.it_interval.tv_usec, 0);
}

INSTANTIATE_TEST_SUITE_P(Durations, TimerConversion,
                         ::testing::Values(Conversion{1.25, 1, 250000}, Conversion{3.5, 3, 500000},
                                           // halfway cases go to the even microsecond
                                           Conversion{0.0000025, 0, 2}, Conversion{0.0000015, 0, 2},
                                           Conversion{2.0000006, 2, 1}, Conversion{0, 0, 0},
                                           Conversion{0.0000004, 0, 0}));

TEST(Timer, ArmedWhileAliveDisarmedAfter) {
    {
        RSTimer timer(30);
        const itimerval now = armed();
        EXPECT_TRUE(now.it_value.tv_sec > 0 || now.it_value.tv_usec > 0);
        EXPECT_LE(now.it_value.tv_sec, 30);
        EXPECT_EQ(now.it_interval.tv_sec, 0);
        EXPECT_EQ(now.it_interval.tv_usec, 0);
    }
    EXPECT_TRUE(disarmed());
    EXPECT_FALSE(RSTimer::expired);
}

TEST(Timer, ExpiresAndStaysExpiredUntilDestroyed) {
    {
        RSTimer timer(0.02);
        EXPECT_TRUE(waitExpired());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(RSTimer::expired);
    }
    EXPECT_FALSE(RSTimer::expired);
}

TEST(Timer, AnotherTimerClearsTheFlag) {
    RSTimer first(0.01);
    ASSERT_TRUE(waitExpired());
    RSTimer second(30);
    EXPECT_FALSE(RSTimer::expired);
}

// The flag belongs to the timer in effect: an alarm of the setting a new
// timer replaces, or of the one being destroyed, must not be left on it.
TEST(Timer, AnAlarmAtTheLastMomentDoesNotStick) {
    {
        RSTimer earlier(30);
        const AlarmBeforeEachCall late;
        RSTimer timer(30);
        EXPECT_FALSE(RSTimer::expired) << "a new timer starts expired";
    }
    {
        std::unique_ptr<RSTimer> timer = std::make_unique<RSTimer>(30);
        const AlarmBeforeEachCall late;
        timer.reset();
        EXPECT_FALSE(RSTimer::expired) << "the flag outlives the timer";
    }
    EXPECT_TRUE(disarmed());
}

TEST(Timer, SavesTheSettingItReplaced) {
    const auto micros = [](const itimerval& t) {
        return std::int64_t{t.it_value.tv_sec} * 1000000 + t.it_value.tv_usec;
    };
    RSTimer first(30);
    EXPECT_EQ(micros(first.oldTimer), 0) << "no timer ran before";
    RSTimer second(600);
    // What was left of the first timer's 30 s, not the second's own 600 s.
    EXPECT_GT(micros(second.oldTimer), 0);
    EXPECT_LE(micros(second.oldTimer), 30 * 1000000);
}

TEST(Timer, DestroyedBeforeItsTimeNoAlarmFollows) {
    { RSTimer timer(0.05); }
    EXPECT_TRUE(disarmed());
    // Well past the 50 ms the timer had: an alarm would have set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(RSTimer::expired);
}

TEST(Timer, ZeroDurationsDisarm) {
    for (double seconds : {0.0, 0.0000004, -0.0}) {
        SCOPED_TRACE(seconds);
        RSTimer earlier(30);
        RSTimer timer(seconds);
        EXPECT_TRUE(disarmed());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(RSTimer::expired);
    }
}

// A refused duration touches nothing: no timer is armed, and one already
// running keeps its time.
TEST(Timer, RefusedDurationsArmNothing) {
    const double refused[] = {
        0.9999996,  // a full million microseconds, which setitimer refuses
        -1.0,
        -0.0000001,
        4294967296.0,  // 2^32 s: no longer fits the 32-bit seconds
        1e300,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
    };
    const auto refuse = [](double seconds) {
        try {
            RSTimer timer(seconds);
            ADD_FAILURE() << "armed " << timer.timer.it_value.tv_sec << " s "
                          << timer.timer.it_value.tv_usec << " us";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "RS timer wasn't set");
        }
    };
    for (double seconds : refused) {
        SCOPED_TRACE(seconds);
        refuse(seconds);
        EXPECT_TRUE(disarmed());
        RSTimer running(30);
        refuse(seconds);
        EXPECT_FALSE(disarmed()) << "the running timer was stopped";
    }
}

TEST(Timer, LargestDurationIsAccepted) {
    RSTimer timer(4294967295.0);
    EXPECT_EQ(timer.timer.it_value.tv_sec, 4294967295L);
    EXPECT_FALSE(disarmed());
}

}  // namespace
