// The entry container: order, clamped inserts, negative indexes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/list.hpp>

namespace {

using List = ferrask::skelvin::SingleLinkList<std::string>;

std::vector<std::string> contents(const List& l) { return {l.items().begin(), l.items().end()}; }

List of(std::initializer_list<const char*> items) {
    List l;
    for (const char* i : items) l.append(i);
    return l;
}

TEST(SkelvinList, NewIsEmpty) {
    const List l;
    EXPECT_EQ(l.length(), 0);
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(l.items().empty());
}

// append returns the index the item got, and items put in front by add count too: after x, a and b
// the next one gets 3.
TEST(SkelvinList, AppendAndAdd) {
    List l;
    EXPECT_EQ(l.append("a"), 0);
    EXPECT_EQ(l.append("b"), 1);
    l.add("x");
    EXPECT_EQ(contents(l), (std::vector<std::string>{"x", "a", "b"}));
    EXPECT_EQ(l.append("c"), 3);
    EXPECT_FALSE(l.empty());
}

// A negative index counts from the end before it is clamped: in a list of two, -1 becomes 1, and
// -5 becomes -3 and then 0. An index above the length goes to the end.
TEST(SkelvinList, InsertClamps) {
    const struct {
        std::int64_t index;
        std::vector<std::string> want;
    } cases[] = {
        {0, {"x", "a", "b"}},  {1, {"a", "x", "b"}},  {2, {"a", "b", "x"}},  {10, {"a", "b", "x"}},
        {-1, {"a", "x", "b"}}, {-2, {"x", "a", "b"}}, {-5, {"x", "a", "b"}},
    };
    for (const auto& c : cases) {
        List l = of({"a", "b"});
        l.insert(c.index, "x");
        EXPECT_EQ(contents(l), c.want) << c.index;
    }
}

// Unlike insert, reads and writes do not clamp. With three items the range is -3 to 2, and a write
// to 3 throws instead of growing the list.
TEST(SkelvinList, IndexRules) {
    List l = of({"a", "b", "c"});
    EXPECT_EQ(l.view(-1), "c");
    EXPECT_EQ(l[-3], "a");
    EXPECT_THROW(l.view(3), ferrask::IndexError);
    EXPECT_THROW(l[-4], ferrask::IndexError);
    EXPECT_THROW(l[3] = "z", ferrask::IndexError);
    EXPECT_EQ(contents(l), (std::vector<std::string>{"a", "b", "c"}));
    l[1] = "B";
    EXPECT_EQ(l.view(1), "B");
    // The read hands out the stored element itself.
    l[0] += "!";
    EXPECT_EQ(l.view(0), "a!");
}

// Each removal narrows the valid range: after two of them just one item is left, so index 1
// throws, and on an empty list even -1 has nothing to name.
TEST(SkelvinList, Remove) {
    List l = of({"a", "b", "c"});
    EXPECT_EQ(l.remove(-1), "c");
    EXPECT_EQ(l.length(), 2);
    EXPECT_EQ(l.remove(0), "a");
    EXPECT_EQ(contents(l), (std::vector<std::string>{"b"}));
    EXPECT_THROW(l.remove(1), ferrask::IndexError);
    List empty;
    EXPECT_THROW(empty.remove(0), ferrask::IndexError);
    EXPECT_THROW(empty.remove(-1), ferrask::IndexError);
}

TEST(SkelvinList, WriteKeepsLength) {
    List l = of({"a"});
    l[0] = "z";
    EXPECT_EQ(l.length(), 1);
    EXPECT_EQ(l.view(0), "z");
}

}  // namespace
