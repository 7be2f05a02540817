// The completed program, the entry plan and the queries over them.

#include "skelvin/compiler_fixture.hpp"

namespace compiler_test {
namespace {

using ferrask::skelvin::PlanEntry;

// A spans 16 addresses and the other three span eight. Eight free addresses separate neighbours,
// such as 80 to 87 between A and B, so no wave begins directly where another stops.
SramAddressList fourWaves() {
    return {{"A", {64, 79}}, {"B", {88, 95}}, {"C", {104, 111}}, {"D", {120, 127}}};
}

// The entry plan and the index table hold the same record type, so this serves both. Comparing the
// keys checks order and length in one step.
std::vector<std::string> keys(const std::vector<PlanEntry>& table) {
    std::vector<std::string> out;
    for (const auto& r : table) out.push_back(r.key);
    return out;
}

// Two waves in direct succession get a jump between them, while the idle between w2 and w3 keeps
// that pair without one. Five segments so become nine entries: nop, the five, two jumps and end.
TEST_F(CompilerTest, WorkedExampleOfTheEntryPlan) {
    Json program = Json::parse(R"({
        "w1": {"type": "wave", "waveType": "A"},
        "w2": {"type": "wave", "waveType": "B"},
        "i1": {"type": "idle", "count": 3},
        "w3": {"type": "wave", "waveType": "C"},
        "w4": {"type": "wave", "waveType": "D"}})");
    Compiler compiler(fourWaves(), out);
    const auto jt = compiler.compile(program);
    EXPECT_EQ(jt._firstwave_index, 1);

    const auto& plan = compiler.jts();
    ASSERT_EQ(keys(plan), (std::vector<std::string>{"nop", "w1", "/*w1->w2*/", "w2", "i1", "w3", "/*w3->w4*/", "w4",
                                                    "end"}));
    // Waves have offset 0; the jumps, the idle and end have 1. The nop has no wave before it and
    // stays at 0.
    const std::vector<std::int64_t> offsets{0, 0, 1, 0, 1, 0, 1, 0, 1};
    // A wave counts as its own last wave. An empty value has two meanings: for nop the field is
    // present but no wave precedes it, and for a jump the field itself is absent. has_lastwave
    // tells them apart.
    const std::vector<std::optional<std::string>> lastwaves{std::nullopt, "w1", std::nullopt, "w2", "w2",
                                                            "w3",         std::nullopt, "w4", "w4"};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(plan[i].key);
        EXPECT_EQ(plan[i].index, static_cast<std::int64_t>(i));
        EXPECT_EQ(plan[i].waveoffset, offsets[i]);
        EXPECT_EQ(plan[i].lastwave, lastwaves[i]);
        EXPECT_EQ(plan[i].has_lastwave, plan[i].key.rfind("/*", 0) != 0) << "implicit jumps carry no lastwave";
    }
    const Json& jump = *plan[2].segment;
    // The dump fixes the order of the members as well as their values. The connection is the
    // waveType of the wave being left, here A, not that of the target.
    EXPECT_EQ(jump.dump(), R"({"index":2,"type":"jump","fromSeg":"w1","toSeg":"w2","connection":"A"})");

    // The index table: same order; jumps know their wave, non-waves the next.
    const auto& index = compiler.jt_index();
    ASSERT_EQ(keys(index), keys(plan));
    EXPECT_EQ(index[2].lastwave, "w1");
    EXPECT_EQ(index[0].nextwave, "w1");
    EXPECT_EQ(index[4].nextwave, "w3");
    EXPECT_TRUE(index[8].has_nextwave);
    // No wave follows end, so its field is present but empty. For w1 and the jump the field is
    // absent, so has_nextwave has to be consulted before an empty value is read as "no wave
    // follows".
    EXPECT_EQ(index[8].nextwave, std::nullopt);
    EXPECT_FALSE(index[1].has_nextwave);
    EXPECT_FALSE(index[2].has_nextwave);

    // Program positions differ from plan indexes by the jumps before them.
    EXPECT_EQ(compiler.settings()["w2"]["index"], 2);
    // w2 has position 2 but plan index 3, with one jump before it; end has 6 against 8, with two
    // jumps before it.
    EXPECT_EQ(compiler.settings()["end"]["index"], 6);
    // The caller's mapping carries them too.
    for (const auto& [name, pos] : std::vector<std::pair<std::string, int>>{{"w1", 1}, {"w2", 2}, {"i1", 3}, {"w3", 4}, {"w4", 5}}) {
        EXPECT_EQ(program[name]["index"], pos) << name;
    }
    // The emitted table and the jump entry both agree with the nine plan records: one entry came
    // out per record.
    EXPECT_EQ(jt.length(), 9);
    EXPECT_EQ(compiler.jumpEntry(), 9);
}

TEST_F(CompilerTest, FirstWaveIndex) {
    struct Case {
        const char* program;
        // In these cases this is the zero-based place of the wave in the program, plus one if no
        // segment has type nop. For the trig program that is 1 + 1 = 2.
        std::int64_t firstwave;
        // The place of the wave in the finished plan. In the last case it is 2 while firstwave is
        // 1, because n follows the implicit nop.
        std::int64_t planOfFirstWave;
    };
    const Case cases[] = {
        {R"({"w1": {"type": "wave"}})", 1, 1},
        {R"({"t": {"type": "trig"}, "w1": {"type": "wave"}})", 2, 2},
        // A nop segment named "nop" takes the implicit nop's place.
        {R"({"nop": {"type": "nop"}, "w1": {"type": "wave"}})", 1, 1},
        // Any other nop-typed segment also suppresses the +1 but stands in
        // the plan beside the implicit nop.
        {R"({"n": {"type": "nop"}, "w1": {"type": "wave"}})", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Compiler compiler(oneWave(), out);
        const auto jt = compiler.compile(Json::parse(c.program));
        EXPECT_EQ(jt._firstwave_index, c.firstwave);
        EXPECT_EQ(compiler.get_jtindex_by_segmentkey("w1"), c.planOfFirstWave);
    }
}

// The plan and index table are built before entries are emitted, so both can be inspected after
// the exception. The nop, trig and fiber can be emitted without a wave, but end cannot.
TEST_F(CompilerTest, ProgramWithoutWavesKeepsFirstWaveZeroAndFailsAtEnd) {
    Compiler compiler(oneWave(), out);
    const auto r = raised([&] { compiler.compile(Json::parse(R"({"t": {"type": "trig"}, "f": {"type": "fiber", "index-fiber": 0, "value": 1}})")); });
    EXPECT_EQ(r.kind, ErrorKind::Type);
    EXPECT_EQ(compiler.skelvin()._firstwave_index, 0);
    EXPECT_EQ(keys(compiler.jts()), (std::vector<std::string>{"nop", "t", "f", "end"}));
    for (const auto& record : compiler.jt_index()) {
        EXPECT_TRUE(record.has_nextwave);
        EXPECT_EQ(record.nextwave, std::nullopt);
    }
    EXPECT_EQ(compiler.skelvin().length(), 3) << "nop, trig and fiber were emitted before end failed";
}

// The key is already taken, so the generated end goes into that slot, third in the plan, and
// nothing follows w2. Standing between the two waves, it also keeps them from getting a jump.
TEST_F(CompilerTest, SegmentNamedEndIsReplacedInPlace) {
    Compiler compiler(SramAddressList{{"A", {64, 79}}, {"B", {88, 95}}}, out);
    Json program = Json::parse(R"({
        "w1": {"type": "wave", "waveType": "A"},
        "end": {"type": "trig"},
        "w2": {"type": "wave", "waveType": "B"}})");
    compiler.compile(program);
    EXPECT_EQ(keys(compiler.jts()), (std::vector<std::string>{"nop", "w1", "end", "w2"}));
    // The replacement is numbered 4, one past the three segments, although it stands at plan index
    // 2. The trig in the caller's program is not overwritten and gets 2.
    EXPECT_EQ(compiler.settings()["end"].dump(), R"({"type":"end","index":4})");
    EXPECT_EQ(program["end"]["index"], 2) << "the program's own end segment still gets its position";
}

// Without a waveType, wave a is looked up under its own key. The two inserted jumps move b to plan
// index 3 and c to 5, which are the targets in byte 7 of the jump entries.
TEST_F(CompilerTest, ThreeAdjacentWavesGetTwoJumpsAndMissingWaveTypeGivesNoneConnection) {
    Compiler compiler(SramAddressList{{"a", {64, 71}}, {"B", {72, 79}}, {"C", {80, 87}}}, out);
    // "a" has no waveType, so its jump's connection is none and the jump
    // leaves from the first fragment's address.
    const auto jt = compiler.compile(Json::parse(R"({
        "a": {"type": "wave"},
        "b": {"type": "wave", "waveType": "B"},
        "c": {"type": "wave", "waveType": "C"}})"));
    EXPECT_EQ(keys(compiler.jts()), (std::vector<std::string>{"nop", "a", "/*a->b*/", "b", "/*b->c*/", "c", "end"}));
    EXPECT_TRUE((*compiler.jts()[2].segment)["connection"].is_null());
    // Plan 2: jump from _sram_trigaddr 64 to S(B) 72, target b (3).
    EXPECT_EQ(entries(jt)[2], entry({0x40, 0, 0, 0x48, 0, 0, 0x0D, 3, 0}));
    // Plan 4: B ends at 79, C starts at 80: from + 1 = to, so from = to.
    EXPECT_EQ(entries(jt)[4], entry({0x50, 0, 0, 0x50, 0, 0, 0x0D, 5, 0}));
}

// The order of steps shows in what remains after the error. "counters" is removed first, then
// positions are written into the caller's program, and then the plan needs the type that x lacks.
// The first two effects stay, and no entry has been emitted.
TEST_F(CompilerTest, PlanFailuresLeaveTheCallersChangesAndNoEntries) {
    Compiler compiler(oneWave(), out);
    Json program = Json::parse(R"({"counters": [1, 2, 3, 4], "w1": {"type": "wave"}, "x": {"count": 1}})");
    const auto r = raised([&] { compiler.compile(program); });
    EXPECT_EQ(r.kind, ErrorKind::Key);
    EXPECT_EQ(r.message, "type");
    EXPECT_FALSE(program.contains("counters"));
    EXPECT_EQ(program["x"]["index"], 2);
    EXPECT_EQ(compiler.skelvin().length(), 0);

    // Here x is no object at all. That is noticed before positions are written, so even the valid
    // w1 gets no index.
    Json notMapping = Json::parse(R"({"w1": {"type": "wave"}, "x": [1, 2]})");
    const auto r2 = raised([&] { compiler.compile(notMapping); });
    EXPECT_EQ(r2.kind, ErrorKind::Attribute);
    EXPECT_FALSE(notMapping["w1"].contains("index")) << "nothing is completed";
    EXPECT_EQ(compiler.skelvin()._firstwave_index, 1);

    // Both steps need an object at the top level and raise the type error themselves when called
    // on their own.
    Json array = Json::array();
    EXPECT_EQ(raised([&] { compiler.check_complete(array); }).kind, ErrorKind::Type);
    EXPECT_EQ(raised([&] { compiler.pruning(array); }).kind, ErrorKind::Type);
}

// The program of the queries' examples: nop, w1 (A), t1, w2 (B), end; no
// adjacent waves, so plan indexes equal program positions.
class QueryTest : public CompilerTest {
protected:
    // The compiler is a member and exists before SetUp runs. Its tables stay filled after this
    // compile, and the queries below read them.
    void SetUp() override {
        CompilerTest::SetUp();
        compiler.compile(Json::parse(R"({
            "w1": {"type": "wave", "waveType": "A"},
            "t1": {"type": "trig"},
            "w2": {"type": "wave", "waveType": "B"}})"));
    }
    // The stream is inherited, so it is constructed before this initializer hands it over.
    Compiler compiler{SramAddressList{{"A", {64, 79}}, {"B", {88, 95}}}, out};
};

// Both searches begin at the named segment itself, so a wave finds itself in either direction. An
// unknown key gives the same empty result as a segment with no wave on that side.
TEST_F(QueryTest, NextAndLastWave) {
    EXPECT_EQ(compiler._get_nextwave("t1")->key, "w2");
    EXPECT_EQ(compiler._get_nextwave("w1")->key, "w1");
    EXPECT_EQ(compiler._get_nextwave("w1")->segment["waveType"], "A");
    EXPECT_FALSE(compiler._get_nextwave("end"));
    EXPECT_FALSE(compiler._get_nextwave("nowhere"));
    EXPECT_EQ(compiler._get_lastwave("t1")->key, "w1");
    EXPECT_EQ(compiler._get_lastwave("w2")->key, "w2");
    EXPECT_FALSE(compiler._get_lastwave("nop"));
    EXPECT_FALSE(compiler._get_lastwave("nowhere"));
}

// The lookups report a miss in different ways: -1 by segment key, 100 by wave name, and a key
// error by wave key or from _get_to_address. A caller has to test for the right one.
TEST_F(QueryTest, GapsOffsetsAndIndexes) {
    // The gap of t1 is one less than its offset of 1, so 0, and a wave with offset 0 has -1. The
    // nop has no last wave to measure from and raises a type error, while an unknown name raises a
    // key error.
    EXPECT_EQ(compiler._get_addr_gap_by_segname("t1"), 0);
    EXPECT_EQ(compiler._get_addr_gap_by_segname("w2"), -1);
    EXPECT_EQ(raised([&] { compiler._get_addr_gap_by_segname("nop"); }).kind, ErrorKind::Type);
    EXPECT_EQ(raised([&] { compiler._get_addr_gap_by_segname("nowhere"); }).kind, ErrorKind::Key);
    EXPECT_EQ(compiler._get_addr_offset_by_segname("t1"), 1);
    EXPECT_EQ(compiler.get_jtindex_by_segmentkey("nop"), 0);
    EXPECT_EQ(compiler.get_jtindex_by_segmentkey("nowhere"), -1);
    EXPECT_EQ(compiler.get_jtindex_by_wavename("B"), 3);
    EXPECT_EQ(compiler.get_jtindex_by_wavename("Z"), 100);
    EXPECT_EQ(compiler.get_jtindex_by_wavekey("t1"), 2);
    EXPECT_EQ(raised([&] { compiler.get_jtindex_by_wavekey("nowhere"); }).kind, ErrorKind::Key);
    EXPECT_EQ(compiler._get_to_address("B"), 95);
    EXPECT_EQ(raised([&] { compiler._get_to_address("Z"); }).kind, ErrorKind::Key);
}

TEST_F(QueryTest, LookupsByEntryIndex) {
    // Index 0 exists but has no wave before it, so a result comes back with both parts empty.
    // Index 42 lies outside the five entries and gives no result. Test the outer value before
    // looking inside.
    const auto before = compiler.get_realtime_lastwave_by_jts(0);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->segment);
    EXPECT_FALSE(before->record);
    const auto atTrig = compiler.get_realtime_lastwave_by_jts(2);
    ASSERT_TRUE(atTrig && atTrig->record);
    EXPECT_EQ(atTrig->record->key, "w1");
    EXPECT_FALSE(compiler.get_realtime_lastwave_by_jts(42));

    EXPECT_EQ((*compiler.get_segment_by_jtindex(2))["type"], "trig");
    EXPECT_FALSE(compiler.get_segment_by_jtindex(42));
    EXPECT_EQ((*compiler.get_nextwave_by_jtindex(2))["waveType"], "B");
    EXPECT_EQ((*compiler.get_nextwave_by_jtindex(1))["waveType"], "A");
    EXPECT_FALSE(compiler.get_nextwave_by_jtindex(4)) << "nothing follows end";
    EXPECT_EQ((*compiler.get_lastwave_by_jts(2))["waveType"], "A");
    EXPECT_EQ((*compiler.get_lastwave_by_jtindex(4))["waveType"], "B");
    EXPECT_FALSE(compiler.get_lastwave_by_jts(0));
    // This returns the key of the entry at the index, so 2 gives t1 although the last wave at that
    // point is w1.
    EXPECT_EQ(compiler.get_lastwave_setmentkey_by_jtindex(2), "t1");
    EXPECT_EQ(compiler.get_lastwave_setmentkey_by_jts(3), "w2");
    EXPECT_FALSE(compiler.get_lastwave_setmentkey_by_jts(42));
}

// B is found at index 2, the record of t1 that precedes it, and not at 3 where the wave itself
// stands. A name without a match gives 100.
TEST_F(QueryTest, NextWaveNameSkipsTheFirstAndLastRecords) {
    // Records: nop (next w1), w1, t1 (next w2), w2, end (next none). nop is
    // the first record, so A is never found through it.
    EXPECT_EQ(compiler.get_jtindex_by_nextwavename("A"), 100);
    EXPECT_EQ(compiler.get_jtindex_by_nextwavename("B"), 2);
    EXPECT_EQ(compiler.get_jtindex_by_nextwavename("Z"), 100);
}

}  // namespace
}  // namespace compiler_test
