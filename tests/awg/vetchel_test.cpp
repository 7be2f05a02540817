/*
 * Covers both directions of Vetchel: the 58-byte command that the vetchel method builds from a
 * mode and settings, and the 113-byte reply that phasePulse turns into a table. Command fields sit
 * at fixed offsets, lowest byte first, and five clock frequencies are stored as two-byte dividers
 * of 2.5 GHz. The object keeps its packet between calls, so a call that fails on the frequencies
 * still leaves the new plain fields in it. phasePulse returns a variant: the table, or a text if
 * the length is wrong.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include <ferrask/awg/vetchel.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::awg::Vetchel;
using ferrask::awg::VetchelSettings;
using ferrask::platform::TextTable;
using ferrask::testsupport::expectError;

namespace {
const char* const DIVIDER_ERROR =
    "各输出通道的始终频率配置：\n当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。";

// Returns a reference into the report, so callers keep the report in a named variable. If it holds
// the text instead, std::get throws after the failure is recorded and ends the test.
const TextTable& table(const ferrask::awg::PulseReport& report) {
    EXPECT_TRUE(std::holds_alternative<TextTable>(report));
    return std::get<TextTable>(report);
}
}  // namespace

TEST(Vetchel, DefaultPacketOfModeOne) {
    Vetchel v;
    Bytes expected(58, 0);
    // Byte 5 carries the mode. Bytes 6 and 7 are 0x2710, low byte first, and each divider takes
    // two bytes from 37 on, with only the low one nonzero here.
    expected[5] = 1;
    expected[6] = 0x10;  // 10000
    expected[7] = 0x27;
    expected[10] = 200;
    for (std::size_t at : {37, 39, 41, 43, 45}) expected[at] = 10;
    EXPECT_EQ(v.vetchel(1), expected);
}

TEST(Vetchel, EveryFieldAtItsOffset) {
    Vetchel v;
    // The bytes within each multi-byte plain field all differ, so a wrong byte order or offset
    // changes the packet.
    const VetchelSettings s{.cnt = 0x0A0B0C0D,
                            .idelay_width = 0x11,
                            .idelay_download = 0x1213,
                            .trigger_period = 0x21222324,
                            .trigger_width = 0x31323334,
                            .trigger_number = 0x41424344,
                            .trigger_start_vid = 0x51,
                            .sel_trigger_mode = 0x52,
                            .trigger_limited_vid = 0x53,
                            .odelay = 0x54,
                            .delay = 0x61626364,
                            .sel_trigger_source_small = 0x71,
                            .sel_trigger_channel_small = 0x72,
                            .sel_trigger_source_big = 0x73,
                            .sel_trigger_channel_big = 0x74,
                            .freq_Hz = {2.5e9, 3e8, 2390058, 1.25e9, 2.5e8},
                            .clkout_div_en = 1};
    const Bytes expected = {
        0,    0,    0,    0,    0,    4,                              // 0..5: sync_idelay
        0x0D, 0x0C, 0x0B, 0x0A, 0x11, 0x13, 0x12,                     // 6..12
        0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31,               // 13..20
        0x44, 0x43, 0x42, 0x41, 0x51, 0x52, 0x53, 0x54,               // 21..28
        0x64, 0x63, 0x62, 0x61, 0x71, 0x72, 0x73, 0x74,               // 29..36
        1,    0,    8,    0,    0x15, 0x04, 2,    0,    10,   0,    1,  // 37..47: dividers 1, 8, 1045, 2, 10; enable
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0};     // 48..57
    EXPECT_EQ(v.vetchel(4, s), expected);
}

TEST(Vetchel, ClockDividers) {
    // The quotient is truncated and must lie in 1 to 1045: 3e8 gives 8.33, hence 8, and 2390058
    // gives just under 1046, hence 1045. One hertz less gives just over 1046 and is refused below.
    const std::pair<double, std::int64_t> good[] = {{2.5e9, 1}, {2.5e8, 10}, {3e8, 8}, {2390058, 1045}};
    for (const auto& [freq, divider] : good) EXPECT_EQ(Vetchel::check_clkout_divider(freq), divider) << freq;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double freq : {2390057.0, 3e9, -2.5e8, 1.0, nan, inf, -inf}) {
        SCOPED_TRACE(freq);
        expectError<ferrask::ValueError>([&] { Vetchel::check_clkout_divider(freq); }, DIVIDER_ERROR);
    }
    EXPECT_THROW(Vetchel::check_clkout_divider(0.0), ferrask::ZeroDivisionError);
}

TEST(Vetchel, FailingFrequencyWritesNoDivider) {
    Vetchel v;
    const Bytes first = v.vetchel(1);
    VetchelSettings s;
    s.cnt = 7;
    s.freq_Hz[2] = 3e9;
    expectError<ferrask::ValueError>([&] { v.vetchel(2, s); }, DIVIDER_ERROR);
    Bytes after = first;
    after[5] = 2;
    after[6] = 7;
    after[7] = 0;
    EXPECT_EQ(v.getPayload(), after) << "plain fields rewritten, dividers untouched";

    // 5e8 would give divider 5, so the 10s still in the packet show that the count is checked
    // before any divider is written.
    s.freq_Hz = {5e8, 5e8, 5e8, 5e8};
    expectError<ferrask::ValueError>([&] { v.vetchel(2, s); }, "not enough values to unpack (expected 5, got 4)");
    EXPECT_EQ(v.getPayload(), after);
    s.freq_Hz.assign(6, 5e8);
    expectError<ferrask::ValueError>([&] { v.vetchel(2, s); }, "too many values to unpack (expected 5)");
    EXPECT_EQ(v.getPayload(), after);
}

TEST(Vetchel, ReplyOfWrongLengthIsAWarning) {
    auto sink = std::make_shared<ferrask::platform::CaptureSink>();
    auto logger = std::make_shared<ferrask::platform::Logger>("vetchel-test", ferrask::platform::levels::debug);
    logger->addHandler(sink);
    Vetchel v(ferrask::Options{{"logger", logger}});
    // One byte short: the text goes back to the caller and is also logged once as a warning,
    // without an exception.
    const auto report = v.phasePulse(Bytes(112, 0));
    ASSERT_TRUE(std::holds_alternative<std::string>(report));
    EXPECT_EQ(std::get<std::string>(report), "readback返回包数据帧长度异常：112,应为113");
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARNING readback返回包数据帧长度异常：112,应为113"});
}

TEST(Vetchel, ReplyTable) {
    Vetchel v;
    const auto zeros = v.phasePulse(Bytes(113, 0));
    const auto& z = table(zeros);
    EXPECT_EQ(z.titles(), (std::vector<std::string>{"字节", "字段", "字段值"}));
    ASSERT_EQ(z.rows().size(), 46u);
    EXPECT_EQ(z.rows().front(), (std::vector<std::string>{"D(0)", "ODELAY1", "0"}));
    EXPECT_EQ(z.rows()[39], (std::vector<std::string>{"D(109-113)", "DELAY20", "0"}));

    Bytes reply(113);
    // Each byte holds its own index, so a value shows where it was read. DELAY1 is then given the
    // bytes 1, 2, 3, 4 and reads 0x04030201, which is 67305985.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
    reply[20] = 1, reply[21] = 2, reply[22] = 3, reply[23] = 4;
    // START_UP must read 1 while the next byte is 255, so its value comes from byte 44 alone.
    reply[44] = 1, reply[45] = 255;
    const auto report = v.phasePulse(reply);
    const auto& rows = table(report).rows();
    ASSERT_EQ(rows.size(), 46u);
    const std::vector<std::vector<std::string>> spot = {
        {"D(0)", "ODELAY1", "0"},
        {"D(19)", "ODELAY20", "19"},
        {"D(20-24)", "DELAY1", "67305985"},
        {"D(40-44)", "DELAY6", "724183336"},     // 0x2B2A2928
        {"D(57-61)", "DELAY7", "1010514489"},    // 0x3C3B3A39
        {"D(109-113)", "DELAY20", "1886350957"},  // 0x706F6E6D
        {"D(44-45)", "START_UP", "1"},
        {"D(46-47)", "START_END", "46"},
        {"D(51)", "BUILD", "51"},
        {"D(52)", "SYNC_FAIL", "52"},
        {"D(53-54)", "FAIL_TIME", "53"},
        {"D(55-56)", "CNT_VALUE_OUT", "55"},
    };
    // DELAY6 ends with byte 43 and DELAY7 begins at byte 57, with the status bytes between them.
    // The table lists those last, at rows 40 to 45, so row order is not byte order.
    const std::size_t at[] = {0, 19, 20, 25, 26, 39, 40, 41, 42, 43, 44, 45};
    for (std::size_t k = 0; k < spot.size(); ++k) EXPECT_EQ(rows[at[k]], spot[k]) << "row " << at[k];
    EXPECT_NE(table(report).str().find("CNT_VALUE_OUT"), std::string::npos);
}
