/*
 * Checks that an optional JSON document has value semantics: copies are independent, equality
 * tells an empty holder from a JSON null, and conversion to and from std::optional keeps the
 * state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/platform/optional_json.hpp>

namespace {

using ferrask::platform::OptionalJson;
using Json = nlohmann::ordered_json;

TEST(OptionalJson, CopiesOwnTheirDocument) {
    OptionalJson a = Json{{"wave1", {{"type", "wave"}}}};
    OptionalJson b = a;
    (*b)["wave1"]["type"] = "idle";
    EXPECT_EQ((*a)["wave1"]["type"], "wave");

    // Assignment into an empty holder must copy as deeply as construction does, so erasing from c
    // leaves a whole.
    OptionalJson c;
    c = a;
    c->erase("wave1");
    EXPECT_TRUE(a->contains("wave1"));

    // Assigning a document to itself, directly or through its own value.
    c = a;
    // The reference makes both sides of the next assignment the same object.
    const OptionalJson& same = c;
    c = same;
    EXPECT_EQ(c, a);
    // The right side lives inside a, so an assignment that destroyed the old document before
    // copying would read freed memory.
    a = *a;
    EXPECT_EQ((*a)["wave1"]["type"], "wave");
}

TEST(OptionalJson, EqualityTable) {
    const Json one{{"x", 1}}, two{{"x", 2}};
    struct Case {
        const char* name;
        OptionalJson a, b;
        bool equal;
    };
    // Json() is a JSON null, which is a document, so it differs from a holder with nothing in it.
    const std::vector<Case> cases = {
        {"both empty", {}, std::nullopt, true},
        {"empty and a document", {}, one, false},
        {"a document and empty", one, {}, false},
        {"equal documents", one, Json{{"x", 1}}, true},
        {"different documents", one, two, false},
        {"null document is not empty", Json(), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both orders are compared because equality must be symmetric, also when just one side is
        // empty.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
    EXPECT_TRUE(OptionalJson{} == std::nullopt);
    EXPECT_FALSE(OptionalJson{one} == std::nullopt);
    EXPECT_TRUE(OptionalJson{one} == one);
    EXPECT_FALSE(OptionalJson{} == Json());
}

TEST(OptionalJson, ActsAsAStandardOptional) {
    OptionalJson empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.has_value());
    EXPECT_THROW((void)empty.value(), std::bad_optional_access);
    EXPECT_EQ(std::optional<Json>(empty), std::nullopt);

    OptionalJson held = std::optional<Json>(Json::array({1, 2}));
    ASSERT_TRUE(held);
    EXPECT_EQ(held.value().size(), 2u);
    const std::optional<Json> back = held;
    EXPECT_EQ(back, std::optional<Json>(Json::array({1, 2})));

    OptionalJson moved = std::move(held);
    EXPECT_EQ(moved->size(), 2u);

    moved = std::nullopt;
    EXPECT_FALSE(moved);
    // The moved-from holder is given a new value before it is used again.
    held = Json("text");
    held.reset();
    EXPECT_FALSE(held);
}

}  // namespace
