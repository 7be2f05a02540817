// The batch buffer: payloads kept whole and in order as the buffer grows past
// its reservation, deep copies, moves that leave an empty list, and mapping
// the room ahead without touching what is stored.

#include <gtest/gtest.h>

#include <ferrask/infrastructure/transport.hpp>

namespace fi = ferrask::infrastructure;
using ferrask::Bytes;

namespace {

Bytes payload(std::size_t size, int seed) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return p;
}

}  // namespace

TEST(PayloadList, GrowsPastItsReservationKeepingEveryPayload) {
    // From nothing, from a small heap block, and from a block large enough
    // to be a mapping of its own (grown into a larger one).
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{100}, std::size_t{40} << 20}) {
        fi::PayloadList list;
        list.reserve(4, reserved);
        std::vector<Bytes> expect;
        std::size_t total = 0;
        for (int i = 0; total < reserved + (std::size_t{3} << 20); ++i) {
            expect.push_back(payload(static_cast<std::size_t>(i % 7 == 0 ? 0 : 1 + (i * 977) % 70000), i));
            total += expect.back().size();
            list.push_back(expect.back());
        }
        EXPECT_GE(list.byteCapacity(), list.byteSize());
        EXPECT_EQ(list.byteSize(), total);
        EXPECT_EQ(list, expect) << "reserved " << reserved;
    }
}

TEST(PayloadList, CopiesAreDeepAndMovesLeaveAnEmptyList) {
    fi::PayloadList a{payload(10, 1), payload(0, 2), payload(3000, 3)};
    fi::PayloadList b = a;
    EXPECT_EQ(b, a);
    EXPECT_NE(b.bytes().data(), a.bytes().data());
    b.push_back(payload(5, 4));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a, (std::vector<Bytes>{payload(10, 1), payload(0, 2), payload(3000, 3)}));
    fi::PayloadList c = std::move(b);
    EXPECT_EQ(c.size(), 4u);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from lists are empty
    EXPECT_TRUE(b.bytes().empty());
    b.push_back(payload(7, 5));  // and usable
    EXPECT_EQ(b, std::vector<Bytes>{payload(7, 5)});
    c = a;
    EXPECT_EQ(c, a);
    a = fi::PayloadList{};
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.size(), 3u);
}

TEST(PayloadList, MappingTheRoomAheadLeavesTheStoredBytes) {
    fi::PayloadList list;
    list.reserve(16, std::size_t{8} << 20);
    list.push_back(payload(5000, 1));
    // A system that cannot map ahead says so and changes nothing either.
    list.prefault(0, list.byteCapacity());
    list.prefault(0, list.byteCapacity() * 2);  // clipped to the room
    EXPECT_TRUE(list.prefault(100, 100));       // empty range
    list.push_back(payload(70000, 2));
    EXPECT_EQ(list, (std::vector<Bytes>{payload(5000, 1), payload(70000, 2)}));
    EXPECT_TRUE(fi::PayloadList{}.prefault(0, 4096));
}
