/*
 * Runs the integer-to-byte writers over a table in which each value has either its expected bytes
 * or a refusal by OverflowError, then feeds written fields to the readers and expects the values
 * back. The table holds closures, so a conversion runs only when the table test calls it. Some
 * checks are static assertions, which hold the functions to being usable in constant expressions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include <ferrask/codecs/transcoding.hpp>

namespace ti = ferrask::codecs;
using Bytes = std::vector<std::uint8_t>;

namespace {

template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The conversion is stored unrun because a refused value throws: run while the table is being
// built, it would end the program before any test could catch it.
struct CodecCase {
    const char* name;
    std::function<Bytes()> run;
    std::optional<Bytes> expected;  // nothing: must be refused
};

// The braced bytes contain commas, which the preprocessor takes as argument separators. The
// variadic part collects the pieces and puts them back together behind Bytes.
#define CASE(fn, v, ...) CodecCase{#fn "(" #v ")", [] { return vec(ti::fn(v)); }, Bytes __VA_ARGS__}
#define REFUSED(fn, v) CodecCase{#fn "(" #v ")", [] { return vec(ti::fn(v)); }, std::nullopt}

// The three-byte writers check against the 32-bit range and then keep the low 24 bits. So
// 16777216, which is 0x1000000, gives three zero bytes, while 4294967296 is refused. The signed
// one likewise turns 8388608 into 00 00 80.
const std::vector<CodecCase> kCases = {
    CASE(uto2bLE, 0x1234, {0x34, 0x12}),
    CASE(uto2bBE, 0x1234, {0x12, 0x34}),
    CASE(uto2bLE, 65535, {0xff, 0xff}),
    REFUSED(uto2bLE, 65536),
    REFUSED(uto2bLE, -1),
    CASE(ito2bBE, -2, {0xff, 0xfe}),
    CASE(ito2bLE, -32768, {0x00, 0x80}),
    REFUSED(ito2bLE, 32768),
    REFUSED(ito2bBE, -32769),
    CASE(uto3bLE, 16777215, {0xff, 0xff, 0xff}),
    CASE(uto3bLE, 16777216, {0x00, 0x00, 0x00}),
    CASE(uto3bLE, 4294967295LL, {0xff, 0xff, 0xff}),
    CASE(uto3bLE, 0x12345678, {0x78, 0x56, 0x34}),
    REFUSED(uto3bLE, 4294967296LL),
    REFUSED(uto3bLE, -1),
    CASE(uto3bBE, 0x123456, {0x12, 0x34, 0x56}),
    CASE(uto3bBE, 0x12345678, {0x34, 0x56, 0x78}),
    REFUSED(uto3bBE, 4294967296LL),
    CASE(ito3bLE, -1, {0xff, 0xff, 0xff}),
    CASE(ito3bLE, 8388608, {0x00, 0x00, 0x80}),
    CASE(ito3bLE, -8388609, {0xff, 0xff, 0x7f}),
    REFUSED(ito3bLE, 2147483648LL),
    REFUSED(ito3bLE, -2147483649LL),
    CASE(uto4bLE, 1, {0x01, 0x00, 0x00, 0x00}),
    CASE(uto4bBE, 1, {0x00, 0x00, 0x00, 0x01}),
    REFUSED(uto4bBE, 4294967296LL),
    CASE(ito4bLE, -1, {0xff, 0xff, 0xff, 0xff}),
    REFUSED(ito4bLE, 2147483648LL),
    CASE(uto8bLE, 1, {0x01, 0, 0, 0, 0, 0, 0, 0}),
    CASE(uto8bLE, 18446744073709551615ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
    REFUSED(uto8bLE, -1),
};

}  // namespace

TEST(Transcoding, TableOfCases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(c.run(), *c.expected);
        } else {
            EXPECT_THROW(c.run(), ferrask::OverflowError);
        }
    }
}

TEST(Transcoding, UsableAtCompileTime) {
    constexpr auto header = ti::uto2bBE(46);
    static_assert(header[0] == 0 && header[1] == 46);
    // Little-endian order puts the highest byte last, so 0x400000 becomes 00 00 40.
    constexpr auto addr = ti::uto3bLE(0x400000);
    static_assert(addr[2] == 0x40);
}

// ---- readers

TEST(TranscodingReaders, ReadBackWhatTheWritersWrote) {
    EXPECT_EQ(ti::uFromLE(ti::uto2bLE(0x1234)), 0x1234u);
    EXPECT_EQ(ti::uFromBE(ti::uto2bBE(0x1234)), 0x1234u);
    EXPECT_EQ(ti::uFromLE(ti::uto3bLE(0xabcdef)), 0xabcdefu);
    EXPECT_EQ(ti::uFromBE(ti::uto4bBE(0xfedcba98u)), 0xfedcba98u);
    EXPECT_EQ(ti::uFromLE(ti::uto8bLE(0x0123456789abcdefULL)), 0x0123456789abcdefULL);
    EXPECT_EQ(ti::iFromLE(ti::ito2bLE(-2)), -2);
    EXPECT_EQ(ti::iFromLE(ti::ito2bLE(32767)), 32767);
    EXPECT_EQ(ti::iFromLE(ti::ito3bLE(-8388608)), -8388608);
    EXPECT_EQ(ti::iFromLE(ti::ito4bLE(-1)), -1);
}

TEST(TranscodingReaders, FieldWidthsFromNoneToEightBytes) {
    // Nine bytes are one more than a 64-bit result can hold. The whole span is therefore refused,
    // while each shorter prefix is a valid field.
    const Bytes b{0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x87, 0x99};
    const std::span<const std::uint8_t> s(b);
    EXPECT_EQ(ti::uFromLE(s.first(0)), 0u);
    EXPECT_EQ(ti::iFromLE(s.first(0)), 0);
    EXPECT_EQ(ti::uFromLE(s.first(1)), 0x80u);
    EXPECT_EQ(ti::iFromLE(s.first(1)), -128);  // the sign is the field's own top bit
    // The top byte is now 0x01 with its high bit clear, so the value is positive although the
    // first byte is 0x80.
    EXPECT_EQ(ti::iFromLE(s.first(2)), 0x0180);
    EXPECT_EQ(ti::uFromBE(s.first(3)), 0x800102u);
    EXPECT_EQ(ti::uFromLE(s.first(8)), 0x8706050403020180ULL);
    EXPECT_EQ(ti::iFromLE(s.first(8)), static_cast<std::int64_t>(0x8706050403020180ULL));
    EXPECT_THROW(ti::uFromLE(s), ferrask::OverflowError);
    EXPECT_THROW(ti::uFromBE(s), ferrask::OverflowError);
    EXPECT_THROW(ti::iFromLE(s), ferrask::OverflowError);
    static_assert(ti::uFromLE(std::array<std::uint8_t, 3>{1, 2, 3}) == 0x030201);
}
