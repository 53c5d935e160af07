// Opening a line: the rate table, the terminal settings while the link lives
// and after it is gone, and the failures of the factory and the constructor,
// none of which may leak a descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "open_record.h"
#include "pty.h"
#include "termios_record.h"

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
// The set-up, field by field, as the link hands it to the terminal.
//
// The link means to set raw mode as the C library documents cfmakeraw, then
// the speed, CLOCAL and CREAD, and VMIN = VTIME = 0, keeping every other
// setting the port had. The expectations below are written out from that
// description, not computed by cfmakeraw. The port starts with every bit the
// set-up changes the other way round and every bit it keeps set, a state a
// UART can hold but a pseudo-terminal cannot (no CREAD, PARENB, CS5): the
// port reports it through TermiosRecord.

// Raw mode as the C library documents cfmakeraw (termios(3)): these bits
// cleared, CSIZE set to CS8, VMIN 1 and VTIME 0.
constexpr tcflag_t kRawClearsInput = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
constexpr tcflag_t kRawClearsOutput = OPOST;
constexpr tcflag_t kRawClearsLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kRawClearsControl = CSIZE | PARENB;

// Control characters the kernel keeps (its NCCS); the C library's record has
// more, which never reach the terminal.
constexpr int kKernelControlChars = 19;

termios portBefore(const termios& base) {
    termios t = base;
    t.c_iflag = kRawClearsInput | IGNPAR | INPCK | IUCLC | IXANY | IXOFF | IMAXBEL | IUTF8;
    t.c_oflag = kRawClearsOutput | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | NLDLY | CRDLY |
                TABDLY | BSDLY | VTDLY | FFDLY;
    // CS5: no CSIZE bit, where CS8 has them all; no CLOCAL, no CREAD.
    t.c_cflag = CS5 | PARENB | CSTOPB | PARODD | HUPCL | CRTSCTS | CMSPAR;
    t.c_lflag = kRawClearsLocal | XCASE | ECHOE | ECHOK | NOFLSH | TOSTOP | ECHOCTL | ECHOPRT | ECHOKE | PENDIN;
    for (std::size_t i = 0; i < NCCS; ++i)
        t.c_cc[i] = static_cast<cc_t>(0x41 + i);  // VMIN and VTIME too: not 0
    ::cfsetspeed(&t, B9600);
    return t;
}

termios expectedSetUp(const termios& before, speed_t speed) {
    termios t = before;
    t.c_iflag &= ~kRawClearsInput;
    t.c_oflag &= ~kRawClearsOutput;
    t.c_lflag &= ~kRawClearsLocal;
    t.c_cflag = (t.c_cflag & ~kRawClearsControl) | CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Where this C library keeps a speed is its own affair: ask it.
    termios speedOnly = before;
    ::cfsetspeed(&speedOnly, speed);
    t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | (speedOnly.c_cflag & (CBAUD | CIBAUD));
#ifdef _HAVE_STRUCT_TERMIOS_C_ISPEED
    t.c_ispeed = speedOnly.c_ispeed;
    t.c_ospeed = speedOnly.c_ospeed;
#endif
    return t;
}

// Compares every field, or (`stored`) those a Linux pseudo-terminal keeps.
::testing::AssertionResult sameFields(const termios& got, const termios& want, bool stored = false) {
    std::ostringstream diff;
    diff << std::oct;
    auto field = [&](const char* name, unsigned long g, unsigned long w) {
        if (g != w)
            diff << " " << name << " 0" << g << " (want 0" << w << ", bits 0" << (g ^ w) << ")";
    };
    field("c_iflag", got.c_iflag, want.c_iflag);
    field("c_oflag", got.c_oflag, want.c_oflag);
    field("c_cflag", got.c_cflag, want.c_cflag);
    field("c_lflag", got.c_lflag, want.c_lflag);
    field("c_line", got.c_line, want.c_line);
    for (int i = 0; i < (stored ? kKernelControlChars : static_cast<int>(NCCS)); ++i) {
        const std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), got.c_cc[i], want.c_cc[i]);
    }
    field("input speed", cfgetispeed(&got), cfgetispeed(&want));
    field("output speed", cfgetospeed(&got), cfgetospeed(&want));
#ifdef _HAVE_STRUCT_TERMIOS_C_ISPEED
    if (!stored) {
        field("c_ispeed", got.c_ispeed, want.c_ispeed);
        field("c_ospeed", got.c_ospeed, want.c_ospeed);
    }
#endif
    if (diff.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "differs in" << diff.str();
}

struct SpeedCase {
    int baudrate;
    speed_t speed;
};

class SetUpTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SetUpTest, EveryFieldIsSetClearedOrKeptAndRestored) {
    const SpeedCase c = GetParam();
    Pty pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const termios before = portBefore(pty.slaveSettings());
    const termios expected = expectedSetUp(before, c.speed);
    TermiosRecord record(fd);
    record.presentOnce(before);
    {
        RS485TTYImpl link(fd, c.baudrate);
        const std::vector<SetAttrCall> calls = record.setCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, TCSANOW);
        EXPECT_TRUE(sameFields(calls[0].settings, expected));
        // And the terminal holds them, as far as a pseudo-terminal keeps them.
        EXPECT_TRUE(sameFields(pty.slaveSettings(), expected, true));
    }
    const std::vector<SetAttrCall> calls = record.setCalls();
    ASSERT_EQ(calls.size(), 2u) << "no restore";
    EXPECT_EQ(calls[1].action, TCSANOW);
    EXPECT_TRUE(sameFields(calls[1].settings, before));
}

INSTANTIATE_TEST_SUITE_P(Speeds, SetUpTest,
                         ::testing::Values(SpeedCase{115, B115200}, SpeedCase{230, B230400},
                                           SpeedCase{460, B460800}, SpeedCase{921, B921600}),
                         [](const auto& info) { return "r" + std::to_string(info.param.baudrate); });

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
// non-blocking mode and with no other: reads time out through poll alone,
// writes never wait for a line that takes no bytes and are not appended,
// and no SIGIO arrives.
TEST(TerminalLink, KeepsOnlyTheNonBlockingStatusFlag) {
    Pty pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_APPEND);
    ASSERT_GE(fd, 0);
    constexpr int kFlags = O_NONBLOCK | O_APPEND | O_ASYNC;
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC), 0);
    ASSERT_EQ(::fcntl(fd, F_GETFL) & kFlags, kFlags);

    RS485TTYImpl link(fd, 115);
    EXPECT_EQ(::fcntl(link.fd, F_GETFL) & kFlags, O_NONBLOCK);

    const int blocking = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(blocking, 0);
    RS485TTYImpl second(blocking, 115);
    EXPECT_EQ(::fcntl(second.fd, F_GETFL) & kFlags, O_NONBLOCK);
}

// A blocking open of a UART whose CLOCAL is clear waits for its carrier,
// for ever where no modem drives it. The link opens non-blocking and stays
// so: a blocking write on a line that takes no bytes would never return,
// and reads return at once in either mode.
TEST(TerminalLink, OpensReadsAndWritesWithoutBlocking) {
    Pty pty;
    OpenRecord record(pty.slavePath());
    auto link = openLink(pty);
    const std::vector<int> flags = record.openFlags();
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & O_ACCMODE, O_RDWR);
    // Nothing else: no creation flags, no O_APPEND, no O_ASYNC.
    EXPECT_EQ(flags[0] & ~O_ACCMODE, O_NOCTTY | O_NONBLOCK);

    const Bytes req = fromHex("05 02");
    std::array<unsigned char, BaseRS485::BufSize> dst{};
    const Exchange ex = exchangeWith(pty.masterFd(), link->fd, Device::answer("87 C0"), [&] {
        return link->transaction(req.data(), 2, dst.data(), BaseRS485::BufSize);
    });
    EXPECT_EQ(ex.result, Signal::ACK);
    unsigned header = 0;
    unsigned number = 0;
    link->readData(header, number, nullptr, 0);

    const std::vector<IoCall> calls = record.ioCalls();
    const auto writes = std::count_if(calls.begin(), calls.end(), [](const IoCall& c) { return c.write; });
    EXPECT_GE(writes, 1);
    EXPECT_GE(calls.size() - writes, 2u) << "the answer and the stream were read";
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_TRUE(calls[i].nonBlocking) << (calls[i].write ? "write " : "read ") << i << " ran blocking";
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
