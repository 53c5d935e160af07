// What the link hands to the terminal, as it hands it over.
//
// A pseudo-terminal does not keep every setting a UART keeps: it forces
// CS8 and CREAD and clears PARENB, has one speed for input and output, and
// stores only the kernel's 19 control characters. Reading its settings back
// therefore cannot show every step of a port set-up. The transport tests
// are linked with -Wl,--wrap=tcgetattr,--wrap=tcsetattr: every call still
// goes to the C library, and while a TermiosRecord watches a descriptor it
// also keeps a copy of what each tcsetattr on it passed, and can make the
// next tcgetattr on it report settings that a UART can hold and a
// pseudo-terminal cannot.
#pragma once

#include <vector>

#include <termios.h>

namespace ptytest {

struct SetAttrCall {
    int action;  // TCSANOW, TCSADRAIN or TCSAFLUSH
    termios settings;
};

class TermiosRecord {
public:
    // Watches `fd` until destroyed; one record at a time.
    explicit TermiosRecord(int fd);
    ~TermiosRecord();
    TermiosRecord(const TermiosRecord&) = delete;
    TermiosRecord& operator=(const TermiosRecord&) = delete;

    // The next successful tcgetattr on the descriptor reports `settings`.
    void presentOnce(const termios& settings);
    // The tcsetattr calls on the descriptor so far, in order.
    std::vector<SetAttrCall> setCalls() const;
};

}  // namespace ptytest
