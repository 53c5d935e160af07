// Link core of belvan: the signal table, the command layer over an abstract
// link, the SLIP/CRC-8 frame codec and the serial-terminal transport.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/time.h>
#include <termios.h>

// ---------------------------------------------------------------------------
// Signal codes: one-byte answers of a module, and the link's own verdicts.

struct Signl {
    int type;             // 0: a module's answer to a command, 1: an exchange failure
    std::string abbrev;   // three upper-case letters
    std::string message;  // one line of English

    Signl(int type, const std::string& abbrev, const std::string& message);
};

struct Signal {
    static constexpr int ACK = 0x87;
    static constexpr int NOD = 0xA5;
    static constexpr int ACN = 0xB4;
    static constexpr int ACY = 0xC3;
    static constexpr int ACW = 0xD2;
    static constexpr int DSC = 0x84;
    static constexpr int NAK = 0x96;
    static constexpr int COL = 0x86;
    static constexpr int UND = 0x90;

    // Codes from 0x81 up are signals; below are data counts.
    static constexpr int First = 0x81;

    static const std::array<std::pair<int, Signl>, 10> p;
    static const std::map<int, Signl> sg;

    // Unknown codes answer with the record of EER.
    static int type(int code) noexcept;
    static const std::string& abbrev(int code) noexcept;
    static const std::string& message(int code) noexcept;
};

// The general exchange error: the link's verdict on a broken answer, and
// the fallback record of the lookups.
constexpr int EER = 131;

// ---------------------------------------------------------------------------
// Frame codec: SLIP framing (RFC 1055) with a CRC-8 over the content.

namespace slip {
constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;
}  // namespace slip

// CRC-8, polynomial 0x07, initial value 0, no reflection, no final XOR.
unsigned char crc8(const unsigned char* data, std::size_t len) noexcept;

// Wire length of the request frame for `len` request bytes: escaped bytes,
// escaped CRC, END.
std::size_t encodedSize(const unsigned char* req, std::size_t len) noexcept;

// Writes the request frame to `out`, which must hold encodedSize() bytes.
std::size_t encodeFrame(const unsigned char* req, std::size_t len, unsigned char* out) noexcept;

// Decodes wire bytes up to the first END (or `len` bytes, whichever comes
// first) and returns the content length. Never writes ahead of what it has
// read, so `out` may equal `in`.
std::size_t decodeFrame(const unsigned char* in, std::size_t len, unsigned char* out) noexcept;

// ---------------------------------------------------------------------------
// The abstract link: buffers, diagnostics and the command operations.

class BaseRS485 {
public:
    static constexpr std::size_t BufSize = 128;
    // Data bytes the command operations take from one answer.
    static constexpr int MaxAnswerData = 31;
    // Data bytes that sendData's framed request holds on the terminal link:
    // address, length, data, CRC and END in the 128-byte buffer. Escapes may
    // leave fewer, which the framing refuses in turn.
    static constexpr int MaxFramedData = static_cast<int>(BufSize) - 4;
    // Throws std::length_error naming that limit when n bytes exceed it, so
    // that the module and the engine refuse a block with the limit that applies.
    static void checkFramedData(std::size_t n);

    class ErrFatal : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class ErrDriver : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class ErrSignal : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Records one exchange as "-> <request bytes> <- <outcome> " in the
    // owner's logstr, on every way out of the exchange.
    class RS485log {
    public:
        RS485log(const unsigned char* data, int len, BaseRS485* owner) noexcept;
        ~RS485log();
        RS485log(const RS485log&) = delete;
        RS485log& operator=(const RS485log&) = delete;

        void log(const std::string& text) noexcept;
        void log(const unsigned char* data, int len) noexcept;
        static void set_logstr(BaseRS485* owner, std::string_view text);

    private:
        void put(char c) noexcept;
        void putHex(const unsigned char* data, int len) noexcept;

        // Fits a 128-byte request and a 124-byte answer: 3 chars a byte.
        std::array<char, 800> text;
        std::size_t used = 0;
        BaseRS485* owner;
    };

    // Command ids of each kind; any value is allowed, the low 8 bits travel.
    enum AByte : int {};
    enum AWord : int {};
    enum ALong : int {};
    enum AData : int {};
    enum SComm : int {};
    enum SByte : int {};
    enum SWord : int {};
    enum SData : int {};

    BaseRS485() = default;
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    int askByte(unsigned address, AByte command);
    int askWord(unsigned address, AWord command);
    int askLong(unsigned address, ALong command);
    std::vector<unsigned char> askData(unsigned address, AData command);
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& raw);
    int sendSimpleCommand(unsigned address, SComm command);
    int sendByteCommand(unsigned address, SByte command, char argument);
    int sendWordCommand(unsigned address, SWord command, short argument);
    int sendData(unsigned address, SData length, const std::vector<unsigned char>& data);

    // One request/reply exchange: 0..124 data bytes received, or a signal
    // code 0x81..0xFF.
    virtual int transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                            unsigned dstCap) = 0;
    virtual ~BaseRS485() = 0;
    virtual std::string protocol() = 0;
    // Takes one streamed frame off the line without waiting.
    virtual int readData(unsigned& headerField, unsigned& frameNumber, unsigned short* values,
                         unsigned maxBytes) = 0;
    virtual void resetData();

    std::array<unsigned char, BufSize> request;
    std::array<unsigned char, BufSize> reply;
    std::array<unsigned char, BufSize> rxBuf;
    std::uint32_t txCount = 0;
    std::uint32_t errCount = 0;
    std::uint32_t frameTotal = 0;
    std::uint32_t lastSeq = 0;
    std::uint32_t rxCount = 0;
    std::string logstr;
    // The decoded content of the last answer that failed its CRC test, so
    // that an owner can tell garbage in front of a whole answer (the module
    // has answered) from a broken answer; empty after any other outcome.
    // Only kept: the exchange's result (EER) and everything a caller of the
    // module sees are the same as before; the exchange engine reads it.
    std::array<unsigned char, BufSize> damaged{};
    std::size_t damagedLength = 0;
    // Whether the last exchange met silence after bytes that never ended in
    // an END: garbage that the modules' receivers may still hold as the
    // start of a frame, to which the next request would be joined. An owner
    // that sets `endFirst` has the next request, and that one alone, begin
    // with an END, which ends such a frame (its CRC fails and a module drops
    // it) before the request's own begins; a module takes END bytes ahead of
    // a frame as padding. The module's own calls never set it: their
    // requests are as before.
    bool unendedSilence = false;
    bool endFirst = false;

private:
    int exchange(unsigned reqLen);
    int askValue(unsigned address, int command, int size);
    std::vector<unsigned char> dataAnswer(int r);
    int sendCommand(unsigned reqLen);
};

// ---------------------------------------------------------------------------
// The serial-terminal transport.

class RS485TTYImpl : public BaseRS485 {
public:
    // Takes over `fd` (closing it if set-up fails), makes it non-blocking
    // and puts the line into raw mode at one of 115200, 230400, 460800 or
    // 921600 bit/s; `baudrate` is in kbit/s.
    RS485TTYImpl(int fd, int baudrate);
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* req, unsigned reqLen, unsigned char* dst,
                    unsigned dstCap) override;
    std::string protocol() override;
    int readData(unsigned& headerField, unsigned& frameNumber, unsigned short* values,
                 unsigned maxBytes) override;

    // The terminal's speed constant for a rate in kbit/s, or 0 when the rate
    // is not supported.
    static speed_t speedFor(int baudrate) noexcept;

    // Milliseconds a request frame of `frameLen` bytes may take to leave at
    // `bitsPerSecond`: its time on the wire, ten bits a byte, rounded up,
    // plus SendMarginMs. A line that has not taken it by then takes no bytes.
    // The margin covers an RS-485 driver's delays around sending (100 ms
    // each at most) and a busy machine.
    static constexpr int SendMarginMs = 250;
    static int sendLimitMs(std::size_t frameLen, long bitsPerSecond) noexcept;

    termios savedTermios{};
    int fd;
    long bitsPerSecond = 0;

private:
    // Writes the frame and waits until the line has sent it, within
    // sendLimitMs; throws ErrFatal, with the unsent rest discarded, when not.
    void send(const unsigned char* frame, std::size_t len);
};

// Opens a device path and hands it to the terminal transport.
class RS485ImplFactory {
public:
    RS485ImplFactory(const std::string& filename, int baudrate);

    static bool is_tty(int fd) noexcept;
    std::unique_ptr<BaseRS485> create() const;

    std::string filename;
    int baudrate;
};

// A one-shot time limit: raises `expired` from SIGALRM once `seconds` have
// passed; destroying it disarms the timer.
class RSTimer {
public:
    explicit RSTimer(double seconds);
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    static void catch_alarm(int);
    static volatile std::sig_atomic_t expired;

    itimerval oldTimer{};
    itimerval timer{};
};
