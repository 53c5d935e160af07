#include "exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Signal codes

Signl::Signl(int type, const std::string& abbrev, const std::string& message)
    : type(type), abbrev(abbrev), message(message) {}

const std::array<std::pair<int, Signl>, 10> Signal::p = {{
    {0x87, Signl(0, "ACK", "Successful data transmission")},
    {0xA5, Signl(0, "NOD", "Required data are not ready")},
    {0xB4, Signl(0, "ACN", "This command does not exist")},
    {0xC3, Signl(0, "ACY", "Acknowledgement of existing command")},
    {0xD2, Signl(0, "ACW", "Command can't be executed now")},
    {0x84, Signl(1, "DSC", "Module doesn't respond")},
    {0x96, Signl(1, "NAK", "Broken packet was received")},
    {0x86, Signl(1, "COL", "Transmission error or packets collision")},
    {0x90, Signl(1, "UND", "Unexpected data instead of signal ")},
    {0x83, Signl(1, "EER", "General exchange error")},
}};

// Defined after `p` in this file, so it is built from a complete array.
const std::map<int, Signl> Signal::sg(Signal::p.begin(), Signal::p.end());

namespace {
const Signl& record(int code) noexcept {
    auto it = Signal::sg.find(code);
    return it != Signal::sg.end() ? it->second : Signal::sg.find(EER)->second;
}
}  // namespace

int Signal::type(int code) noexcept { return record(code).type; }
const std::string& Signal::abbrev(int code) noexcept { return record(code).abbrev; }
const std::string& Signal::message(int code) noexcept { return record(code).message; }

// ---------------------------------------------------------------------------
// Frame codec

unsigned char crc8(const unsigned char* data, std::size_t len) noexcept {
    // Bit by bit in the direct form: each byte is folded into the CRC before
    // its eight shifts. That gives the values of the augmented 16-bit register
    // without its eight closing shifts. Bits shifted out above bit 7 never
    // reach the low byte, so they are dropped only at the end.
    unsigned crc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc << 1) ^ ((crc & 0x80) ? 0x07u : 0u);
    }
    return static_cast<unsigned char>(crc);
}

namespace {
bool needsEscape(unsigned char b) noexcept { return b == slip::END || b == slip::ESC; }

unsigned char* putEscaped(unsigned char b, unsigned char* out) noexcept {
    if (b == slip::END) {
        *out++ = slip::ESC;
        *out++ = slip::ESC_END;
    } else if (b == slip::ESC) {
        *out++ = slip::ESC;
        *out++ = slip::ESC_ESC;
    } else {
        *out++ = b;
    }
    return out;
}
}  // namespace

std::size_t encodedSize(const unsigned char* req, std::size_t len) noexcept {
    std::size_t size = len + 2 + (needsEscape(crc8(req, len)) ? 1 : 0);
    for (std::size_t i = 0; i < len; ++i)
        size += needsEscape(req[i]) ? 1 : 0;
    return size;
}

std::size_t encodeFrame(const unsigned char* req, std::size_t len, unsigned char* out) noexcept {
    unsigned char* const start = out;
    for (std::size_t i = 0; i < len; ++i)
        out = putEscaped(req[i], out);
    out = putEscaped(crc8(req, len), out);
    *out++ = slip::END;
    return static_cast<std::size_t>(out - start);
}

std::size_t decodeFrame(const unsigned char* in, std::size_t len, unsigned char* out) noexcept {
    // A stray ESC is not an error: the flag waits for the next ESC_END or
    // ESC_ESC, and the CRC test judges whatever comes out.
    bool escaped = false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char b = in[i];
        if (b == slip::END)
            break;
        if (b == slip::ESC) {
            escaped = true;
            continue;
        }
        if (escaped && b == slip::ESC_END) {
            out[n++] = slip::END;
            escaped = false;
        } else if (escaped && b == slip::ESC_ESC) {
            out[n++] = slip::ESC;
            escaped = false;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Exchange log

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

BaseRS485::RS485log::RS485log(const unsigned char* data, int len, BaseRS485* owner) noexcept
    : owner(owner) {
    // The whole line collects here, so set_logstr receives it finished.
    for (char c : {'-', '>', ' '})
        put(c);
    putHex(data, len);
    put('<');
    put('-');
    put(' ');
}

BaseRS485::RS485log::~RS485log() {
    try {
        set_logstr(owner, std::string_view(text.data(), used));
    } catch (...) {
        // Out of memory for the diagnostic text: the exchange result matters more.
    }
}

void BaseRS485::RS485log::put(char c) noexcept {
    if (used < text.size())
        text[used++] = c;
}

void BaseRS485::RS485log::putHex(const unsigned char* data, int len) noexcept {
    for (int i = 0; i < len; ++i) {
        put(kHexDigits[data[i] >> 4]);
        put(kHexDigits[data[i] & 0x0F]);
        put(' ');
    }
}

void BaseRS485::RS485log::log(const std::string& abbrev) noexcept {
    for (char c : abbrev)
        put(c);
    put(' ');
}

void BaseRS485::RS485log::log(const unsigned char* data, int len) noexcept { putHex(data, len); }

void BaseRS485::RS485log::set_logstr(BaseRS485* owner, std::string_view text) {
    owner->logstr.assign(text);
}

// ---------------------------------------------------------------------------
// Command layer

BaseRS485::~BaseRS485() = default;

void BaseRS485::resetData() {
    frameTotal = 0;
    lastSeq = 0;
    rxCount = 0;
}

namespace {
[[noreturn]] void refuse(int result) { throw BaseRS485::ErrSignal(Signal::abbrev(result)); }

unsigned char low8(unsigned value) noexcept { return static_cast<unsigned char>(value & 0xFF); }
}  // namespace

int BaseRS485::exchange(unsigned reqLen) {
    return transaction(request.data(), reqLen, reply.data(), BufSize);
}

int BaseRS485::askValue(unsigned address, int command, int size) {
    request[0] = low8(address);
    request[1] = low8(static_cast<unsigned>(command));
    const int r = exchange(2);
    if (r != size)
        refuse(r);
    int value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value * 256 + reply[i];
    return value;
}

int BaseRS485::askByte(unsigned address, AByte command) { return askValue(address, command, 1); }

int BaseRS485::askWord(unsigned address, AWord command) { return askValue(address, command, 2); }

int BaseRS485::askLong(unsigned address, ALong command) {
    const int value = askValue(address, command, 3);
    return value >= 0x800000 ? value - 0x1000000 : value;
}

std::vector<unsigned char> BaseRS485::dataAnswer(int r) {
    if (r < 0 || r > MaxAnswerData)
        refuse(r);
    return std::vector<unsigned char>(reply.begin(), reply.begin() + r);
}

std::vector<unsigned char> BaseRS485::askData(unsigned address, AData command) {
    request[0] = low8(address);
    request[1] = low8(static_cast<unsigned>(command));
    const int r = exchange(2);
    if (r == Signal::NOD)
        return {};
    return dataAnswer(r);
}

std::vector<unsigned char> BaseRS485::askRaw(const std::vector<unsigned char>& raw) {
    if (raw.size() > BufSize)
        throw std::length_error("request of " + std::to_string(raw.size()) +
                                " bytes exceeds the limit of " + std::to_string(BufSize) +
                                " bytes");
    std::copy(raw.begin(), raw.end(), request.begin());
    return dataAnswer(exchange(static_cast<unsigned>(raw.size())));
}

int BaseRS485::sendCommand(unsigned reqLen) {
    const int r = exchange(reqLen);
    if (r == Signal::ACK || r == Signal::ACY)
        return 0;
    if (r == Signal::ACW)
        return 1;
    refuse(r);
}

int BaseRS485::sendSimpleCommand(unsigned address, SComm command) {
    request[0] = low8(address);
    request[1] = low8(static_cast<unsigned>(command));
    return sendCommand(2);
}

int BaseRS485::sendByteCommand(unsigned address, SByte command, char argument) {
    request[0] = low8(address);
    request[1] = low8(static_cast<unsigned>(command));
    request[2] = static_cast<unsigned char>(argument);
    return sendCommand(3);
}

int BaseRS485::sendWordCommand(unsigned address, SWord command, short argument) {
    const auto bits = static_cast<unsigned short>(argument);
    request[0] = low8(address);
    request[1] = low8(static_cast<unsigned>(command));
    request[2] = static_cast<unsigned char>(bits & 0xFF);
    request[3] = static_cast<unsigned char>(bits >> 8);
    return sendCommand(4);
}

void BaseRS485::checkFramedData(std::size_t n) {
    if (n > static_cast<std::size_t>(MaxFramedData))
        throw std::length_error("data block of " + std::to_string(n) + " bytes exceeds the limit of " +
                                std::to_string(MaxFramedData) + " bytes");
}

int BaseRS485::sendData(unsigned address, SData length, const std::vector<unsigned char>& data) {
    constexpr int maxData = static_cast<int>(BufSize) - 2;
    const int n = static_cast<int>(length);
    if (n < 0 || n > maxData)
        throw std::length_error("data block of " + std::to_string(n) +
                                " bytes exceeds the limit of " + std::to_string(maxData) +
                                " bytes");
    if (static_cast<std::size_t>(n) > data.size())
        throw std::length_error("data length " + std::to_string(n) + " exceeds the " +
                                std::to_string(data.size()) + " bytes given");
    request[0] = low8(address);
    request[1] = static_cast<unsigned char>(n);
    std::copy(data.begin(), data.begin() + n, request.begin() + 2);
    return sendCommand(static_cast<unsigned>(n) + 2);
}

// ---------------------------------------------------------------------------
// Serial-terminal transport

namespace {
[[noreturn]] void throwErrno() { throw BaseRS485::ErrFatal(std::strerror(errno)); }

// Closes a descriptor unless ownership is handed on; keeps every failing
// step of opening from leaking it.
class FdGuard {
public:
    explicit FdGuard(int fd) noexcept : fd(fd) {}
    ~FdGuard() {
        if (fd >= 0)
            ::close(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const noexcept { return fd; }
    int release() noexcept { return std::exchange(fd, -1); }

private:
    int fd;
};
}  // namespace

namespace {
long bitsPerSecondOf(speed_t speed) noexcept {
    switch (speed) {
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        default: return 921600;
    }
}
}  // namespace

speed_t RS485TTYImpl::speedFor(int baudrate) noexcept {
    // Rates snap to the nearest multiple of 115.2 kbit/s, halfway cases to even.
    const double rate = std::rint(baudrate / 115.2) * 115200.0;
    if (!(rate >= 0.0 && rate <= 2147483647.0))
        return 0;
    switch (static_cast<std::int32_t>(rate)) {
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return 0;
    }
}

RS485TTYImpl::RS485TTYImpl(int fd, int baudrate) : fd(fd) {
    FdGuard guard(fd);
    // Non-blocking, and no other status flag, whatever the open asked for.
    // Reads return at once with whatever is waiting in either mode (VMIN
    // and VTIME are 0 below), so their timing comes from poll alone; a
    // write must never wait for a line that takes no bytes.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0)
        throwErrno();
    if (::tcgetattr(fd, &savedTermios) < 0)
        throwErrno();
    termios raw = savedTermios;
    ::cfmakeraw(&raw);
    const speed_t speed = speedFor(baudrate);
    if (speed == 0 || ::cfsetspeed(&raw, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    bitsPerSecond = bitsPerSecondOf(speed);
    raw.c_cflag |= CLOCAL | CREAD;
    // Reads return at once with whatever is waiting, possibly nothing.
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) < 0)
        throwErrno();
    guard.release();
}

RS485TTYImpl::~RS485TTYImpl() {
    ::tcsetattr(fd, TCSANOW, &savedTermios);
    ::close(fd);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

int RS485TTYImpl::transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                              unsigned dstCap) {
    constexpr int kSilenceMs = 10;
    std::array<unsigned char, BufSize> buf;
    // Refused before the log opens, as the command layer's refusals are: the
    // log keeps describing the last exchange that took place. Counting the
    // escapes costs a second CRC; a request that fits even with every byte
    // escaped needs no count.
    if (2 * std::size_t{reqLen} + 3 > buf.size()) {
        const std::size_t size = encodedSize(req, reqLen);
        if (size > buf.size())
            throw std::length_error("request frame of " + std::to_string(size) +
                                    " bytes exceeds the limit of " +
                                    std::to_string(buf.size()) + " bytes");
    }
    RS485log log(req, static_cast<int>(reqLen), this);
    damagedLength = 0;
    unendedSilence = false;

    // An END ahead of the request when asked for, and when the frame leaves room for it.
    const std::size_t lead = endFirst && encodedSize(req, reqLen) < buf.size() ? 1 : 0;
    endFirst = false;
    buf[0] = slip::END;
    const std::size_t frameLen = lead + encodeFrame(req, reqLen, buf.data() + lead);

    // Stale input from an abandoned exchange must not pass for this answer.
    if (::tcflush(fd, TCIFLUSH) < 0)
        throwErrno();
    send(buf.data(), frameLen);
    ++txCount;

    auto linkVerdict = [&](int code) {
        ++errCount;
        log.log(Signal::abbrev(code));
        return code;
    };

    // `received` counts every byte of the answer, END padding included: a
    // line that babbles END bytes must not hold the call for as long as it
    // babbles. `count` is what the buffer holds of the frame.
    std::size_t received = 0;
    std::size_t count = 0;
    std::size_t frameEnd = 0;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kSilenceMs);
        if (ready < 0)
            throwErrno();
        if (ready == 0) {
            unendedSilence = count > 0;
            return linkVerdict(Signal::DSC);
        }
        if (!(pfd.revents & POLLIN))
            throw ErrFatal("An unknown error occured during receive");
        const ssize_t got = ::read(fd, buf.data() + count, buf.size() - received);
        if (got < 0)
            throwErrno();
        if (got == 0)
            // Readable yet empty: the line has been hung up, and polling on
            // would spin for ever.
            throw ErrFatal("The device hung up");
        received += static_cast<std::size_t>(got);
        unsigned char* fresh = buf.data() + count;
        std::size_t n = static_cast<std::size_t>(got);
        if (count == 0) {
            // END bytes ahead of a frame are padding, not an empty frame.
            const auto* first = std::find_if(fresh, fresh + n,
                                             [](unsigned char b) { return b != slip::END; });
            n -= static_cast<std::size_t>(first - fresh);
            std::memmove(fresh, first, n);
        }
        const auto* end = static_cast<const unsigned char*>(std::memchr(fresh, slip::END, n));
        count += n;
        if (end != nullptr) {
            frameEnd = static_cast<std::size_t>(end - buf.data());
            break;
        }
        if (received == buf.size())
            return linkVerdict(EER);
    }

    const std::size_t len = decodeFrame(buf.data(), frameEnd, buf.data());
    if (len == 1 && buf[0] >= Signal::First) {
        log.log(Signal::abbrev(buf[0]));
        return buf[0];
    }
    // Two header bytes and a CRC at the least; anything shorter is broken.
    if (len < 3 || crc8(buf.data(), len) != 0) {
        std::copy_n(buf.data(), len, damaged.data());
        damagedLength = len;
        return linkVerdict(EER);
    }
    const std::size_t n = len - 3;
    std::copy_n(buf.data() + 2, std::min<std::size_t>(n, dstCap), dst);
    log.log(buf.data() + 2, static_cast<int>(n));
    return static_cast<int>(n);
}

int RS485TTYImpl::sendLimitMs(std::size_t frameLen, long bitsPerSecond) noexcept {
    if (bitsPerSecond <= 0)
        return SendMarginMs;
    const long long bitsByMs = static_cast<long long>(frameLen) * 10 * 1000;
    return static_cast<int>((bitsByMs + bitsPerSecond - 1) / bitsPerSecond) + SendMarginMs;
}

namespace {
using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds to `deadline`, rounded up: a wait never ends early.
int msLeft(SteadyClock::time_point deadline) noexcept {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
}  // namespace

void RS485TTYImpl::send(const unsigned char* frame, std::size_t len) {
    const int limitMs = sendLimitMs(len, bitsPerSecond);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    // A request given up half-way must not go out ahead of the next one: the
    // rest is discarded on every way out but success.
    const auto giveUp = [this](const std::string& why) {
        ::tcflush(fd, TCOFLUSH);
        throw ErrFatal(why);
    };
    const auto giveUpErrno = [&giveUp] { giveUp(std::strerror(errno)); };
    const auto takesNoBytes = [&giveUp, limitMs] {
        giveUp("The line takes no bytes: the request could not be sent within " +
               std::to_string(limitMs) + " ms");
    };

    // The descriptor is non-blocking: a write takes what the line has room
    // for, and poll waits for more.
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n = ::write(fd, frame + sent, len - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN)
            giveUpErrno();  // EINTR too: a signal ends the exchange, as in the wait for the answer
        if (sent == len)
            break;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, msLeft(deadline));
        if (ready < 0)
            giveUpErrno();
        if (ready == 0)
            takesNoBytes();
        if (!(pfd.revents & POLLOUT))
            // POLLHUP or POLLERR alone: no write will ever succeed.
            giveUp("The device hung up");
    }

    // tcdrain waits for ever while the driver holds bytes (a port stopped by
    // CTS, a stuck adapter). Once its queue is empty, only the adapter's own
    // FIFO is left, for which the driver bounds the wait.
    constexpr timespec kQueueStep{0, 100000};  // about one byte at 115200 bit/s
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) < 0)
            giveUpErrno();
        if (queued <= 0)
            break;
        if (SteadyClock::now() >= deadline)
            takesNoBytes();
        if (::ppoll(nullptr, 0, &kQueueStep, nullptr) < 0)
            giveUpErrno();
    }
    if (::tcdrain(fd) < 0)
        giveUpErrno();
}

int RS485TTYImpl::readData(unsigned& headerField, unsigned& frameNumber, unsigned short* values,
                           unsigned maxBytes) {
    constexpr std::uint32_t kFillTarget = 32;
    for (;;) {
        const ssize_t got = ::read(fd, rxBuf.data() + rxCount, rxBuf.size() - rxCount);
        if (got > 0) {
            rxCount += static_cast<std::uint32_t>(got);
            if (rxCount > kFillTarget)
                break;
            continue;
        }
        if (rxCount == 0)
            return 0;
        break;
    }

    // END bytes ahead of a frame are padding, as in the transaction: a device
    // that sends END before each frame as well as after it must not have the
    // frame taken for an empty one.
    const auto* const padEnd = std::find_if(rxBuf.data(), rxBuf.data() + rxCount,
                                            [](unsigned char b) { return b != slip::END; });
    const auto padding = static_cast<std::uint32_t>(padEnd - rxBuf.data());
    if (padding != 0) {
        std::memmove(rxBuf.data(), padEnd, rxCount - padding);
        rxCount -= padding;
        if (rxCount == 0)
            return 0;
    }

    const auto* const begin = rxBuf.data();
    const auto* const held = begin + rxCount;
    const auto* end = rxCount < 2 ? held : std::find(begin + 1, held, slip::END);
    if (end == held) {
        if (rxCount < rxBuf.size())
            return 0;
        // A full buffer without a frame end can never complete: start over,
        // or the stream would stall here for good.
        rxCount = 0;
        return EER;
    }

    const std::size_t e = static_cast<std::size_t>(end - begin);
    const std::size_t len = decodeFrame(rxBuf.data(), e + 1, reply.data());
    std::memmove(rxBuf.data(), rxBuf.data() + e + 1, rxCount - (e + 1));
    rxCount -= static_cast<std::uint32_t>(e + 1);

    if (len < 3 || crc8(reply.data(), len) != 0)
        return EER;

    headerField = reply[0] & 0x1F;
    const std::uint32_t seq = (reply[0] >> 5) & 3;
    frameTotal += (seq + 4 - lastSeq) % 4;
    lastSeq = seq;
    frameNumber = frameTotal;

    const std::size_t n = len - 3;
    // copy_n, not memcpy: a caller that wants no data may pass null values.
    std::copy_n(reply.data() + 2, std::min<std::size_t>(n, maxBytes),
                reinterpret_cast<unsigned char*>(values));
    return static_cast<int>(n / 2);
}

// ---------------------------------------------------------------------------
// Device factory

RS485ImplFactory::RS485ImplFactory(const std::string& filename, int baudrate)
    : filename(filename), baudrate(baudrate) {}

bool RS485ImplFactory::is_tty(int fd) noexcept {
    termios settings;
    return ::tcgetattr(fd, &settings) == 0;
}

std::unique_ptr<BaseRS485> RS485ImplFactory::create() const {
    // open() would silently stop at the NUL and open another file.
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte in device path");
    // O_NONBLOCK: a port whose CLOCAL is clear would otherwise wait in open
    // for its carrier, for ever where no modem drives it. The transport's
    // set-up keeps the flag, clears every other one and sets CLOCAL.
    FdGuard guard(::open(filename.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (guard.get() < 0)
        throwErrno();
    if (!is_tty(guard.get()))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    // The transport owns the descriptor from here on, failing or not. A
    // new-expression allocates before it evaluates the arguments, so a
    // failed allocation still finds the descriptor in the guard; make_unique
    // would release it first and leak it.
    return std::unique_ptr<BaseRS485>(new RS485TTYImpl(guard.release(), baudrate));
}

// ---------------------------------------------------------------------------
// Interval timer

volatile std::sig_atomic_t RSTimer::expired = false;

RSTimer::RSTimer(double seconds) {
    // Out-of-range durations have no itimerval; refuse them before touching
    // the timer. A fraction that rounds to a full million microseconds is
    // refused by setitimer as well, so it is refused here, up front.
    if (!(seconds >= 0.0 && seconds < 4294967296.0))
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    const double whole = std::floor(seconds);
    const double micros = std::rint((seconds - whole) * 1000000.0);
    if (micros >= 1000000.0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    timer.it_value.tv_sec = static_cast<std::uint32_t>(whole);
    timer.it_value.tv_usec = static_cast<std::uint32_t>(micros);
    if (std::signal(SIGALRM, catch_alarm) == SIG_ERR)
        throw BaseRS485::ErrFatal("Handler wasn't set");
    // Disarm, then clear the flag, then arm: an alarm of the earlier setting
    // landing after the clear would mark this timer expired at once. The
    // disarming call reports the setting the timer had before this one.
    const itimerval off{};
    if (::setitimer(ITIMER_REAL, &off, &oldTimer) < 0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    expired = false;
    if (::setitimer(ITIMER_REAL, &timer, nullptr) < 0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
}

RSTimer::~RSTimer() {
    // Disarm, then clear: a last alarm can no longer set the flag afterwards.
    timer = itimerval{};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    expired = false;
}

void RSTimer::catch_alarm(int) { expired = true; }
