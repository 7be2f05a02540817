#pragma once
// Argument checks shared by the ADC command packets. Every packet checks all
// of its values before its first write, so a refused call leaves the packet
// as it was.

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::adc::detail {

// `value` must fit an unsigned field of `width` bytes: OverflowError naming
// the argument otherwise.
inline void checkUnsigned(std::string_view name, std::int64_t value, int width) {
    const std::uint64_t max = width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * width)) - 1;
    if (value < 0 || static_cast<std::uint64_t>(value) > max)
        throw OverflowError(fmt::format("{} = {} does not fit an unsigned {}-byte field", name, value, width));
}

// A time in nanoseconds as whole clock periods, rounded up, checked for an
// unsigned field of `width` bytes. NaN or infinite times raise ValueError;
// negative times, and counts the field cannot hold, OverflowError.
inline std::int64_t periodsUp(std::string_view name, double time_ns, double period_ns, int width) {
    if (!std::isfinite(time_ns)) throw ValueError(fmt::format("{} must be a finite time, not {}", name, time_ns));
    if (time_ns < 0)
        throw OverflowError(fmt::format("{} = {} ns is negative; the board's field is unsigned", name, time_ns));
    const double count = std::ceil(time_ns / period_ns);
    const double max = std::ldexp(1.0, 8 * width) - 1;
    if (!(count <= max))
        throw OverflowError(
            fmt::format("{} = {} ns is {} clock periods, more than a {}-byte field holds", name, time_ns, count, width));
    return static_cast<std::int64_t>(count);
}

// A window time of the older demodulation layout as its count of 4 ns
// periods: time / 4 when the time is a whole multiple of 4, else time / 4
// + 1, truncated toward zero (the ceiling for times of 0 or more; -3 ns
// gives 0). NaN or infinite times raise ValueError, a count that does not
// fit an unsigned field of `width` bytes OverflowError.
inline std::int64_t oldLayoutPeriods(std::string_view name, double time_ns, int width) {
    if (!std::isfinite(time_ns)) throw ValueError(fmt::format("{} must be a finite time, not {}", name, time_ns));
    const double quarter = time_ns / 4;
    const double count = std::trunc(std::fmod(time_ns, 4.0) == 0 ? quarter : quarter + 1);
    const double max = std::ldexp(1.0, 8 * width) - 1;
    if (!(count >= 0 && count <= max))
        throw OverflowError(fmt::format("{} = {} ns is {} periods of 4 ns, which an unsigned {}-byte field cannot hold",
                                        name, time_ns, count, width));
    return static_cast<std::int64_t>(count);
}

// A clock period in nanoseconds: finite and above zero. Zero raises
// ZeroDivisionError, anything else ValueError.
inline void checkPeriod(double period_ns) {
    if (period_ns == 0) throw ZeroDivisionError("float division by zero");
    if (!std::isfinite(period_ns) || period_ns < 0)
        throw ValueError(fmt::format("the clock period must be a finite positive number of ns, not {}", period_ns));
}

}  // namespace ferrask::adc::detail
