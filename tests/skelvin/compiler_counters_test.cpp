/*
 * Pins down how the four counter slots are given out. set_counter() returns the index of a count,
 * reusing the slot if that count already has one, and get_counter() accepts only indices handed
 * out so far. fill() pads the values to four without handing out slots, so length() and cur() can
 * differ.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/cycle_counters.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::AssertionError;
using ferrask::skelvin::CycleCounters;
using ferrask::testsupport::expectError;

TEST(CycleCounters, EqualCountsShareASlotAndAFifthValueIsRefused) {
    CycleCounters counters;
    std::vector<std::int64_t> slots;
    for (std::int64_t count : {5, 7, 5, 9, 11}) slots.push_back(counters.set_counter(count));
    EXPECT_EQ(slots, (std::vector<std::int64_t>{0, 1, 0, 2, 3}));

    // The repeated 5 took no slot, so 13 is the fifth distinct count, and the first to find the
    // table full.
    expectError<AssertionError>([&] { counters.set_counter(13); }, "计数器使用超出数量限制: 4");
    // The refused value changed nothing.
    EXPECT_EQ(counters.set_counter(7), 1);
    EXPECT_EQ(counters.get_counters(), (std::vector<std::int64_t>{5, 7, 9, 11}));
    EXPECT_EQ(counters.cur(), 4);
}

TEST(CycleCounters, FillPadsWithOnesWithoutHandingOutSlots) {
    CycleCounters fresh;
    fresh.fill();
    EXPECT_EQ(fresh.get_counters(), (std::vector<std::int64_t>{1, 1, 1, 1}));

    CycleCounters counters;
    counters.set_counter(5);
    counters.set_counter(7);
    counters.fill();
    EXPECT_EQ(counters.get_counters(), (std::vector<std::int64_t>{5, 7, 1, 1}));
    EXPECT_EQ(counters.length(), 4);
    EXPECT_EQ(counters.cur(), 2);
    // Index 2 holds a padding 1, yet it is refused: the limit is cur(), which is 2, not length(),
    // which is 4.
    expectError<AssertionError>([&] { counters.get_counter(2); }, "错误的计数器下标: 2");
    // Padding is not a slot: a count of 1 still takes the next free one.
    EXPECT_EQ(counters.set_counter(1), 2);
    // The list looks the same as before because the new 1 replaced a padding 1; only the returned
    // index shows that a slot was taken. The 9 below then replaces the last padding value instead
    // of making the list longer.
    EXPECT_EQ(counters.get_counters(), (std::vector<std::int64_t>{5, 7, 1, 1}));
    EXPECT_EQ(counters.set_counter(9), 3);
    EXPECT_EQ(counters.get_counters(), (std::vector<std::int64_t>{5, 7, 1, 9}));
}

TEST(CycleCounters, CountOfOneTakesASlotLikeAnyOther) {
    CycleCounters counters;
    EXPECT_EQ(counters.set_counter(1), 0);
    EXPECT_EQ(counters.get_counter(0), 1);
}

TEST(CycleCounters, GetCounterChecksTheHandedOutRange) {
    CycleCounters counters;
    expectError<AssertionError>([&] { counters.get_counter(0); }, "错误的计数器下标: 0");
    counters.set_counter(42);
    EXPECT_EQ(counters.get_counter(0), 42);
    expectError<AssertionError>([&] { counters.get_counter(1); }, "错误的计数器下标: 1");
    // A negative index is refused with the same error as one that is too high.
    expectError<AssertionError>([&] { counters.get_counter(-1); }, "错误的计数器下标: -1");
}
