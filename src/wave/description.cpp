/*
 * Typed reads from a JSON fragment description, and the choice of number form for writing one. The
 * typed readers go through field, so a damaged object or a missing key is reported before the
 * value's type is looked at.
 */
#include <ferrask/wave/description.hpp>

#include <cmath>

#include <ferrask/platform/errors.hpp>

namespace ferrask::wave {

// The result refers into description and must not outlive it.
const Json& field(const Json& description, const char* key) {
    if (!description.is_object()) throw ValueError(kSramConfigDamaged);
    auto it = description.find(key);
    if (it == description.end()) throw KeyError(key);
    return *it;
}

double numberField(const Json& description, const char* key) {
    const Json& v = field(description, key);
    if (!v.is_number()) throw ValueError(kSramConfigDamaged);
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw ValueError(kSramConfigDamaged);
    return d;
}

std::int64_t integerField(const Json& description, const char* key) {
    const Json& v = field(description, key);
    if (v.is_number_integer()) {
        // A value of 2^63 or more would turn negative in the signed read below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw ValueError(kSramConfigDamaged);
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // 3.0 is accepted as 3; 3.5 fails the trunc test and falls through to the throw.
        const double d = v.get<double>();
        // ±2^53: every integer in range is exact and converts safely.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
            return static_cast<std::int64_t>(d);
    }
    throw ValueError(kSramConfigDamaged);
}

std::string textField(const Json& description, const char* key) {
    const Json& v = field(description, key);
    if (!v.is_string()) throw ValueError(kSramConfigDamaged);
    return v.get<std::string>();
}

Json jsonNumber(double value) {
    // Negative zero stays a real, because an integer 0 would lose its sign.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0 &&
        !(value == 0.0 && std::signbit(value)))
        return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

}  // namespace ferrask::wave
