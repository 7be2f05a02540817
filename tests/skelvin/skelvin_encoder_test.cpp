// Instruction encoders: byte layouts for both target widths, argument checks
// and their exact messages, address handling.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include "support/gtest/expect_error.hpp"

namespace {

namespace ts = ferrask::testsupport;
using ferrask::ErrorKind;
using ferrask::skelvin::Entry;
using ferrask::skelvin::Skelvin;

// Turns text such as "40 00 00" into entry bytes. A missing token leaves its byte at 0, so a
// string that is too short is padded and not reported.
Entry hexEntry(const std::string& text) {
    std::istringstream in(text);
    Entry e{};
    for (auto& b : e) {
        // Read as a number first: extracting straight into a std::uint8_t would take a single
        // character, so "40" would give the code of '4'.
        unsigned v = 0;
        in >> std::hex >> v;
        b = static_cast<std::uint8_t>(v);
    }
    return e;
}

// Runs the tests once per jump table width. A Skelvin takes max_jt_index from the shared
// configuration when it is constructed, so the encoders are built inside the test bodies, after
// SetUp, and not as globals or fixture members.
class SkelvinEncoder : public ::testing::TestWithParam<std::int64_t> {
protected:
    void SetUp() override { ferrask::platform::config().max_jt_index = GetParam(); }
    // The configuration outlives the test; putting back a default one keeps this width from
    // reaching the next.
    void TearDown() override { ferrask::platform::config() = ferrask::platform::Config{}; }
};

// One call and the nine bytes it must give. The encoder arrives as an argument because the table
// is built at static initialisation, before a width is configured.
struct ByteCase {
    const char* name;
    std::int64_t width;  // 0: same bytes for both widths
    std::function<Entry(const Skelvin&)> make;
    // Bytes 0-2 hold the from address and 3-5 the to address, lowest byte first; an address left
    // out is 0. Bytes 6-8 are the instruction word, with the opcode in the low half of byte 6.
    // idle(1048574) is 0xFFFFE shifted left by 4, 0xFFFFE0, stored as E0 FF FF. cycle(10, 2) puts
    // counter 2 above 0xB in byte 6 (2B) and target 10 in byte 7.
    const char* bytes;
};

// Layouts that a board's sequencer decodes; any drift breaks every program.
const std::vector<ByteCase> kByteCases = {
    {"idle 1 at 64", 0, [](const Skelvin& s) { return s.idle(1, 64, 64); }, "40 00 00 40 00 00 10 00 00"},
    {"idle max, no address", 0, [](const Skelvin& s) { return s.idle(1048574); }, "00 00 00 00 00 00 E0 FF FF"},
    {"idle from only", 0, [](const Skelvin& s) { return s.idle(5, 65536); }, "00 00 01 00 00 00 50 00 00"},
    {"idle to without from", 0, [](const Skelvin& s) { return s.idle(5, std::nullopt, 7); },
     "00 00 00 00 00 00 50 00 00"},
    {"end", 0, [](const Skelvin& s) { return s.end(64, 100); }, "40 00 00 64 00 00 0F 00 00"},
    {"trig", 0, [](const Skelvin& s) { return s.trig(64, 64); }, "40 00 00 40 00 00 02 00 00"},
    {"nop 64", 0, [](const Skelvin& s) { return s.nop(64); }, "40 00 00 40 00 00 05 00 00"},
    {"nop 65536", 0, [](const Skelvin& s) { return s.nop(65536); }, "00 00 01 00 00 01 05 00 00"},
    {"nop max address", 0, [](const Skelvin& s) { return s.nop(16777215); }, "FF FF FF FF FF FF 05 00 00"},
    {"fiber1 max", 0, [](const Skelvin& s) { return s.fiber(1, 1048575); }, "00 00 00 00 00 00 F7 FF FF"},
    {"fiber0 zero", 0, [](const Skelvin& s) { return s.fiber(0, 0, 3, 4); }, "03 00 00 04 00 00 03 00 00"},
    {"cycle", 0, [](const Skelvin& s) { return s.cycle(10, 2); }, "00 00 00 00 00 00 2B 0A 00"},
    {"realcycle", 0, [](const Skelvin& s) { return s.realcycle(10, 3, 1, 2); }, "01 00 00 02 00 00 3E 0A 00"},
    {"jump 255", 0, [](const Skelvin& s) { return s.jump(255); }, "00 00 00 00 00 00 0D FF 00"},
    {"jump 300 wide", 2047, [](const Skelvin& s) { return s.jump(300, 1, 2); }, "01 00 00 02 00 00 0D 2C 01"},
    {"jump 2047 wide", 2047, [](const Skelvin& s) { return s.jump(2047); }, "00 00 00 00 00 00 0D FF 07"},
    {"cycle 300 wide", 2047, [](const Skelvin& s) { return s.cycle(300, 1); }, "00 00 00 00 00 00 1B 2C 01"},
    {"realcycle 2047 wide", 2047, [](const Skelvin& s) { return s.realcycle(2047, 15); },
     "00 00 00 00 00 00 FE FF 07"},
    {"check wide", 2047, [](const Skelvin& s) { return s.check(64, 64, 1000, 2, 1, 5); },
     "40 00 00 40 00 00 29 E8 2B"},
    {"check narrow drops feedback id", 255, [](const Skelvin& s) { return s.check(64, 64, 200, 2, 1, 5); },
     "40 00 00 40 00 00 29 C8 00"},
    {"check default feedback", 2047, [](const Skelvin& s) { return s.check(1, 2, 3, 0, 0); },
     "01 00 00 02 00 00 01 03 00"},
};

// The wide check case packs the most: daisyChain 2 in the upper half of byte 6, n as bit 3 beside
// opcode 1 (0x29), 1000 = 0x3E8 giving E8 in byte 7, and byte 8 = 5 << 3 | 3 = 0x2B. At width 255
// the target fits in byte 7 and the feedback id is not encoded, so byte 8 is 0.
TEST_P(SkelvinEncoder, ByteLayouts) {
    const Skelvin s;
    for (const auto& c : kByteCases) {
        // A case bound to one width can be refused at the other: jump(300) encodes at 2047 and
        // raises at 255.
        if (c.width != 0 && c.width != GetParam()) continue;
        EXPECT_EQ(c.make(s), hexEntry(c.bytes)) << c.name;
    }
}

struct ErrorCase {
    const char* name;
    std::int64_t width;
    std::function<void(const Skelvin&)> call;
    // The kind depends on the encoder as well as on the value: a target out of range is an
    // Assertion from jump and check but an Overflow from cycle.
    ErrorKind kind;
    const char* message;  // nullptr: any message
};

// idle refuses 0 and 0xFFFFF although both fit in 20 bits, while fiber takes the whole range up to
// 1048575. Addresses stop at 16777215, the largest 24-bit value. A call that breaks two rules
// fixes which error is reported first.
const std::vector<ErrorCase> kErrorCases = {
    {"idle 0", 0, [](const Skelvin& s) { s.idle(0); }, ErrorKind::Value, "周期数应为20位无符号数，范围为1至2^20-2"},
    {"idle 0xFFFFF", 0, [](const Skelvin& s) { s.idle(1048575, 1, 1); }, ErrorKind::Value,
     "周期数应为20位无符号数，范围为1至2^20-2"},
    {"jump 256 narrow", 255, [](const Skelvin& s) { s.jump(256, 1, 2); }, ErrorKind::Assertion,
     "jumpAddress仅支持[0, 255]"},
    {"jump 300 narrow", 255, [](const Skelvin& s) { s.jump(300, 1, 2); }, ErrorKind::Assertion,
     "jumpAddress仅支持[0, 255]"},
    {"jump 2048 wide", 2047, [](const Skelvin& s) { s.jump(2048); }, ErrorKind::Assertion,
     "jumpAddress仅支持[0, 2047]"},
    {"jump -1 narrow", 255, [](const Skelvin& s) { s.jump(-1); }, ErrorKind::Assertion, "jumpAddress仅支持[0, 255]"},
    {"jump -1 wide", 2047, [](const Skelvin& s) { s.jump(-1); }, ErrorKind::Assertion, "jumpAddress仅支持[0, 2047]"},
    {"check target narrow", 255, [](const Skelvin& s) { s.check(0, 0, 256, 0, 0); }, ErrorKind::Assertion,
     "jumpAddress仅支持[0, 255]"},
    {"check target wide", 2047, [](const Skelvin& s) { s.check(0, 0, 2048, 0, 0); }, ErrorKind::Assertion,
     "jumpAddress仅支持[0, 2047]"},
    {"check daisyChain", 0, [](const Skelvin& s) { s.check(0, 0, 1, 16, 0); }, ErrorKind::Assertion,
     "daisyChain仅支持[0,15]"},
    {"check daisyChain -1", 0, [](const Skelvin& s) { s.check(0, 0, 1, -1, 0); }, ErrorKind::Assertion,
     "daisyChain仅支持[0,15]"},
    {"check n", 0, [](const Skelvin& s) { s.check(0, 0, 1, 0, 2); }, ErrorKind::Assertion, "n仅支持 0, 1"},
    {"check feedback", 0, [](const Skelvin& s) { s.check(0, 0, 1, 0, 0, 8); }, ErrorKind::Assertion,
     "feedback_ID仅支持[0,7]"},
    // The argument checks come before the address checks.
    {"check order", 0, [](const Skelvin& s) { s.check(-1, 0, 1, 0, 2); }, ErrorKind::Assertion, "n仅支持 0, 1"},
    {"check bad address", 0, [](const Skelvin& s) { s.check(-1, 0, 1, 0, 0); }, ErrorKind::Overflow, nullptr},
    {"fiber channel", 0, [](const Skelvin& s) { s.fiber(2, 0); }, ErrorKind::Value, "channel仅支持0或1"},
    {"fiber channel -1", 0, [](const Skelvin& s) { s.fiber(-1, 0); }, ErrorKind::Value, "channel仅支持0或1"},
    {"fiber data big", 0, [](const Skelvin& s) { s.fiber(0, 1048576); }, ErrorKind::Value, "data仅支持20位int"},
    {"fiber data neg", 0, [](const Skelvin& s) { s.fiber(1, -1); }, ErrorKind::Value, "data仅支持20位int"},
    {"cycle target narrow", 255, [](const Skelvin& s) { s.cycle(300, 1); }, ErrorKind::Overflow, nullptr},
    {"cycle target wide", 2047, [](const Skelvin& s) { s.cycle(2048, 1); }, ErrorKind::Overflow, nullptr},
    {"cycle target -1", 0, [](const Skelvin& s) { s.cycle(-1, 1); }, ErrorKind::Overflow, nullptr},
    {"cycle counter 16", 0, [](const Skelvin& s) { s.cycle(1, 16); }, ErrorKind::Overflow, nullptr},
    {"realcycle counter -1", 0, [](const Skelvin& s) { s.realcycle(1, -1); }, ErrorKind::Overflow, nullptr},
    {"nop 2^24", 0, [](const Skelvin& s) { s.nop(16777216); }, ErrorKind::Overflow, nullptr},
    {"nop -1", 0, [](const Skelvin& s) { s.nop(-1); }, ErrorKind::Overflow, nullptr},
    // A 25-bit address would be masked to a different SRAM address.
    {"idle from 2^24", 0, [](const Skelvin& s) { s.idle(1, 16777216, 0); }, ErrorKind::Overflow,
     "fromAddress仅支持[0, 16777215]: 16777216"},
    {"end to 2^24", 0, [](const Skelvin& s) { s.end(0, 16777216); }, ErrorKind::Overflow,
     "toAddress仅支持[0, 16777215]: 16777216"},
    {"trig negative", 0, [](const Skelvin& s) { s.trig(-1, 0); }, ErrorKind::Overflow, nullptr},
    {"check to 2^24", 0, [](const Skelvin& s) { s.check(0, 16777216, 1, 0, 0); }, ErrorKind::Overflow, nullptr},
    // Dynamic values: a boolean or fraction is not an integer.
    {"idle bool", 0, [](const Skelvin& s) { s.idle(nlohmann::json(true), 1, 1); }, ErrorKind::Assertion,
     "请使用int类型表示idle的delay数目，当前类型为bool"},
    {"idle float", 0, [](const Skelvin& s) { s.idle(nlohmann::ordered_json(2.5)); }, ErrorKind::Assertion,
     "请使用int类型表示idle的delay数目，当前类型为float"},
    {"idle dyn range", 0, [](const Skelvin& s) { s.idle(nlohmann::json(0)); }, ErrorKind::Value,
     "周期数应为20位无符号数，范围为1至2^20-2"},
    {"jump text", 0, [](const Skelvin& s) { s.jump(nlohmann::json("a")); }, ErrorKind::Assertion,
     "请使用int类型表示jumpAddress，当前类型为str"},
    {"jump huge unsigned", 0, [](const Skelvin& s) { s.jump(nlohmann::json(UINT64_MAX)); }, ErrorKind::Assertion,
     nullptr},
    {"fiber null", 0, [](const Skelvin& s) { s.fiber(nlohmann::json(0), nlohmann::json()); }, ErrorKind::Assertion,
     nullptr},
};

// The rows use the encoder built here, so the limits in force are those of the width SetUp chose.
TEST_P(SkelvinEncoder, Failures) {
    const Skelvin s;
    for (const auto& c : kErrorCases) {
        if (c.width != 0 && c.width != GetParam()) continue;
        const auto r = ts::raised([&] { c.call(s); });
        EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.message;
        if (c.message) {
            EXPECT_EQ(r.message, c.message) << c.name;
        }
    }
}

// A value of the wrong JSON type is raised as an Assertion, with the underlying Type kind
// available in carried. JSON integers that are accepted must encode just like plain ones, signed
// or unsigned, from json or ordered_json.
TEST_P(SkelvinEncoder, DynamicTypeErrorsCarryType) {
    const Skelvin s;
    EXPECT_EQ(ts::raised([&] { s.idle(nlohmann::json(true)); }).carried, ErrorKind::Type);
    EXPECT_EQ(s.idle(nlohmann::ordered_json(100), 64, 64), s.idle(100, 64, 64));
    EXPECT_EQ(s.jump(nlohmann::json(7u)), s.jump(7));
    EXPECT_EQ(s.fiber(nlohmann::json(1), nlohmann::json(5)), s.fiber(1, 5));
    EXPECT_EQ(ferrask::skelvin::exactInt(nlohmann::json(3), "n"), 3);
    EXPECT_THROW(ferrask::skelvin::exactInt(nlohmann::json(false), "daisyChain"), ferrask::TypeError);
}

// The setters are static and return an edited copy; e itself is const and is used again by the
// later calls. 0x123456 goes into bytes 3-5 as 56 34 12 and the other six bytes stay.
TEST_P(SkelvinEncoder, AddressEditing) {
    const Entry e = hexEntry("01 02 03 04 05 06 07 08 09");
    EXPECT_EQ(Skelvin::setFromAddress(e, 16), hexEntry("10 00 00 04 05 06 07 08 09"));
    EXPECT_EQ(Skelvin::setToAddress(e, 0x123456), hexEntry("01 02 03 56 34 12 07 08 09"));
    // Eight bytes are one short of an entry. That gives a result which tests false, while an
    // address too large for 24 bits throws.
    const std::vector<std::uint8_t> eight(8, 1);
    EXPECT_FALSE(Skelvin::setFromAddress(eight, 16));
    EXPECT_FALSE(Skelvin::setToAddress(eight, 16));
    EXPECT_THROW(Skelvin::setToAddress(e, 16777216), ferrask::OverflowError);
    EXPECT_EQ(Skelvin::_address(0x0A0B0C), (std::array<std::uint8_t, 3>{0x0C, 0x0B, 0x0A}));
}

// append returns the list index, so nop is entry 0 and check is entry 1. patchToAddress rewrites
// bytes 3-5 of the stored entry, 0x010203 becoming 03 02 01, and leaves the from address and the
// instruction word alone.
TEST_P(SkelvinEncoder, StoredEntryIsPatchedInPlace) {
    Skelvin s;
    s.append(s.nop(64));
    const auto e = s.append(s.check(64, 64, 1, 0, 0));
    EXPECT_EQ(e, 1);
    s.patchToAddress(e, 0x010203);
    EXPECT_EQ(s.view(1), hexEntry("40 00 00 03 02 01 01 01 00"));
    // Writing through the indexed read edits the program too.
    s[1][3] = 0x77;
    // The 16 header bytes and the nine bytes of entry 0 come first, so byte 3 of entry 1 is at 16
    // + 9 + 3 = 28.
    EXPECT_EQ(s.getSkelvinContent()[16 + 9 + 3], 0x77);
    // An address the field cannot hold leaves the entry as it was.
    EXPECT_THROW(s.patchToAddress(e, 16777216), ferrask::OverflowError);
    EXPECT_THROW(s.patchToAddress(e, -1), ferrask::OverflowError);
    // The 77 written through the index is still followed by 02 01: a refused address must not
    // leave the field half changed.
    EXPECT_EQ(s.view(1), hexEntry("40 00 00 77 02 01 01 01 00"));
    EXPECT_THROW(s.patchToAddress(2, 0), ferrask::IndexError);
    // Index -1 names the last entry, and assigning replaces all nine bytes, the patched address
    // included.
    s[-1] = s.end();
    EXPECT_EQ(s.view(1), hexEntry("00 00 00 00 00 00 0F 00 00"));
}

// The parameter becomes part of the test name, giving max255 and max2047, the two widths the
// constructor accepts.
INSTANTIATE_TEST_SUITE_P(Widths, SkelvinEncoder, ::testing::Values(255, 2047),
                         [](const auto& info) { return "max" + std::to_string(info.param); });

}  // namespace
