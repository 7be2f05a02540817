/*
 * Converts FIR coefficients to fixed point and stores them in the base class's packet buffer.
 * set_coe passes each double through quantise and writes a slot only when that yields a value.
 */
#include <ferrask/awg/nettrow.hpp>

#include <cmath>

namespace ferrask::awg {

using namespace nettrow;

std::optional<std::int64_t> quantise(double x, double scale, std::int64_t lo, std::int64_t hi) {
    const double v = std::nearbyint(x * scale);
    // The int64 bounds guard the conversion whatever lo and hi are.
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
    const auto q = static_cast<std::int64_t>(v);
    // Tested after rounding: with scale 2^20, 7.9999999 becomes 8388608 and is refused, although
    // it is below 8.0.
    if (q < lo || q > hi) return std::nullopt;
    return q;
}

Nettrow::Nettrow(const Options& options) : Generator(PKT_LEN, options) {}

void Nettrow::set_param(int channel) { setField(SET_PARAM, channel); }

void Nettrow::set_coe(std::span<const double> coe_array) {
    if (coe_array.size() > SLOTS) throw ValueError("coe_array长度超出范围，需<=73");
    for (std::size_t i = 0; i < coe_array.size(); ++i) {
        const auto q = quantise(coe_array[i], SCALE, SLOT_MIN, SLOT_MAX);
        if (!q) throw ValueError("coe_array设置错误，值需为(-8.000 , 8.000)的浮点型");
        setThreeBytes(COE_ARRAY + 4 * i, *q);
    }
}

}  // namespace ferrask::awg
