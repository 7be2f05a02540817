#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <ferrask/infrastructure/large_block.hpp>

namespace fi = ferrask::infrastructure;

namespace {

// A size no other test asks for, so that only this test's blocks match.
constexpr std::size_t kBytes = (std::size_t{6} << 20) + 12345;

// A block given back with a mark written all through it; true when the next
// block of its size comes back with the mark (kept warm) rather than as the
// system's zeroed pages.
bool givenBackBlockIsKept() {
    auto* p = static_cast<std::uint8_t*>(fi::allocateLarge(kBytes));
    std::memset(p, 0xC3, kBytes);
    fi::releaseLarge(p, kBytes);
    auto* q = static_cast<std::uint8_t*>(fi::allocateLarge(kBytes));
    const bool kept = std::all_of(q, q + kBytes, [](std::uint8_t b) { return b == 0xC3; });
    const bool fresh = std::all_of(q, q + kBytes, [](std::uint8_t b) { return b == 0; });
    fi::releaseLarge(q, kBytes);
    EXPECT_TRUE(kept || fresh) << "a block is either the one given back or new";
    return kept;
}

}  // namespace

TEST(LargeBlock, TheReserveBoundsWhatIsKeptForReuse) {
    // Blocks other tests of this program left behind are let go first, so
    // that there is room to keep one.
    fi::setLargeBlockReserve(fi::setLargeBlockReserve(0));
    EXPECT_TRUE(givenBackBlockIsKept()) << "kept under the default bound";
    const std::size_t initial = fi::setLargeBlockReserve(0);
    EXPECT_EQ(initial, std::size_t{256} << 20);
    EXPECT_FALSE(givenBackBlockIsKept()) << "nothing kept at 0";
    EXPECT_EQ(fi::setLargeBlockReserve(kBytes), 0u);
    EXPECT_FALSE(givenBackBlockIsKept()) << "a block larger than the bound";
    fi::setLargeBlockReserve(initial);

    // A block kept before the bound is lowered is given back at once.
    auto* p = static_cast<std::uint8_t*>(fi::allocateLarge(kBytes));
    std::memset(p, 0xC3, kBytes);
    fi::releaseLarge(p, kBytes);
    fi::setLargeBlockReserve(fi::setLargeBlockReserve(0));
    auto* q = static_cast<std::uint8_t*>(fi::allocateLarge(kBytes));
    EXPECT_TRUE(std::all_of(q, q + kBytes, [](std::uint8_t b) { return b == 0; })) << "new pages";
    fi::releaseLarge(q, kBytes);
}
