// Opening a line: the rate table, the terminal settings while the link lives
// and after it is gone, and the failures of the factory and the constructor,
// none of which may leak a descriptor.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <typeinfo>

#include "pty.h"

namespace {

using namespace ptytest;

// Settings a port might have before the link takes it over: not raw, a
// different speed, and flags the link must leave alone.
termios presetLine(Pty& pty) {
    termios t = pty.slaveSettings();
    ::cfsetspeed(&t, B9600);
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    pty.setSlaveSettings(t);
    return pty.slaveSettings();
}

::testing::AssertionResult sameSettings(const termios& a, const termios& b) {
    if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
        a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
        std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
        cfgetospeed(&a) == cfgetospeed(&b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "iflag " << a.c_iflag << "/" << b.c_iflag
                                         << " oflag " << a.c_oflag << "/" << b.c_oflag << " cflag "
                                         << a.c_cflag << "/" << b.c_cflag << " lflag " << a.c_lflag
                                         << "/" << b.c_lflag;
}

// ---------------------------------------------------------------------------
// Rates snap to the nearest multiple of 115.2 kbit/s, halfway cases to even;
// only four multiples have a speed.

struct RateCase {
    const char* name;
    int baudrate;
    speed_t speed;  // 0: refused
};

std::ostream& operator<<(std::ostream& os, const RateCase& c) { return os << c.name; }

const RateCase kRates[] = {
    {"r57", 57, 0},
    {"r58", 58, B115200},
    {"r115", 115, B115200},
    {"r172", 172, B115200},
    {"r173", 173, B230400},
    {"r230", 230, B230400},
    {"r288_halfway_down", 288, B230400},
    {"r289", 289, 0},
    {"r346_three_steps", 346, 0},
    {"r403", 403, 0},
    {"r404", 404, B460800},
    {"r460", 460, B460800},
    {"r518", 518, B460800},
    {"r519", 519, 0},
    {"r863", 863, 0},
    {"r864_halfway_up", 864, B921600},
    {"r921", 921, B921600},
    {"r979", 979, B921600},
    {"r980", 980, 0},
    {"zero", 0, 0},
    {"minus_one", -1, 0},
    {"minus_115", -115, 0},
    {"int_max", INT_MAX, 0},
    {"int_min", INT_MIN, 0},
};

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, SettingsWhileOpenAndAfter) {
    const RateCase& c = GetParam();
    Pty pty;
    const termios before = presetLine(pty);
    const int descriptors = openDescriptorCount();

    if (c.speed == 0) {
        try {
            openLink(pty, c.baudrate);
            FAIL() << "accepted";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Unsupported exchange rate");
        }
        EXPECT_TRUE(sameSettings(pty.slaveSettings(), before));
        EXPECT_EQ(openDescriptorCount(), descriptors);
        return;
    }

    auto link = openLink(pty, c.baudrate);
    const termios t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // Raw: no line editing, echo, signals or input/output processing.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // Flags the set-up does not name keep their values.
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    EXPECT_EQ(link->protocol(), "SLIP/TTY");

    link.reset();
    EXPECT_TRUE(sameSettings(pty.slaveSettings(), before));
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateTest, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Factory failures: the kind of exception matters, since the module maps
// ErrFatal and the plain runtime error to different Python exceptions.

enum class Kind { Fatal, Plain };

struct OpenFailure {
    const char* name;  // also picks the path, see pathFor()
    int baudrate;
    Kind kind;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const OpenFailure& c) { return os << c.name; }

const std::string kNotATerminal = "Device file is neither tty nor legacy rs485 device";

const OpenFailure kOpenFailures[] = {
    {"missing_path", 115, Kind::Fatal, std::strerror(ENOENT)},
    {"directory", 115, Kind::Fatal, std::strerror(EISDIR)},
    {"regular_file", 115, Kind::Plain, kNotATerminal},
    {"dev_null", 115, Kind::Plain, kNotATerminal},
    {"unsupported_rate", 0, Kind::Fatal, "Unsupported exchange rate"},
};

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {
protected:
    void SetUp() override {
        char name[] = "/tmp/belvan-not-a-tty-XXXXXX";
        UniqueFd file(::mkstemp(name));
        ASSERT_GE(file.get(), 0);
        regularFile = name;
    }
    void TearDown() override { ::unlink(regularFile.c_str()); }

    std::string pathFor(const std::string& name) const {
        if (name == "missing_path")
            return "/nonexistent/belvan-no-such-device";
        if (name == "directory")
            return "/tmp";
        if (name == "regular_file")
            return regularFile;
        if (name == "dev_null")
            return "/dev/null";
        return pty.slavePath();
    }

    Pty pty;
    std::string regularFile;
};

TEST_P(OpenFailureTest, RightErrorAndNoDescriptorLeft) {
    const OpenFailure& c = GetParam();
    const RS485ImplFactory factory(pathFor(c.name), c.baudrate);
    const int descriptors = openDescriptorCount();

    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            factory.create();
            FAIL() << "opened";
        } catch (const BaseRS485::ErrFatal& e) {
            ASSERT_EQ(c.kind, Kind::Fatal) << "ErrFatal: " << e.what();
            ASSERT_EQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            ASSERT_EQ(c.kind, Kind::Plain) << typeid(e).name() << ": " << e.what();
            ASSERT_TRUE(typeid(e) == typeid(std::runtime_error)) << typeid(e).name();
            ASSERT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Factory, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The constructor owns the descriptor from its first line: every failing step
// closes it.
TEST(TerminalLink, FailingConstructorClosesTheDescriptor) {
    Pty pty;
    struct Case {
        const char* name;
        std::function<int()> open;
        std::string message;
    };
    const Case cases[] = {
        {"pipe", [] {
             int ends[2];
             if (::pipe(ends) != 0)
                 return -1;
             ::close(ends[1]);
             return ends[0];
         },
         std::strerror(ENOTTY)},
        {"hung_up_terminal", [] {
             Pty other;
             // Closing the master hangs up every descriptor of the slave.
             return ::open(other.slavePath().c_str(), O_RDWR | O_NOCTTY);
         },
         std::strerror(EIO)},
        {"unsupported_rate", [&pty] { return ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY); },
         "Unsupported exchange rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = openDescriptorCount();
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int fd = c.open();
            ASSERT_GE(fd, 0);
            try {
                RS485TTYImpl link(fd, 1);
                FAIL() << "constructed";
            } catch (const BaseRS485::ErrFatal& e) {
                ASSERT_EQ(e.what(), c.message);
            }
            ASSERT_FALSE(isOpen(fd));
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// Whatever status flags the descriptor came with, the link works in
// blocking mode: reads time out through poll alone, writes are not appended
// or cut short, and no SIGIO arrives.
TEST(TerminalLink, ClearsTheFileStatusFlags) {
    Pty pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_APPEND);
    ASSERT_GE(fd, 0);
    constexpr int kFlags = O_NONBLOCK | O_APPEND | O_ASYNC;
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC), 0);
    ASSERT_EQ(::fcntl(fd, F_GETFL) & kFlags, kFlags);

    RS485TTYImpl link(fd, 115);
    EXPECT_EQ(::fcntl(link.fd, F_GETFL) & kFlags, 0);
}

TEST(TerminalLink, TwoCreatesGiveTwoIndependentLinks) {
    Pty pty;
    const int descriptors = openDescriptorCount();
    const RS485ImplFactory factory(pty.slavePath(), 460);
    auto first = factory.create();
    auto second = factory.create();
    ASSERT_NE(first.get(), second.get());
    auto& a = dynamic_cast<RS485TTYImpl&>(*first);
    auto& b = dynamic_cast<RS485TTYImpl&>(*second);
    EXPECT_NE(a.fd, b.fd);
    EXPECT_EQ(openDescriptorCount(), descriptors + 2);

    // Each keeps its own counters and log.
    const Bytes req = fromHex("01 02");
    std::array<unsigned char, BaseRS485::BufSize> dst{};
    const Exchange ex = exchangeWith(pty.masterFd(), b.fd, Device::answer("87 C0"), [&] {
        return b.transaction(req.data(), 2, dst.data(), BaseRS485::BufSize);
    });
    EXPECT_EQ(ex.result, Signal::ACK);
    EXPECT_EQ(a.txCount, 0u);
    EXPECT_EQ(b.txCount, ex.attempts);
    EXPECT_EQ(a.logstr, "");
    EXPECT_EQ(b.logstr, "-> 01 02 <- ACK ");

    second.reset();
    EXPECT_TRUE(isOpen(a.fd));
    first.reset();
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

}  // namespace
