// The pulse-AWG driver: channel checks, run modes and counts, start, stop,
// connect and disconnect, against the emulated AWG board.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include "ptessmor_fixture.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/recording_transport.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

using PulseAwg = ft::PulseAwg;

// ---- the channel check

struct CheckCase {
    const char* name;
    fd::ChannelSelection ch;
    bool valid;
    // Filled in for valid selections too, so a caller has to look at the valid flag and not at
    // whether there is text.
    const char* message;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

// Needs neither board nor network, as the check is a free function of the method name, the channel
// count and the selection.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ValidatesAndWordsTheMessage) {
    const auto& c = GetParam();
    const auto r = fd::channel_check("start", 4, c.ch);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.message, c.message);
}

// Two element widths, to show that a list is checked and printed by value whatever its integer
// type.
const std::vector<std::int64_t> kWide{1, 4};
const std::vector<std::uint8_t> kNarrow{2, 5};

// A single number prints as [0] and a list as [[0]], so the two forms stay distinguishable in the
// log. One bad entry makes the whole list invalid, as 5 does in [2, 5]. An empty list has no bad
// entry and is valid. The largest unsigned value must print in full and not wrap to -1.
INSTANTIATE_TEST_SUITE_P(
    Channels, Check,
    ::testing::Values(
        CheckCase{"one", 1, true, "[start]: 通道值参数值[1]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"last", 4, true, "[start]: 通道值参数值[4]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"zero", 0, false, "[start]: 通道值参数值[0]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"five", 5, false, "[start]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"negative", -1, false, "[start]: 通道值参数值[-1]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"huge unsigned", std::uint64_t{18446744073709551615u}, false,
                  "[start]: 通道值参数值[18446744073709551615]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"list", fd::ChannelSelection(kWide), true, "[start]: 通道值参数值[[1, 4]]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"list of bytes", fd::ChannelSelection(kNarrow), false,
                  "[start]: 通道值参数值[[2, 5]]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"list with zero", fd::ChannelSelection{0}, false,
                  "[start]: 通道值参数值[[0]]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"empty list", fd::ChannelSelection{}, true, "[start]: 通道值参数值[[]]超出范围[1,4]，跳过过本次设置"},
        CheckCase{"none", std::nullopt, false, "[start]: 通道参数类型[<class 'NoneType'>]异常，跳过本次设置"}));

// ---- run modes and counts, no board needed

TEST_F(PulseAwg, NewDriverTriggersOncePerChannel) {
    auto& p = make();
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(p.logger()->name(), "temp");
    EXPECT_FALSE(p.has_handle());
    // Without arguments the mode becomes 3, which differs from the 2 a new driver starts with.
    p.setRunMode();
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{3, 3, 3, 3}));
    p.setRunMode(1, 2);
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{3, 1, 3, 3}));
    p.setCount(7, 4);
    p.setCount(9);
    // The call for all channels also overwrites the 7 just given to channel 4.
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{9, 9, 9, 9}));
    p.setCount(65535, 3);
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{9, 9, 65535, 9}));
    // 65535 is the largest count taken without a message.
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(PulseAwg, SettersReportRefusedArgumentsOnTheTempLogger) {
    auto& p = make();
    p.setRunMode(1, 5);
    // An explicit nullopt is refused, unlike an omitted channel, which means all of them.
    p.setRunMode(1, std::nullopt);
    p.setCount(3, 0 - 1);
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "INFO [setRunMode]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置",
                                 "INFO [setRunMode]: 通道参数类型[<class 'NoneType'>]异常，跳过本次设置",
                                 "INFO [setCount]: 通道值参数值[-1]超出范围[1,4]，跳过过本次设置"}));
}

TEST_F(PulseAwg, UnknownModeIsStoredAfterItsMessage) {
    auto& p = make();
    p.setRunMode(7, 2);
    // The unknown code is kept; it takes effect only in start, which then sends nothing for that
    // channel.
    EXPECT_EQ(p.run_modes()[1], 7);
    EXPECT_TRUE(sink->contains("[setRunMode]-未知模式码: 7"));
}

// A count outside 1..65535 is reported and stored all the same, for one
// channel or for all; the channel check still runs after the report.
TEST_F(PulseAwg, CountOutsideTheFieldIsReportedAndStored) {
    auto& p = make();
    // A marker on channel 1: it must survive the call for channel 2 and be overwritten by the call
    // for all.
    p.setCount(5, 1);
    for (std::int64_t n : {0, -3, 65536, 70000}) {
        p.setCount(n, 2);
        EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{5, n, 1, 1})) << n;
        p.setCount(n);
        // Round brackets on purpose: this is four copies of n, where braces would make a list of
        // two elements, 4 and n.
        EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>(4, n))) << n;
        // One report from the call for channel 2 and one from the call for all channels.
        EXPECT_EQ(sink->count("[setCount]-运行次数" + std::to_string(n) + "设置异常"), 2u) << n;
        // Puts the counts back to 5, 1, 1, 1, which the next pass and the check after the loop
        // rely on.
        p.setCount(5, 1);
        p.setCount(1, 2);
        p.setCount(1, 3);
        p.setCount(1, 4);
    }
    // Drops the reports of the loop, because the next check compares the whole log and its order.
    sink->clear();
    p.setCount(0, 7);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO [setCount]-运行次数0设置异常",
                                                       "INFO [setCount]: 通道值参数值[7]超出范围[1,4]，跳过过本次设置"}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{5, 1, 1, 1}));
}

// A stored 0 plays without end; a count the run register cannot carry is
// refused by it at the start of a channel whose mode sends the count, and
// only there.
TEST_F(PulseAwg, StoredCountsReachTheRunRegister) {
    auto& p = connected();
    p.setCount(0, 1);  // run mode 2: trigger mode
    p.start({1});
    settle(1);
    auto r = emu->runRegister(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 3);
    EXPECT_EQ(r->numcycles, 0);

    p.setRunMode(1, 2);
    p.setCount(70000, 2);
    // 70000 does not fit the count's upper limit of 65535. Mode 1 sends the count, so start has to
    // fail; setCount had only reported it.
    EXPECT_THROW(p.start({2}), ferrask::OverflowError);
    p.setRunMode(2, 3);
    p.setCount(-5, 3);
    ts::expectError<ferrask::ValueError>([&] { p.start({3}); }, "循环次数设置异常，应大于0");
    // Both failures happened before anything was sent for these channels.
    EXPECT_FALSE(emu->runRegister(1));
    EXPECT_FALSE(emu->runRegister(2));

    // Endless modes do not send the count: a bad one does not stop them.
    p.setRunMode(3, 4);
    p.setCount(70000, 4);
    p.start({4});
    settle(1);
    r = emu->runRegister(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 1);
    EXPECT_EQ(r->numcycles, 0);
    // Only channels 1 and 4 got through; the two refused starts left no line.
    EXPECT_EQ(lines("run").size(), 2u);
}

// The setters take a single channel. A list throws even when its entries are valid, and so does an
// empty one, although the channel check itself accepts it.
TEST_F(PulseAwg, ListSelectingNoEntryIsATypeErrorThatStoresNothing) {
    auto& p = make();
    EXPECT_THROW(p.setRunMode(1, {1, 2}), ferrask::TypeError);
    EXPECT_THROW(p.setCount(3, {}), ferrask::TypeError);
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{1, 1, 1, 1}));
}

TEST_F(PulseAwg, WithoutABoardChecksComeFirstThenTheMissingBoardFails) {
    auto& p = make();
    // A refused channel is logged and the call returns before the board is needed, hence no
    // exception without one.
    p.start({0});
    p.stop({5});
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO [start]: 通道值参数值[[0]]超出范围[1,4]，跳过过本次设置",
                                                       "INFO [stop]: 通道值参数值[[5]]超出范围[1,4]，跳过过本次设置"}));
    EXPECT_THROW(p.start({1}), ferrask::AttributeError);
    EXPECT_THROW(p.stop({1}), ferrask::AttributeError);
    EXPECT_THROW(p.disconnect(), ferrask::AttributeError);
    // A channel whose mode starts nothing never reaches the board.
    p.setRunMode(9, 3);
    EXPECT_NO_THROW(p.start({3}));
}

// ---- start: the run register per run mode

struct RunCase {
    // One run mode with a stored count, and the start code and cycle number the board should then
    // see.
    const char* name;
    std::int64_t run_mode;
    std::int64_t count;
    std::optional<int> board_mode;  // none: nothing sent
    // Cycle number expected in the register; not compared when nothing is sent.
    int cycles;
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class RunRegister : public PulseAwg, public ::testing::WithParamInterface<RunCase> {};

// Sets mode and count on driver channel 2 and reads the run register of board channel 1.
TEST_P(RunRegister, FollowsTheRunMode) {
    const auto& c = GetParam();
    auto& p = connected();
    p.setRunMode(c.run_mode, 2);
    p.setCount(c.count, 2);
    p.start({2});
    // Silence cannot be waited for, so a stop on channel 4 serves as a marker: if its line is the
    // only run line, the start before it sent nothing.
    if (!c.board_mode) {
        // Nothing went: the next register is the first the board sees.
        p.stop({4});
        settle(1);
        EXPECT_EQ(lines("run"), (std::vector<std::string>{"run ch=3 start=0x00 cycles=1 delay=0 trig=64 startdelay=0 marker=0"}));
        return;
    }
    settle(1);
    const auto r = emu->runRegister(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, *c.board_mode);
    EXPECT_EQ(r->numcycles, c.cycles);
    EXPECT_EQ(r->trigger, 64u);
    EXPECT_EQ(lines("run").size(), 1u);
}

// Only modes 1 and 2 pass the stored count on. Modes 3 and 4 send 0 cycles, which plays without
// end, and modes 0 and 5 send 1 whatever was stored. Modes 2, 4 and 5 share start code 3, while 1
// and 3 share code 1.
INSTANTIATE_TEST_SUITE_P(Modes, RunRegister,
                         ::testing::Values(RunCase{"off", 0, 5, 0, 1}, RunCase{"continuous", 1, 5, 1, 5},
                                           RunCase{"trigger", 2, 6, 3, 6}, RunCase{"endless", 3, 5, 1, 0},
                                           RunCase{"endless_trigger", 4, 5, 3, 0}, RunCase{"loop_test", 5, 5, 3, 1},
                                           RunCase{"unknown", 7, 5, std::nullopt, 0},
                                           RunCase{"negative", -1, 5, std::nullopt, 0}));

// The board sees the channels in the order of the list, 3 before 1, not sorted.
TEST_F(PulseAwg, StartSendsEachListedChannelInOrder) {
    auto& p = connected();
    p.start({3, 1});
    settle(2);
    EXPECT_EQ(lines("run"), (std::vector<std::string>{"run ch=2 start=0x03 cycles=1 delay=0 trig=64 startdelay=0 marker=0",
                                                      "run ch=0 start=0x03 cycles=1 delay=0 trig=64 startdelay=0 marker=0"}));
    // An empty list passes the channel check and simply has nothing to send.
    p.start({});
    p.start({0});
    // A bare number throws even though channel 1 is valid: start and stop need a list, the
    // opposite of setRunMode and setCount.
    EXPECT_THROW(p.start(1), ferrask::TypeError);
    EXPECT_THROW(p.stop(2), ferrask::TypeError);
    EXPECT_TRUE(sink->contains("[start]: 通道值参数值[[0]]超出范围[1,4]，跳过过本次设置"));
    p.stop({1});
    settle(1);
    // Two starts and this stop; none of the calls in between reached the board.
    EXPECT_EQ(lines("run").size(), 3u);
}

// The four stops carry start code 0 and one cycle, not the stored mode 1 and count 4, which the
// driver keeps for later use.
TEST_F(PulseAwg, DisconnectStopsEveryChannelInOrderThenCloses) {
    auto& p = connected();
    p.setRunMode(1);
    p.setCount(4);
    p.disconnect();
    settle(4);
    EXPECT_EQ(lines("run"), (std::vector<std::string>{"run ch=0 start=0x00 cycles=1 delay=0 trig=64 startdelay=0 marker=0",
                                                      "run ch=1 start=0x00 cycles=1 delay=0 trig=64 startdelay=0 marker=0",
                                                      "run ch=2 start=0x00 cycles=1 delay=0 trig=64 startdelay=0 marker=0",
                                                      "run ch=3 start=0x00 cycles=1 delay=0 trig=64 startdelay=0 marker=0"}));
    // The handle is still there after disconnect, only closed.
    EXPECT_TRUE(p.handle().closed());
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{4, 4, 4, 4}));
}

// ---- connect

TEST_F(PulseAwg, ConnectReadsBackOnceAndTakesTheBoardLogger) {
    auto& p = connected();
    EXPECT_EQ(emu->readbacks(), 1u);
    EXPECT_EQ(p.host(), name);
    // Until it connects, a driver logs to "temp"; afterwards the board's own logger is shared by
    // the driver, its settings and the handle.
    EXPECT_EQ(p.logger()->name(), name);
    EXPECT_EQ(p.kwargs().getLogger(), p.logger());
    EXPECT_EQ(p.handle().logger(), p.logger());
    EXPECT_FALSE(p.handle().closed());
}

TEST_F(PulseAwg, ConnectWithoutReadbackOrRetriesSendsNothing) {
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    auto& p = make();
    p.connect(name, false);
    EXPECT_FALSE(p.handle().closed());
    // With no attempts allowed, the connect fails without asking the board, so even a board that
    // would answer is not reached.
    ts::expectErrorMentioning<ferrask::ConnectionError>([&] { p.connect(name, true, 0); },
                                                        "无法连接至设备, 驱动程序关闭: board \"");
    EXPECT_TRUE(p.handle().closed());
    EXPECT_EQ(emu->handled(), 0u);
    EXPECT_EQ(emu->readbacks(), 0u);
}

// The silent board still counts the requests it gets, so one readback shows that a retry number of
// 1 means one request in all.
TEST_F(PulseAwg, SilentBoardFailsTheConnectAfterItsRetries) {
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    emu->setSilent(true);
    auto& p = make();
    EXPECT_THROW(p.connect(name, true, 1), ferrask::ConnectionError);
    EXPECT_TRUE(p.handle().closed());
    EXPECT_EQ(emu->readbacks(), 1u);
}

TEST_F(PulseAwg, UnknownBoardReachesTheCallerAndLeavesNoBoard) {
    auto& p = make();
    EXPECT_THROW(p.connect("no-such-board"), ferrask::ValueError);
    // The failure comes before a board object exists, unlike a failed readback, which leaves a
    // closed one behind.
    EXPECT_FALSE(p.has_handle());
}

TEST_F(PulseAwg, SecondConnectClosesTheFirstBoardBeforeBuildingTheNext) {
    ts::RecordingFactory recorder;
    fd::PTessmor p(fd::PTessmor::kDefaultAmpTransFactor, {}, recorder.factory());
    p.connect(name, false);
    // Attached after the first connect, since that is when the driver switches to the board's
    // logger.
    p.logger()->addHandler(sink);
    std::vector<std::size_t> builds_at_close;
    // Notes how many transports had been built when the first one closes. It must be hooked in
    // before the second connect, after which the recorder's last transport is the new one.
    recorder.last->on_close = [&] { builds_at_close.push_back(recorder.calls.size()); };
    p.connect(name, false);
    // A single entry of 1 means one close, made while only the first transport existed; building
    // the second one beforehand would record 2.
    EXPECT_EQ(builds_at_close, std::vector<std::size_t>{1});
    EXPECT_EQ(recorder.calls.size(), 2u);
    // Both connects use the same logger name, so the second one finds it already present and says
    // so.
    EXPECT_EQ(sink->count("WARNING Logger for " + name + " already exists"), 1u);
}

}  // namespace
