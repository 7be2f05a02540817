/*
 * Checks the 69-byte ADC control packet byte by byte after each mode call, then the parser of the
 * board's status reply. The registry keeps its packet between calls, so several tests make calls
 * in a row on one object to see which bytes a mode rewrites and which persist. Packet numbers are
 * big-endian, except the older layout's feedback identifier; the reply's are little-endian.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "adc/adc_bytes.hpp"
#include <ferrask/adc/fenlow.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::adc::ADCRegistry;
using ferrask::adc::DemodulationSettings;
using ferrask::adc::WindowSetting;
using ferrask::testsupport::expectError;
using ferrask::testing::hex;
using ferrask::testing::slice;
using ferrask::testing::zerosWith;

TEST(ADCRegistry, FreshPacketIsZero) { EXPECT_EQ(ADCRegistry().getPayload(), Bytes(69, 0)); }

TEST(ADCRegistry, AverageAndRawModes) {
    ADCRegistry avg;
    avg.average_mode(10, 5, 256, 3);
    // The arguments do not lie in call order: 10 fills bytes 1-2, the last argument 3 fills byte
    // 3, then 5 fills bytes 4-5 and 256 (01 00) bytes 6-7. Raw mode differs only in byte 0.
    EXPECT_EQ(avg.getPayload(), zerosWith(69, 0, hex("03 00 0A 03 00 05 01 00")));
    ADCRegistry raw;
    raw.raw_mode(10, 5, 256, 3);
    EXPECT_EQ(raw.getPayload(), zerosWith(69, 0, hex("07 00 0A 03 00 05 01 00")));
}

TEST(ADCRegistry, DemodulationMode) {
    ADCRegistry r;
    r.demodulation_mode(2, 1000, 3);
    Bytes expected = zerosWith(69, 0, hex("05 00 02"));
    // 1000 is 0x03E8 in the four bytes 8-11, followed by the one-byte 3.
    expected[8] = 0x00, expected[9] = 0x00, expected[10] = 0x03, expected[11] = 0xE8, expected[12] = 3;
    EXPECT_EQ(r.getPayload(), expected);

    r.demodulation_mode(2, 1000, 3, {.feedback = 9, .feedback_id = 8, .readout_delay = 7});
    const Bytes p = r.getPayload();
    EXPECT_EQ(p[13], 7);
    EXPECT_EQ(p[28], 9);
    EXPECT_EQ(p[29], 8);
}

// Test mode overwrites the mode byte; the next plain call restores it and
// keeps the test fields.
TEST(ADCRegistry, TestModeFieldsPersist) {
    ADCRegistry r;
    r.demodulation_mode(2, 1000, 3, {.test_feedback = 4660, .test_cnt = 4});
    Bytes p = r.getPayload();
    EXPECT_EQ(p[0], 0x01);
    // 4660 is 0x1234, so bytes 30-31 hold the test feedback and bytes 32-33 the test count.
    EXPECT_EQ(slice(p, 30, 34), hex("12 34 00 04"));
    r.demodulation_mode(2, 1000, 3);
    p = r.getPayload();
    EXPECT_EQ(p[0], 0x05);
    EXPECT_EQ(slice(p, 30, 34), hex("12 34 00 04"));
}

TEST(ADCRegistry, SampleModesKeepDemodulationBytes) {
    ADCRegistry r;
    r.demodulation_mode(2, 0x01020304, 3, {.feedback = 1, .feedback_id = 2, .test_feedback = 5, .test_cnt = 6,
                                           .readout_delay = 4});
    const Bytes demod = r.getPayload();
    r.average_mode(1, 1, 1, 1);
    const Bytes avg = r.getPayload();
    // The sample modes own bytes 0-7 only. The demodulation values differ from one another, so a
    // moved or overwritten byte would show.
    EXPECT_EQ(slice(avg, 8, 34), slice(demod, 8, 34));
    EXPECT_EQ(slice(avg, 0, 8), hex("03 00 01 01 00 01 00 01"));
}

TEST(ADCRegistry, OlderLayout) {
    ADCRegistry r;
    // Each window takes six bytes from byte 10: a 4-byte start and a 2-byte length, in 4 ns
    // periods. {10, 100} becomes 3 and 25 (0x19), {8, 0} becomes 2 and 0, {1, 1} becomes 1 and 1.
    // There are three slots, so the fourth window is dropped.
    const std::vector<WindowSetting> windows = {{10, 100}, {8, 0}, {1, 1}, {400, 400}};
    r.demodulation_mode_old(3, 100, windows);
    Bytes expected(69, 0);
    const Bytes head = hex("05 00 03 00 00 00 00 00 00 64 00 00 00 03 00 19 00 00 00 02 00 00 00 00 00 01 00 01");
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(r.getPayload(), expected);

    // feedback and a 3-byte little-endian feedback id
    r.demodulation_mode_old(3, 100, windows, 0x21, 0x030201);
    EXPECT_EQ(slice(r.getPayload(), 28, 32), hex("21 01 02 03"));
}

TEST(ADCRegistry, OlderLayoutTimesInFourNanosecondPeriods) {
    // A time that is no whole multiple of 4 counts time / 4 + 1, truncated
    // toward zero: negative times down to -7 ns count 0.
    const std::pair<double, std::uint8_t> cases[] = {{8, 2},  {9, 3},    {0, 0},    {0.5, 1},
                                                     {4.0001, 2}, {-3, 0}, {-0.5, 0}, {-7, 0}};
    for (const auto& [ns, periods] : cases) {
        ADCRegistry r;
        const WindowSetting w[] = {{ns, ns}};
        r.demodulation_mode_old(0, 0, w);
        const Bytes p = r.getPayload();
        // Bytes 13 and 15 are the low bytes of the first window's start and length. For 9 ns, 9 /
        // 4 + 1 = 3.25 counts 3; for -7 ns, -0.75 truncates to 0.
        EXPECT_EQ(p[13], periods) << ns;
        EXPECT_EQ(p[15], periods) << ns;
    }
}

// A one-window call carries no window of an earlier call; everything the
// older layout does not own stays.
TEST(ADCRegistry, OlderLayoutZeroesWindowSlotsNotGiven) {
    ADCRegistry r;
    r.raw_mode(1, 2, 3, 4);
    const WindowSetting three[] = {{4, 4}, {8, 8}, {12, 12}};
    r.demodulation_mode_old(0, 0, three);
    // Comes after the three-window call and before the one-window call, so the test fields are
    // already set when the older layout is written again.
    r.demodulation_mode(0, 0, 0, {.test_feedback = 0x0506, .test_cnt = 0x0708});
    const WindowSetting one[] = {{40, 40}};
    r.demodulation_mode_old(3, 100, one);
    const Bytes p = r.getPayload();
    EXPECT_EQ(slice(p, 10, 16), hex("00 00 00 0A 00 0A"));
    EXPECT_EQ(slice(p, 16, 28), Bytes(12, 0));
    EXPECT_EQ(slice(p, 3, 8), hex("04 00 02 00 03"));  // raw-mode fields stay
    // Only the count is compared: bytes 30-31, the test feedback, are also the upper two bytes of
    // the older layout's 3-byte feedback identifier.
    EXPECT_EQ(slice(p, 32, 34), hex("07 08"));         // test count stays
}

TEST(ADCRegistry, RefusedValuesLeaveThePacketUnchanged) {
    ADCRegistry r;
    // Starts from nonzero fields, so that clearing the packet on a refusal would show as well as a
    // partial write.
    r.demodulation_mode(7, 7, 7);
    const Bytes before = r.getPayload();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    EXPECT_THROW(r.raw_mode(-1, 1, 1, 1), ferrask::OverflowError);
    // The limits are tried one past the largest value: 65536 for two bytes, 256 for one, and 1 <<
    // 24 for the three-byte identifier below.
    EXPECT_THROW(r.average_mode(1, 65536, 1, 1), ferrask::OverflowError);
    EXPECT_THROW(r.average_mode(1, 1, 1, 256), ferrask::OverflowError);
    EXPECT_THROW(r.raw_mode(1, 1, -5, 1), ferrask::OverflowError);
    EXPECT_THROW(r.demodulation_mode(1, -1, 1), ferrask::OverflowError);
    EXPECT_THROW(r.demodulation_mode(1, 1, 1, {.feedback_id = 256}), ferrask::OverflowError);
    EXPECT_THROW(r.demodulation_mode(1, 1, 1, {.test_feedback = -2, .test_cnt = 1}), ferrask::OverflowError);
    EXPECT_THROW(r.demodulation_mode_old(1, 65536, {}), ferrask::OverflowError);
    EXPECT_THROW(r.demodulation_mode_old(1, 1, {}, 0, 1 << 24), ferrask::OverflowError);
    // In order: -4 ns counts -1; 4 * 65536 ns counts 65536, one too many for a 2-byte length; 4 *
    // 2^32 ns is one too many for a 4-byte start; -9 ns gives -1.25, truncated to -1. The first
    // two lists begin with valid windows, so those must not be written before the bad one is
    // found.
    const std::vector<std::vector<WindowSetting>> bad_windows = {
        {{4, 4}, {-4, 4}}, {{4, 4}, {4, 4}, {4, 4 * 65536.0}}, {{4.0 * 4294967296.0, 4}}, {{4, -9}}};
    for (const auto& w : bad_windows) EXPECT_THROW(r.demodulation_mode_old(1, 1, w), ferrask::OverflowError);
    // A time that is not finite has no period count at all, hence ValueError instead of
    // OverflowError.
    for (double t : {nan, inf, -inf}) {
        const WindowSetting w[] = {{4, 4}, {4, t}};
        EXPECT_THROW(r.demodulation_mode_old(1, 1, w), ferrask::ValueError) << t;
    }
    // One comparison covers the refusals above, so a failure here does not tell which call wrote.
    EXPECT_EQ(r.getPayload(), before);
    expectError<ferrask::OverflowError>([&] { r.raw_mode(-3, 1, 1, 1); },
                                        "start_delay_time = -3 does not fit an unsigned 2-byte field");
}

TEST(ADCRegistry, LargestValuesFit) {
    ADCRegistry r;
    r.demodulation_mode(65535, 4294967295, 255, {.feedback = 255, .feedback_id = 255, .test_feedback = 65535,
                                                 .test_cnt = 65535, .readout_delay = 255});
    const Bytes p = r.getPayload();
    // Byte 0 is 01 because test fields were given. Bytes 3-7 belong to the sample modes and stay
    // zero.
    EXPECT_EQ(slice(p, 0, 14), hex("01 FF FF 00 00 00 00 00 FF FF FF FF FF FF"));
    EXPECT_EQ(slice(p, 28, 34), hex("FF FF FF FF FF FF"));
}

// ---- status reply

namespace {
Bytes statusReply(std::size_t len) {
    // Built with at least 70 bytes so the fixed offsets below stay in bounds for a short reply
    // too; the cut to len comes last. A 72-byte reply keeps two noise bytes at its end.
    Bytes p(std::max<std::size_t>(len, 70), 0xEE);  // unread bytes hold noise
    // The address is stored backwards: 4 3 2 1 here must parse as 1, 2, 3, 4.
    for (std::size_t i = 34; i < 38; ++i) p[i] = static_cast<std::uint8_t>(38 - i);  // 4 3 2 1
    p[48] = 0x34, p[49] = 0x12;
    p[51] = 9, p[52] = 1;
    p[53] = 0x02, p[54] = 0x01;          // FAIL_TIME 0x0102
    p[55] = 0x04, p[56] = 0x03;          // CNT_VALUE_OUT
    p[58] = 0x06, p[59] = 0x05;          // A
    p[60] = 0x08, p[61] = 0x07;          // B
    p[62] = 0x0A, p[63] = 0x09;          // C
    p[64] = 0x0C, p[65] = 0x0B;          // D
    // Little-endian 0x80000001, which is 2147483649. The top bit is set so that reading it as a
    // signed 32-bit number would give a negative value.
    p[66] = 0x01, p[67] = 0, p[68] = 0, p[69] = 0x80;
    p.resize(len);
    return p;
}
}  // namespace

TEST(ADCStatusReply, ParsesElevenFieldsInOrder) {
    const auto r = ADCRegistry::parseReadBack(statusReply(70));
    const nlohmann::ordered_json expected = {
        {"UDP_IP", {1, 2, 3, 4}}, {"TRIGGER_CNT", 4660},    {"BUILD", 9},         {"SYNC_FAIL", 1},
        {"FAIL_TIME", 0x0102},    {"CNT_VALUE_OUT", 0x0304}, {"MEM_OUT_CNTA", 0x0506}, {"MEM_OUT_CNTB", 0x0708},
        {"MEM_OUT_CNTC", 0x090A}, {"MEM_OUT_CNTD", 0x0B0C}, {"LED_SHIN_CNT", 2147483649u}};
    EXPECT_EQ(r, expected);
    EXPECT_EQ(r.dump(), expected.dump());  // key order too
}

TEST(ADCStatusReply, UnreadBytesAndTheDatagramTailAreIgnored) {
    Bytes quiet = statusReply(70);
    // The edges of the unread gaps: 0-33 before the address, 38-47 after it, and the single bytes
    // 50 and 57. Zeros and noise there must parse alike.
    for (std::size_t i : {0, 33, 38, 47, 50, 57}) quiet[i] = 0;
    const auto base = ADCRegistry::parseReadBack(quiet);
    EXPECT_EQ(ADCRegistry::parseReadBack(statusReply(70)), base);
    Bytes datagram = statusReply(72);
    datagram[70] = 0x55, datagram[71] = 0x66;
    EXPECT_EQ(ADCRegistry::parseReadBack(datagram), base);
}

TEST(ADCStatusReply, ShortOrMissingReplyIsRefused) {
    // 69 is one byte short of the minimum. Length 0 is a reply that came but is empty, so it is an
    // IndexError, while the absent optional below is a TypeError.
    for (std::size_t len : {69, 60, 52, 0}) {
        SCOPED_TRACE(len);
        expectError<ferrask::IndexError>(
            [&] { ADCRegistry::parseReadBack(statusReply(len)); },
            fmt::format("readback reply of {} bytes is too short: the status fields need 70 bytes", len));
    }
    EXPECT_THROW(ADCRegistry::parseReadBack(std::optional<Bytes>{}), ferrask::TypeError);
    EXPECT_EQ(ADCRegistry::parseReadBack(std::optional<Bytes>(statusReply(70)))["BUILD"], 9);
}
