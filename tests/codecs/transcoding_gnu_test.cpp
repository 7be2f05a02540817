// The codecs built where the compiler's GNU mode counts the 128-bit integers
// among the integral types: their range checks work in 64 bits, so such an
// argument must not compile (instead of being cut to 64 bits first).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include <ferrask/codecs/transcoding.hpp>

namespace ti = ferrask::codecs;

namespace {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

static_assert(std::is_integral_v<Int128>, "this file must be built in GNU mode");

#define ACCEPTS(fn)                                                  \
    template <typename T>                                            \
    constexpr bool fn##Accepts = requires(T v) { ti::fn(v); };
ACCEPTS(uto2bLE)
ACCEPTS(uto2bBE)
ACCEPTS(ito2bLE)
ACCEPTS(ito2bBE)
ACCEPTS(ito3bLE)
ACCEPTS(uto3bBE)
ACCEPTS(uto3bLE)
ACCEPTS(uto4bLE)
ACCEPTS(uto4bBE)
ACCEPTS(ito4bLE)
ACCEPTS(uto8bLE)
#undef ACCEPTS

#define REFUSES_WIDE(fn)                                                         \
    static_assert(fn##Accepts<std::int64_t> && fn##Accepts<std::uint64_t>);      \
    static_assert(!fn##Accepts<Int128> && !fn##Accepts<UInt128>);
REFUSES_WIDE(uto2bLE)
REFUSES_WIDE(uto2bBE)
REFUSES_WIDE(ito2bLE)
REFUSES_WIDE(ito2bBE)
REFUSES_WIDE(ito3bLE)
REFUSES_WIDE(uto3bBE)
REFUSES_WIDE(uto3bLE)
REFUSES_WIDE(uto4bLE)
REFUSES_WIDE(uto4bBE)
REFUSES_WIDE(ito4bLE)
REFUSES_WIDE(uto8bLE)
#undef REFUSES_WIDE

}  // namespace

// The widest accepted types keep their full range checks in this mode too.
TEST(TranscodingGnuMode, SixtyFourBitValuesAtTheEdges) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto all = ti::uto8bLE(kMax);
    for (const auto b : all) EXPECT_EQ(b, 0xff);
    EXPECT_THROW(ti::uto8bLE(std::int64_t{-1}), ferrask::OverflowError);
    EXPECT_THROW(ti::uto2bLE(std::uint64_t{1} << 32 | 5), ferrask::OverflowError);
    EXPECT_THROW(ti::ito4bLE(std::numeric_limits<std::int64_t>::min()), ferrask::OverflowError);
    EXPECT_THROW(ti::ito2bBE(kMax), ferrask::OverflowError);
}
