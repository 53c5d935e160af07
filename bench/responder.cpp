// A module that answers at once: opens a pseudo-terminal, prints the path of
// its slave side, and answers every request frame (bytes up to an END) with
// the same data frame. Blocking reads, no work per byte beyond finding END,
// so that the benchmarks measure the host side and not this program.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "exchange.h"
#include "wire.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "responder: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The frames in wire.h are typed out by hand; a slip there would make every
// arm measure a broken exchange.
bool framesMatchCodec() {
    const std::array<unsigned char, 2> request = {bench::kAddress, bench::kCommand};
    std::array<unsigned char, 8> encoded{};
    const std::size_t requestLen = encodeFrame(request.data(), request.size(), encoded.data());
    if (requestLen != bench::kRequestFrame.size() ||
        std::memcmp(encoded.data(), bench::kRequestFrame.data(), requestLen) != 0)
        return false;
    const auto& answer = bench::kAnswerFrame;
    const std::size_t contentLen = answer.size() - 1;
    return answer.back() == slip::END && crc8(answer.data(), contentLen) == 0 &&
           (answer[2] | answer[3] << 8) == bench::kWord;
}

}  // namespace

int main() {
    // Never outlive the benchmark driver, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!framesMatchCodec()) {
        std::fprintf(stderr, "responder: the frames in wire.h disagree with the codec\n");
        return 1;
    }

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        fail("posix_openpt");
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0)
        fail("grantpt/unlockpt");
    const char* slavePath = ::ptsname(master);
    if (slavePath == nullptr)
        fail("ptsname");

    termios settings{};
    if (::tcgetattr(master, &settings) < 0)
        fail("tcgetattr");
    ::cfmakeraw(&settings);
    if (::tcsetattr(master, TCSANOW, &settings) < 0)
        fail("tcsetattr");

    // Holding the slave open keeps reads on the master from failing with EIO
    // while no client has the line open (between the arms of a run).
    const int keepSlave = ::open(slavePath, O_RDWR | O_NOCTTY);
    if (keepSlave < 0)
        fail("open slave");

    std::printf("%s\n", slavePath);
    std::fflush(stdout);

    std::array<unsigned char, 256> buf;
    for (;;) {
        const ssize_t got = ::read(master, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[static_cast<std::size_t>(i)] != slip::END)
                continue;
            if (::write(master, bench::kAnswerFrame.data(), bench::kAnswerFrame.size()) < 0)
                fail("write");
        }
    }
}
