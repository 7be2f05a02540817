#pragma once
// Integer to fixed-width byte fields: u/i (unsigned/signed), width in bytes,
// byte order. A value outside the range of the full-width type it is packed
// into raises OverflowError and produces nothing; integer types wider than 64
// bits do not compile. The 3-byte forms pack the 4-byte form and keep its low
// 24 bits without a further check, so uto3bLE(16777216) is 00 00 00.
// Beside the writers sit the readers that turn a field back into a number.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <ferrask/platform/errors.hpp>

namespace ferrask::codecs {

// Integers up to 64 bits wide. The range checks work in 64 bits, so a wider
// type (the 128-bit integers that GNU mode counts as integral) is refused at
// compile time rather than cut to 64 bits before its check.
template <typename T>
concept CodecInt =
    std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> && sizeof(T) <= sizeof(std::uint64_t);

namespace detail {

template <CodecInt T>
constexpr bool fitsUnsigned(T value, unsigned bits) {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) return false;
    }
    if (bits >= 64) return true;
    return static_cast<std::uint64_t>(value) <= ((std::uint64_t{1} << bits) - 1);
}

template <CodecInt T>
constexpr bool fitsSigned(T value, unsigned bits) {
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
    if constexpr (std::is_signed_v<T>) {
        return static_cast<std::int64_t>(value) >= lo && static_cast<std::int64_t>(value) <= hi;
    } else {
        return static_cast<std::uint64_t>(value) <= static_cast<std::uint64_t>(hi);
    }
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> le(std::uint64_t bits) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> be(std::uint64_t bits) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

[[noreturn]] inline void outOfRange(const char* codec) {
    throw OverflowError(std::string(codec) + ": value out of range");
}

}  // namespace detail

#define FERRASK_UCODEC(name, N, BITS, ORDER)                                  \
    template <CodecInt T>                                                     \
    constexpr std::array<std::uint8_t, N> name(T value) {                    \
        if (!detail::fitsUnsigned(value, BITS)) detail::outOfRange(#name);    \
        return detail::ORDER<N>(static_cast<std::uint64_t>(value));          \
    }
#define FERRASK_ICODEC(name, N, BITS, ORDER)                                  \
    template <CodecInt T>                                                     \
    constexpr std::array<std::uint8_t, N> name(T value) {                    \
        if (!detail::fitsSigned(value, BITS)) detail::outOfRange(#name);      \
        return detail::ORDER<N>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); \
    }

FERRASK_UCODEC(uto2bLE, 2, 16, le)
FERRASK_UCODEC(uto2bBE, 2, 16, be)
FERRASK_ICODEC(ito2bLE, 2, 16, le)
FERRASK_ICODEC(ito2bBE, 2, 16, be)
FERRASK_ICODEC(ito3bLE, 3, 32, le)
FERRASK_UCODEC(uto3bBE, 3, 32, be)
FERRASK_UCODEC(uto3bLE, 3, 32, le)
FERRASK_UCODEC(uto4bLE, 4, 32, le)
FERRASK_UCODEC(uto4bBE, 4, 32, be)
FERRASK_ICODEC(ito4bLE, 4, 32, le)
FERRASK_UCODEC(uto8bLE, 8, 64, le)

#undef FERRASK_UCODEC
#undef FERRASK_ICODEC

// Byte fields back to integers: the whole of `bytes` is one field of up to
// 8 bytes, in the order the name says; a longer field raises OverflowError.
// The signed form reads the field as two's complement of its own width.
constexpr std::uint64_t uFromLE(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 8) detail::outOfRange("uFromLE");
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
    return v;
}
constexpr std::uint64_t uFromBE(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 8) detail::outOfRange("uFromBE");
    std::uint64_t v = 0;
    for (const std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}
constexpr std::int64_t iFromLE(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 8) detail::outOfRange("iFromLE");
    const std::uint64_t v = uFromLE(bytes);
    const unsigned bits = static_cast<unsigned>(8 * bytes.size());
    if (bits == 0 || bits == 64) return static_cast<std::int64_t>(v);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((v ^ sign) - sign);
}

// Value of one hexadecimal digit (either case), -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends a codec result to a byte buffer.
template <typename Buffer, std::size_t N>
void append(Buffer& out, const std::array<std::uint8_t, N>& field) {
    out.insert(out.end(), field.begin(), field.end());
}

}  // namespace ferrask::codecs
