// The slow-DAC operation table: words, delay splitting, listing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/yarro/ruskel.hpp>

namespace fy = ferrask::yarro;
using ferrask::Bytes;

namespace {

// Largest 20-bit word value, 1048575. The delay tests build their inputs from it because a longer
// delay has to spread over several entries.
constexpr std::int64_t kMaxWord = 0xFFFFF;

// A word is the opcode shifted left by 20 bits, combined with the low 20 bits of the value and
// stored low byte first. Opcode 3 with -1 gives 0x3FFFFF, hence the bytes FF FF 3F.
TEST(OperationTable, WordsAreThreeBytesLowFirstWithTheOpcodeInTheTopNibble) {
    struct Case {
        int op;
        std::int64_t value;
        Bytes bytes;
        const char* key;
        const char* code;
    };
    // Negative values are kept in two's complement: 104857 is 0x19999, so -104858 leaves 0xE6666
    // in the low 20 bits, and opcode 1 makes that 0x1E6666. The pair shows that the sign never
    // leaks into the opcode nibble.
    const std::vector<Case> cases = {
        {fy::ruskel::NOP, 0, {0x00, 0x00, 0x00}, "NOP", "0x 000000"},
        {fy::ruskel::FINAL, 0, {0x00, 0x00, 0xF0}, "FINAL", "0x f00000"},
        {3, -1, {0xFF, 0xFF, 0x3F}, "通道3", "0x 3fffff"},
        {fy::ruskel::OUTPUT, 5, {0x05, 0x00, 0xC0}, "OUTPUT", "0x c00005"},
        {1, 104857, {0x99, 0x99, 0x11}, "通道1", "0x 119999"},
        {1, -104858, {0x66, 0x66, 0x1E}, "通道1", "0x 1e6666"},
        // Wider than 20 bits: the word keeps the low 20, the entry all of it.
        {8, 0x1234567, {0x67, 0x45, 0x83}, "通道8", "0x 834567"},
        {9, 0, {0x00, 0x00, 0x90}, "通道9", "0x 900000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        fy::OperationTable t;
        t.insertOpt(c.op, c.value);
        EXPECT_EQ(t.getOptTableBytes(), c.bytes);
        const auto rows = t.getOptTableDict();
        // Fatal on purpose: the checks below read rows[0], which does not exist if the insertion
        // added nothing.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].index, 0);
        EXPECT_EQ(rows[0].opt_key, c.key);
        EXPECT_EQ(rows[0].opt_value, c.value);
        EXPECT_EQ(rows[0].opt_code, c.code);
    }
}

// The DELAY values one insertDelay appends.
std::vector<std::int64_t> delayWords(double ns) {
    fy::OperationTable t;
    t.insertDelay(ns);
    std::vector<std::int64_t> values;
    for (const auto& [op, value] : t.opt_table()) {
        // Non-fatal checks only, since the ASSERT macros return without a value and cannot be used
        // in a function that returns a vector.
        EXPECT_EQ(op, fy::ruskel::DELAY);
        values.push_back(value);
    }
    EXPECT_EQ(t.getOptTableBytes().size(), 3 * values.size());
    return values;
}

TEST(OperationTable, DelaysRoundHalfToEvenAndSplitAtTheWordLimit) {
    struct Case {
        double ns;
        std::vector<std::int64_t> words;
    };
    // With the default 40 ns clock the cycle count is ns / 40. Full words of kMaxWord come first
    // and the remainder closes the sequence, even when it is 0: exactly kMaxWord cycles yield
    // {kMaxWord, 0}, and a zero delay still yields one entry.
    const std::vector<Case> cases = {
        {0, {0}},
        {20, {0}},   // half a cycle -> 0
        {60, {2}},   // 1.5 -> 2
        {100, {2}},  // 2.5 -> 2
        {140, {4}},  // 3.5 -> 4
        {1000.0, {25}},
        {40.0 * kMaxWord, {kMaxWord, 0}},
        {40.0 * (kMaxWord + 5), {kMaxWord, 5}},
        {40.0 * (2 * kMaxWord + 7), {kMaxWord, kMaxWord, 7}},
        {40.0 * (kMaxWord - 1), {kMaxWord - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(delayWords(c.ns), c.words);
    }
}

TEST(OperationTable, DelayWordsCarryTheOpcodeD) {
    fy::OperationTable t;
    t.insertDelay(1000);
    // 1000 ns is 25 cycles, 0x19, and opcode 13 fills the top nibble, giving 0xD00019.
    EXPECT_EQ(t.getOptTableBytes(), (Bytes{0x19, 0x00, 0xD0}));
}

TEST(OperationTable, RefusedArgumentsAppendNothing) {
    fy::OperationTable t;
    // One entry goes in first, so the final comparison also catches a refused call that clears the
    // table, not just one that appends to it.
    t.insertOpt(fy::ruskel::NOP, 0);
    const Bytes before = t.getOptTableBytes();
    // -1e-9 would round to zero cycles yet is still refused, so the sign has to be tested before
    // rounding. 1e300 is finite, but its cycle count fits no 64-bit integer.
    for (double bad : {-40.0, -1e-9, std::nan(""), HUGE_VAL, 1e300})
        EXPECT_THROW(t.insertDelay(bad), ferrask::ValueError) << bad;
    // The opcode has four bits, so 15 is the highest accepted and 16 is the first one refused.
    EXPECT_THROW(t.insertOpt(16, 0), ferrask::ValueError);
    EXPECT_THROW(t.insertOpt(-1, 0), ferrask::ValueError);
    EXPECT_EQ(t.getOptTableBytes(), before);
    EXPECT_EQ(t.opt_table().size(), 1u);
}

// The clock is the period in whole nanoseconds, 1e9 / frequency truncated: 3e7 Hz gives 33.3, kept
// as 33. By the same rule 1.5e9 Hz would truncate to 0, and 1e-320 Hz would overflow the division
// to infinity.
TEST(OperationTable, ClockPeriodFromFrequency) {
    EXPECT_EQ(fy::OperationTable().clock(), 40);
    EXPECT_EQ(fy::OperationTable(3e7).clock(), 33);  // fraction dropped
    EXPECT_EQ(fy::OperationTable(1e9).clock(), 1);
    // 0 and above 1e9 Hz would give no usable period (division by zero at
    // the first delay); refused at once.
    for (double bad : {0.0, -1.0, 1.5e9, std::nan(""), HUGE_VAL, 1e-320})
        EXPECT_THROW(fy::OperationTable{bad}, ferrask::ValueError) << bad;
}

TEST(OperationTable, ResetEmptiesBothSequencesAndKeepsTheClock) {
    // 1e8 Hz gives 10 ns, unlike the default 40, so a reset that restored the default clock would
    // be noticed.
    fy::OperationTable t(1e8);
    t.insertOpt(1, 7);
    t.insertDelay(1e6);
    t.reset();
    EXPECT_TRUE(t.getOptTableBytes().empty());
    EXPECT_TRUE(t.getOptTableDict().empty());
    EXPECT_EQ(t.clock(), 10);
}

TEST(OperationTable, IndexesRunWithoutGapsAndImageIsThreeBytesPerRow) {
    fy::OperationTable t;
    t.insertOpt(fy::ruskel::NOP, 0);
    t.insertBias(2, -5);
    t.insertEnable(2);
    // One cycle over the limit takes two entries, so five calls make six rows: row 3 holds
    // kMaxWord and row 4 the remaining 1.
    t.insertDelay(40.0 * (kMaxWord + 1));
    t.insertFinal();
    const auto rows = t.getOptTableDict();
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(t.getOptTableBytes().size(), 3 * rows.size());
    EXPECT_EQ(rows[4].opt_key, "DELAY");
    EXPECT_EQ(rows[4].opt_value, 1);
}

TEST(OperationTable, PrintedTableHasTheTitlesAndOneLinePerEntry) {
    fy::OperationTable t;
    std::ostringstream empty;
    // An empty table still prints its titles.
    t.printOptTable(empty);
    for (const char* title : {"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"})
        EXPECT_NE(empty.str().find(title), std::string::npos) << title;

    t.insertOpt(3, -1);
    t.insertFinal();
    std::ostringstream out;
    t.printOptTable(out);
    EXPECT_NE(out.str().find("0x 3fffff"), std::string::npos);
    EXPECT_NE(out.str().find("-1"), std::string::npos);
    EXPECT_NE(out.str().find("通道3"), std::string::npos);
    EXPECT_NE(out.str().find("0x f00000"), std::string::npos);
    // Comparing positions proves that entries are listed in insertion order.
    EXPECT_LT(out.str().find("通道3"), out.str().find("0x f00000"));
}

TEST(OperationTable, DecodeNamesOpcodes) {
    EXPECT_EQ(fy::OperationTable::decode(12), "OUTPUT");
    EXPECT_EQ(fy::OperationTable::decode(13), "DELAY");
    EXPECT_EQ(fy::OperationTable::decode(1), "通道1");
    EXPECT_EQ(fy::OperationTable::decode(9), "通道9");
}

TEST(MemoryPackets, ChunksOf768BehindTheTagLastOneZeroFilled) {
    struct Case {
        std::size_t words;
        std::size_t packets;
    };
    // 256 words fill exactly 768 bytes, so they need no second packet. With 257 words, the second
    // packet carries 3 image bytes and 765 zeros. An empty table produces no packet at all.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{256, 1}, Case{257, 2}, Case{512, 2}, Case{513, 3}}) {
        SCOPED_TRACE(c.words);
        fy::OperationTable t;
        // The modulo keeps the opcode within 0 to 15, as insertOpt throws for anything else.
        for (std::size_t i = 0; i < c.words; ++i) t.insertOpt(static_cast<int>(i % 16), static_cast<std::int64_t>(i));
        const Bytes image = t.getOptTableBytes();
        fy::MemoryPackets packets(t, [] { return std::uint8_t{7}; });
        Bytes joined;
        std::size_t n = 0;
        while (auto p = packets.next()) {
            ASSERT_EQ(p->size(), 769u);
            EXPECT_EQ((*p)[0], 7);
            joined.insert(joined.end(), p->begin() + 1, p->end());
            ++n;
        }
        EXPECT_EQ(n, c.packets);
        // Guards the std::equal call below, which would read past the end of joined if it were
        // shorter than the image.
        ASSERT_GE(joined.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), joined.begin()));
        for (std::size_t i = image.size(); i < joined.size(); ++i) ASSERT_EQ(joined[i], 0) << i;
        // Once exhausted, the source keeps returning nothing.
        EXPECT_FALSE(packets.next());
    }
}

TEST(MemoryPackets, ImageAndTagAreTakenAtTheFirstPacketOnly) {
    fy::OperationTable t;
    std::uint8_t tag = 1;
    // The tag is captured by reference, so calling the function again for a later packet would
    // pick up the changed value and fail the test.
    fy::MemoryPackets packets(t, [&tag] { return tag; });
    // Changes before the first packet count...
    for (int i = 0; i < 300; ++i) t.insertOpt(1, i);
    tag = 4;
    auto first = packets.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 4);
    // ...changes after it do not.
    t.reset();
    tag = 6;
    auto second = packets.next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[0], 4);
    // Word 256: channel 1, value 256.
    EXPECT_EQ(Bytes(second->begin() + 1, second->begin() + 4), (Bytes{0x00, 0x01, 0x10}));
    EXPECT_FALSE(packets.next());
}

}  // namespace
