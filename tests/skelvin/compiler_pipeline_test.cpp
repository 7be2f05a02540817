// The compile pipeline: images of the basic programs, loop counters, the
// "counters" entry, JSON files and the fresh state of every compile.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "skelvin/compiler_fixture.hpp"
#include <ferrask/sram/sram.hpp>
#include "support/temp_dir.hpp"
#include <ferrask/wave/culmore.hpp>

namespace compiler_test {
namespace {

// An entry has nine bytes: an address in bytes 0 to 2, a second in 3 to 5, both low byte first,
// and the instruction in 6 to 8. In a CYCLE or jump, the first is where playback leaves and the
// second where it goes. Here both are 0x3F, or 63, one below the wave that starts at 64.
const Entry kNop63 = entry({0x3F, 0, 0, 0x3F, 0, 0, 0x05, 0, 0});
// END for a program whose last wave stops at 79: both addresses are 0x50, or 80, the one after it.
const Entry kEnd80 = entry({0x50, 0, 0, 0x50, 0, 0, 0x0F, 0, 0});

// The smallest program pins down the whole image. A wave without a count still takes counter slot
// 0, where the value stays 1, and is emitted as a CYCLE.
TEST_F(CompilerTest, SingleWaveImage) {
    Compiler compiler(oneWave(), out);
    const auto jt = compiler.compile(Json::parse(R"({"w1": {"type": "wave"}})"));
    EXPECT_EQ(jt._firstwave_index, 1);
    // NOP at 64 - 1; CYCLE from the last address 79 (0x4F) back to 64 (0x40),
    // slot 0, aimed at plan index 1; END at 79 + (2 - 1).
    ASSERT_EQ(entries(jt), (std::vector<Entry>{kNop63, entry({0x4F, 0, 0, 0x40, 0, 0, 0x0B, 1, 0}), kEnd80}));
    const auto image = jt.getSkelvinContent();
    // The first 16 bytes hold four 32-bit counters, low byte first, and an unused counter also
    // reads 1. The remaining 576 bytes have room for 64 entries of nine bytes. The three entries
    // of this program take 27 of them and zeros fill the rest.
    ASSERT_EQ(image.size(), 16u + 576u);
    const ferrask::Bytes header{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), image.begin()));
    EXPECT_TRUE(std::equal(kNop63.begin(), kNop63.end(), image.begin() + 16));
    EXPECT_TRUE(std::all_of(image.begin() + 16 + 27, image.end(), [](auto b) { return b == 0; }));
    ASSERT_EQ(compiler.dds_parameters().size(), 1u);
    // The number paired with the settings is the plan index of the wave, 1 because the implicit
    // nop stands at 0. Without a "dds" member, frequency and phase are both 0.
    EXPECT_EQ(compiler.dds_parameters()[0].first, 1);
    EXPECT_EQ(compiler.dds_parameters()[0].second.freq, 0);
    EXPECT_EQ(compiler.dds_parameters()[0].second.phase, 0);
}

// Count -1 changes byte 6 from 0x0B, the counted CYCLE, to 0x0D, the jump, while the addresses and
// target index 1 stay those of the counted wave. No slot is claimed, so the counters remain 1 and
// cur() stays at 0.
TEST_F(CompilerTest, EndlessWaveIsAJumpAndTakesNoCounter) {
    Compiler compiler(oneWave(), out);
    const auto jt = compiler.compile(Json::parse(R"({"w1": {"type": "wave", "count": -1}})"));
    ASSERT_EQ(entries(jt), (std::vector<Entry>{kNop63, entry({0x4F, 0, 0, 0x40, 0, 0, 0x0D, 1, 0}), kEnd80}));
    EXPECT_EQ(jt.counters(), (std::array<std::int64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(compiler.cyclecounters().cur(), 0);
}

TEST_F(CompilerTest, CountsShareSlotsAndAFifthDistinctCountFails) {
    SramAddressList list;
    std::string program = "{";
    const int counts[] = {5, 7, 5, 9, 11};
    for (int i = 0; i < 5; ++i) {
        const std::string name = "w" + std::to_string(i);
        // Wave i begins at 64 + 16 * i and covers eight addresses, so w2 lies at 96 to 103.
        list.push_back({name, {64 + 16 * i, 64 + 16 * i + 7}});
        // The trig between waves keeps the plan free of implicit jumps.
        program += (i ? "," : "") + std::string("\"") + name + "\": {\"type\": \"wave\", \"count\": " +
                   std::to_string(counts[i]) + "}, \"t" + std::to_string(i) + "\": {\"type\": \"trig\"}";
    }
    program += "}";
    Compiler compiler(list, out);
    const auto jt = compiler.compile(Json::parse(program));
    std::vector<int> slots;
    // With the nop at 0 and a trig after each wave, wave i lands at plan index 1 + 2 * i. The high
    // nibble of byte 6 is its slot. Counts 5, 7, 5, 9, 11 give slots 0, 1, 0, 2, 3, the second 5
    // reusing slot 0.
    for (int i = 0; i < 5; ++i) slots.push_back(entries(jt)[1 + 2 * i][6] >> 4);
    EXPECT_EQ(slots, (std::vector<int>{0, 1, 0, 2, 3}));
    EXPECT_EQ(jt.counters(), (std::array<std::int64_t, 4>{5, 7, 9, 11}));

    Json fifth = Json::parse(program);
    // This turns the last trig into a wave. The four slots are taken by then, so count 13 finds
    // none free. The address list has no wave called t4, hence the waveType that borrows w0.
    fifth["t4"] = Json{{"type", "wave"}, {"waveType", "w0"}, {"count", 13}};
    const auto r = raised([&] { compiler.compile(fifth); });
    EXPECT_EQ(r.kind, ErrorKind::Assertion);
    EXPECT_EQ(r.message, "计数器使用超出数量限制: 4");
}

// The "counters" entry is taken out of the program and its values do not reach the image; the
// counters come from the wave counts. A wrong length is reported in the output and compiling goes
// on, but a value that has no length is a type error.
TEST_F(CompilerTest, CountersOfTheWrongLengthPrintAndChangeNothing) {
    Compiler compiler(oneWave(), out);
    const auto plain = compiler.compile(Json::parse(R"({"w1": {"type": "wave", "count": 3}})")).getSkelvinContent();
    EXPECT_EQ(out.str(), "");

    Json program = Json::parse(R"({"counters": [1, 2, 3], "w1": {"type": "wave", "count": 3}})");
    EXPECT_EQ(compiler.compile(program).getSkelvinContent(), plain);
    EXPECT_EQ(out.str(), "Compiler.compile: 计数器数量3不正确\n");
    EXPECT_FALSE(program.contains("counters"));
    EXPECT_EQ(program["w1"]["index"], 1);

    // Emptying the stream lets the check below prove that a list of four prints nothing. Its nines
    // are ignored as well, since the image equals the one built from count 3 alone.
    out.str("");
    Json four = Json::parse(R"({"counters": [9, 9, 9, 9], "w1": {"type": "wave", "count": 3}})");
    EXPECT_EQ(compiler.compile(four).getSkelvinContent(), plain);
    EXPECT_EQ(out.str(), "");

    Json noLength = Json::parse(R"({"counters": 4, "w1": {"type": "wave"}})");
    EXPECT_EQ(raised([&] { compiler.compile(noLength); }).kind, ErrorKind::Type);
}

class FileProgramTest : public CompilerTest {
protected:
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the path is returned and a compile can read it at once.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir / name;
        std::ofstream(path) << text;
        return path;
    }
    ferrask::testsupport::TempDir dir{"compiler_test"};
};

// w2 is written first although its name sorts last, so a JSON type that sorted its members would
// put t at plan index 1. The entry confirms the order: 0x5F back to 0x58 is 95 to 88, the range of
// B.
TEST_F(FileProgramTest, MemberOrderOfTheFileIsTheSegmentOrder) {
    const std::string text = R"({"w2": {"type": "wave", "waveType": "B"}, "t": {"type": "trig"},
                                "w1": {"type": "wave", "waveType": "A"}, "counters": [1]})";
    const auto path = write("program.json", text);
    Compiler compiler(SramAddressList{{"A", {64, 79}}, {"B", {88, 95}}}, out);
    const auto jt = compiler.compile(path);
    EXPECT_EQ(compiler.jts()[1].key, "w2");
    EXPECT_EQ(entries(jt)[1], entry({0x5F, 0, 0, 0x58, 0, 0, 0x0B, 1, 0})) << "B plays first";
    EXPECT_EQ(out.str(), "Compiler.compile: 计数器数量1不正确\n");
    // The file is read, never written; text and JSON-string paths work alike.
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    // The file still holds its one-element "counters", so these two calls print the message again.
    // That is why the output is compared before them.
    EXPECT_EQ(compiler.compile(path.string()).getSkelvinContent(), jt.getSkelvinContent());
    EXPECT_EQ(compiler.compile(Json(path.string())).getSkelvinContent(), jt.getSkelvinContent());
}

TEST_F(FileProgramTest, UnreadableFilesAndWrongArguments) {
    Compiler compiler(oneWave(), out);
    const auto missing = (dir / "missing.json").string();
    // The text has seven characters, so the parser meets the end of input at column 8, the column
    // quoted in the expected message.
    const auto broken = write("broken.json", "{\"w1\": ").string();
    const auto list = write("list.json", "[1, 2]").string();
    struct Case {
        std::function<void()> call;
        ErrorKind kind;
        std::string message;
    };
    // A missing file and invalid JSON share one error kind and differ in their text. Arguments
    // that are neither a path nor an object are named by type, "list" for the array and "int" for
    // 42. One compiler serves the whole table, so a failed call must not disturb the next.
    const Case cases[] = {
        {[&] { compiler.compile(missing); }, ErrorKind::FileNotFound,
         "读取配置文件 " + missing + " 异常: [Errno 2] No such file or directory: '" + missing + "'"},
        {[&] { compiler.compile(broken.c_str()); }, ErrorKind::FileNotFound,
         "读取配置文件 " + broken +
             " 异常: not valid JSON, parse error at line 1, column 8: syntax error while parsing value - unexpected "
             "end of input; expected '[', '{', or a literal"},
        {[&] { compiler.compile(Json::array({1, 2})); }, ErrorKind::Type,
         "配置参数类型 list 异常，应传入json文件路径或配置字典"},
        {[&] { compiler.compile(Json(42)); }, ErrorKind::Type, "配置参数类型 int 异常，应传入json文件路径或配置字典"},
    };
    for (const auto& c : cases) {
        const auto r = raised(c.call);
        EXPECT_EQ(r.kind, c.kind) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    // A file whose top level is not an object fails in pruning.
    EXPECT_EQ(raised([&] { compiler.compile(list); }).kind, ErrorKind::Type);
}

// A check aimed at "i1" in program A must not reach program B's idle "i1",
// nor may compiling B change what A returned.
TEST_F(CompilerTest, EveryCompileStartsFresh) {
    const SramAddressList list{{"A", {64, 79}}, {"B", {88, 95}}};
    const Json a = Json::parse(R"({
        "wa": {"type": "wave", "waveType": "A", "count": 7, "dds": [5, 6]},
        "c": {"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0, "toSeg": "i1"},
        "t": {"type": "trig", "marker": 1},
        "i1": {"type": "idle", "count": 2},
        "wb": {"type": "wave", "waveType": "B", "count": 9}})");
    const Json b = Json::parse(R"({
        "wb": {"type": "wave", "waveType": "B", "count": 3},
        "i1": {"type": "idle", "count": 2, "marker": 0}})");

    // One compiler runs a, a again, then b. Program a fills the tables that could leak: counts 7
    // and 9, dds values, a check and a marker. Both programs are const, so the second run of a
    // starts from the same input.
    Compiler kept(list, out);
    const auto first = kept.compile(a);
    const auto firstImage = first.getSkelvinContent();
    const MarkerSettings firstMarkers = kept.get_marker_settings();
    const auto firstDds = kept.dds_parameters();

    const auto again = kept.compile(a);
    EXPECT_EQ(again.getSkelvinContent(), firstImage);
    EXPECT_EQ(again._firstwave_index, first._firstwave_index);
    EXPECT_EQ(kept.get_marker_settings(), firstMarkers);
    EXPECT_EQ(kept.dds_parameters(), firstDds);

    const auto fromKept = kept.compile(b);
    // A compiler that has not seen a is the yardstick for b. Count 3 must get slot 0 again, and 7
    // or 9 among the counters would be left over from a.
    Compiler fresh(list, out);
    const auto fromFresh = fresh.compile(b);
    EXPECT_EQ(fromKept.getSkelvinContent(), fromFresh.getSkelvinContent());
    EXPECT_EQ(fromKept.counters(), (std::array<std::int64_t, 4>{3, 1, 1, 1}));
    EXPECT_EQ(kept.get_marker_settings(), fresh.get_marker_settings());
    // Program b has no check segment, so anything in this table would stem from a.
    EXPECT_TRUE(kept.cbs().empty());

    EXPECT_EQ(first.getSkelvinContent(), firstImage) << "a returned program is never touched again";
    // The trig t has plan index 3, after nop, wa and c, and its marker belongs at 80, the address
    // after the last one of A.
    EXPECT_EQ(firstMarkers, (MarkerSettings{{3, MarkerSetting{80, 1}}}));
}

TEST_F(CompilerTest, TablesBeforeTheFirstCompile) {
    Compiler compiler(oneWave(), out);
    EXPECT_EQ(raised([&] { compiler.get_marker_settings(); }).kind, ErrorKind::Attribute);
    EXPECT_EQ(raised([&] { compiler.skelvin(); }).kind, ErrorKind::Attribute);
    // The callback fails the test if it runs, so set_dds has to refuse before it loads anything.
    // The plan, unlike the tables above, can already be read and is empty.
    const auto r = raised([&] { compiler.set_dds([](const DdsLoadArgs&) { FAIL(); }, 0); });
    EXPECT_EQ(r.kind, ErrorKind::Value);
    EXPECT_TRUE(compiler.jts().empty());
}

// A program that can be modified loses "counters" and gains an "index" per segment. A const one
// keeps its content, so it can be compiled repeatedly.
TEST_F(CompilerTest, ConstProgramIsNotChanged) {
    const Json program = Json::parse(R"({"counters": [1, 2], "w1": {"type": "wave"}})");
    Compiler compiler(oneWave(), out);
    compiler.compile(program);
    EXPECT_TRUE(program.contains("counters"));
    EXPECT_FALSE(program["w1"].contains("index"));
}

}  // namespace
}  // namespace compiler_test

namespace compiler_test {
namespace {

// The compiler reads an Sram's addresses once; its marker table goes back
// into the image unchanged.
TEST_F(CompilerTest, OverAnSramImage) {
    using ferrask::sram::Sram;
    using ferrask::wave::Culmore;
    Sram sram;
    // At eight samples per address, 128 samples fill 64 to 79 and the blank behind them takes 80
    // to 87. The wave "late" is added once the compiler exists and is therefore absent from its
    // list.
    sram.addWave(std::make_shared<Culmore>(std::vector<double>(128, 0.5), "w1"), 1);
    Compiler compiler(sram, out);
    sram.addWave(std::make_shared<Culmore>(std::vector<double>(64, 0.25), "late"), 1);
    EXPECT_EQ(compiler.sramAddressList(), (SramAddressList{{"w1", {64, 79}}, {"blank_w1", {80, 87}}}));

    const auto jt = compiler.compile(Json::parse(R"({"w1": {"type": "wave"}, "t": {"type": "trig", "marker": 1}})"));
    EXPECT_EQ(entries(jt)[1], entry({79, 0, 0, 64, 0, 0, 0x0B, 1, 0}));
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{2, MarkerSetting{80, 1}}}));

    // Both images are taken after "late" was added, so they have the same size and can differ by
    // the marker alone.
    const auto plain = sram.getSramContent();
    sram.set_marker_setttings(compiler.get_marker_settings());
    const auto marked = sram.getSramContent();
    ASSERT_EQ(plain.size(), marked.size());
    // Bit 0 of the eight samples at address 80, bytes (80 - 64) * 16 on.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // A sample has two bytes, low byte first, so address 80 covers bytes 256 to 271. The
        // marker is bit 0 of the low bytes, which sit at even offsets; the odd ones must not
        // change.
        const bool inUnit = i >= 256 && i < 272;
        const std::uint8_t expect = inUnit && i % 2 == 0 ? (plain[i] | 1) : plain[i];
        ASSERT_EQ(marked[i], expect) << "byte " << i;
    }
}

}  // namespace
}  // namespace compiler_test
