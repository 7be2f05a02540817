// Program state, the byte image, the .jt file and the text views.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::skelvin::Entry;
using ferrask::skelvin::Skelvin;
using ferrask::skelvin::Word;

// Fixes the width at 255 and holds a temporary directory per test. The Skelvin objects are made in
// the test bodies, after SetUp, because the constructor reads the configuration and refuses an
// unsupported width.
class SkelvinProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ferrask::platform::config().max_jt_index = 255;
    }
    void TearDown() override { ferrask::platform::config() = ferrask::platform::Config{}; }
    // Entries whose from-address is their list index, so positions show.
    static void fill(Skelvin& s, int n) {
        // Entry 0 has from address 0, but its trig opcode keeps zeroAt from taking it for a zero
        // entry.
        for (int i = 0; i < n; ++i) s.append(s.trig(i, i));
    }
    static Bytes readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void writeFile(const fs::path& p, const Bytes& b) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The from-address of the entry at image position p (0 for a zero entry).
    static unsigned fromAt(const Bytes& image, std::size_t p) {
        // A 16-byte header precedes the nine-byte entries, so position 10 starts at byte 106. A
        // position is a slot in the image and differs from the list index once a gap after the
        // first end has pushed entries back.
        const std::size_t at = 16 + 9 * p;
        return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16);
    }
    static bool zeroAt(const Bytes& image, std::size_t p) {
        for (std::size_t i = 0; i < 9; ++i)
            if (image[16 + 9 * p + i] != 0) return false;
        return true;
    }
    // A fresh program read back from the file `s` writes.
    Skelvin roundTrip(const Skelvin& s, const std::string& name) const {
        const fs::path path = dir_ / name;
        s.writeSkelvin(path);
        Skelvin back;
        back.parseSkelvin(path);
        return back;
    }
    ts::TempDir dir_{"skelvin_test"};
};

// ---- construction and state ---------------------------------------------

TEST_F(SkelvinProgram, ConstructionReadsMaxIndex) {
    EXPECT_EQ(Skelvin().max_skelvin_index(), 255);
    ferrask::platform::config().max_jt_index = 2047;
    const Skelvin s;
    EXPECT_EQ(s.max_skelvin_index(), 2047);
    EXPECT_EQ(s.counters(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(s.first_end(), -1);
    EXPECT_EQ(s._firstwave_index, 0);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.logger()->name(), "Skelvin");

    for (auto bad : {std::optional<std::int64_t>(1023), std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
        ferrask::platform::config().max_jt_index = bad;
        ts::expectError<ferrask::ValueError>([] { Skelvin x; },
                                             "不支持的skelvin最大索引数: " +
                                                 (bad ? std::to_string(*bad) : std::string("None")) +
                                                 " (the configuration's \"max_jt_index\" must be 255 or 2047)");
    }
}

// A logger given as an option is used as the same object, an empty value falls back to the one
// named Skelvin, and a value of another type is refused. The unrelated key is accepted.
TEST_F(SkelvinProgram, LoggerOption) {
    auto own = std::make_shared<ferrask::platform::Logger>("mine", ferrask::platform::levels::info);
    EXPECT_EQ(Skelvin(ferrask::Options{{"logger", own}, {"other", std::int64_t{1}}}).logger(), own);
    EXPECT_EQ(Skelvin(ferrask::Options{{"logger", std::monostate{}}}).logger()->name(), "Skelvin");
    EXPECT_THROW(Skelvin(ferrask::Options{{"logger", std::int64_t{3}}}), ferrask::TypeError);
}

TEST_F(SkelvinProgram, Counters) {
    Skelvin s;
    s.setCounters({5, 6, 7, 8});
    // One list is bad in its second value, the other in its first; the message names the offending
    // value, 0 and then -3. The earlier counters must survive, so a refused list leaves no part of
    // itself behind.
    for (std::vector<std::int64_t> bad : {std::vector<std::int64_t>{1, 0, 3, 4}, {-3, 1, 1, 1}}) {
        ts::expectError<ferrask::ValueError>(
            [&] { s.setCounters(bad); }, "Counter值应大于0: [" + std::to_string(bad[0] > 0 ? bad[1] : bad[0]) + "]");
        EXPECT_EQ(s.counters(), (std::array<std::int64_t, 4>{5, 6, 7, 8}));
    }
    EXPECT_THROW(s.setCounters({1, 2, 3}), ferrask::ValueError);
    EXPECT_EQ(s.counters(), (std::array<std::int64_t, 4>{5, 6, 7, 8}));
    // Too large for the image header: accepted now, refused when imaged.
    s.setCounters({1, 1, 1, 4294967296});
    EXPECT_THROW(s.getSkelvinContent(), ferrask::OverflowError);
}

TEST_F(SkelvinProgram, ResetKeepsFlags) {
    Skelvin s;
    s.setCounters({1, 2, 3, 4});
    s.setEndFlag(10);
    s._firstwave_index = 3;
    EXPECT_EQ(s.append(s.end()), 0);
    EXPECT_EQ(s.append(s.end()), 1);
    EXPECT_EQ(s.append(s.end()), 2);
    // reset clears entries and counters but neither the first end nor _firstwave_index, so code
    // that reuses the object for another program has to set those itself. Index counting starts
    // again at 0.
    s.reset();
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.counters(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(s.first_end(), 10);
    EXPECT_EQ(s._firstwave_index, 3);
    EXPECT_EQ(s.append(s.end()), 0);
}

TEST_F(SkelvinProgram, ListOperationsForward) {
    Skelvin s;
    s.append(s.trig(1, 1));
    s.add(s.trig(0, 0));
    // Index 10 is clamped to the end, giving the order 0, 1, 2. The checks below read byte 0, the
    // low byte of the from address.
    s.insert(10, s.trig(2, 2));
    EXPECT_EQ(s.view(-1)[0], 2);
    EXPECT_EQ(s.remove(0)[0], 0);
    EXPECT_EQ(s.length(), 2);
    EXPECT_THROW(s.view(2), ferrask::IndexError);
}

// ---- image ----------------------------------------------------------------

TEST_F(SkelvinProgram, ImageSizes) {
    // An empty program is the 16-byte header alone. Otherwise the entries are padded with zeros to
    // a multiple of 64, so a single entry gives 16 + 64 * 9 = 592 bytes.
    Skelvin s;
    EXPECT_EQ(s.getSkelvinContent(), Bytes(16, 0));

    s.append(s.end(64, 64));
    Bytes want(592, 0);
    const Bytes end{0x40, 0, 0, 0x40, 0, 0, 0x0F, 0, 0};
    std::copy(end.begin(), end.end(), want.begin() + 16);
    EXPECT_EQ(s.getSkelvinContent(), want);

    s.reset();
    // Exactly 64 entries need no padding; the 65th opens a second block of 576 bytes.
    fill(s, 64);
    EXPECT_EQ(s.getSkelvinContent().size(), 16u + 576u);
    s.append(s.end());
    EXPECT_EQ(s.getSkelvinContent().size(), 16u + 1152u);
}

// Each counter takes four bytes, lowest first: 256 is 0, 1, 0, 0 and 16777216 is 0, 0, 0, 1.
TEST_F(SkelvinProgram, CounterHeader) {
    Skelvin s;
    s.setCounters({1, 256, 65536, 16777216});
    const Bytes image = s.getSkelvinContent();
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 16),
              (Bytes{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

// Entries after the first end move to position 100 onwards. With 30 entries and the end at 10,
// entries 0 to 10 stay, positions 11 to 99 are zeros, and entry 11 lands at 100, so entry =
// position - 89. The last one sits at 118, and padding to 128 positions gives 16 + 128 * 9 = 1168
// bytes.
TEST_F(SkelvinProgram, FirstEndGap) {
    Skelvin s;
    fill(s, 30);
    s.setEndFlag(10);
    const Bytes image = s.getSkelvinContent();
    ASSERT_EQ(image.size(), 1168u);
    for (std::size_t p = 0; p <= 10; ++p) EXPECT_EQ(fromAt(image, p), p);
    for (std::size_t p = 11; p <= 99; ++p) EXPECT_TRUE(zeroAt(image, p)) << p;
    for (std::size_t p = 100; p <= 118; ++p) EXPECT_EQ(fromAt(image, p), p - 89);
    for (std::size_t p = 119; p < 128; ++p) EXPECT_TRUE(zeroAt(image, p)) << p;
}

// With the end at 98 the gap is a single zero entry at 99. With the end at 99 the next position is
// already 100, so nothing is inserted; the same holds for 150, past the last entry, and for -1.
TEST_F(SkelvinProgram, FirstEndWithoutGap) {
    Skelvin s;
    fill(s, 100);
    s.setEndFlag(98);
    Bytes image = s.getSkelvinContent();
    EXPECT_TRUE(zeroAt(image, 99));
    EXPECT_EQ(fromAt(image, 100), 99u);

    for (std::int64_t flag : {99, 150, -1}) {
        s.setEndFlag(flag);
        image = s.getSkelvinContent();
        EXPECT_EQ(image.size(), 16u + 2 * 576u) << flag;
        EXPECT_EQ(fromAt(image, 99), 99u) << flag;
    }
    // A flag past the last entry inserts nothing.
    Skelvin small;
    fill(small, 3);
    small.setEndFlag(5);
    EXPECT_EQ(small.getSkelvinContent().size(), 592u);
    // Marking the last entry still fills the image up to position 100 although no entry follows,
    // which takes it into a second block.
    small.setEndFlag(2);
    EXPECT_EQ(small.getSkelvinContent().size(), 16u + 2 * 576u);
}

// ---- decode and views -----------------------------------------------------

TEST_F(SkelvinProgram, DecodeMnemonics) {
    // The numbers come out of the word like this: 40 06 00 is 0x000640, and dropping the low four
    // bits leaves 100 for IDLE. 0D 05 01 takes 0x0105 = 261 from its last two bytes. CHECK splits
    // the 2B of 29 E8 2B into 5 above and 3 below, so its target is 0x3E8 = 1000. JUMP and CYCLE
    // keep all 16 bits, hence 65535 and 1324.
    const std::vector<std::pair<Word, std::string>> cases = {
        {{0x0F, 0x00, 0x00}, "END"},
        {{0x0D, 0x05, 0x01}, "JUMP->261"},
        {{0x0D, 0xFF, 0xFF}, "JUMP->65535"},
        {{0x2B, 0x2C, 0x01}, "CYCLE=W@2->300"},
        {{0x2B, 0x2C, 0x05}, "CYCLE=W@2->1324"},
        {{0x3E, 0x0A, 0x00}, "CYCLE=J@3->10"},
        {{0x7B, 0x0A, 0x00}, "CYCLE=W@3->10"},
        {{0x29, 0xE8, 0x2B}, "CHECK ID5 jt1000 n1"},
        {{0x01, 0xC8, 0x00}, "CHECK ID0 jt200 n0"},
        {{0x40, 0x06, 0x00}, "IDLE:100"},
        {{0xE0, 0xFF, 0xFF}, "IDLE:1048574"},
        {{0x00, 0x00, 0x00}, "IDLE:0"},
        {{0x08, 0x00, 0x00}, "IDLE:0"},
        {{0x02, 0x00, 0x00}, "TRIG"},
        {{0x06, 0x00, 0x00}, "TRIG"},
        {{0x0A, 0x00, 0x00}, "TRIG"},
        {{0x03, 0x00, 0x00}, "FIBER0"},
        {{0x07, 0x00, 0x00}, "FIBER1"},
        {{0x04, 0x00, 0x00}, "WAVE"},
        {{0x0C, 0x00, 0x00}, "WAVE"},
        {{0x05, 0x00, 0x00}, "NOP"},
    };
    for (const auto& [word, text] : cases) EXPECT_EQ(Skelvin::decode(word), text);
}

TEST_F(SkelvinProgram, DecodeShortWords) {
    const std::vector<std::uint8_t> none;
    EXPECT_THROW(Skelvin::decode(none), ferrask::IndexError);
    // Forms without numbers need only the first byte.
    for (std::uint8_t b0 : {0x0F, 0x02, 0x05, 0x07, 0x03, 0x04}) {
        EXPECT_NO_THROW(Skelvin::decode(std::vector<std::uint8_t>{b0})) << int(b0);
    }
    // JUMP, both CYCLE forms, CHECK and IDLE print a number taken from the later bytes, so one or
    // two bytes are too few.
    for (std::uint8_t b0 : {0x0D, 0x0B, 0x0E, 0x01, 0x00}) {
        EXPECT_THROW(Skelvin::decode(std::vector<std::uint8_t>{b0}), ferrask::IndexError) << int(b0);
        EXPECT_THROW(Skelvin::decode(std::vector<std::uint8_t>{b0, 1}), ferrask::IndexError) << int(b0);
    }
}

TEST_F(SkelvinProgram, PrintTables) {
    Skelvin s;
    auto sink = std::make_shared<ferrask::platform::CaptureSink>();
    s.logger()->addHandler(sink);
    s.setCounters({7, 8, 9, 10});
    s.append(s.end(64, 64));
    for (int i = 1; i < 5; ++i) s.append(s.idle(i, 16, 0x123456));
    // Entries after the flagged one are numbered from 100, as they are placed in the image, so the
    // five rows read 0, 1, 2, 100, 101.
    s.setEndFlag(2);
    std::ostringstream out;
    const auto [counters, entries] = s.print(out);
    // Detached before the checks, since a failing ASSERT returns from the test at once.
    s.logger()->removeHandler(sink);

    ASSERT_EQ(counters.rows().size(), 4u);
    EXPECT_EQ(counters.titles(), (std::vector<std::string>{"计数器编号", "计数器的最大值"}));
    EXPECT_EQ(counters.rows()[3], (std::vector<std::string>{"3", "10"}));
    ASSERT_EQ(entries.rows().size(), 5u);
    EXPECT_EQ(entries.rows()[0],
              (std::vector<std::string>{"0", "END", "64", "64", "000040 000040 00000f"}));
    // Addresses are shown in decimal, 0x123456 as 1193046. The raw column writes each three-byte
    // group highest byte first, so the stored 10 00 00 reads 000010.
    EXPECT_EQ(entries.rows()[1],
              (std::vector<std::string>{"1", "IDLE:1", "16", "1193046", "000010 123456 000010"}));
    std::vector<std::string> numbers;
    for (const auto& r : entries.rows()) numbers.push_back(r[0]);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "100", "101"}));

    EXPECT_EQ(out.str(), counters.str() + "\n" + entries.str() + "\n");
    const auto lines = sink->lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO Jump table计数器列表", "INFO Jump table指令列表"}));
}

// Numbering restarts at 100 after the flagged entry even when that entry lies beyond 100: row 159
// is the ninth after 150, so it shows 100 + 8 = 108.
TEST_F(SkelvinProgram, PrintNumbersBeyondGap) {
    Skelvin s;
    fill(s, 160);
    s.setEndFlag(150);
    std::ostringstream out;
    const auto tables = s.print(out);
    const auto& rows = tables.second.rows();
    EXPECT_EQ(rows[150][0], "150");
    EXPECT_EQ(rows[151][0], "100");
    EXPECT_EQ(rows[159][0], "108");
}

TEST_F(SkelvinProgram, PrintEmpty) {
    const Skelvin s;
    std::ostringstream out;
    const auto tables = s.print(out);
    // No entries means no rows, but the headings are still printed.
    EXPECT_TRUE(tables.second.rows().empty());
    EXPECT_NE(out.str().find("jump entry"), std::string::npos);
}

TEST_F(SkelvinProgram, GetSkelvinView) {
    Skelvin s;
    EXPECT_EQ(s.getSkelvin().dump(), R"({"counters":[0,0,0,0],"optionstable":[]})");
    s.append(s.end(64, 64));
    s.append(s.jump(3, 1, 0x0A0B0C));
    // Unlike print, this view numbers entries by list index, so entry 1 stays 1 behind the flagged
    // entry 0. Its hex follows the stored byte order: address 64 appears as 0x400000, and 0x0A0B0C
    // as 0x0c0b0a.
    s.setEndFlag(0);
    s.setCounters({1, 2, 3, 4});
    EXPECT_EQ(s.getSkelvin().dump(),
              R"({"counters":[1,2,3,4],"optionstable":[)"
              R"({"entry":0,"opCode":"END","fromAddress":"0x400000","toAddress":"0x400000","original":"0x 400000 400000 0f0000 "},)"
              R"({"entry":1,"opCode":"JUMP->3","fromAddress":"0x010000","toAddress":"0x0c0b0a","original":"0x 010000 0c0b0a 0d0300 "}]})");
}

// ---- .jt file -------------------------------------------------------------

TEST_F(SkelvinProgram, FileRoundTrip) {
    Skelvin s;
    s.setCounters({1, 2, 3, 4});
    s.append(s.nop(64));
    s.append(s.idle(5, 64, 64));
    s.append(s.end(65, 65));
    const fs::path path = dir_ / "prog.bin";  // no extension is added
    s.writeSkelvin(path);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(readFile(path), s.getSkelvinContent());
    EXPECT_EQ(fs::file_size(path), 592u);

    // The target starts with an entry and flags of its own: parsing replaces the entries and
    // counters, while the flags keep the values set here.
    Skelvin back;
    back.append(back.trig());
    back.setEndFlag(7);
    back._firstwave_index = 2;
    back.parseSkelvin(path);
    EXPECT_EQ(back.counters(), s.counters());
    // The file holds 64 positions, but reading ends with the first END, so the padding is not
    // taken for entries.
    ASSERT_EQ(back.length(), 3);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(back.view(i), s.view(i));
    EXPECT_EQ(back.first_end(), 7);
    EXPECT_EQ(back._firstwave_index, 2);
}

// Reading stops after the first END. The two later entries, which the gap moved to positions 100
// and 101 in the file, do not come back.
TEST_F(SkelvinProgram, FileStopsAtFirstEnd) {
    Skelvin s;
    s.append(s.end(1, 1));
    s.append(s.trig(2, 2));
    s.append(s.end(3, 3));
    s.setEndFlag(0);
    const Skelvin back = roundTrip(s, "gap.jt");
    ASSERT_EQ(back.length(), 1);
    EXPECT_EQ(back.view(0), s.view(0));
}

// With no END to stop at, the zero padding is read as entries too: two become 64, and a filler
// entry decodes as IDLE:0.
TEST_F(SkelvinProgram, FileWithoutEndReadsAllPositions) {
    Skelvin s;
    s.append(s.nop(64));
    s.append(s.jump(0, 64, 64));
    const Skelvin back = roundTrip(s, "loop.jt");
    ASSERT_EQ(back.length(), 64);
    EXPECT_EQ(back.view(1), s.view(1));
    EXPECT_EQ(Skelvin::decode(back.view(63)), "IDLE:0");
}

TEST_F(SkelvinProgram, FileShortForms) {
    Skelvin back;
    const fs::path header = dir_ / "header.jt";
    writeFile(header, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
    back.parseSkelvin(header);
    EXPECT_EQ(back.counters(), (std::array<std::int64_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(back.length(), 0);

    const fs::path empty = dir_ / "empty.jt";
    writeFile(empty, Bytes{});
    // Non-zero values here prove that an empty file sets the counters to 0 instead of leaving
    // them.
    back.setCounters({9, 9, 9, 9});
    back.parseSkelvin(empty);
    EXPECT_EQ(back.counters(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(back.length(), 0);

    // A header cut short keeps the value of the bytes present.
    const fs::path cut = dir_ / "cut.jt";
    writeFile(cut, Bytes{1, 0, 0, 0, 0x34, 0x12});
    back.parseSkelvin(cut);
    EXPECT_EQ(back.counters(), (std::array<std::int64_t, 4>{1, 0x1234, 0, 0}));
}

TEST_F(SkelvinProgram, FilePartialRecordIsDropped) {
    Bytes image(16, 0);
    const Bytes trig{1, 0, 0, 1, 0, 0, 2, 0, 0};
    image.insert(image.end(), trig.begin(), trig.end());
    // Eight bytes of a record whose opcode byte would read END.
    const Bytes partial{0, 0, 0, 0, 0, 0, 0x0F, 0};
    image.insert(image.end(), partial.begin(), partial.end());
    const fs::path path = dir_ / "partial.jt";
    writeFile(path, image);
    Skelvin back;
    auto sink = std::make_shared<ferrask::platform::CaptureSink>();
    back.logger()->addHandler(sink);
    // After the header come 17 bytes: one whole record and eight spare bytes. The spare ones are
    // dropped with a single warning and add no entry.
    back.parseSkelvin(path);
    back.logger()->removeHandler(sink);
    ASSERT_EQ(back.length(), 1);
    EXPECT_EQ(back.view(0), (Entry{1, 0, 0, 1, 0, 0, 2, 0, 0}));
    EXPECT_EQ(sink->count("WARNING"), 1u);
}

TEST_F(SkelvinProgram, FileErrors) {
    Skelvin s;
    s.append(s.end());
    s.setCounters({1, 1, 1, 1});
    // The failed read still clears the program, so a missing file leaves it empty rather than as
    // it was.
    EXPECT_THROW(s.parseSkelvin(dir_ / "missing.jt"), ferrask::FileNotFoundError);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.counters(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    EXPECT_THROW(s.writeSkelvin(dir_ / "no_such_dir" / "x.jt"), ferrask::FileNotFoundError);

    // An image that cannot be built leaves an existing file untouched.
    const fs::path kept = dir_ / "kept.jt";
    writeFile(kept, Bytes{1, 2, 3});
    s.append(s.end());
    s.setCounters({1, 1, 1, 4294967296});
    // The image has to be complete before the file is opened for writing; the other order would
    // truncate kept.jt before the overflow shows.
    EXPECT_THROW(s.writeSkelvin(kept), ferrask::OverflowError);
    EXPECT_EQ(readFile(kept), (Bytes{1, 2, 3}));
}

}  // namespace
