// The current slow-DAC editor: channel check, encoding, setters, compile.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/yarro/wendrake.hpp>

namespace fy = ferrask::yarro;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using ferrask::Options;
using V = std::vector<double>;

namespace {

TEST(BiasEncode, VoltsToSigned20BitCodes) {
    struct Case {
        double volts;
        std::int64_t code;
    };
    // One code is about 9.5 microvolts, so 1e-5 V gives 1 and 1e-6 V gives 0. The two signs do not
    // mirror each other: 1 V gives 104857 but -1 V gives -104858, and 5 V stops at 524287, the
    // largest signed 20-bit value, while -5 V reaches -524288.
    for (const Case c : {Case{5, 524287}, Case{-5, -524288}, Case{0, 0}, Case{1, 104857}, Case{-1, -104858},
                         Case{2.5, 262144}, Case{-2.5, -262144}, Case{0.5, 52429}, Case{-0.5, -52429},
                         Case{1e-5, 1}, Case{1e-6, 0}, Case{2.0, 209715}})
        EXPECT_EQ(fy::biasEncode(c.volts), c.code) << c.volts;
}

TEST(BiasEncode, LevelsOutsideTheDacRangeAreRefused) {
    // 5.0000001 is far less than one code past the limit, yet it is refused and not clipped. NaN
    // needs care in the range check: it compares false with both limits, so a test for "below -5
    // or above 5" would let it through.
    for (double bad : {5.0000001, -5.0000001, 7.2, -100.0, std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_THROW(fy::biasEncode(bad), ferrask::ValueError) << bad;
}

class Editor : public ::testing::Test {
protected:
    // Runs after the members are built, so the sink sees what the setters log but nothing from the
    // editor's constructor.
    void SetUp() override { log->addHandler(sink); }

    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("yarro-editor-test", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    fy::YarroEditor ed{Options{{"logger", log}}};
};

TEST_F(Editor, TakesTheGivenLoggerAndSetsItsLevel) {
    EXPECT_EQ(ed.logger(), log);
    // The logger was created at debug, so info comes from the editor: without a log_level option
    // it still changes the level of the logger it is given.
    EXPECT_EQ(log->level(), fp::levels::info);
    auto other = std::make_shared<fp::Logger>("yarro-editor-test2", fp::levels::debug);
    fy::YarroEditor quiet(Options{{"logger", other}, {"log_level", "ERROR"}});
    EXPECT_EQ(other->level(), fp::levels::error);
    EXPECT_THROW(fy::YarroEditor(Options{{"logger", other}, {"log_level", "LOUD"}}), ferrask::ValueError);
}

TEST_F(Editor, ChannelsOutsideOneToEightAreLoggedAndSkipped) {
    ed.setBias(9, 1.0);
    ed.setMode(0, 2);
    ed.setDynamicBias(-3, V{1.0}, V{10});
    ed.setOutput(100, false);
    EXPECT_TRUE(sink->contains("[setBias]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("[setMode]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("[setDynamicBias]: 通道值参数值[-3]超出范围[1,8]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("[setOutput]: 通道值参数值[100]超出范围[1,8]，跳过过本次设置"));
    // The channel check has to come before any write, to the packet as well as to the state;
    // single_channel() also keeps its initial 1.
    EXPECT_EQ(ed.getRegistryContent(), Bytes(17, 0));
    EXPECT_EQ(ed.single_channel(), 1);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(ed.state().modes[k], 0);
        EXPECT_TRUE(ed.state().outputs[k]);
        EXPECT_FALSE(ed.state().dynamic_biases[k]);
    }
}

TEST_F(Editor, SetBiasPutsTheChannelInContinuousMode) {
    ed.setBias(3, 1.0);
    EXPECT_EQ(ed.state().modes[2], 2);
    EXPECT_EQ(ed.state().biases[2], 104857);
    // Here the setter fills the packet itself, with no separate register call: byte 0 is the
    // channel, counted from 1, byte 1 the mode and bytes 2 to 4 the level, low byte first.
    const Bytes reg = ed.getRegistryContent();
    EXPECT_EQ(reg[0], 3);
    EXPECT_EQ(reg[1], 2);
    EXPECT_EQ(Bytes(reg.begin() + 2, reg.begin() + 5), (Bytes{0x99, 0x99, 0x01}));
}

TEST_F(Editor, RegisterPacketDescribesTheLatestCallAndKeepsOtherFields) {
    ed.setBias(1, 2.0);
    // setMode rewrites bytes 0 and 1 and leaves the level bytes, so the packet now names channel 5
    // next to the 2 V set for channel 1.
    ed.setMode(5, 0);
    const Bytes reg = ed.getRegistryContent();
    EXPECT_EQ(reg[0], 5);
    EXPECT_EQ(reg[1], 0);
    EXPECT_EQ(Bytes(reg.begin() + 2, reg.begin() + 5), (Bytes{0x33, 0x33, 0x03}));  // 209715

    ed.setDynamicBias(2, V{1.0}, V{10}, 7);
    ed.setDynamicBias(4, V{1.0}, V{10}, 3);
    EXPECT_EQ(ed.getRegistryContent()[5], 3);
    EXPECT_EQ(ed.getRegistryContent()[0], 4);
}

TEST_F(Editor, SetDynamicBiasStagesCodesAndLengths) {
    ed.setDynamicBias(2, V{1.0, -1.0}, V{1000, 2000});
    EXPECT_EQ(ed.single_channel(), 2);
    EXPECT_EQ(ed.state().dynamic_biases[1], (std::vector<std::int64_t>{104857, -104858}));
    EXPECT_EQ(ed.state().dynamic_time_lens[1], (V{1000, 2000}));
    EXPECT_EQ(ed.state().modes[1], 1);
    const Bytes reg = ed.getRegistryContent();
    EXPECT_EQ(reg[0], 2);
    EXPECT_EQ(reg[1], 1);
    // The trigger count takes three bytes and is zero when left out, which is why 0x1000000 is
    // refused as a count elsewhere in these tests.
    EXPECT_EQ(Bytes(reg.begin() + 5, reg.begin() + 8), (Bytes{0, 0, 0}));
}

TEST_F(Editor, RefusedSettingsChangeNothing) {
    ed.setBias(2, 1.0);
    ed.setDynamicBias(3, V{0.5}, V{100}, 2);
    const Bytes reg = ed.getRegistryContent();
    // A copy, not a reference, since plain auto drops it; otherwise the comparisons below would
    // check the state against itself.
    const auto state = ed.state();

    EXPECT_THROW(ed.setBias(2, 5.5), ferrask::ValueError);
    EXPECT_THROW(ed.setBias(2, std::nan("")), ferrask::ValueError);
    // The first level is valid and the second is not, so the whole list must be encoded before any
    // of it is stored.
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0, 6.0}, V{10, 10}), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0}, V{10, 10}), ferrask::ValueError);  // fewer levels
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0, 1.0}, V{10, -1}), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0}, V{HUGE_VAL}), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0}, V{10}, -1), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(4, V{1.0}, V{10}, 0x1000000), ferrask::ValueError);
    EXPECT_THROW(ed.setMode(4, 256), ferrask::OverflowError);
    EXPECT_THROW(ed.setMode(4, -1), ferrask::OverflowError);

    EXPECT_EQ(ed.getRegistryContent(), reg);
    // Still 3, from the last accepted sequence, although the refused calls named channels 2 and 4.
    EXPECT_EQ(ed.single_channel(), 3);
    EXPECT_EQ(ed.state().modes, state.modes);
    EXPECT_EQ(ed.state().biases, state.biases);
    EXPECT_EQ(ed.state().dynamic_biases, state.dynamic_biases);
    EXPECT_EQ(ed.state().dynamic_time_lens, state.dynamic_time_lens);
    // Extra levels stay accepted.
    EXPECT_NO_THROW(ed.setDynamicBias(4, V{1.0, 2.0}, V{10}));
}

TEST_F(Editor, SetOutputOffAlsoTurnsTheModeOff) {
    ed.setBias(4, 1.0);
    // Moves the packet on to channel 6 with a count of 9 but leaves the level bytes from channel
    // 4. The checks at the end depend on both surviving the setOutput calls.
    ed.setDynamicBias(6, V{0.0}, V{0}, 9);
    // Switching on does not touch the mode. Switching off sets it to 0, and switching on again has
    // no stored mode to go back to.
    ed.setOutput(4, true);
    EXPECT_EQ(ed.state().modes[3], 2);
    ed.setOutput(4, false);
    EXPECT_FALSE(ed.state().outputs[3]);
    EXPECT_EQ(ed.state().modes[3], 0);
    const Bytes reg = ed.getRegistryContent();
    EXPECT_EQ(reg[0], 4);
    EXPECT_EQ(reg[1], 0);
    EXPECT_EQ(Bytes(reg.begin() + 2, reg.begin() + 5), (Bytes{0x99, 0x99, 0x01}));  // last static bias
    EXPECT_EQ(reg[5], 9);
}

TEST_F(Editor, ResetClearsTheListsButNotSingleChannelOrPackets) {
    ed.setDynamicBias(6, V{1.0}, V{100});
    const Bytes reg = ed.getRegistryContent();
    ed.reset();
    EXPECT_EQ(ed.single_channel(), 6);
    EXPECT_FALSE(ed.state().dynamic_biases[5]);
    EXPECT_EQ(ed.state().modes[5], 0);
    EXPECT_EQ(ed.getRegistryContent(), reg);
}

// ---- compile

TEST_F(Editor, WorkedExampleCompilesToTwentySevenBytesInOnePacketTaggedThree) {
    ed.setDynamicBias(1, V{1.0, -1.0}, V{1000, 2000});
    ed.setDynamicBias(3, V{2.5}, V{1500});
    const fy::TimeTable expected = {{0, {{1, 104857}, {3, 262144}}}, {1000, {{1, -104858}}}, {3000, {}}};
    // Built from the state directly because the editor's own makeTimeTable() resets it, and
    // compile() would then find nothing. Channel 3 ends at 1500 without a row: an end gets one
    // only when it is the last of all, here 3000.
    EXPECT_EQ(fy::buildTimeTable(ed.state()), expected);
    ASSERT_TRUE(ed.compile());
    // Nine words of three bytes, low byte first, the operation in the top four bits and a 20-bit
    // operand below. 0x119999 sets channel 1 to 0x19999, 0xC00005 is the output mask for channels
    // 1 and 3, and 0xD00019 waits 25 cycles of 40 ns, which is 1000 ns. -104858 becomes 0xE6666 in
    // 20 bits.
    const Bytes table = {0x00, 0x00, 0x00, 0x99, 0x99, 0x11, 0x00, 0x00, 0x34, 0x05, 0x00, 0xC0, 0x19, 0x00,
                         0xD0, 0x66, 0x66, 0x1E, 0x01, 0x00, 0xC0, 0x32, 0x00, 0xD0, 0x00, 0x00, 0xF0};
    EXPECT_EQ(ed.getMemroyContent(), table);
    auto packets = ed.memroyContentIter();
    auto p = packets.next();
    ASSERT_TRUE(p);
    // One leading byte and 768 of table; a shorter table is padded with zeros.
    ASSERT_EQ(p->size(), 769u);
    EXPECT_EQ((*p)[0], 3);
    EXPECT_EQ(Bytes(p->begin() + 1, p->begin() + 28), table);
    EXPECT_EQ(Bytes(p->begin() + 28, p->end()), Bytes(741, 0));
    EXPECT_FALSE(packets.next());
}

TEST_F(Editor, CompileConsumesTheStagedState) {
    ed.setBias(2, 1.0);
    ed.setDynamicBias(1, V{1.0}, V{100});
    ASSERT_TRUE(ed.compile());
    EXPECT_FALSE(ed.state().dynamic_biases[0]);
    // Static levels go too, not just the sequences, so a caller who wants the same settings again
    // must stage them again.
    EXPECT_EQ(ed.state().biases[1], 0);
    EXPECT_EQ(ed.state().modes[0], 0);
    EXPECT_FALSE(ed.compile());
    EXPECT_TRUE(ed.getMemroyContent().empty());
    EXPECT_FALSE(ed.memroyContentIter().next());
}

TEST_F(Editor, TimeTables) {
    using T = fy::TimeTable;
    struct Step {
        std::int64_t ch;
        V biases;
        V lens;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        T table;
    };
    // When steps of one channel share a start time the last one wins: in the middle-step case the
    // second 0.5 V and the -0.5 V both start at 400, and -52429 stays. A step that starts at the
    // overall end is dropped, as 2.0 V at 100 is, because the end row stays empty.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"empty lists", {{2, {}, {}}}, {}},
        {"one step", {{4, {1.0}, {400}}}, {{0, {{4, 104857}}}, {400, {}}}},
        {"zero-length only step", {{4, {1.0}, {0}}}, {{0, {}}}},
        {"zero-length middle step", {{5, {0.5, 0.5, -0.5}, {400, 0, 800}}}, {{0, {{5, 52429}}}, {400, {{5, -52429}}}, {1200, {}}}},
        {"trailing zero-length step", {{2, {1.0, 2.0}, {100, 0}}}, {{0, {{2, 104857}}}, {100, {}}}},
        {"staged 2 then 1", {{2, {1.0}, {100}}, {1, {-1.0}, {100}}}, {{0, {{1, -104858}, {2, 104857}}}, {100, {}}}},
        {"integer and real lengths meet", {{1, {1.0, 0.0}, {50, 10}}, {2, {0.0, 1.0}, {50.0, 5}}},
         {{0, {{1, 104857}, {2, 0}}}, {50, {{1, 0}, {2, 104857}}}, {60, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fy::YarroEditor e(Options{{"logger", log}});
        for (const auto& s : c.steps) e.setDynamicBias(s.ch, s.biases, s.lens);
        EXPECT_EQ(e.makeTimeTable(), c.table);
        EXPECT_FALSE(e.state().dynamic_time_lens[0]);  // makeTimeTable resets
    }
}

TEST_F(Editor, OutputMaskNamesTheChannelsSetAtThatTime) {
    ed.setDynamicBias(2, V{1.0}, V{100});
    ed.setDynamicBias(1, V{1.0}, V{100});
    ed.setDynamicBias(8, V{1.0}, V{40});
    ASSERT_TRUE(ed.compile());
    const auto& rows = ed.opt_table().opt_table();
    // Channel 8's shorter step adds no time; the end at 100 ns is 2.5 cycles, 2 after rounding to even.
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {0, 0}, {1, 104857}, {2, 104857}, {8, 104857}, {12, 0x83}, {13, 2}, {15, 0}};
    EXPECT_EQ(rows, expected);
}

TEST_F(Editor, SingleZeroLengthStepCompilesToNopAndFinal) {
    ed.setDynamicBias(7, V{1.0}, V{0});
    // Start and end fall on the same empty row, so no OUTPUT or DELAY is written. That still
    // counts as a program and compile() returns true, unlike with nothing staged.
    ASSERT_TRUE(ed.compile());
    EXPECT_EQ(ed.getMemroyContent(), (Bytes{0, 0, 0, 0, 0, 0xF0}));
}

// Program of `steps` one-microsecond steps on channel 1, with `long_steps`
// of them just over one DELAY word each, so their delay takes two words.
std::size_t compiledWords(fy::YarroEditor& e, std::size_t steps, std::size_t long_steps) {
    V levels(steps, 1.0), lens(steps, 1000.0);
    // A DELAY operand holds at most 0xFFFFF cycles, so one cycle more needs a second word.
    // long_steps must not exceed steps, or this writes past the end of lens.
    for (std::size_t i = 0; i < long_steps; ++i) lens[i] = 40.0 * (0xFFFFF + 1);
    e.setDynamicBias(1, levels, lens);
    // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(e.compile());
    return e.getMemroyContent().size() / 3;
}

TEST_F(Editor, TablesOfExactly768And771Bytes) {
    {
        // 1 NOP + 84 x (code, OUTPUT) + 84 delays (+2 split words) + FINAL = 256 words.
        fy::YarroEditor e(Options{{"logger", log}});
        ASSERT_EQ(compiledWords(e, 84, 2), 256u);
        auto packets = e.memroyContentIter();
        auto p = packets.next();
        ASSERT_TRUE(p);
        EXPECT_EQ(Bytes(p->begin() + 1, p->end()), e.getMemroyContent());
        // A table that fills its packet to the last byte must not be followed by an empty one.
        EXPECT_FALSE(packets.next());
    }
    {
        fy::YarroEditor e(Options{{"logger", log}});
        // 1 + 85 * 3 + 1 = 257 words, one more than a packet holds, so the second packet carries
        // FINAL and padding.
        ASSERT_EQ(compiledWords(e, 85, 0), 257u);
        auto packets = e.memroyContentIter();
        ASSERT_TRUE(packets.next());
        auto second = packets.next();
        ASSERT_TRUE(second);
        EXPECT_EQ(Bytes(second->begin() + 1, second->begin() + 4), (Bytes{0, 0, 0xF0}));
        EXPECT_EQ(Bytes(second->begin() + 4, second->end()), Bytes(765, 0));
        EXPECT_EQ((*second)[0], 1);
        EXPECT_FALSE(packets.next());
    }
}

// The editors compile from a flat list of steps; it must give exactly what
// the time table gives, over sequences that meet at shared times, repeat a
// channel at one time (zero lengths), end together, need several delay
// words, or leave some channels without steps.
TEST(CompileState, MatchesTheTimeTableCompile) {
    // The fixed seed gives the same 300 states on each run, so a round number from a failure can
    // be replayed.
    std::mt19937 rng(7);
    // Repeated values raise the odds of zero lengths and shared times. The last entry is 41943041
    // cycles, more than 40 full operands, so it needs at least 41 DELAY words.
    const std::vector<double> lengths = {0, 0, 40, 100, 100, 250.5, 1000, 41943041.0 * 40};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        fy::ChannelState state;
        for (std::size_t ch = 0; ch < state.dynamic_time_lens.size(); ++ch) {
            // Leaves the channel without lists at all, which differs from the empty lists that n
            // == 0 stages below.
            if (rng() % 3 == 0) continue;
            std::vector<double> lens;
            std::vector<std::int64_t> codes;
            const std::size_t n = rng() % 12;
            for (std::size_t j = 0; j < n; ++j) {
                lens.push_back(lengths[rng() % lengths.size()]);
                // The cast comes before the subtraction because rng() is unsigned: 0 - 1000 would
                // wrap instead of giving -1000.
                codes.push_back(static_cast<std::int64_t>(rng() % 2000) - 1000);
            }
            // Sometimes one more code than lengths, as a caller may stage.
            if (rng() % 4 == 0) codes.push_back(5);
            state.dynamic_time_lens[ch] = lens;
            state.dynamic_biases[ch] = codes;
        }
        fy::OperationTable viaMaps, flat;
        const bool a = fy::compileTimeTable(viaMaps, fy::buildTimeTable(state));
        const bool b = fy::compileState(flat, state);
        // The return values must agree as well, including for states with no steps, where no table
        // is made.
        ASSERT_EQ(a, b);
        ASSERT_EQ(viaMaps.opt_table(), flat.opt_table());
        ASSERT_EQ(viaMaps.getOptTableBytes(), flat.getOptTableBytes());
    }
    // Two lengths with one code cannot be staged through setDynamicBias, which refuses it, so the
    // state is filled by hand. compileState must throw instead of reading past the codes.
    fy::ChannelState broken;
    broken.dynamic_time_lens[2] = std::vector<double>{1, 2};
    broken.dynamic_biases[2] = std::vector<std::int64_t>{1};
    fy::OperationTable t;
    EXPECT_THROW(fy::compileState(t, broken), ferrask::IndexError);
}

}  // namespace
