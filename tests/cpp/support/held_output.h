// A port whose driver holds its output: a UART stopped by CTS, or an
// adapter that has stopped sending. A pseudo-terminal hands every byte on at
// once and always reports an empty output queue, so it cannot show this.
//
// The transport tests are linked with -Wl,--wrap=ioctl: every call still
// goes to the C library, except TIOCOUTQ on the descriptor a HeldOutput
// names, which answers the bytes it holds, as the driver of such a port
// does, until release(). tcdrain's own call inside the C library is not
// seen, so it returns at once, as it does on a pseudo-terminal.
#pragma once

namespace ptytest {

class HeldOutput {
public:
    // Holds `bytes` on `fd` until destroyed or released; one at a time.
    HeldOutput(int fd, int bytes);
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // The port sends again: its queue reads empty from now on.
    void release();
};

}  // namespace ptytest
