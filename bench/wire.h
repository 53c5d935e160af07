// The one exchange every benchmark program runs: askWord(5, 0x10), answered
// by a data frame carrying the word 0x1234. The frames are written out by
// hand so that no arm pays for encoding them; the responder checks them
// against the core's codec at start-up.
#pragma once

#include <array>

namespace bench {

constexpr unsigned char kAddress = 0x05;
constexpr unsigned char kCommand = 0x10;
constexpr int kWord = 0x1234;

// 05 10, its CRC-8, END.
constexpr std::array<unsigned char, 4> kRequestFrame = {0x05, 0x10, 0x31, 0xC0};

// Header 00 00, data 34 12 (little-endian 0x1234), CRC-8, END.
constexpr std::array<unsigned char, 6> kAnswerFrame = {0x00, 0x00, 0x34, 0x12, 0xD3, 0xC0};

// The link's wait for each byte of an answer.
constexpr int kSilenceMs = 10;

}  // namespace bench
