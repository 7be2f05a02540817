#pragma once
// The AWG board's 294-byte FIR coefficient packet: a channel byte and 73
// four-byte coefficient slots, room for a filter of order 72.
//
// Layout: byte 0 channel, byte 1 zero; slot i at 2 + 4i holds coefficient i
// as a signed fixed-point number with 20 fraction bits (x * 2^20, rounded
// to nearest, ties to even) in its first three bytes, little-endian two's
// complement; the fourth byte of every slot stays 0. Three bytes hold the
// signed 24-bit range, so coefficients run from -8.0 to just under 8.0; a
// coefficient outside it is refused rather than written as a wrapped value
// the firmware would read with the wrong sign.
//
// Each call overwrites only the fields it names: slots past the last one
// written keep what an earlier, longer call wrote.

#include <cstdint>
#include <optional>
#include <span>

#include <ferrask/platform/generator.hpp>

namespace ferrask::awg {

namespace nettrow {
inline constexpr int SET_PARAM = 0;
inline constexpr int COE_ARRAY = 2;

inline constexpr std::size_t PKT_LEN = 294;
inline constexpr std::size_t SLOTS = 73;
inline constexpr double SCALE = 1048576.0;  // 2^20
// The signed 24-bit range the three written bytes of a slot hold.
inline constexpr std::int64_t SLOT_MIN = -8388608;
inline constexpr std::int64_t SLOT_MAX = 8388607;
}  // namespace nettrow

// x * scale rounded to the nearest integer, a half to the even neighbour,
// when the product is finite and the result lies within [lo, hi]; nothing
// otherwise (NaN and infinities included), so no such value ever reaches an
// integer conversion. The FIR packet quantises with 2^20; the IIR loader
// quantises its coefficients with 2^28 into the signed 32-bit range.
std::optional<std::int64_t> quantise(double x, double scale, std::int64_t lo, std::int64_t hi);

class Nettrow : public platform::Generator {
public:
    explicit Nettrow(const Options& options = {});

    // Channel (0-based) into byte 0; byte 1 is never written.
    void set_param(int channel);

    // Quantises and writes coe_array[i] into slot i, in index order. More than
    // 73 coefficients raise ValueError "coe_array长度超出范围，需<=73" before
    // anything is written. A coefficient that is not finite or quantises
    // outside -2^23..2^23-1 raises ValueError
    // "coe_array设置错误，值需为(-8.000 , 8.000)的浮点型"; the slots before it
    // keep what this call wrote, it and the later ones their earlier content.
    void set_coe(std::span<const double> coe_array);
};

}  // namespace ferrask::awg
