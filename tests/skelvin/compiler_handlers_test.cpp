// What each segment type emits, with addresses worked out from the rules,
// and the messages of malformed programs.

#include <limits>

#include "skelvin/compiler_fixture.hpp"

namespace compiler_test {
namespace {

// A at 64..79 (blank 80..87), B at 88..95, C at 104..111.
SramAddressList threeWaves() {
    return {{"A", {64, 79}}, {"blank_A", {80, 87}}, {"B", {88, 95}}, {"blank_B", {96, 103}}, {"C", {104, 111}}};
}

std::vector<Entry> compileEntries(Compiler& compiler, const char* program) {
    return entries(compiler.compile(Json::parse(program)));
}

TEST_F(CompilerTest, IdleTrigFiberAndEndAroundOneWave) {
    Compiler compiler(SramAddressList{{"wave1", {64, 79}}, {"blank_wave1", {80, 87}}}, out);
    const auto jt = compiler.compile(Json::parse(R"({
        "i1": {"type": "idle", "count": 5},
        "w1": {"type": "wave", "waveType": "wave1"},
        "t1": {"type": "trig", "marker": 1},
        "f1": {"type": "fiber", "index-fiber": 1, "value": 7},
        "i2": {"type": "idle", "count": 3}})"));
    EXPECT_EQ(jt._firstwave_index, 2);
    EXPECT_EQ(entries(jt), (std::vector<Entry>{
                               entry({62, 0, 0, 62, 0, 0, 0x05, 0, 0}),    // NOP at 64 - 2
                               entry({63, 0, 0, 63, 0, 0, 0x50, 0, 0}),    // IDLE 5 at 64 - (2 - 1)
                               entry({79, 0, 0, 64, 0, 0, 0x0B, 2, 0}),    // CYCLE 79 -> 64
                               entry({80, 0, 0, 80, 0, 0, 0x02, 0, 0}),    // TRIG at 79 + 1
                               entry({81, 0, 0, 81, 0, 0, 0x77, 0, 0}),    // FIBER1 7 at 80 + 1
                               entry({82, 0, 0, 82, 0, 0, 0x30, 0, 0}),    // IDLE 3 at 79 + 5 - 2
                               entry({83, 0, 0, 83, 0, 0, 0x0F, 0, 0}),    // END at 79 + 6 - 2
                           }));
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{3, MarkerSetting{80, 1}}}));
    EXPECT_EQ(out.str(), "");
}

TEST_F(CompilerTest, IdleAimedAtByChecksPatchesTheLatestCheck) {
    Compiler compiler(SramAddressList{{"w1", {64, 79}}, {"blank_w1", {80, 87}}, {"w2", {88, 95}}}, out);
    const auto jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "w1"},
        "c1": {"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0, "toSeg": "i1"},
        "c2": {"type": "check", "daisyChain": 2, "n": 1, "feedback_ID": 0, "toSeg": "i1"},
        "t1": {"type": "trig"},
        "i1": {"type": "idle", "count": 4},
        "w2": {"type": "wave", "waveType": "w2"}})");
    ASSERT_EQ(jt.size(), 8u);
    // c1: from 79 + (2 - 1 - 1) + 1, to S(w2) - (5 - 5), target i1 (5);
    // replaced as i1's pending check by c2, so it keeps its to-address.
    EXPECT_EQ(jt[2], entry({80, 0, 0, 88, 0, 0, 0x11, 5, 0}));
    // c2: from 79 + (3 - 1 - 1) + 1; to-address patched to i1's address - 1.
    EXPECT_EQ(jt[3], entry({81, 0, 0, 82, 0, 0, 0x29, 5, 0}));
    // t1 lands on c2's from-address: a check leaves from - 1 behind.
    EXPECT_EQ(jt[4], entry({81, 0, 0, 81, 0, 0, 0x02, 0, 0}));
    EXPECT_EQ(jt[5], entry({83, 0, 0, 83, 0, 0, 0x40, 0, 0}));  // IDLE 4 at 79 + 5 - 1
    EXPECT_EQ(jt[6], entry({95, 0, 0, 88, 0, 0, 0x0B, 6, 0}));
    EXPECT_EQ(jt[7], entry({96, 0, 0, 96, 0, 0, 0x0F, 0, 0}));
}

TEST_F(CompilerTest, FiberWithoutChannelAndValuePrintsBothNotices) {
    Compiler compiler(oneWave(), out);
    const auto jt = compileEntries(compiler, R"({"w1": {"type": "wave"}, "f": {"type": "fiber"}})");
    EXPECT_EQ(out.str(),
              "[f] 指令段内容缺失，未指定fiber指令的index，将默认使用fiber0\n"
              "[f] 指令段内容缺失，未指定fiber指令的value，将默认使用1\n");
    EXPECT_EQ(jt[2], entry({80, 0, 0, 80, 0, 0, 0x13, 0, 0}));  // FIBER0 data 1
}

TEST_F(CompilerTest, DdsLoaderGetsTheKeywordsAndMarkersTheirAddresses) {
    Compiler compiler(oneWave(), out);
    compiler.compile(Json::parse(R"({
        "w1": {"type": "wave", "dds": [1000, 90]},
        "i1": {"type": "idle", "count": 5, "marker": 1}})"));
    std::vector<DdsLoadArgs> calls;
    const auto loader = [&](const DdsLoadArgs& args) { calls.push_back(args); };
    compiler.set_dds(loader, 3);
    compiler.set_dds(loader, 3);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.channel, 3);
        EXPECT_EQ(call.entry_list, (std::vector<std::int64_t>{1}));
        EXPECT_EQ(call.dds_list, (std::vector<Json>{1000}));
        EXPECT_EQ(call.dds_phases, (std::vector<Json>{90}));
    }
    // The idle's marker names the idle's own address, 79 + (2 - 1).
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{2, MarkerSetting{80, 1}}}));

    compiler.compile(Json::parse(R"({
        "a": {"type": "wave", "waveType": "w1"}, "t": {"type": "trig", "marker": 0},
        "b": {"type": "wave", "waveType": "w1"}})"));
    calls.clear();
    compiler.set_dds(loader, 0);
    EXPECT_EQ(calls.at(0).entry_list, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(calls.at(0).dds_list, (std::vector<Json>{0, 0}));
    EXPECT_EQ(calls.at(0).dds_phases, (std::vector<Json>{0, 0}));
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{2, MarkerSetting{80, 0}}}));

    // Markers reach the table as the SRAM builder reads them: whole numbers
    // as they are, anything else as absent (0 there).
    compiler.compile(Json::parse(R"({"w1": {"type": "wave"}, "a": {"type": "trig", "marker": true},
        "b": {"type": "trig", "marker": 2}, "c": {"type": "trig", "marker": "x"}, "d": {"type": "trig", "marker": 1.0},
        "e": {"type": "trig", "marker": null}, "f": {"type": "trig"}})"));
    EXPECT_EQ(compiler.get_marker_settings(),
              (MarkerSettings{{2, MarkerSetting{80, 1}}, {3, MarkerSetting{81, 2}}, {4, MarkerSetting{82, std::nullopt}},
                              {5, MarkerSetting{83, 1}}}));

    const auto failing = [](const DdsLoadArgs&) { throw ferrask::ValueError("loader"); };
    EXPECT_EQ(raised([&] { compiler.set_dds(failing, 0); }).message, "loader");
}

// A count-0 segment emits nothing; targets, DDS and markers name the
// entries that exist, not the plan places.
TEST_F(CompilerTest, CountZeroShiftsNoTarget) {
    Compiler compiler(threeWaves(), out);
    const auto jt = compiler.compile(Json::parse(R"({
        "a": {"type": "wave", "waveType": "A", "count": 2},
        "w0": {"type": "wave", "waveType": "B", "count": 0, "dds": [5, 5]},
        "t1": {"type": "trig", "marker": 1},
        "w1": {"type": "wave", "waveType": "C", "count": 2, "toSeg": "t1", "dds": [7, 8]}})"));
    // Plan: nop 0, a 1, /*a->w0*/ 2, w0 3 (no entry), t1 4, w1 5, end 6.
    EXPECT_EQ(entries(jt), (std::vector<Entry>{
                               entry({63, 0, 0, 63, 0, 0, 0x05, 0, 0}),
                               entry({79, 0, 0, 64, 0, 0, 0x0B, 1, 0}),
                               entry({79, 0, 0, 88, 0, 0, 0x0D, 3, 0}),    // on to t1, the entry after w0
                               entry({80, 0, 0, 80, 0, 0, 0x02, 0, 0}),    // t1 is entry 3
                               entry({111, 0, 0, 104, 0, 0, 0x0B, 3, 0}),  // loops to t1's entry 3, not 4
                               entry({112, 0, 0, 112, 0, 0, 0x0F, 0, 0}),  // END at 111 + 6 - 5
                           }));
    EXPECT_EQ(compiler.jumpEntry(), 7);
    std::vector<std::pair<std::int64_t, std::int64_t>> dds;
    for (const auto& [e, pair] : compiler.dds_parameters()) dds.emplace_back(e, pair.freq.get<std::int64_t>());
    // w0 emits nothing but keeps its pair, under t1's entry.
    EXPECT_EQ(dds, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}, {3, 5}, {4, 7}}));
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{3, MarkerSetting{80, 1}}}));

    const auto cycle = compileEntries(compiler, R"({
        "a": {"type": "wave", "waveType": "A"},
        "cz": {"type": "cycle", "toSeg": "a", "count": 0},
        "t": {"type": "trig", "marker": 0}})");
    EXPECT_EQ(cycle.size(), 4u);
    EXPECT_EQ(compiler.get_marker_settings(), (MarkerSettings{{2, MarkerSetting{80, 0}}}));
}

struct DdsCase {
    SramAddressList addresses;
    const char* program;
    std::vector<std::tuple<std::int64_t, int, int>> table;  // entry, frequency, phase
};

// A wave that emits no entry keeps its DDS pair, keyed to the next entry
// emitted; a later wave keyed the same replaces it in place.
TEST_F(CompilerTest, WaveWithoutEntryKeysItsDdsPairToTheNextEntry) {
    const DdsCase cases[] = {
        // nop 0, w1 (nothing), end 1: the only wave still gives the loader a table.
        {{{"w1", {64, 188}}, {"blank_w1", {189, 195}}}, R"({"w1": {"type": "wave", "count": 0}})", {{1, 0, 0}}},
        // nop 0, a 1, /*a->w0*/ 2, w0 (nothing), i 3: the pair sits on the idle's entry.
        {threeWaves(),
         R"({"a": {"type": "wave", "waveType": "A"}, "w0": {"type": "wave", "waveType": "B", "count": 0, "dds": [5, 6]},
             "i": {"type": "idle", "count": 3}})",
         {{1, 0, 0}, {3, 5, 6}}},
        // nop 0, w0 and cz (nothing), w1 1: w1 replaces w0's pair.
        {threeWaves(),
         R"({"w0": {"type": "wave", "waveType": "A", "count": 0, "dds": [1, 1]},
             "cz": {"type": "cycle", "toSeg": "w0", "count": 0}, "w1": {"type": "wave", "waveType": "B", "dds": [2, 2]}})",
         {{1, 2, 2}}},
        // Two waves in a row: the implicit jump's entry 1 separates them.
        {threeWaves(),
         R"({"w0": {"type": "wave", "waveType": "A", "count": 0, "dds": [1, 1]},
             "w1": {"type": "wave", "waveType": "B", "dds": [2, 2]}})",
         {{1, 1, 1}, {2, 2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Compiler compiler(c.addresses, out);
        compiler.compile(Json::parse(c.program));
        std::vector<std::tuple<std::int64_t, int, int>> table;
        for (const auto& [e, pair] : compiler.dds_parameters()) table.emplace_back(e, pair.freq.get<int>(), pair.phase.get<int>());
        EXPECT_EQ(table, c.table);
        DdsLoadArgs loaded;
        compiler.set_dds([&](const DdsLoadArgs& args) { loaded = args; }, 1);
        std::vector<std::int64_t> entryList;
        for (const auto& row : c.table) entryList.push_back(std::get<0>(row));
        EXPECT_EQ(loaded.entry_list, entryList);
    }
    // The idle of the second case is indeed entry 3.
    Compiler compiler(threeWaves(), out);
    const auto jt = compileEntries(compiler, cases[1].program);
    EXPECT_EQ(jt.at(3), entry({96, 0, 0, 96, 0, 0, 0x30, 0, 0}));  // IDLE 3 at L(B) + 4 - 3
}

// The wave an idle, end or cycle counts from may lack "waveType" (its own
// name stands in); a check reads the waveType alone.
TEST_F(CompilerTest, OnlyCheckRefusesAWaveWithoutWaveTypeBeforeIt) {
    Compiler compiler(oneWave(), out);
    // nop 0, w1 1 (nothing), the segment under test x 2 (entry 1), b 3
    // (entry 2); w1 stands for the fragment w1 (64..79).
    const auto program = [](const char* x) {
        return Json::parse(std::string(R"({"w1": {"type": "wave", "count": 0}, "x": )") + x +
                           R"(, "b": {"type": "wave", "waveType": "w1", "count": -1}})");
    };
    auto jt = entries(compiler.compile(program(R"({"type": "cycle", "toSeg": "b", "count": -1})")));
    EXPECT_EQ(jt.at(1), entry({80, 0, 0, 64, 0, 0, 0x0D, 2, 0}));  // from L(w1) + 1, on to b
    jt = entries(compiler.compile(program(R"({"type": "idle", "count": 1})")));
    EXPECT_EQ(jt.at(1), entry({80, 0, 0, 80, 0, 0, 0x10, 0, 0}));  // L(w1) + 2 - 1
    const auto r = raised([&] {
        compiler.compile(program(R"({"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0, "toSeg": "b"})"));
    });
    EXPECT_EQ(r.kind, ErrorKind::Key);
    EXPECT_EQ(r.message, "waveType");
}

TEST_F(CompilerTest, JumpSegments) {
    Compiler compiler(threeWaves(), out);
    // Two places after its wave a jump leaves one address later.
    auto jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"}, "t1": {"type": "trig"},
        "j1": {"type": "jump", "fromSeg": "w1", "toSeg": "w2"},
        "w2": {"type": "wave", "waveType": "B"}})");
    EXPECT_EQ(jt[3], entry({80, 0, 0, 88, 0, 0, 0x0D, 4, 0}));

    jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"},
        "j1": {"type": "jump", "fromSeg": "w1", "toSeg": "w2"},
        "w2": {"type": "wave", "waveType": "B"}})");
    EXPECT_EQ(jt[2], entry({79, 0, 0, 88, 0, 0, 0x0D, 3, 0}));

    // No wave at or before fromSeg: the jump leaves from the first fragment.
    jt = compileEntries(compiler, R"({
        "j0": {"type": "jump", "fromSeg": "t0", "toSeg": "w1"},
        "t0": {"type": "trig"},
        "w1": {"type": "wave", "waveType": "A"}})");
    EXPECT_EQ(jt[0], entry({61, 0, 0, 61, 0, 0, 0x05, 0, 0}));
    EXPECT_EQ(jt[1], entry({64, 0, 0, 64, 0, 0, 0x0D, 3, 0}));

    // Aimed at a check: the check's entry, at the check target's waveform.
    jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"},
        "ck": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "w2"},
        "w2": {"type": "wave", "waveType": "B"},
        "jp": {"type": "jump", "fromSeg": "w2", "toSeg": "ck"}})");
    EXPECT_EQ(jt[2], entry({80, 0, 0, 88, 0, 0, 0x01, 3, 0}));
    EXPECT_EQ(jt[4], entry({95, 0, 0, 88, 0, 0, 0x0D, 2, 0}));
    EXPECT_EQ(jt[5], entry({97, 0, 0, 97, 0, 0, 0x0F, 0, 0}));
}

TEST_F(CompilerTest, CycleAndCheckAfterAnImplicitJump) {
    Compiler compiler(threeWaves(), out);
    // Plan: nop 0, w1 1, /*w1->w2*/ 2, w2 3, cy 4, end 5; w2's program
    // position is 2. The cycle sits right after w2 (96), the end after it
    // (97), and its to-address moves back by the one implicit jump.
    auto jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"},
        "w2": {"type": "wave", "waveType": "B"},
        "cy": {"type": "cycle", "toSeg": "w2", "count": 4}})");
    EXPECT_EQ(jt[4], entry({96, 0, 0, 87, 0, 0, 0x1E, 3, 0}));
    EXPECT_EQ(jt[5], entry({97, 0, 0, 97, 0, 0, 0x0F, 0, 0}));

    jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"},
        "cy": {"type": "cycle", "toSeg": "w1", "count": -1},
        "w2": {"type": "wave", "waveType": "B"}})");
    EXPECT_EQ(jt[2], entry({80, 0, 0, 64, 0, 0, 0x0D, 1, 0}));

    // A check aimed at a wave targets its program position (here the
    // implicit jump before it) and S - 1.
    jt = compileEntries(compiler, R"({
        "w1": {"type": "wave", "waveType": "A"},
        "w2": {"type": "wave", "waveType": "B"},
        "ck": {"type": "check", "daisyChain": 3, "n": 0, "feedback_ID": 0, "toSeg": "w2"},
        "t": {"type": "trig"}})");
    EXPECT_EQ(jt[4], entry({96, 0, 0, 87, 0, 0, 0x31, 2, 0}));
    EXPECT_EQ(jt[5], entry({96, 0, 0, 96, 0, 0, 0x02, 0, 0}));
}

TEST_F(CompilerTest, TrigsBeforeAnyFromAddressAndCheckOk) {
    Compiler compiler(oneWave(), out);
    auto jt = compileEntries(compiler, R"({"t1": {"type": "trig"}, "t2": {"type": "trig"}, "w1": {"type": "wave"}})");
    EXPECT_EQ(jt[1], entry({0, 0, 0, 0, 0, 0, 0x02, 0, 0}));
    EXPECT_EQ(jt[2], entry({0, 0, 0, 0, 0, 0, 0x02, 0, 0}));

    jt = compileEntries(compiler, R"({"w1": {"type": "wave"}, "ok": {"type": "checkOK"}, "t": {"type": "trig"}})");
    const Entry end82 = entry({82, 0, 0, 82, 0, 0, 0x0F, 0, 0});
    EXPECT_EQ(jt[2], end82);
    EXPECT_EQ(jt[3], entry({84, 0, 0, 84, 0, 0, 0x02, 0, 0}));  // END leaves its address + 1 behind
    EXPECT_EQ(jt[4], end82);

    jt = compileEntries(compiler, R"({"w1": {"type": "wave"}, "a": {"type": "idle", "count": 1},
                                      "b": {"type": "idle", "count": 1048574}})");
    EXPECT_EQ(jt[2], entry({80, 0, 0, 80, 0, 0, 0x10, 0, 0}));
    EXPECT_EQ(jt[3], entry({81, 0, 0, 81, 0, 0, 0xE0, 0xFF, 0xFF}));
}

struct BadProgram {
    const char* program;
    ErrorKind kind;
    const char* message;  // nullptr: any message
};

TEST_F(CompilerTest, MalformedProgramsFailWithTheirMessages) {
    const BadProgram cases[] = {
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "n": 0, "feedback_ID": 0, "toSeg": "w1"}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形，未设置daisyChain"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": null, "n": 0, "feedback_ID": 0, "toSeg": "w1"}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形，未设置daisyChain"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": 0, "feedback_ID": 0}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形，未设置n"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": 0, "n": 0, "toSeg": "w1"}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形，未设置feedback_ID"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形，未设置toSeg"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "zz"}})",
         ErrorKind::Key, "[c1] 指令段格式错误，无法解析的波形: toSeg"},
        {R"({"w1": {"type": "wave", "waveType": "w1"}, "c1": {"type": "check", "daisyChain": 16, "n": 0, "feedback_ID": 0, "toSeg": "w1"}})",
         ErrorKind::Assertion, "daisyChain仅支持[0,15]"},
        // Checks and jumps read waveType without the key fallback: the
        // target's, and the one of the wave a check leaves from.
        {R"({"a": {"type": "wave", "waveType": "w1"},
             "c1": {"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0, "toSeg": "w2"},
             "w2": {"type": "wave"}})",
         ErrorKind::Key, "None"},
        {R"({"w1": {"type": "wave"}, "c1": {"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0, "toSeg": "w1"}})",
         ErrorKind::Key, "waveType"},
        // A cycle whose target plays a fragment the image lacks fails as the
        // wave itself would, before the wave is reached.
        {R"({"w": {"type": "wave", "waveType": "w1"}, "c": {"type": "cycle", "toSeg": "x"},
             "x": {"type": "wave", "waveType": "Q"}})",
         ErrorKind::Type, "[c] 指令段格式错误，无法解析的波形：Q不在sram地址表中"},
        {R"({"w": {"type": "wave", "waveType": "w1"}, "c": {"type": "cycle", "toSeg": "i"},
             "i": {"type": "idle", "count": 1}, "x": {"type": "wave", "waveType": "Q"}})",
         ErrorKind::Type, "[c] 指令段格式错误，无法解析的波形：Q不在sram地址表中"},
        {R"({"w1": {"type": "wave"}, "x": {"type": "Wave"}})", ErrorKind::Value,
         "[x] 指令段指令类型异常，无法识别的指令类型：Wave"},
        {R"({"w1": {"type": "wave"}, "x": {"type": 5}})", ErrorKind::Value,
         "[x] 指令段指令类型异常，无法识别的指令类型：5"},
        {R"({"w1": {"type": "wave"}, "x": {}})", ErrorKind::Key, "type"},
        {R"({"w1": {"type": "wave"}, "i": {"type": "idle"}})", ErrorKind::Value, "周期数应为20位无符号数，范围为1至2^20-2"},
        {R"({"w1": {"type": "wave"}, "i": {"type": "idle", "count": 1048575}})", ErrorKind::Value,
         "周期数应为20位无符号数，范围为1至2^20-2"},
        {R"({"w1": {"type": "wave"}, "i": {"type": "idle", "count": 1.5}})", ErrorKind::Assertion,
         "请使用int类型表示idle的delay数目，当前类型为float"},
        {R"({"w1": {"type": "wave"}, "j": {"type": "jump", "toSeg": "w1"}})", ErrorKind::Key, "fromSeg"},
        {R"({"w1": {"type": "wave"}, "j": {"type": "jump", "fromSeg": "w1"}})", ErrorKind::Key, "toSeg"},
        {R"({"w1": {"type": "wave"}, "j": {"type": "jump", "fromSeg": "zz", "toSeg": "w1"}})", ErrorKind::Key, "zz"},
        {R"({"w1": {"type": "wave"}, "c": {"type": "cycle", "toSeg": "zz"}})", ErrorKind::Key, "zz"},
        {R"({"w1": {"type": "wave"}, "c": {"type": "cycle", "toSeg": "end"}})", ErrorKind::Type, nullptr},
        {R"({"c": {"type": "cycle", "toSeg": "w1"}, "w1": {"type": "wave", "waveType": "w1"}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave", "waveType": "zz"}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave", "toSeg": "zz"}})", ErrorKind::Overflow, nullptr},
        {R"({"w1": {"type": "wave", "dds": [1]}})", ErrorKind::Value, nullptr},
        {R"({"w1": {"type": "wave", "dds": 5}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave", "count": 2.5}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave", "count": "x"}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave", "count": true}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave"}, "f": {"type": "fiber", "index-fiber": 2, "value": 1}})", ErrorKind::Value,
         "channel仅支持0或1"},
        {R"({"w1": {"type": "wave"}, "f": {"type": "fiber", "index-fiber": 0, "value": 1048576}})", ErrorKind::Value,
         "data仅支持20位int"},
        {R"({"t": {"type": "trig"}})", ErrorKind::Type, nullptr},
        {R"({"w1": {"type": "wave"}, "x": 5})", ErrorKind::Attribute, nullptr},
    };
    Compiler compiler(oneWave(), out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto r = raised([&] { compiler.compile(Json::parse(c.program)); });
        EXPECT_EQ(r.kind, c.kind) << r.message;
        if (c.message) {
            EXPECT_EQ(r.message, c.message);
        }
    }

    Compiler empty(SramAddressList{}, out);
    EXPECT_EQ(raised([&] { empty.compile(Json::parse(R"({"w1": {"type": "wave"}})")); }).kind, ErrorKind::Index);
}

// Fragments read back from a configuration file may sit at the ends of the
// 64-bit range: addresses counted away from them fail as unencodable, and
// never wrap.
TEST_F(CompilerTest, AddressesPastTheIntegerRangeFail) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    Compiler compiler(SramAddressList{{"a", {64, 79}}, {"big", {kMax - 7, kMax}}}, out);
    const char* programs[] = {
        R"({"w": {"type": "wave", "waveType": "big", "count": 0}})",  // END after it
        R"({"w": {"type": "wave", "waveType": "big", "count": 0}, "i": {"type": "idle", "count": 1}})",
        R"({"w": {"type": "wave", "waveType": "big", "count": 0}, "c": {"type": "cycle", "toSeg": "w", "count": -1}})",
        R"({"w": {"type": "wave", "waveType": "big", "count": 0}, "t": {"type": "trig"},
            "j": {"type": "jump", "fromSeg": "w", "toSeg": "w"}})",
        R"({"w": {"type": "wave", "waveType": "big", "count": 0}, "j": {"type": "jump", "fromSeg": "w", "toSeg": "w"}})",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(raised([&] { compiler.compile(Json::parse(program)); }).kind, ErrorKind::Overflow);
    }
    Compiler low(SramAddressList{{"neg", {kMin, kMin + 7}}, {"a", {64, 79}}}, out);
    EXPECT_EQ(raised([&] { low.compile(Json::parse(R"({"w": {"type": "wave", "waveType": "a"}})")); }).kind,
              ErrorKind::Overflow);  // the NOP before the first fragment
}

TEST_F(CompilerTest, UnknownTypeFailsAfterTheEarlierEntries) {
    Compiler compiler(oneWave(), out);
    const auto r = raised([&] { compiler.compile(Json::parse(R"({"w1": {"type": "wave"}, "x": {"type": "Wave"}})")); });
    EXPECT_EQ(r.kind, ErrorKind::Value);
    EXPECT_EQ(compiler.skelvin().length(), 2);
}

}  // namespace
}  // namespace compiler_test

namespace compiler_test {
namespace {

// Targets past 255 on a board with 11-bit entry indexes, over a long program.
TEST_F(CompilerTest, LongProgramWithElevenBitTargets) {
    ferrask::platform::config().max_jt_index = 2047;
    SramAddressList list;
    Json program = Json::object();
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "w" + std::to_string(i);
        list.push_back({name, {64 + 16 * i, 64 + 16 * i + 7}});
        program[name] = Json{{"type", "wave"}, {"count", -1}};
        program["t" + std::to_string(i)] = Json{{"type", "trig"}};
    }
    Compiler compiler(list, out);
    const auto jt = entries(compiler.compile(program));
    ASSERT_EQ(jt.size(), 2002u);
    // w999 stands at plan index 1 + 2 * 999 = 1999 = 0x7CF and plays
    // 64 + 15984 .. + 7 = 16048..16055 (0x3EB0..0x3EB7).
    EXPECT_EQ(jt[1999], entry({0xB7, 0x3E, 0, 0xB0, 0x3E, 0, 0x0D, 0xCF, 0x07}));
    // END at L(w999) + 2001 - 1999.
    EXPECT_EQ(jt[2001], entry({0xB9, 0x3E, 0, 0xB9, 0x3E, 0, 0x0F, 0, 0}));
}

}  // namespace
}  // namespace compiler_test
