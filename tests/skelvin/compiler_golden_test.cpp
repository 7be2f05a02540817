// One program that uses every segment type, its jump table worked out by
// hand from the compiler's rules. The working is kept beside each entry.

#include "skelvin/compiler_fixture.hpp"

namespace compiler_test {
namespace {

// Fragments as an Sram lays them out from BaseAddress 64 at 8 samples per
// address: A 128 samples, B 96, C 64, each followed by its blank.
//   S(A) 64  L(A) 79    blank_A 80..87
//   S(B) 88  L(B) 99    blank_B 100..107
//   S(C) 108 L(C) 115   blank_C 116..123
const SramAddressList kFragments{{"A", {64, 79}},   {"blank_A", {80, 87}},   {"B", {88, 99}},
                                 {"blank_B", {100, 107}}, {"C", {108, 115}}, {"blank_C", {116, 123}}};

const char* kProgram = R"({
    "counters": [1, 256, 65536, 16777216],
    "i0": {"type": "idle", "count": 10, "marker": 0},
    "wA": {"type": "wave", "waveType": "A", "count": 3, "dds": [1000, 90]},
    "wB": {"type": "wave", "waveType": "B", "count": 5, "dds": [2000, 45]},
    "cy": {"type": "cycle", "toSeg": "wA", "count": 2},
    "f1": {"type": "fiber", "index-fiber": 1, "value": 7, "marker": 1},
    "t1": {"type": "trig"},
    "ck": {"type": "check", "daisyChain": 2, "n": 1, "feedback_ID": 3, "toSeg": "i2"},
    "i2": {"type": "idle", "count": 100, "marker": 1},
    "wC": {"type": "wave", "waveType": "C", "count": 3},
    "jp": {"type": "jump", "fromSeg": "wC", "toSeg": "wA"},
    "n2": {"type": "nop"},
    "ok": {"type": "checkOK"}
})";

// Program positions I (written into "index"): nop 0, i0 1, wA 2, wB 3, cy 4,
// f1 5, t1 6, ck 7, i2 8, wC 9, jp 10, n2 11, ok 12, end 13.
//
// First-wave index: wA is the program's second segment (place 1) and no
// nop-typed segment precedes it, so 1 + 1 = 2.
//
// Entry plan P (wA and wB are adjacent, so /*wA->wB*/ goes between them;
// every later plan index is I + 1). No count is 0, so entry index = P.
//   nop 0, i0 1, wA 2, /*wA->wB*/ 3, wB 4, cy 5, f1 6, t1 7, ck 8, i2 9,
//   wC 10, jp 11, n2 12, ok 13, end 14
// waveoffsets: nop 0, i0 1, wA 0, jump 1, wB 0, cy 1, f1 2, t1 3, ck 4,
//   i2 5, wC 0, jp 1, n2 2, ok 3, end 4
//
// lastFrom is the compiler's last from-address, none at the start.
const std::vector<Entry> kExpected{
    // 0 nop: _sram_trigaddr = S(A) = 64; NOP at 64 - first-wave index 2 = 62.
    entry({0x3E, 0, 0, 0x3E, 0, 0, 0x05, 0, 0}),
    // 1 i0: no wave before it; next wave wA at P 2: a = 64 - (2 - 1) = 63.
    //   IDLE word 10 << 4 = 0xA0. Marker 0 recorded at 63. lastFrom stays none.
    entry({0x3F, 0, 0, 0x3F, 0, 0, 0xA0, 0, 0}),
    // 2 wA: count 3 -> slot 0. CYCLE from L(A) 79 to S(A) 64, target P(wA) 2,
    //   byte 6 = 0 * 16 + 0xB. DDS (1000, 90) at entry 2. lastFrom 79.
    entry({0x4F, 0, 0, 0x40, 0, 0, 0x0B, 2, 0}),
    // 3 /*wA->wB*/: connection "A" -> from L(A) + 0 = 79; to S(B) 88
    //   (79 + 1 != 88, kept); JUMP to P(wB) 4. lastFrom 79.
    entry({0x4F, 0, 0, 0x58, 0, 0, 0x0D, 4, 0}),
    // 4 wB: count 5 -> slot 1. CYCLE 99 -> 88, target 4, byte 6 = 0x1B.
    //   DDS (2000, 45) at entry 4. lastFrom 99.
    entry({0x63, 0, 0, 0x58, 0, 0, 0x1B, 4, 0}),
    // 5 cy: target wA is a wave, W = A. Last wave before cy is wB:
    //   gap = P(cy) 5 - P(wB) 4 - 1 = 0, from = L(B) 99 + 0 + 1 = 100.
    //   to = S(A) 64 - (P(wA) 2 - I(wA) 2) = 64. count 2 -> slot 2.
    //   REALCYCLE byte 6 = 2 * 16 + 0xE = 0x2E, target P(wA) 2. lastFrom 100.
    entry({0x64, 0, 0, 0x40, 0, 0, 0x2E, 2, 0}),
    // 6 f1: a = lastFrom + 1 = 101 (lastFrom 101). FIBER1 word 7 << 4 | 7.
    //   Marker 1 at 101.
    entry({0x65, 0, 0, 0x65, 0, 0, 0x77, 0, 0}),
    // 7 t1: a = 102 (lastFrom 102). TRIG.
    entry({0x66, 0, 0, 0x66, 0, 0, 0x02, 0, 0}),
    // 8 ck: target i2 is idle: W = waveType of the next wave (wC) = C, jump
    //   index P(i2) = 9. from: last wave wB, gap = 8 - 4 - 1 = 3,
    //   from = 99 + 3 + 1 = 103. to = S(C) 108 - (P(i2) 9 - I(i2) 8) = 107.
    //   Byte 6 = 2 * 16 + 1 * 8 + 1 = 0x29; the feedback ID is not stored with
    //   8-bit targets. lastFrom = 103 - 1 = 102; pending patch under "i2".
    //   Compiling i2 later rewrites the to-address to 104 - 1 = 103.
    entry({0x67, 0, 0, 0x67, 0, 0, 0x29, 9, 0}),
    // 9 i2: last wave up to P 9 is wB (P 4): a = L(B) 99 + 9 - 4 = 104.
    //   IDLE word 100 << 4 = 0x640. Marker 1 at its own address 104.
    //   lastFrom stays 102.
    entry({0x68, 0, 0, 0x68, 0, 0, 0x40, 0x06, 0}),
    // 10 wC: count 3 -> slot 0 again. CYCLE 115 -> 108, target P(wC) 10.
    //   DDS (0, 0) at entry 10. lastFrom 115.
    entry({0x73, 0, 0, 0x6C, 0, 0, 0x0B, 10, 0}),
    // 11 jp: target wA is a wave: to-wave A; fromSeg wC is a wave: from-wave
    //   C; no connection: offset = waveoffset(jp) 1 - 1 = 0, from = 115;
    //   to = S(A) 64. JUMP to P(wA) 2. lastFrom 115.
    entry({0x73, 0, 0, 0x40, 0, 0, 0x0D, 2, 0}),
    // 12 n2: every nop builds the same entry: 64 - 2 = 62.
    entry({0x3E, 0, 0, 0x3E, 0, 0, 0x05, 0, 0}),
    // 13 ok: END at the final END's address: last wave before "end" is wC,
    //   a = L(C) 115 + P(end) 14 - P(wC) 10 = 119. lastFrom 120.
    entry({0x77, 0, 0, 0x77, 0, 0, 0x0F, 0, 0}),
    // 14 end: the same address, 119.
    entry({0x77, 0, 0, 0x77, 0, 0, 0x0F, 0, 0}),
};

TEST_F(CompilerTest, GoldenProgramWithEverySegmentType) {
    Compiler compiler(kFragments, out);
    Json program = Json::parse(kProgram);
    const auto jt = compiler.compile(program);

    EXPECT_EQ(jt._firstwave_index, 2);
    const auto got = entries(jt);
    ASSERT_EQ(got.size(), kExpected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], kExpected[i]) << "entry " << i << " (" << compiler.jts()[i].key << ")";
    }
    // Slots 0..2 hold the counts 3, 5, 2; slot 3 is padding.
    EXPECT_EQ(jt.counters(), (std::array<std::int64_t, 4>{3, 5, 2, 1}));
    const auto image = jt.getSkelvinContent();
    ASSERT_EQ(image.size(), 16u + 576u);
    const ferrask::Bytes header{3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), image.begin()));

    EXPECT_EQ(compiler.get_marker_settings(),
              (MarkerSettings{{1, MarkerSetting{63, 0}}, {6, MarkerSetting{101, 1}}, {9, MarkerSetting{104, 1}}}));

    DdsLoadArgs loaded;
    compiler.set_dds([&](const DdsLoadArgs& args) { loaded = args; }, 2);
    EXPECT_EQ(loaded.channel, 2);
    EXPECT_EQ(loaded.entry_list, (std::vector<std::int64_t>{2, 4, 10}));
    EXPECT_EQ(loaded.dds_list, (std::vector<Json>{1000, 2000, 0}));
    EXPECT_EQ(loaded.dds_phases, (std::vector<Json>{90, 45, 0}));

    EXPECT_FALSE(program.contains("counters"));
    EXPECT_EQ(program["ok"]["index"], 12);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace compiler_test
