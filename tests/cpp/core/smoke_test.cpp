/*
 * Checks crc8 over the ASCII digits 1 to 9 against 0xF4.
 */
#include <gtest/gtest.h>
#include "exchange.h"
TEST(Smoke, CrcCheckValue) {
    const unsigned char digits[] = {'1','2','3','4','5','6','7','8','9'};
    EXPECT_EQ(crc8(digits, sizeof digits), 0xF4);
}
