// The signal table and its three lookups.
#include <gtest/gtest.h>

#include <string>

#include "exchange.h"

namespace {

// Expected values are spelled out here rather than taken from Signal, so a changed record fails
// the tests.
struct SignalRow {
    int code;
    int type;
    const char* abbrev;
    const char* message;
};

// In the order the table is declared.
const SignalRow kTable[] = {
    {0x87, 0, "ACK", "Successful data transmission"},
    {0xA5, 0, "NOD", "Required data are not ready"},
    {0xB4, 0, "ACN", "This command does not exist"},
    {0xC3, 0, "ACY", "Acknowledgement of existing command"},
    {0xD2, 0, "ACW", "Command can't be executed now"},
    {0x84, 1, "DSC", "Module doesn't respond"},
    {0x96, 1, "NAK", "Broken packet was received"},
    {0x86, 1, "COL", "Transmission error or packets collision"},
    {0x90, 1, "UND", "Unexpected data instead of signal "},
    {0x83, 1, "EER", "General exchange error"},
};

// No record: fall back to EER. 0x187 shares its low byte with ACK.
const int kMisses[] = {0, 0x81, -1, 0x187, 0x100 + 0x83, 0x7FFFFFFF, 0xFF};

TEST(SignalTable, RecordsInDeclaredOrder) {
    // This has to stop the test on a mismatch: the loop runs to the size of Signal::p and would
    // index past kTable if that were longer.
    ASSERT_EQ(Signal::p.size(), std::size(kTable));
    for (std::size_t i = 0; i < Signal::p.size(); ++i) {
        SCOPED_TRACE(kTable[i].abbrev);
        EXPECT_EQ(Signal::p[i].first, kTable[i].code);
        EXPECT_EQ(Signal::p[i].second.type, kTable[i].type);
        EXPECT_EQ(Signal::p[i].second.abbrev, kTable[i].abbrev);
        EXPECT_EQ(Signal::p[i].second.message, kTable[i].message);
    }
}

TEST(SignalTable, LookupsFindEveryRecord) {
    for (const auto& row : kTable) {
        SCOPED_TRACE(row.abbrev);
        EXPECT_EQ(Signal::type(row.code), row.type);
        EXPECT_EQ(Signal::abbrev(row.code), row.abbrev);
        EXPECT_EQ(Signal::message(row.code), row.message);
        // The strings live in the table, so callers may keep the references.
        EXPECT_EQ(&Signal::abbrev(row.code), &Signal::sg.at(row.code).abbrev);
    }
}

TEST(SignalTable, CodesWithoutRecordFallBackToEer) {
    for (int code : kMisses) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Signal::type(code), 1);
        EXPECT_EQ(Signal::abbrev(code), "EER");
        EXPECT_EQ(Signal::message(code), "General exchange error");
        // Equal addresses show that a miss returns the string inside the EER record, not a
        // temporary, so references from a miss stay usable like those from a hit.
        EXPECT_EQ(&Signal::message(code), &Signal::sg.at(EER).message);
    }
    EXPECT_EQ(EER, 0x83);
}

TEST(SignalTable, UndMessageKeepsTrailingBlank) {
    const std::string& message = Signal::message(0x90);
    // The visible text has 33 characters, and the blank at the end makes 34.
    EXPECT_EQ(message.size(), 34u);
    EXPECT_EQ(message.back(), ' ');
}

TEST(SignalTable, MissesAddNoRecords) {
    // The range covers negative codes, every single-byte value and codes above 0xFF. Results are
    // ignored; what matters is that a lookup which inserts on a miss would enlarge the table.
    for (int code = -300; code < 0x300; ++code) {
        Signal::type(code);
        Signal::abbrev(code);
        Signal::message(code);
    }
    // An equal size together with one hit for each of the distinct codes means the table holds
    // exactly these records.
    ASSERT_EQ(Signal::sg.size(), std::size(kTable));
    for (const auto& row : kTable)
        EXPECT_EQ(Signal::sg.count(row.code), 1u) << row.abbrev;
}

}  // namespace
