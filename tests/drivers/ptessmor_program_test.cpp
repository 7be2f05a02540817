// The pulse-AWG driver's waves, trigger delays, offsets and programs as the
// emulated AWG board receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <xtensor/xtensor.hpp>

#include <ferrask/platform/errors.hpp>
#include "ptessmor_fixture.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/recording_transport.hpp"

namespace fd = ferrask::drivers;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ft::JtEntry;

namespace {

using PulseAwg = ft::PulseAwg;

// SRAM and jump-table packets of one upload: 1024 prefix bytes plus the
// image in 1024-byte pages; one jump-table packet per 64 entries.
std::size_t sramPackets(const Bytes& image) { return (1024 + image.size() + 1023) / 1024; }

// Builds a wave of n equal samples in user units, that is, before the driver applies its amplitude
// factor.
std::vector<double> flat(std::size_t n, double v) { return std::vector<double>(n, v); }

// Keeps the cycle counts of the IDLE entries in program order and drops JUMP and END, so a delay
// split over several entries shows up as several numbers.
std::vector<std::uint32_t> idles(const std::vector<JtEntry>& program) {
    std::vector<std::uint32_t> out;
    for (const auto& e : program) {
        if (e.opcode() == ft::kIdle) out.push_back(e.cycles());
    }
    return out;
}

// ---- trigger delays become idles of at most 32767 cycles of 4 ns

struct DelayCase {
    const char* name;
    // Nanoseconds; one idle cycle is 4 ns, and a fraction of a cycle is dropped.
    double delay_ns;
    // Expected cycle counts, in order; empty when the delay needs no idle at all.
    std::vector<std::uint32_t> idles;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

class Delay : public PulseAwg, public ::testing::WithParamInterface<DelayCase> {};

// Uploads one wave first, because delays are sent only once the channel has an image, then reads
// the jump table back from the board. Driver channel 2 is board channel 1.
TEST_P(Delay, SplitsIntoIdles) {
    const auto& c = GetParam();
    auto& p = connected();
    p.write_wave({flat(64, 1000)}, 2);
    const Bytes image = p.srmaers()[1]->getSramContent();
    // The prefix and a partly filled last page count too: a 2048-byte image would take (1024 +
    // 2048 + 1023) / 1024 = 3 packets.
    settle(sramPackets(image));
    p.setTriggerDelays({c.delay_ns}, 2);
    // One packet is enough, since none of these programs exceeds 64 entries.
    settle(1);
    const auto program = ft::decodeProgram(emu->jumpTable(1));
    ASSERT_EQ(program.size(), c.idles.size() + 1);
    EXPECT_EQ(idles(program), c.idles);
    // The idles run from the image's first address on; the end sits at the
    // wave's last address.
    for (std::size_t i = 0; i < c.idles.size(); ++i) EXPECT_EQ(program[i].from, 64 + i);
    const auto last = p.srmaers()[1]->getSramAddressList().at("wave1")[1];
    EXPECT_EQ(program.back().opcode(), ft::kEnd);
    EXPECT_EQ(program.back().from, static_cast<std::uint32_t>(last));
    // The stored delay is cut to whole nanoseconds, not to whole cycles: 7.9 is kept as 7 although
    // its idle lasts only 4 ns.
    EXPECT_EQ(p.delays()[1]->front(), static_cast<std::int64_t>(c.delay_ns));
}

// The split happens at 4 * 32767 = 131068 ns. 65535 cycles become 32767 + 32767 + 1. In the last
// case 131075 ns give 32768 whole cycles, hence 32767 + 1, and the odd 3 ns vanish. Delays of 0
// and 3 ns yield no cycle and so no entry.
INSTANTIATE_TEST_SUITE_P(
    Ns, Delay,
    ::testing::Values(DelayCase{"zero", 0, {}}, DelayCase{"three", 3, {}}, DelayCase{"four", 4, {1}},
                      DelayCase{"seven_point_nine", 7.9, {1}}, DelayCase{"below_split", 4.0 * 32766, {32766}},
                      DelayCase{"one_split", 4.0 * 32767, {32767}},
                      DelayCase{"two_splits_and_rest", 4.0 * 65535, {32767, 32767, 1}},
                      DelayCase{"rest_after_split", 4.0 * 32768 + 3, {32767, 1}}));

// Delays set before any wave are only stored; the later write_wave sends the image and the program
// built from them together.
TEST_F(PulseAwg, ThreeWavesWithTwoDelaysFollowTheirWavesAddresses) {
    auto& p = connected();
    p.setTriggerDelays({100, 200000}, 1);
    EXPECT_EQ(emu->handled(), 1u);  // no image yet: nothing uploaded
    p.write_wave({flat(100, 500), flat(40, -500), flat(8, 0)}, 1);
    const Bytes image = p.srmaers()[0]->getSramContent();
    settle(sramPackets(image) + 1);
    EXPECT_EQ(emu->sramImage(0), image);
    // The third wave had no delay of its own, so the stored list was filled up with a zero.
    EXPECT_EQ(*p.delays()[0], (std::vector<std::int64_t>{100, 200000, 0}));

    const auto at = p.srmaers()[0]->getSramAddressList();
    const auto w1 = static_cast<std::uint32_t>(at.at("wave1")[1]);
    const auto w3 = static_cast<std::uint32_t>(at.at("wave3")[1]);
    const auto program = ft::decodeProgram(emu->jumpTable(0));
    ASSERT_EQ(program.size(), 4u);
    // 100 ns are 25 cycles; 200000 ns are 50000 cycles, split into 32767 and 17233.
    EXPECT_EQ(idles(program), (std::vector<std::uint32_t>{25, 32767, 50000 - 32767}));
    EXPECT_EQ(program[0].from, 64u);
    // The second delay starts at the last address of the first wave, and its remainder takes the
    // address after that. The third delay is zero and adds no entry, so END follows directly at
    // the last address of the third wave.
    EXPECT_EQ(program[1].from, w1);
    EXPECT_EQ(program[2].from, w1 + 1);
    EXPECT_EQ(program[3].opcode(), ft::kEnd);
    EXPECT_EQ(program[3].from, w3);
}

// Channel 1 gets a two-dimensional array and channel 2 the same rows as nested lists; both must
// end in the same waves and the same image bytes.
TEST_F(PulseAwg, RowsOfAnArrayAndWholeNanosecondsWorkAsListsDo) {
    auto& p = connected();
    xt::xtensor<double, 2> rows = {{100, 200, 300, 400}, {-100, -200, -300, -400}};
    p.write_wave(rows, 1);
    p.write_wave({{100, 200, 300, 400}, {-100, -200, -300, -400}}, 2);
    const Bytes image = p.srmaers()[1]->getSramContent();
    EXPECT_EQ(p.srmaers()[0]->getSramContent(), image);
    EXPECT_EQ(*p.waves()[0], *p.waves()[1]);
    settle(2 * sramPackets(image));
    // Whole-number delays: 8 / 4 = 2 cycles, and 131068 / 4 = 32767 cycles, the longest delay that
    // still fits one idle.
    const std::vector<std::int64_t> ns{8, 131068};
    p.setTriggerDelays(ns, 1);
    settle(1);
    EXPECT_EQ(idles(ft::decodeProgram(emu->jumpTable(0))), (std::vector<std::uint32_t>{2, 32767}));
    const std::vector<std::int64_t> negative{4, -4};
    EXPECT_THROW(p.setTriggerDelays(negative, 1), ferrask::ValueError);
    // The refused list began with a valid 4, yet nothing of it was stored.
    EXPECT_EQ(*p.delays()[0], ns);
}

TEST_F(PulseAwg, RunModeFiveJumpsBackToTheFirstAddressBeforeTheEnd) {
    auto& p = connected();
    p.write_wave({flat(32, 100)}, 3);
    const Bytes image = p.srmaers()[2]->getSramContent();
    settle(sramPackets(image));
    for (std::int64_t mode : {5, 2}) {
        // The mode has to be set before the delays, because the program is built from the
        // channel's run mode when setTriggerDelays runs.
        p.setRunMode(mode, 3);
        p.setTriggerDelays({8}, 3);
        settle(1);
        const auto program = ft::decodeProgram(emu->jumpTable(2));
        if (mode == 5) {
            // IDLE, JUMP and END. The size is asserted first because the entries are then read by
            // index.
            ASSERT_EQ(program.size(), 3u);
            EXPECT_EQ(program[1].opcode(), ft::kJump);
            EXPECT_EQ(program[1].to, 64u);
            EXPECT_EQ(program[1].target(), 1u);  // itself
            EXPECT_EQ(program[2].opcode(), ft::kEnd);
        } else {
            EXPECT_EQ(program[1].opcode(), ft::kEnd);
        }
        EXPECT_EQ(idles(program), std::vector<std::uint32_t>{2});
    }
}

// Covers both mismatches between the number of delays and the number of waves: too few on channel
// 1, too many on channel 4.
TEST_F(PulseAwg, DelaysAreZeroExtendedAndSurplusIgnored) {
    auto& p = connected();
    p.setTriggerDelays({0}, 1);
    p.write_wave({flat(16, 1), flat(16, 2), flat(16, 3)}, 1);
    // The extra packet is the program: a stored list holding only zeros still gets one uploaded,
    // consisting of END alone.
    settle(sramPackets(p.srmaers()[0]->getSramContent()) + 1);
    EXPECT_EQ(*p.delays()[0], (std::vector<std::int64_t>{0, 0, 0}));
    auto program = ft::decodeProgram(emu->jumpTable(0));
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0].opcode(), ft::kEnd);

    p.setTriggerDelays({8, 12}, 4);
    p.write_wave({flat(16, 1)}, 4);
    settle(sramPackets(p.srmaers()[3]->getSramContent()) + 1);
    // Only the 8 ns delay has a wave to precede; the 12 ns one yields no idle but stays in the
    // stored list.
    EXPECT_EQ(idles(ft::decodeProgram(emu->jumpTable(3))), std::vector<std::uint32_t>{2});
    EXPECT_EQ(*p.delays()[3], (std::vector<std::int64_t>{8, 12}));
}

TEST_F(PulseAwg, WaveWithoutDelaysUploadsOnlyTheImageAndDelaysOnlyTheProgram) {
    auto& p = connected();
    p.write_wave({flat(64, 10)}, 1);
    const Bytes image = p.srmaers()[0]->getSramContent();
    settle(sramPackets(image));
    EXPECT_TRUE(emu->jumpTable(0).empty());
    // Kept as a baseline, so that the checks below can tell a program upload from a repeated image
    // upload.
    const auto pages = emu->pagesWritten(0).size();
    p.setTriggerDelays({40}, 1);
    settle(1);
    EXPECT_EQ(emu->pagesWritten(0).size(), pages);
    EXPECT_EQ(idles(ft::decodeProgram(emu->jumpTable(0))), std::vector<std::uint32_t>{10});
    // From now on a new wave list uploads image and program.
    p.write_wave({flat(64, 20)}, 1);
    settle(sramPackets(image) + 1);
    EXPECT_EQ(emu->pagesWritten(0).size(), 2 * pages);
}

// Each sample is multiplied by the factor, limited to -1..1, scaled by 32767 and cut towards zero.
// With factor 0.5, 1.0 gives 16383.5 and so 16383, 0.001 gives 16.38 and so 16, and 3.0 is limited
// to 32767. The negative limit is -32767, not -32768.
TEST_F(PulseAwg, SamplesAreFractionsOfFullScaleTruncatedAndLimited) {
    auto& p = connected(0.5);
    p.write_wave({{3.0, -3.0, 1.0, -1.0, 0.5, -0.5, 0.001, 2.0}}, 1);
    const Bytes image = p.srmaers()[0]->getSramContent();
    settle(sramPackets(image));
    const Bytes got = emu->sramImage(0);
    ASSERT_GE(got.size(), 16u);
    std::vector<std::int16_t> samples;
    // Samples are 16 bits wide with the low byte first.
    for (std::size_t i = 0; i < 8; ++i) samples.push_back(static_cast<std::int16_t>(got[2 * i] | got[2 * i + 1] << 8));
    EXPECT_EQ(samples, (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 8191, -8191, 16, 32767}));
}

TEST_F(PulseAwg, EmptyWavesOrDelaysWarnAndChangeNothing) {
    auto& p = connected();
    p.write_wave({}, 1);
    // A list holding one empty wave counts as empty, just like an empty list.
    p.write_wave({std::vector<double>{}}, 1);
    p.setTriggerDelays({}, 1);
    EXPECT_EQ(sink->count("WARNING [write_wave]:传入的波形数据为空，跳过设置"), 2u);
    EXPECT_TRUE(sink->contains("WARNING [setTriggerDelays]:传入的波形数据为空，跳过设置"));
    EXPECT_FALSE(p.waves()[0]);
    EXPECT_FALSE(p.srmaers()[0]);
    EXPECT_FALSE(p.delays()[0]);
    EXPECT_EQ(emu->handled(), 1u);
}

// A channel number out of range or a missing channel is logged and skipped, while a list of
// channels throws, even if it names one valid channel.
TEST_F(PulseAwg, GuardedUploadsCheckTheChannelFirst) {
    auto& p = connected();
    p.write_wave({flat(8, 1)}, 5);
    p.setTriggerDelays({4}, 0);
    p.write_offset(1, std::nullopt);
    EXPECT_TRUE(sink->contains("INFO [write_wave]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("INFO [setTriggerDelays]: 通道值参数值[0]超出范围[1,4]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("INFO [write_offset]: 通道参数类型[<class 'NoneType'>]异常，跳过本次设置"));
    EXPECT_THROW(p.write_wave({flat(8, 1)}, {1}), ferrask::TypeError);
    EXPECT_THROW(p.setTriggerDelays({4}, {1, 2}), ferrask::TypeError);
    EXPECT_THROW(p.write_offset(1, {2}), ferrask::TypeError);
    EXPECT_FALSE(p.waves()[0]);
    EXPECT_FALSE(p.delays()[0]);
    EXPECT_EQ(emu->handled(), 1u);
}

// ---- refused input leaves the channel as it was

TEST_F(PulseAwg, FailedBuildKeepsTheChannelsWavesImageAndDelays) {
    auto& p = connected();
    p.write_wave({flat(16, 1)}, 2);
    p.setTriggerDelays({8}, 2);
    settle(sramPackets(p.srmaers()[1]->getSramContent()) + 1);
    const auto image = p.srmaers()[1];
    const auto waves = *p.waves()[1];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first row is valid and only the second holds the NaN, so a build that stored rows as it
    // went would show up here.
    EXPECT_THROW(p.write_wave({flat(16, 2), {1.0, nan}}, 2), ferrask::ValueError);
    // 1e19 is finite but exceeds the largest 64-bit signed integer, about 9.22e18. The valid 4 in
    // front must not survive the failure either.
    for (double bad : {-1.0, nan, std::numeric_limits<double>::infinity(), 1e19}) {
        EXPECT_THROW(p.setTriggerDelays({4, bad}, 2), ferrask::ValueError) << bad;
    }
    // More idles than the jump table holds.
    EXPECT_THROW(p.setTriggerDelays({4.0 * 32767 * 3000}, 2), ferrask::ValueError);
    EXPECT_THROW(p.write_offset(nan, 2), ferrask::ValueError);
    EXPECT_EQ(p.srmaers()[1], image);
    EXPECT_EQ(*p.waves()[1], waves);
    EXPECT_EQ(*p.delays()[1], std::vector<std::int64_t>{8});
    // Nothing more reached the board.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives a stray datagram time to arrive; without it the count could match merely
    // because the board had not read it yet.
    EXPECT_EQ(emu->handled(), expected);
}

// The image and the delays are stored before the send is tried, so they remain after the
// exception. The delays throw here only because an image already exists.
TEST_F(PulseAwg, WithoutABoardUploadsStoreThenFail) {
    auto& p = make();
    EXPECT_THROW(p.write_offset(1, 1), ferrask::AttributeError);
    EXPECT_THROW(p.write_wave({flat(8, 1)}, 1), ferrask::AttributeError);
    ASSERT_TRUE(p.srmaers()[0]);
    ASSERT_TRUE(p.waves()[0]);
    EXPECT_THROW(p.setTriggerDelays({4}, 1), ferrask::AttributeError);
    EXPECT_EQ(*p.delays()[0], std::vector<std::int64_t>{4});
}

TEST_F(PulseAwg, BoardReportedUploadFailureIsRaised) {
    ts::RecordingFactory recorder;
    fd::PTessmor p(fd::PTessmor::kDefaultAmpTransFactor, {}, recorder.factory());
    // Connects without readback, so the recording transport need not answer anything.
    p.connect(name, false);
    p.write_wave({flat(8, 1)}, 1);
    // Set after a first successful upload, so the failure comes from the send and not from the
    // set-up.
    recorder.last->send_error = "link down";
    ts::expectError<ferrask::ConnectionError>([&] { p.write_wave({flat(8, 2)}, 1); }, "[write_wave]: 通道1上传失败");
    EXPECT_THROW(p.setTriggerDelays({8}, 1), ferrask::ConnectionError);
}

// ---- offsets and DAC set-up

struct OffsetCase {
    const char* name;
    double offset;  // with factor 0.5
    // The 16-bit two's complement code: 0x8001 stands for -32767.
    std::uint16_t code;
    friend void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
};

class Offset : public PulseAwg, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(Offset, BecomesATruncatedCode) {
    const auto& c = GetParam();
    auto& p = connected(0.5);
    p.write_offset(c.offset, 3);
    settle(1);
    EXPECT_EQ(emu->parameters(2).at(10), c.code);
}

// Same rule as for samples: 1.0 * 0.5 * 32767 = 16383.5 becomes 16383, and a tiny negative value
// is cut to 0 rather than to -1. Infinity is limited like any large value, whereas NaN is refused.
INSTANTIATE_TEST_SUITE_P(Codes, Offset,
                         ::testing::Values(OffsetCase{"half", 1.0, 16383}, OffsetCase{"full", 2.0, 32767},
                                           OffsetCase{"beyond", 40.0, 32767},
                                           OffsetCase{"infinite", std::numeric_limits<double>::infinity(), 32767},
                                           OffsetCase{"negative_full", -2.0, 0x8001},
                                           OffsetCase{"negative_beyond", -9.0, 0x8001},
                                           OffsetCase{"tiny_negative", -0.00001, 0}));

TEST_F(PulseAwg, InitDacForgetsStateAndResetsEveryChannel) {
    auto& p = connected();
    p.write_wave({flat(8, 1)}, 1);
    p.setTriggerDelays({8}, 1);
    p.setRunMode(4);
    p.setCount(9);
    p.write_offset(1000, 4);
    // Beyond the image, one packet carries the program and one the offset; run modes and counts
    // are only stored by the driver.
    settle(sramPackets(p.srmaers()[0]->getSramContent()) + 2);
    p.initDAC();
    // Two datagrams per channel, a reset and a zero offset.
    settle(8);
    EXPECT_EQ(emu->resets(), (std::vector<int>{0, 1, 2, 3}));
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(emu->parameters(ch).at(10), 0u) << ch;
    EXPECT_FALSE(p.waves()[0]);
    EXPECT_FALSE(p.srmaers()[0]);
    EXPECT_FALSE(p.delays()[0]);
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
    EXPECT_EQ(p.run_counts(), (std::vector<std::int64_t>{1, 1, 1, 1}));
}

// Setting delays does not throw here although no board is connected, because without an image
// there is nothing to upload.
TEST_F(PulseAwg, InitDacWithoutABoardOnlyResetsState) {
    auto& p = make();
    p.setRunMode(1);
    p.setTriggerDelays({8}, 2);
    p.initDAC();
    EXPECT_FALSE(p.delays()[1]);
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(PulseAwg, InitDacRaisesABoardErrorNamingTheChannel) {
    // A board with two channels refuses board channel 2.
    ferrask::platform::config().boards[name].channels = 2;
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    auto& p = make();
    p.connect(name);
    p.logger()->addHandler(sink);
    p.setRunMode(1);
    // Driver channels count from 1 and board channels from 0, so channels 1 and 2 pass and channel
    // 3, board channel 2, is refused.
    EXPECT_THROW(p.initDAC(), ferrask::ValueError);
    EXPECT_TRUE(sink->contains("ERROR [initDAC]: 通道3初始化失败: 通道设置错误，值需为0-1的整型"));
    // The stored state is reset even though the call throws.
    EXPECT_EQ(p.run_modes(), (std::vector<std::int64_t>{2, 2, 2, 2}));
}

}  // namespace
