// An independent CRC-8 for checking the link's: the augmented 16-bit shift
// register (CRC in the high byte, message fed through the low byte, eight
// zero bits at the end), a different algorithm from the link's direct form
// that must give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

inline unsigned char referenceCrc8(const unsigned char* data, std::size_t len) {
    std::uint16_t reg = 0;
    auto shift8 = [&reg] {
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x0700 : reg << 1);
    };
    for (std::size_t i = 0; i < len; ++i) {
        reg = static_cast<std::uint16_t>(reg | data[i]);
        shift8();
    }
    shift8();
    return static_cast<unsigned char>(reg >> 8);
}
