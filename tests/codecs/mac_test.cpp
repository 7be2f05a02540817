/*
 * Checks that MAC addresses compare by their hex digits alone, that the transit table in the
 * process-wide configuration is looked up by that same comparison, and that two text parsers and a
 * formatter agree on one six-byte address. The table test writes the shared configuration and puts
 * the defaults back as its last step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/config.hpp>

namespace fi = ferrask::codecs;
namespace fp = ferrask::platform;

namespace {

TEST(Mac, SameMacIgnoresCaseAndSeparators) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"00:0a:35:00:00:01", "00:0a:35:00:00:01", true},
        {"00:0A:35:00:00:01", "00-0a-35-00-00-01", true},
        {"000a35000001", "00:0a:35:00:00:01", true},
        {"00:0a:35:00:00:01", "00:0a:35:00:00:02", false},
        {"00:0a:35:00:00:01", "00:0a:35:00:00:01:00", false},
        {"00:0a:35:00:00", "00:0a:35:00:00:01", false},
        {"", "::", true},
        {"", "00", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fi::sameMac(c.a, c.b), c.same) << c.a << " ~ " << c.b;
        // The swapped call holds the comparison to being symmetric, so a missing or extra field is
        // caught on either side.
        EXPECT_EQ(fi::sameMac(c.b, c.a), c.same) << c.b << " ~ " << c.a;
    }
}

TEST(Mac, TheTransitTableIsKeyedBySameMac) {
    fp::config().transparent = {{"00:0A:35:00:00:01", "00:0a:35:00:00:99"}};
    EXPECT_EQ(fp::QueryTransparent("00-0a-35-00-00-01"), "00:0a:35:00:00:99");
    // A lookup without a match gives nullopt, not an empty string. The last field differs from the
    // key's, 10 against 01.
    EXPECT_EQ(fp::QueryTransparent("00:0a:35:00:00:10"), std::nullopt);
    // The configuration outlives this test, so the entry would otherwise reach later ones.
    fp::config() = fp::Config{};
}

TEST(Mac, StrictAndLenientParsersAndTheFormatterAgree) {
    const ferrask::Bytes six{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(fi::Mac2Byte("00:1A:2b:3C:4d:5E"), six);
    EXPECT_EQ(fi::MacToBytes(std::string("00:1A:2b:3C:4d:5E")), six);
    EXPECT_EQ(fi::MacFromBytes(six), "00:1a:2b:3c:4d:5e");
    EXPECT_TRUE(fi::sameMac(fi::MacFromBytes(fi::Mac2Byte("00-1A-2B-3C-4D-5E")), "00:1a:2b:3c:4d:5e"));
    // Only the lenient parser takes other field counts and widths.
    EXPECT_EQ(fi::MacToBytes(std::string("1:02:003")), (ferrask::Bytes{1, 2, 3}));
    EXPECT_THROW(fi::Mac2Byte("1:02:003"), ferrask::ValueError);
}

}  // namespace
