#pragma once
// The AWG board's 14-byte packet of one first-order IIR section.
//
// Layout: byte 0 = channel | section << 2 (channel in bits 0..1, section
// number from bit 2 up), byte 1 zero, then the quantised coefficients b0 at
// 2, b1 at 6 and a1 at 10, each a signed 32-bit little-endian word with 28
// fraction bits (the loader scales by 2^28 and rounds).
//
// Every field is tested against what it can hold before anything is
// written: a channel wider than its two bits would spill into the section
// number, and a word above 2^31 - 1 would reach the firmware as a negative
// coefficient.

#include <cstdint>

#include <ferrask/platform/generator.hpp>

namespace ferrask::awg {

namespace tarnel {
inline constexpr int SET_PARAM = 0;
inline constexpr int B0_QUAN = 2;
inline constexpr int B1_QUAN = 6;
inline constexpr int A1_QUAN = 10;

inline constexpr std::size_t PKT_LEN = 14;
inline constexpr int MAX_CHANNEL = 3;   // two bits
inline constexpr int MAX_SECTION = 63;  // six bits; the board uses 1..10
inline constexpr double SCALE = 268435456.0;  // 2^28, the loader's quantisation
}  // namespace tarnel

class Tarnel : public platform::Generator {
public:
    explicit Tarnel(const Options& options = {});

    // Byte 0 = channel | filter_num << 2. A channel outside 0..3 raises
    // ValueError "IIR通道设置错误，值需为0-3的整型"; a section number outside
    // 0..63 raises ValueError "IIR滤波器序号设置错误，值需为0-63的整型".
    // Nothing is written on failure.
    void set_param(int channel, int filter_num);

    // The three already quantised coefficients, unchanged, at 2, 6 and 10.
    // A value outside the signed 32-bit range raises ValueError
    // "coe_b0_real设置错误，值需为32位有符号整型" (b1, a1 alike, tested in
    // that order) and nothing is written.
    void set_coe(std::int64_t coe_b0_real, std::int64_t coe_b1_real, std::int64_t coe_a1_real);
};

}  // namespace ferrask::awg
