// Stepping a jump-table program over an in-memory SRAM table: the sample
// timeline, the events and the loop bounds.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ferrask/platform/config.hpp>
#include "simulator_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include "support/gtest/expect_error.hpp"

namespace ts = ferrask::testsupport;
using namespace ferrask;
using namespace ferrask::skelvin;

namespace {

// Runs small jump-table programs over an SRAM table whose values reveal their address, and checks
// which addresses play, when events fire and what state is left. Apart from NOP, which skips
// ahead, an entry plays from the current position up to its own address and then sets the position
// and the next entry. One address takes 4 ns, as eight points 0.5 ns apart. The timer and
// unfinished loop counts live on in the simulator between runs, while the position restarts at 0
// with a pass. Tests of very long programs lower the limits before calling run.
class SimulatorRun : public SimulatorFiles {
protected:
    // Row a holds a*10 + j, so every played point tells its address.
    static std::vector<SramRow> numberedTable(int rows = 128) {
        // With j at most 7, the values of two rows never overlap. They must also fit 16 bits,
        // which holds up to row 3276: 32760 + 7 = 32767.
        std::vector<SramRow> t(static_cast<std::size_t>(rows));
        for (int a = 0; a < rows; ++a) {
            for (int j = 0; j < 8; ++j) t[static_cast<std::size_t>(a)][static_cast<std::size_t>(j)] =
                static_cast<std::int16_t>(a * 10 + j);
        }
        return t;
    }

    static simulator make(std::initializer_list<Entry> entries, std::vector<SramRow> table = numberedTable(),
                          std::array<std::int64_t, 4> counters = {1, 1, 1, 1}) {
        Skelvin p;
        // A limit of 1, the default here, lets a CYCLE fall through on its first arrival, so
        // looping tests pass their own limits.
        p.setCounters({counters[0], counters[1], counters[2], counters[3]});
        for (const auto& e : entries) p.append(e);
        return simulator(std::move(table), std::move(p));
    }

    // The SRAM addresses a timeline played, one per 8 points (checked to be
    // whole rows of the numbered table, evenly timed).
    static std::vector<int> addresses(const std::vector<SamplePoint>& data) {
        std::vector<int> out;
        EXPECT_EQ(data.size() % 8, 0u);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            // Integer division drops the sample number: 703 / 10 = 70. Rows past the table play
            // zeros and would fail the value check below, so callers keep to addresses inside the
            // table.
            const int a = data[i].value / 10;
            for (std::size_t j = 0; j < 8; ++j) {
                EXPECT_EQ(data[i + j].value, a * 10 + static_cast<int>(j));
                EXPECT_DOUBLE_EQ(data[i + j].time_ns, data[i].time_ns + 0.5 * static_cast<double>(j));
            }
            out.push_back(a);
        }
        return out;
    }

    static Entry raw(std::int64_t from, std::int64_t to, std::uint8_t b6, std::uint8_t b7, std::uint8_t b8) {
        // Each address is written low byte first in three bytes, and higher bits are cut off. The
        // last three bytes go in unchanged, which allows entries such as a counter index of 4.
        return Entry{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(from >> 8),
                     static_cast<std::uint8_t>(from >> 16), static_cast<std::uint8_t>(to),
                     static_cast<std::uint8_t>(to >> 8), static_cast<std::uint8_t>(to >> 16), b6, b7, b8};
    }

    Skelvin enc;  // encoders only
};

std::vector<int> range(int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

}  // namespace

TEST_F(SimulatorRun, ZeroPassesChangeNothing) {
    auto sim = make({enc.end(0, 0)});
    sim.reg({.numCycle = 0});
    const auto r = sim.run();
    EXPECT_TRUE(r.data_list.empty());
    EXPECT_TRUE(r.tip_list.empty());
    EXPECT_EQ(sim.timer, 0.0);
    EXPECT_EQ(sim.jumpEntry, 0);
    EXPECT_EQ(sim.sramPointer, 0);
}

TEST_F(SimulatorRun, EndOnlyProgramTwoPasses) {
    auto sim = make({enc.end(0, 0)}, std::vector<SramRow>(64, SramRow{}));
    sim.reg({.numCycle = 2});
    const auto r = sim.run();
    ASSERT_EQ(r.data_list.size(), 16u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(r.data_list[j], (SamplePoint{0.5 * j, 0}));
    EXPECT_DOUBLE_EQ(r.data_list[8].time_ns, 4.0);
    // The second pass starts again at address 0 but keeps the timer, so its END comes one address
    // later, at 8 ns.
    EXPECT_EQ(r.tip_list, (std::vector<Event>{{4.0, "End", EventKind::END}, {8.0, "End", EventKind::END}}));
    EXPECT_EQ(static_cast<int>(EventKind::END), 3);
    EXPECT_EQ(sim.sramPointer, 2);  // END moves two on
    EXPECT_EQ(sim.jumpEntry, 1);
}

TEST_F(SimulatorRun, NopSkipsToItsAddressAndTrigPlaysNothingBehindThePosition) {
    // NOP at 70: nothing before 70 plays; 70 once; then on at 71.
    // TRIG at 73 -> 75; a TRIG at 74 (below 76) plays nothing but fires.
    auto sim = make({enc.nop(70), enc.trig(73, 75), enc.trig(74, 80), enc.end(81, 81)});
    const auto r = sim.run();
    EXPECT_EQ(addresses(r.data_list), concat({{70}, range(71, 73), range(81, 81)}));
    ASSERT_EQ(r.tip_list.size(), 3u);
    EXPECT_EQ(r.tip_list[0], (Event{16.0, "TRIG", EventKind::TRIG}));
    // Addresses 70 to 73 take 16 ns. The second TRIG shares that time since it plays nothing, yet
    // its second address still moves the position on to 81.
    EXPECT_EQ(r.tip_list[1], (Event{16.0, "TRIG", EventKind::TRIG}));
    EXPECT_EQ(r.tip_list[2], (Event{20.0, "End", EventKind::END}));
}

TEST_F(SimulatorRun, JumpToItselfIsCutAfterFiftyArrivals) {
    auto sim = make({enc.jump(0, 3, 3), enc.end(3, 3)});
    sim.reg({.numCycle = 2});
    const auto r = sim.run();
    // Per pass: 0..3 once, address 3 on the 49 jumps back, and 3 for END.
    const auto pass = concat({range(0, 3), std::vector<int>(49, 3), {3}});
    EXPECT_EQ(addresses(r.data_list), concat({pass, pass}));
    ASSERT_EQ(r.tip_list.size(), 4u);
    const std::string text = "JUMP：检测到[Jump Entry:0]处有死循环JUMP指令，循环50次跳出";
    // The event is stamped on the fiftieth arrival, after 4 + 49 = 53 addresses or 212 ns. The
    // position is then the jump's destination 3, not 4, so END at 3 plays that address once more.
    EXPECT_EQ(r.tip_list[0], (Event{53 * 4.0, text, EventKind::JUMP}));
    EXPECT_EQ(r.tip_list[1].kind, EventKind::END);
    // The guard re-arms: the second pass loops 49 times again.
    EXPECT_EQ(r.tip_list[2], (Event{(54 + 53) * 4.0, text, EventKind::JUMP}));
}

TEST_F(SimulatorRun, ForwardJumpSkipsEntries) {
    auto sim = make({enc.jump(2, 1, 4), enc.trig(5, 5), enc.end(6, 6)});
    const auto r = sim.run();
    // The jump plays up to address 1 and goes on in entry 2 from address 4, so the TRIG between
    // them never fires. A jump followed normally leaves no event of its own.
    EXPECT_EQ(addresses(r.data_list), concat({range(0, 1), range(4, 6)}));
    ASSERT_EQ(r.tip_list.size(), 1u);
    EXPECT_EQ(r.tip_list[0].kind, EventKind::END);
}

TEST_F(SimulatorRun, CycleOnLimitThreePlaysTheLoopThreeTimes) {
    auto sim = make({enc.trig(1, 2), enc.cycle(1, 2, 4, 3), enc.end(6, 6)}, numberedTable(), {1, 1, 3, 1});
    const auto r = sim.run();
    // TRIG plays 0..1 and goes on at 3; CYCLE at 4 back to 3 twice, then on at 5.
    EXPECT_EQ(addresses(r.data_list), concat({range(0, 1), range(3, 4), range(3, 4), range(3, 4), range(5, 6)}));
    EXPECT_EQ(sim.counters, (std::array<std::int64_t, 4>{0, 0, 0, 0}));
}

TEST_F(SimulatorRun, CycleLimitOfOneNeverJumps) {
    auto sim = make({enc.cycle(0, 0, 2, 2), enc.end(4, 4)});
    EXPECT_EQ(addresses(sim.run().data_list), concat({range(0, 2), range(3, 4)}));
}

TEST_F(SimulatorRun, EndInsideALoopCarriesTheCountIntoTheNextPass) {
    auto sim = make({enc.cycle(1, 0, 1, 1), enc.end(2, 2)}, numberedTable(), {5, 1, 1, 1});
    sim.run();
    // The cycle's target is the END entry, so the loop is left after one count of five. Neither
    // END nor the start of a run clears the counter, and the next run counts on to 2.
    EXPECT_EQ(sim.counters[0], 1);
    sim.run();
    EXPECT_EQ(sim.counters[0], 2);
}

TEST_F(SimulatorRun, IdleFiberAndTheirEvents) {
    auto sim = make({enc.idle(3, 2, 2), raw(4, 4, 0x00, 0x00, 0x00), enc.fiber(0, 5, 6, 6),
                     enc.fiber(1, 0xFFFFF, 7, 7), enc.end(8, 8)});
    const auto r = sim.run();
    // IDLE 3 at 2: 0..2, then 2 three more times; IDLE 0 at 4 plays only 3..4.
    EXPECT_EQ(addresses(r.data_list), concat({range(0, 2), {2, 2, 2}, range(3, 4), range(5, 6), range(7, 7),
                                              range(8, 8)}));
    ASSERT_EQ(r.tip_list.size(), 5u);
    // The event is stamped after addresses 0 to 2, at 12 ns, before the three repeats. With those
    // and addresses 3 to 4, eight addresses have played, hence 32 ns for the next event.
    EXPECT_EQ(r.tip_list[0], (Event{12.0, "IDLE 3 cycles", EventKind::IDLE}));
    EXPECT_EQ(r.tip_list[1], (Event{32.0, "IDLE 0 cycles", EventKind::IDLE}));
    EXPECT_EQ(r.tip_list[2], (Event{40.0, "Fiber0: 5", EventKind::FIBER}));
    EXPECT_EQ(r.tip_list[3], (Event{44.0, "Fiber1: 1048575", EventKind::FIBER}));
    EXPECT_EQ(sim.sramPointer, 10);
}

TEST_F(SimulatorRun, StartDelayOpensEachPass) {
    auto sim = make({enc.end(0, 0)});
    sim.reg({.numCycle = 2, .startDelay = 10});
    const auto r = sim.run();
    ASSERT_EQ(r.tip_list.size(), 4u);
    // Stamped before the delay; the delay counts 4 ns clock cycles.
    EXPECT_EQ(r.tip_list[0], (Event{0.0, "Delay 10 cycles", EventKind::DELAY}));
    EXPECT_DOUBLE_EQ(r.data_list[0].time_ns, 40.0);
    EXPECT_EQ(r.tip_list[1], (Event{44.0, "End", EventKind::END}));
    EXPECT_EQ(r.tip_list[2], (Event{44.0, "Delay 10 cycles", EventKind::DELAY}));
    // numCycle is left out here, and the next run makes one pass instead of two: the earlier count
    // does not carry over.
    sim.reg({.startDelay = 0});
    const auto again = sim.run();
    ASSERT_EQ(again.tip_list.size(), 1u);
    EXPECT_EQ(again.tip_list[0].kind, EventKind::END);
}

TEST_F(SimulatorRun, ModesOneAndThreeRunOthersAreRefused) {
    auto one = make({enc.trig(1, 1), enc.end(2, 2)});
    auto three = make({enc.trig(1, 1), enc.end(2, 2)});
    three.reg({.mode = 3});
    const auto a = one.run();
    const auto b = three.run();
    EXPECT_EQ(a.data_list, b.data_list);
    EXPECT_EQ(a.tip_list, b.tip_list);

    for (std::int64_t m : {0, -3}) {
        one.reg({.mode = m});
        EXPECT_EQ(one.mode, 1);
    }
    one.reg({.mode = 2});
    EXPECT_EQ(one.mode, 2);
    const double timer = one.timer;
    ts::expectError<ValueError>([&] { one.run(); }, "暂不支持的模式");
    EXPECT_EQ(one.timer, timer);
}

TEST_F(SimulatorRun, TimerContinuesAcrossRunsAndPastTheTablePlaysZeros) {
    auto sim = make({enc.end(65, 65)}, numberedTable(65));
    sim.run();
    const auto r = sim.run();
    // The first run plays addresses 0 to 65, 66 of them at 4 ns, so the second starts at 264 ns.
    EXPECT_DOUBLE_EQ(r.data_list.front().time_ns, 66 * 4.0);
    EXPECT_EQ(r.data_list[64 * 8].value, 640);  // last row of the table
    EXPECT_EQ(r.data_list[65 * 8].value, 0);    // past it
}

TEST_F(SimulatorRun, BadTargetsFailWithIndexErrors) {
    auto forward = make({enc.jump(9, 1, 1), enc.end(2, 2)});
    EXPECT_THROW(forward.run(), IndexError);
    // The jump itself is carried out: addresses 0 and 1 play for 8 ns and jumpEntry becomes 9. The
    // error comes when that entry is fetched, and the state stays as it was then.
    EXPECT_EQ(forward.jumpEntry, 9);
    EXPECT_DOUBLE_EQ(forward.timer, 8.0);

    auto counter = make({raw(1, 1, 0x4B, 0x00, 0x00), enc.end(2, 2)});  // counter index 4
    EXPECT_THROW(counter.run(), IndexError);

    auto noEnd = make({enc.trig(1, 1)});
    EXPECT_THROW(noEnd.run(), IndexError);

    auto empty = make({});
    EXPECT_THROW(empty.run(), IndexError);
}

TEST_F(SimulatorRun, EndlessCounterLoopsAreBounded) {
    // Two cycles on one counter reset each other: the program never ends.
    auto sim = make({enc.cycle(0, 0, 1, 1), enc.cycle(0, 0, 2, 2), enc.end(3, 3)}, numberedTable(), {3, 1, 1, 1});
    // With limit 3, entry 0 falls through at count 3 and clears the counter. Entry 1 then counts 1
    // and jumps back, and entry 0 takes the count from there to 3 and clears it again, so entry 1
    // never sees more than 1.
    sim.limits.max_steps = 5000;
    EXPECT_THROW(sim.run(), OverflowError);

    // Nested backward jumps multiply (50^depth): bounded as well.
    Skelvin p;
    p.setCounters({1, 1, 1, 1});
    for (int i = 0; i < 20; ++i) p.append(p.jump(0, i, i));
    p.append(p.end(30, 30));
    simulator nested(numberedTable(), std::move(p));
    // Three levels alone come to 50 * 50 * 50 = 125000 rounds, already above this bound.
    nested.limits.max_steps = 100000;
    EXPECT_THROW(nested.run(), OverflowError);
}

TEST_F(SimulatorRun, LongIdlesAreBoundedBySamplePoints) {
    // 0..1, address 1 a hundred times, then 2: 103 addresses, 824 points.
    auto sim = make({enc.idle(100, 1, 1), enc.end(2, 2)});
    sim.limits.max_points = 823;
    EXPECT_THROW(sim.run(), OverflowError);
    // The bound is inclusive: exactly 824 points pass. The refused run does not keep the same
    // simulator from playing the whole program afterwards.
    sim.limits.max_points = 824;
    EXPECT_EQ(sim.run().data_list.size(), 824u);
}

TEST_F(SimulatorRun, GetTicksPlaysInclusiveRanges) {
    auto sim = make({enc.end(0, 0)});
    const auto t = sim._getTicks(3, 4);
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t[0], (SamplePoint{0.0, 30}));
    EXPECT_EQ(t[15], (SamplePoint{7.5, 47}));
    EXPECT_DOUBLE_EQ(sim.timer, 8.0);
    EXPECT_TRUE(sim._getTicks(5, 4).empty());
    EXPECT_DOUBLE_EQ(sim.timer, 8.0);

    // Ranges at the ends of the address type: played or refused, never
    // stepped past the last address.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Both addresses play although the second is the largest value of the type, where one more
    // increment would overflow. They lie past the table, so the samples are zero, and the times
    // follow on from 8 ns.
    const auto top = sim._getTicks(kMax - 1, kMax);
    ASSERT_EQ(top.size(), 16u);
    EXPECT_EQ(top[15], (SamplePoint{15.5, 0}));
    // This range has 2^64 addresses, a count that no 64-bit integer holds, so it is refused and
    // the timer stays at 16 ns.
    EXPECT_THROW(sim._getTicks(std::numeric_limits<std::int64_t>::min(), kMax), OverflowError);
    EXPECT_DOUBLE_EQ(sim.timer, 16.0);
}
