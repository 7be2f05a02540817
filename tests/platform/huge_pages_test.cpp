#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <ferrask/platform/huge_pages.hpp>

namespace fp = ferrask::platform;

namespace {

constexpr std::size_t kHuge = fp::kHugePageSize;

}  // namespace

// Large requests round up to whole huge pages of the heap's mapping; small
// ones, and ones so large that rounding would wrap, stay as asked.
TEST(HugePages, CapacityRoundsOnlyWhatItCan) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t bytes;
        std::size_t capacity;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{kHuge - 1, kHuge - 1}, Case{kHuge, 2 * kHuge - 32},
                          Case{2 * kHuge - 32, 2 * kHuge - 32}, Case{2 * kHuge - 31, 3 * kHuge - 32},
                          Case{64 * kHuge, 65 * kHuge - 32}, Case{kMax - kHuge, kMax - kHuge}, Case{kMax, kMax}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fp::hugePageCapacity(c.bytes), c.capacity);
    }
}

// The advice and the collapse of a block's first huge page keep every byte,
// whether the block is new, already written, or starts off a page boundary.
TEST(HugePages, AdviceKeepsTheContent) {
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); };
    for (const std::size_t skip : {std::size_t{0}, std::size_t{1}, std::size_t{4095}}) {
        SCOPED_TRACE(skip);
        std::vector<std::uint8_t> v;
        fp::reserveHugePages(v, 3 * kHuge + 12345);
        ASSERT_GE(v.capacity(), 3 * kHuge + 12345);
        v.resize(v.capacity());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = pattern(i);
        fp::adviseHugePages(v.data() + skip, v.size() - skip);
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] != pattern(i)) FAIL() << "byte " << i << " changed";
    }
}

// A vector that already holds elements keeps them when it grows; one with
// room enough is left as it is.
TEST(HugePages, ReserveKeepsWhatTheVectorHolds) {
    std::vector<std::uint16_t> v{1, 2, 3};
    fp::reserveHugePages(v, kHuge);
    EXPECT_GE(v.capacity(), kHuge);
    EXPECT_EQ(v, (std::vector<std::uint16_t>{1, 2, 3}));
    const std::uint16_t* data = v.data();
    fp::reserveHugePages(v, 10);
    EXPECT_EQ(v.data(), data);
    std::vector<double> w;
    EXPECT_THROW(fp::reserveHugePages(w, std::numeric_limits<std::size_t>::max()), std::length_error);
}
