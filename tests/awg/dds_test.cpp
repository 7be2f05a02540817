/*
 * Loads parallel entry, frequency and phase lists through set_params and compares the 962-byte
 * payload: two leading bytes, the first holding the channel, then 120 records of eight bytes.
 * Results are read from getPayload as raw bytes or through the little-endian decoder below. The
 * last set_params argument selects the RFSoC frequency scaling. A refused load must leave the
 * payload unchanged, while an accepted one replaces the whole table and keeps the channel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ferrask/awg/dds.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::awg::Dds;
using ferrask::awg::Number;
using ferrask::testsupport::expectError;
using ferrask::testsupport::expectKindError;
using List = std::vector<Number>;

namespace {
// Assembles width bytes starting at `at`, lowest byte first, so 00 00 40 becomes 0x400000. Width
// must not exceed four, the size of the result, and the range must lie inside b, which is indexed
// unchecked.
std::uint32_t le(const Bytes& b, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
}
struct Record {
    std::uint32_t phase, freq, entry;
};
// Record i starts at 2 + 8 * i with three phase bytes, four frequency bytes and one entry byte.
// Record 119 starts at 954 and its entry is byte 961, the last of the payload.
Record record(const Bytes& b, std::size_t i) { return {le(b, 2 + 8 * i, 3), le(b, 5 + 8 * i, 4), b[9 + 8 * i]}; }
}  // namespace

TEST(Dds, RfsocRecordIsByteExact) {
    Dds dds(6.08e9);
    dds.set_channel(1);
    // Both expected words come from scaling to 24 bits: 90 / 360 * 2^24 is 4194304, and 100e6 /
    // 6.08e9 * 2^24 is about 275941.05, cut to 275941.
    dds.set_params(List{3}, List{100e6}, List{90}, true);
    Bytes expected(962, 0);
    expected[0] = 1;
    // phase word 4194304 = 0x400000, frequency word 275941 = 0x0435E5, entry 3
    const Bytes rec = {0x00, 0x00, 0x40, 0xE5, 0x35, 0x04, 0x00, 0x03};
    std::copy(rec.begin(), rec.end(), expected.begin() + 2);
    EXPECT_EQ(dds.getPayload(), expected);
}

TEST(Dds, FrequencyWords) {
    Dds dds(6.08e9);
    dds.set_params(List{0, 1, 2}, List{1000.9, std::int64_t{100000000}, true}, List{0, 0, 0}, false);
    EXPECT_EQ(record(dds.getPayload(), 0).freq, 1000u) << "truncated toward zero";
    EXPECT_EQ(record(dds.getPayload(), 1).freq, 100000000u) << "written unconverted off RFSoC";
    EXPECT_EQ(record(dds.getPayload(), 2).freq, 1u);
    dds.set_params(List{0}, List{std::int64_t{100000000}}, List{0}, true);
    EXPECT_EQ(record(dds.getPayload(), 0).freq, 275941u);
}

TEST(Dds, PhaseWords) {
    // 359 degrees gives about 16730612.6 before truncation. A full turn would be 2^24, one more
    // than three bytes can hold, and is stored as 0, like 0 degrees.
    const std::pair<std::int64_t, std::uint32_t> cases[] = {{0, 0}, {90, 4194304}, {359, 16730612}, {360, 0}};
    for (const auto& [deg, word] : cases) {
        SCOPED_TRACE(deg);
        Dds dds(2e9);
        dds.set_params(List{0}, List{0}, List{deg}, false);
        EXPECT_EQ(record(dds.getPayload(), 0).phase, word);
    }
}

TEST(Dds, PhaseWordRefusesPhasesOutsideATurn) {
    EXPECT_EQ(Dds::phaseWord(90), 4194304);
    for (std::int64_t deg : {std::int64_t{-1}, std::int64_t{361}, std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(deg);
        expectError<ferrask::ValueError>([&] { Dds::phaseWord(deg); }, "相位设置错误，值需为0-360的整型");
    }
}

TEST(Dds, RecordFaultsStopAtTheFailingRecord) {
    struct Case {
        const char* name;
        Number entry, freq, phase;
        bool type_error;
        const char* message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"real entry", 2.0, 0, 0, true, "entry序号仅限使用整型"},
        {"bool entry", true, 0, 0, true, "entry序号仅限使用整型"},
        {"entry 256", 256, 0, 0, false, "entry序号设置错误，值需为0-255的整型"},
        {"entry -1", -1, 0, 0, false, "entry序号设置错误，值需为0-255的整型"},
        {"real phase", 2, 0, 90.0, true, "phase仅限使用整型"},
        {"phase -1", 2, 0, -1, false, "相位设置错误，值需为0-360的整型"},
        {"phase 361", 2, 0, 361, false, "相位设置错误，值需为0-360的整型"},
        {"NaN frequency", 2, nan, 0, false, "dds频率设置错误，频率字需为有限的4字节整数"},
        {"infinite frequency", 2, inf, 0, false, "dds频率设置错误，频率字需为有限的4字节整数"},
        {"huge frequency", 2, 1e300, 0, false, "dds频率设置错误，频率字需为有限的4字节整数"},
        {"word past 4 bytes", 2, std::int64_t{4294967296}, 0, false, "dds频率设置错误，频率字需为有限的4字节整数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dds dds(2e9);
        // Rows of 9 make a partial write visible: record 0 of the refused lists is valid, so
        // writing it before record 1 fails would turn its entry from 9 into 1.
        dds.set_params(List{9, 9, 9, 9}, List{9, 9, 9, 9}, List{9, 9, 9, 9}, false);
        const Bytes before = dds.getPayload();
        const List entries{1, c.entry, 3}, freqs{5, c.freq, 7}, phases{90, c.phase, 180};
        auto call = [&] { dds.set_params(entries, freqs, phases, false); };
        if (c.type_error)
            expectKindError(call, c.message);
        else
            expectError<ferrask::ValueError>(call, c.message);
        EXPECT_EQ(dds.getPayload(), before) << "a refused load leaves the table as it was";
    }
    // An RFSoC word that does not fit four bytes is refused the same way.
    Dds dds(1.0);
    // At a rate of 1.0 the word for 1e3 would be 1000 * 2^24, about 1.68e10, above the 4294967295
    // that four bytes hold.
    expectError<ferrask::ValueError>([&] { dds.set_params(List{0}, List{1e3}, List{0}, true); },
                                     "dds频率设置错误，频率字需为有限的4字节整数");
    Dds zero(0.0);
    EXPECT_THROW(zero.set_params(List{0}, List{1e6}, List{0}, true), ferrask::ZeroDivisionError);
}

TEST(Dds, TableLimits) {
    Dds dds(2e9);
    const List full(120, Number{std::int64_t{7}});
    dds.set_params(full, full, full, false);
    EXPECT_EQ(record(dds.getPayload(), 119).entry, 7u);
    EXPECT_EQ(record(dds.getPayload(), 119).freq, 7u);

    Dds fresh(2e9);
    const List over(121, Number{std::int64_t{7}});
    expectError<ferrask::ValueError>([&] { fresh.set_params(over, over, over, false); }, "dds记录数超出范围，最多120条");
    EXPECT_EQ(fresh.getPayload(), Bytes(962, 0));

    // One entry stands against two frequencies and two phases, so record 1 has no entry. The load
    // fails instead of being cut to the shortest list.
    EXPECT_THROW(fresh.set_params(List{1}, List{1, 2}, List{1, 2}, false), ferrask::IndexError);
    EXPECT_EQ(fresh.getPayload(), Bytes(962, 0)) << "nothing is written before the missing item is found";
}

TEST(Dds, EachLoadReplacesTheWholeTable) {
    Dds dds(2e9);
    dds.set_params(List{1, 2, 3, 4, 5}, List{10, 20, 30, 40, 50}, List{90, 90, 90, 90, 90}, false);
    dds.set_channel(2);
    dds.set_params(List{8, 9}, List{80, 90}, List{0, 0}, false);
    const Bytes b = dds.getPayload();
    EXPECT_EQ(le(b, 0, 2), 2u) << "a load keeps the channel";
    EXPECT_EQ(record(b, 0).entry, 8u);
    EXPECT_EQ(record(b, 1).freq, 90u);
    EXPECT_TRUE(std::all_of(b.begin() + 2 + 2 * 8, b.end(), [](auto v) { return v == 0; }))
        << "records 2..119 of the longer load are gone";
    // Empty lists are a valid load that clears all 120 records; the channel set earlier survives.
    dds.set_params(List{}, List{}, List{}, true);
    Bytes empty(962, 0);
    empty[0] = 2;
    EXPECT_EQ(dds.getPayload(), empty);
}
