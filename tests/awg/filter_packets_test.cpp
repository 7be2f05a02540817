/*
 * Compares the packets built by Nettrow and Tarnel with expected bytes, and tests quantise, which
 * turns a real value into a bounded integer. Nettrow fills 73 four-byte slots behind a two-byte
 * head with coefficients scaled by 2^20; Tarnel packs channel and section into one byte and puts
 * three 32-bit coefficients behind the head. They differ on failure: a bad Nettrow coefficient
 * leaves the earlier ones of the same call written, while a refused Tarnel call changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ferrask/awg/nettrow.hpp>
#include <ferrask/awg/tarnel.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::awg::Nettrow;
using ferrask::awg::quantise;
using ferrask::awg::Tarnel;
using ferrask::testsupport::expectError;

namespace {
const char* const FIR_RANGE = "coe_array设置错误，值需为(-8.000 , 8.000)的浮点型";

// Slot i as the firmware sees it: three bytes, signed 24-bit; the fourth byte
// of the slot must stay 0.
std::int32_t slot(const Bytes& b, std::size_t i) {
    // Slots follow the two head bytes, so slot 72 covers bytes 290 to 293, the end of the packet.
    const std::size_t at = 2 + 4 * i;
    EXPECT_EQ(b[at + 3], 0) << "fourth byte of slot " << i;
    std::int32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16;
    // Sign extension by hand: 0xF00000 is 15728640, not below 0x800000, so 2^24 is subtracted to
    // give -1048576.
    return v >= 0x800000 ? v - 0x1000000 : v;
}
}  // namespace

TEST(Nettrow, ChannelAndCoefficientSlots) {
    Nettrow fir;
    EXPECT_EQ(fir.getPayload(), Bytes(294, 0));
    fir.set_param(3);
    // Scaling gives the exact halves 2.5, 0.5 and 3.5, and both ends of the signed 24-bit range;
    // -8.0 itself is accepted.
    const std::vector<double> coes = {1.0, -1.0, 2.5 / 1048576, 0.5 / 1048576, 3.5 / 1048576, -8.0, 8388607.0 / 1048576};
    fir.set_coe(coes);
    const Bytes b = fir.getPayload();
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 0);
    const std::int32_t expected[] = {1048576, -1048576, 2, 0, 4, -8388608, 8388607};  // halves to even
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(slot(b, i), expected[i]) << i;
    EXPECT_EQ((Bytes(b.begin() + 2, b.begin() + 10)), (Bytes{0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0xF0, 0x00}));
    EXPECT_TRUE(std::all_of(b.begin() + 2 + 4 * 7, b.end(), [](auto v) { return v == 0; }));
}

TEST(Nettrow, CoefficientsOutsideTheSlotAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 8.0 and 2047.9999999 would fit the range of four bytes but not the three
    // written, and would reach the firmware with the wrong sign.
    for (double bad : {8.0, 2047.9999999, -2048.0, 2048.0, -8.0000005, nan, inf, -inf, 1e300}) {
        SCOPED_TRACE(bad);
        Nettrow fir;
        // Ten slots are filled first and the failing call brings eight values, so slots 5 to 9
        // show that writing stopped at index 5. Their 262144 is 0.25 * 2^20.
        fir.set_coe(std::vector<double>(10, 0.25));
        std::vector<double> coes(8, 0.5);
        coes[5] = bad;
        expectError<ferrask::ValueError>([&] { fir.set_coe(coes); }, FIR_RANGE);
        const Bytes b = fir.getPayload();
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(slot(b, i), 524288) << "written by this call";
        for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(slot(b, i), 262144) << "earlier content";
    }
}

TEST(Nettrow, SeventyThreeSlotsAtMost) {
    Nettrow fir;
    fir.set_coe(std::vector<double>(73, 1.0));
    EXPECT_EQ(slot(fir.getPayload(), 72), 1048576);
    Nettrow fresh;
    expectError<ferrask::ValueError>([&] { fresh.set_coe(std::vector<double>(74, 1.0)); }, "coe_array长度超出范围，需<=73");
    EXPECT_EQ(fresh.getPayload(), Bytes(294, 0));
}

TEST(Quantise, RoundsHalvesToEvenAndRefusesWhatDoesNotFit) {
    constexpr std::int64_t lo = -2147483648LL, hi = 2147483647LL;
    // With a scale of 2^28, 8.0 becomes 2147483648, one past hi, while 7.999999998 becomes about
    // 2147483647.46 and rounds down to hi.
    const double s = 268435456.0;
    EXPECT_EQ(quantise(1.0, s, lo, hi), 268435456);
    EXPECT_EQ(quantise(-8.0, s, lo, hi), lo);
    EXPECT_EQ(quantise(7.999999998, s, lo, hi), hi);
    EXPECT_EQ(quantise(8.0, s, lo, hi), std::nullopt);
    EXPECT_EQ(quantise(0.5 / s, s, lo, hi), 0);
    EXPECT_EQ(quantise(1.5 / s, s, lo, hi), 2);
    EXPECT_EQ(quantise(-2.5 / s, s, lo, hi), -2);
    EXPECT_EQ(quantise(std::numeric_limits<double>::quiet_NaN(), s, lo, hi), std::nullopt);
    EXPECT_EQ(quantise(1e300, s, INT64_MIN, INT64_MAX), std::nullopt) << "never converts past int64";
}

TEST(Tarnel, ChannelAndSectionByte) {
    // The section sits above the two channel bits: section 10 on channel 3 is 10 * 4 + 3 = 43, or
    // 0x2B.
    const std::tuple<int, int, std::uint8_t> cases[] = {{2, 3, 0x0E}, {3, 10, 0x2B}, {0, 1, 0x04}, {3, 63, 0xFF}};
    for (const auto& [channel, section, byte] : cases) {
        Tarnel iir;
        EXPECT_EQ(iir.getPayload(), Bytes(14, 0));
        iir.set_param(channel, section);
        Bytes expected(14, 0);
        expected[0] = byte;
        EXPECT_EQ(iir.getPayload(), expected) << channel << "/" << section;
    }
}

TEST(Tarnel, FieldsThatDoNotFitTheirBitsAreRefused) {
    Tarnel iir;
    iir.set_param(2, 3);
    // Channel 5 would share bit 2 with the section number.
    for (int channel : {4, 5, -1})
        expectError<ferrask::ValueError>([&] { iir.set_param(channel, 1); }, "IIR通道设置错误，值需为0-3的整型");
    for (int section : {64, -1})
        expectError<ferrask::ValueError>([&] { iir.set_param(0, section); }, "IIR滤波器序号设置错误，值需为0-63的整型");
    EXPECT_EQ(iir.getPayload()[0], 0x0E);
}

TEST(Tarnel, CoefficientWords) {
    Tarnel iir;
    iir.set_param(1, 2);
    // Each coefficient takes four bytes, lowest first, at offsets 2, 6 and 10. 268435456 is
    // 0x10000000, so only its last byte is nonzero. Byte 0 keeps 2 * 4 + 1 = 9 from set_param.
    iir.set_coe(268435456, -268435456, 134217728);
    const Bytes expected = {0x09, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x08};
    EXPECT_EQ(iir.getPayload(), expected);

    // The last row breaks all three limits and expects the b0 message, so b0 is reported first.
    // 4294967295 would fit 32 unsigned bits but read back as -1.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t, const char*> bad[] = {
        {2147483648LL, 0, 0, "coe_b0_real设置错误，值需为32位有符号整型"},
        {0, -2147483649LL, 0, "coe_b1_real设置错误，值需为32位有符号整型"},
        {0, 0, 4294967295LL, "coe_a1_real设置错误，值需为32位有符号整型"},
        {2147483648LL, 2147483648LL, 2147483648LL, "coe_b0_real设置错误，值需为32位有符号整型"},
    };
    for (const auto& [b0, b1, a1, message] : bad) {
        expectError<ferrask::ValueError>([&, b0 = b0, b1 = b1, a1 = a1] { iir.set_coe(b0, b1, a1); }, message);
        EXPECT_EQ(iir.getPayload(), expected) << "nothing written";
    }
    iir.set_coe(-2147483648LL, 2147483647LL, 0);
    const Bytes b = iir.getPayload();
    EXPECT_EQ((Bytes(b.begin() + 2, b.end())),
              (Bytes{0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}));
}
