// The ADC board (pellora over UDP) against the emulated ADC board on loopback.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adc/adc_bytes.hpp"
#include <ferrask/adc/pellora.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_adc.hpp"
#include "support/emulated_board.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::adc;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using ferrask::testsupport::expectError;
using ferrask::testing::hex;
using ferrask::testing::slice;

namespace {

constexpr std::int64_t kHostPort = 5080;

struct BoardCase {
    std::string version;
    double samplerate_ghz = 2.56;  // configured on "v5" only
};

class AdcBoard : public ts::NetworkTest {
protected:
    void build(const BoardCase& c, Options options = {}, ts::EmulatedAdcSettings emu_settings = {}) {
        addr = ts::uniqueLoopbackPair();
        auto& cfg = fp::config();
        cfg.version = c.version;
        cfg.ospel_ip = addr.host_ip;
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = addr.board_ip;
        s.port = kHostPort;
        s.net_iface_ip = addr.host_ip;
        if (c.version == "v5") {
            s.samplerate = c.samplerate_ghz * 1e9;
            s.period = 4.0;
        }
        cfg.boards["adc"] = s;
        emu_settings.version = c.version;
        emu_settings.sampling_rate = c.samplerate_ghz;
        emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip, emu_settings);
        options.set("logger", std::make_shared<fp::Logger>("adc", fp::levels::critical));
        board = std::make_unique<fa::pellora>("adc", options);
    }
    void TearDown() override {
        board.reset();
        emu.reset();
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
    std::vector<Bytes> sent() const {
        std::vector<Bytes> out;
        for (const auto& d : emu->received()) out.push_back(d.data);
        return out;
    }
    std::vector<std::int16_t> ramp(int channel, std::size_t n) const {
        std::vector<std::int16_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(channel * 1000 + static_cast<int>(i % 997) - 400);
        return v;
    }

    ts::LoopbackPair addr;
    std::unique_ptr<ts::EmulatedAdcBoard> emu;
    std::unique_ptr<fa::pellora> board;
};

}  // namespace

// ---- readback and reset

TEST_F(AdcBoard, ReadbackAndResetOnTheRfsocBoard) {
    build({"v5"});
    ts::AdcStatusFields status;
    status.udp_ip = {10, 0, 0, 7};
    status.trigger_cnt = 4660;
    status.led_shin_cnt = 0x80000001u;
    emu->setStatus(status);
    const auto reply = board->readback(0.5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 72u);
    const auto fields = fa::ADCRegistry::parseReadBack(reply);
    EXPECT_EQ(fields["UDP_IP"], nlohmann::ordered_json({10, 0, 0, 7}));
    EXPECT_EQ(fields["TRIGGER_CNT"], 4660);
    EXPECT_EQ(fields["LED_SHIN_CNT"], 2147483649u);
    board->reset();
    ASSERT_TRUE(board->readback(0.5, 1));
    ASSERT_TRUE(emu->waitForCount(3, 0.5));
    const auto got = sent();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Bytes(58, 0));
    EXPECT_EQ(got[1], ts::Bytes(ferrask::testing::zerosWith(56, 0, hex("01"))));
    EXPECT_EQ(got[2], ferrask::testing::zerosWith(58, 3, hex("01")));  // read data, reset flag back to 0
    EXPECT_EQ(emu->transcript(), (std::vector<std::string>{"readback", "reset", "readdata"}));
}

TEST_F(AdcBoard, ReadbackElsewhereIsTheBareRequestAndSilenceIsNothing) {
    build({"v7"});
    ASSERT_TRUE(board->readback(0.5));
    emu->setSilent(true);
    EXPECT_FALSE(board->readback(0.1));
    ASSERT_TRUE(emu->waitForCount(2, 0.5));
    for (const Bytes& b : sent()) EXPECT_EQ(b, Bytes(56, 0));
}

// ---- raw and average captures

TEST_F(AdcBoard, RawCaptureAtTwoPointFiveSixGigasamples) {
    build({"v7"});
    for (int ch = 0; ch < 8; ++ch) emu->setTrace(ch, ramp(ch, 2560));
    EXPECT_EQ(board->rawPacketCount(1000), 32);
    EXPECT_EQ(board->avgPacketCount(1000), 5);
    EXPECT_EQ(board->rawPacketCount(100), 4);
    EXPECT_EQ(board->avgPacketCount(100), 1);
    const auto r = board->raw_mode(101, 1000, 3, 1.0);
    ASSERT_EQ(r.shape(0), 8u);
    ASSERT_EQ(r.shape(1), 2560u);
    for (int ch = 0; ch < 8; ++ch) {
        const auto trace = ramp(ch, 2560);
        for (std::size_t t = 0; t < 2560; t += 97) ASSERT_EQ(r(ch, t), trace[t]) << ch << " " << t;
        EXPECT_EQ(r(ch, 2559), trace[2559]);
    }
    const Bytes control = sent().at(0);
    ASSERT_EQ(control.size(), 69u);  // no channel word off "v5"
    EXPECT_EQ(slice(control, 0, 8), hex("07 00 1A 01 00 01 00 FA"));  // 101 ns -> 26, 1000 ns -> 250
}

TEST_F(AdcBoard, RawCaptureOnTheRfsocBoardAtSixGigasamplesInAnyArrivalOrder) {
    build({"v5", 6.08});
    for (int ch = 0; ch < 8; ++ch) emu->setTrace(ch, ramp(ch, 6080));
    EXPECT_EQ(board->sampling_rate, 6.08);
    EXPECT_EQ(board->rawPacketCount(1000), 76);
    EXPECT_EQ(board->avgPacketCount(1000), 12);
    for (auto mode : {ts::AdcDelivery::InOrder, ts::AdcDelivery::Shuffled, ts::AdcDelivery::Duplicated}) {
        emu->setDelivery(mode);
        const auto r = board->raw_mode(0, 1000, 3, 1.0);
        ASSERT_EQ(r.shape(1), 6080u);
        const auto trace = ramp(5, 6080);
        for (std::size_t t = 0; t < 6080; t += 101) ASSERT_EQ(r(5, t), trace[t]) << t;
    }
    const Bytes control = sent().at(0);
    ASSERT_EQ(control.size(), 71u);
    EXPECT_EQ(slice(control, 0, 3), hex("03 00 07"));
}

TEST_F(AdcBoard, AverageCaptureInSequenceOrder) {
    build({"v5"});
    emu->setTrace(2, ramp(2, 3000));
    emu->setDelivery(ts::AdcDelivery::Shuffled);
    const auto r = board->avg_mode(0, 10, 1000, 1, 2, 1.0);
    ASSERT_EQ(r.size(), 2560u);  // 5 packets of 512, cut to 10 x 1000 x 2.56
    const auto trace = ramp(2, 2560);
    for (std::size_t i = 0; i < 2560; i += 37) ASSERT_EQ(r(i), trace[i]);
}

// A "v5" capture returns only when every packet it expects came, whichever
// one was lost; numbers that wrap past 65535 stay one run. A repeated number
// (a duplicate, or a stray of an earlier capture ahead of the packets)
// replaces the earlier packet and the capture receives on until it holds
// each of its numbers. A refusal names the board's address.
TEST_F(AdcBoard, RfsocCapturesAreWholeOrRefused) {
    build({"v5"});
    for (int ch = 0; ch < 8; ++ch) emu->setTrace(ch, ramp(ch, 2560));
    struct Case {
        bool raw;
        ts::AdcDelivery delivery;
        std::uint16_t first_number;
        std::string message;  // empty: the whole trace comes back
    };
    const std::string where = " (capture from board \"adc\" at " + addr.board_ip + " port 10000";
    // raw: 100 ns -> 4 packets; average: 1000 ns -> 5 packets
    const std::vector<Case> cases = {
        {true, ts::AdcDelivery::DroppedFirst, 0, "sequence number 0 is missing from a capture of 4 packets"},
        {true, ts::AdcDelivery::Dropped, 0, "sequence number 3 is missing from a capture of 4 packets"},
        {false, ts::AdcDelivery::DroppedFirst, 0, "sequence number 0 is missing from a capture of 5 packets"},
        {false, ts::AdcDelivery::Dropped, 0, "sequence number 4 is missing from a capture of 5 packets"},
        {false, ts::AdcDelivery::DroppedFirst, 65534, "1 of 5 packets is missing before sequence number 65535 or after 2"},
        {true, ts::AdcDelivery::Shuffled, 65534, ""},
        {false, ts::AdcDelivery::Swapped, 65533, ""},
        {true, ts::AdcDelivery::Repeated, 0, ""},
        {false, ts::AdcDelivery::Repeated, 65534, ""},
        {true, ts::AdcDelivery::BehindStray, 7, ""},
        {false, ts::AdcDelivery::BehindStray, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.raw ? "raw " : "average ") << static_cast<int>(c.delivery) << " from "
                                          << c.first_number);
        emu->setDelivery(c.delivery);
        emu->setSequenceStart(c.first_number);
        if (!c.message.empty()) {
            ts::expectErrorMentioning<ferrask::ValueError>(
                [&] { c.raw ? (void)board->raw_mode(0, 100, 0, 2.0) : (void)board->avg_mode(0, 1, 1000, 1, 2, 2.0); },
                c.message);
            ts::expectErrorMentioning<ferrask::ValueError>(
                [&] { c.raw ? (void)board->raw_mode(0, 100, 0, 2.0) : (void)board->avg_mode(0, 1, 1000, 1, 2, 2.0); },
                where);
        } else if (c.raw) {
            const auto r = board->raw_mode(0, 100, 0, 5.0);
            ASSERT_EQ(r.shape(1), 256u);
            for (int ch = 0; ch < 8; ++ch)
                for (std::size_t t = 0; t < 256; ++t) ASSERT_EQ(r(ch, t), ramp(ch, 256)[t]) << ch << " " << t;
        } else {
            const auto r = board->avg_mode(0, 1, 1000, 1, 2, 5.0);
            ASSERT_EQ(r.size(), 2560u);
            const auto trace = ramp(2, 2560);
            for (std::size_t i = 0; i < 2560; ++i) ASSERT_EQ(r(i), trace[i]) << i;
        }
    }
}

// A repeat among the packets of a capture that the caller armed and sent
// itself: the receive goes on for the number it still lacks.
TEST_F(AdcBoard, RfsocReceiveTakesTheRepeatedNumberOnce) {
    build({"v5"});
    emu->setTrace(1, ramp(1, 2560));
    emu->setDelivery(ts::AdcDelivery::Repeated);
    const auto armed = board->avg_mode_arm(1000);
    board->avg_mode_reg(0, 1, 1000, 1, 1);
    const auto r = board->avg_mode_collect(*armed, 1, 1000, 1, 5.0);
    ASSERT_EQ(r.size(), 2560u);
    const auto trace = ramp(1, 2560);
    for (std::size_t i = 0; i < 2560; ++i) ASSERT_EQ(r(i), trace[i]) << i;
}

// A "v5" capture that receives nothing decodes as on every other version:
// an empty average, and the raw decoder's refusal of a trace it cannot fill.
TEST_F(AdcBoard, SilentBoardGivesTheEmptyAverageOnEveryVersion) {
    for (const std::string version : {"v5", "v7"}) {
        SCOPED_TRACE(version);
        build({version});
        emu->setSilent(true);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(board->avg_mode(0, 1, 1000, 1, 2, 0.3).size(), 0u);
        EXPECT_GE(ts::secondsSince(t0), 0.29);
        ts::expectErrorMentioning<ferrask::ValueError>([&] { (void)board->raw_mode(0, 100, 0, 0.3); },
                                                       "raw capture holds 0 samples (0 payloads)");
        board.reset();
        emu.reset();
    }
}

TEST_F(AdcBoard, RefusedCapturesSendNothing) {
    build({"v7"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(board->raw_mode(0, 100, 256, 2.0), ferrask::OverflowError);
    EXPECT_LT(ts::secondsSince(t0), 1.5);  // the sender's error ends the wait
    EXPECT_THROW(board->raw_mode_reg(0, 1, 100, 1, -1), ferrask::OverflowError);
    EXPECT_THROW(board->avg_mode_reg(-4, 1, 100, 1, 0), ferrask::ValueError);
    EXPECT_THROW(board->avg_mode_reg(0, 1, std::nan(""), 1, 0), ferrask::ValueError);
    EXPECT_THROW(board->avg_mode_reg(0, 65536, 100, 1, 0), ferrask::OverflowError);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// ---- mix tables

TEST_F(AdcBoard, MixerTableTruncatesTowardZero) {
    build({"v7"});
    const auto t = board->mixer_table(0.1, 0.0, 5, 1);
    EXPECT_EQ(t.I, (std::vector<std::int64_t>{127, 102, 39, -39, -102}));
    EXPECT_EQ(t.Q, (std::vector<std::int64_t>{0, -74, -120, -120, -74}));
    EXPECT_EQ(board->mixer_table(0.1, 0.0, 5.9, 1).I, t.I);
    const auto q = board->mixer_table(0.5, 0.0, 2, 2);
    EXPECT_EQ(q.I, (std::vector<std::int64_t>{127, 0, -127, 0}));
    EXPECT_EQ(q.Q, (std::vector<std::int64_t>{0, -127, 0, 127}));
    EXPECT_EQ(board->mixer_table().I.size(), 2560u);
    EXPECT_THROW(board->mixer_table(0.1, 0.0, 0.5, 1), ferrask::ValueError);
    EXPECT_THROW(board->mixer_table(0.1, 0.0, 5, 0), ferrask::ZeroDivisionError);
    const std::vector<fa::MixerTable> list = {t};
    const auto pairs = fa::pellora::_generate_mixtable(list);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0][1], (std::array<std::int64_t, 2>{102, -74}));
}

TEST_F(AdcBoard, MixTablesAsTwentyFourZeroPaddedPackets) {
    build({"v5"});
    const std::vector<fa::MixerTable> two = {board->mixer_table(), board->mixer_table(0.1, 0.0, 5, 1)};
    const fa::ChannelMixTable tables = fa::pellora::_generate_mixtable(two);
    const auto t0 = std::chrono::steady_clock::now();
    board->write_mixtable(tables, 3);
    ASSERT_TRUE(emu->waitForCount(48, 1.0));
    while (emu->mixPackets().size() < 48 && ts::secondsSince(t0) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto numbers = emu->mixPackets();
    ASSERT_EQ(numbers.size(), 48u);
    EXPECT_EQ(numbers[24 + 7], 24615);  // channel 3, table 1, packet 7: 0x60 0x27
    const Bytes first = *emu->mixTable(3, 0);
    EXPECT_EQ(static_cast<std::int8_t>(first[0]), 127);
    EXPECT_EQ(slice(first, 5120, first.size()), Bytes(first.size() - 5120, 0));
    // The short table follows the long one through the same builder: its
    // packets carry no bytes of the earlier table.
    const Bytes second = *emu->mixTable(3, 1);
    EXPECT_EQ(slice(second, 0, 4), hex("7F 00 66 B6"));
    EXPECT_EQ(slice(second, 10, second.size()), Bytes(second.size() - 10, 0));
}

TEST_F(AdcBoard, MixTablePacketNumbersOffTheRfsocBoardCarryNoChannel) {
    build({"v7"});
    const fa::ChannelMixTable tables = {{{1, 2}}, {{3, 4}}};
    const auto t0 = std::chrono::steady_clock::now();
    board->write_mixtable(tables, 3);
    ASSERT_TRUE(emu->waitForCount(48, 1.0));
    while (emu->mixPackets().size() < 48 && ts::secondsSince(t0) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(emu->mixPackets().at(24 + 7), 39);
}

TEST_F(AdcBoard, MixTableRefusalsComeBeforeTheFirstPacket) {
    build({"v5"});
    const fa::IQPairs small = {{1, -1}};
    const auto refused = [&](const fa::ChannelMixTable& t, std::int64_t channel) {
        EXPECT_ANY_THROW(board->write_mixtable(t, channel));
    };
    refused(fa::ChannelMixTable(21, small), 0);
    refused({small, fa::IQPairs(12289, {0, 0})}, 0);
    refused({small, {{0, 128}}}, 0);
    refused({small}, 8);
    EXPECT_THROW(board->write_mixtable({fa::IQPairs(12289, {0, 0})}, 0), ferrask::ValueError);
    EXPECT_THROW(board->write_mixtable({small}, 8), ferrask::OverflowError);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// A table too long for the board names where it is and what would fit.
TEST_F(AdcBoard, OverlongMixTableNamesChannelWindowAndLongestWindow) {
    build({"v5", 6.08});
    const fa::ChannelMixTable tables = fa::pellora::_generate_mixtable(
        std::vector<fa::MixerTable>{board->mixer_table(0.1, 0.0, 2000), board->mixer_table(0.1, 0.0, 2100)});
    expectError<ferrask::ValueError>(
        [&] { board->write_mixtable(tables, 3); },
        "channel 3, window 1: its mix table holds 12768 pairs, at most 12288 fit: at 6.08 GHz a window of at most "
        "2021.05 ns fits");
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// ---- demodulation

TEST_F(AdcBoard, DemodulationRegistersBehindTheChannelWord) {
    build({"v5"});
    const std::vector<fa::WindowSetting> windows = {{0, 100}, {50, 0}, {200, 100}};
    EXPECT_EQ(fa::pellora::_wid_count(windows), 2);
    EXPECT_EQ(fa::pellora::_total_pkts_count_to_receive(10, windows), 20);
    board->demodulation_mode_reg(10, 7, windows, {.channel = 2});
    ASSERT_TRUE(emu->waitForCount(2, 0.5));
    const auto got = sent();
    ASSERT_EQ(got[0].size(), 802u);
    ASSERT_EQ(got[1].size(), 71u);
    EXPECT_EQ(slice(got[0], 0, 2), hex("02 00"));
    EXPECT_EQ(slice(got[1], 0, 4), hex("02 00 05 00"));
    EXPECT_EQ(got[1][4], 3);  // 10 ns -> 3 periods
    EXPECT_EQ(slice(got[1], 10, 15), hex("00 00 00 07 02")) << ::testing::PrintToString(got[1]);
    EXPECT_EQ(emu->control(2)->wid_count, 2);
    EXPECT_EQ(emu->control(2)->M, 7u);
    expectError<ferrask::AssertionError>([&] { board->demodulation_mode_reg(10, 7, windows, {.channel = 8}); }, "");
    EXPECT_FALSE(emu->waitForCount(3, 0.1));
    EXPECT_EQ(board->demodulationPacketLength(3, 16), 1602);
}

TEST_F(AdcBoard, WindowTableCarriesNoEntriesOfAnEarlierCall) {
    build({"v7"});
    board->demodulation_mode_reg(0, 1, std::vector<fa::WindowSetting>{{4, 4}, {8, 8}, {12, 12}});
    board->demodulation_mode_reg(0, 1, std::vector<fa::WindowSetting>{{40, 40}});
    ASSERT_TRUE(emu->waitForCount(4, 0.5));
    const auto got = sent();
    ASSERT_EQ(got[2].size(), 800u);
    EXPECT_EQ(slice(got[2], 0, 6), hex("00 00 00 0A 00 0A"));
    EXPECT_EQ(slice(got[2], 8, 800), Bytes(792, 0));
    EXPECT_EQ(got[3].size(), 69u);
    EXPECT_EQ(board->demodulationPacketLength(3), 244);
}

TEST_F(AdcBoard, DemodulationCaptureOfSixChannels) {
    build({"v5"});
    // Channel 0 sees a 100 MHz tone at phase 0.3 rad; table A matches it.
    emu->setTone(0, {.amplitude = 2000, .freq_ghz = 0.1, .phase = 0.3});
    const std::vector<fa::MixerTable> a = {board->mixer_table(0.1, 0.0, 400)};
    const std::vector<fa::MixerTable> b = {board->mixer_table(0.2, 0.0, 400)};
    fp::OrderedTable<std::int64_t, fa::ChannelMixTable> tables;
    tables.set(0, fa::pellora::_generate_mixtable(a));
    tables.set(1, fa::pellora::_generate_mixtable(b));
    fp::OrderedTable<std::int64_t, double> delays;
    delays.set(3, 0.0);
    fp::OrderedTable<std::int64_t, std::vector<fa::WindowSetting>> windows;
    windows.set(0, {{0, 400}, {1000, 400}});
    const auto decoded = board->demodulation_mode(tables, delays, 4, windows, 2, {.timeout = 1.0});
    ASSERT_TRUE(std::holds_alternative<fa::DemodulationResult>(decoded));
    const auto& r = std::get<fa::DemodulationResult>(decoded);
    ASSERT_EQ(std::vector<std::size_t>(r.shape().begin(), r.shape().end()),
              (std::vector<std::size_t>{2, 16, 8, 2, 4}));
    // Window 0 opens at the trigger: the mean of a cos(wt + p) e^{-jwt} is
    // a/2 e^{jp}.
    const double i0 = r(0, 0, 0, 0, 0), q0 = r(0, 0, 0, 1, 0);
    EXPECT_NEAR(std::hypot(i0, q0), 1000, 15);
    EXPECT_NEAR(std::atan2(q0, i0), 0.3, 0.02);
    // Window 1 opens 1000 ns later: 100 whole turns at 100 MHz, same phase.
    EXPECT_NEAR(r(1, 0, 0, 0, 3), i0, 2);
    // Channels 1..5 hear nothing; table B is on channel 1 only.
    EXPECT_EQ(r(0, 0, 1, 0, 0), 0);
    EXPECT_EQ(*emu->mixTable(2, 0), *emu->mixTable(0, 0));
    EXPECT_NE(*emu->mixTable(1, 0), *emu->mixTable(0, 0));
    // Each channel's tables arrive before its control packet.
    const auto lines = emu->transcript();
    for (int ch = 0; ch < 6; ++ch) {
        const std::string control = "control ch" + std::to_string(ch) + " mode5";
        const auto c = std::find(lines.begin(), lines.end(), control);
        ASSERT_NE(c, lines.end()) << ch;
        const std::string last_mix = "mix ch" + std::to_string(ch) + " slot0 pkt23";
        EXPECT_LT(std::find(lines.begin(), lines.end(), last_mix), c) << ch;
    }
}

// Results are taken in arrival order as the order of triggers: the 2-byte
// head of a "v5" result is skipped whatever it holds (the emulated board
// fills it with random bytes), nothing is sorted or dropped, and a capture
// with fewer than M results is refused, naming the board's address.
TEST_F(AdcBoard, DemodulationResultsInArrivalOrder) {
    build({"v5"});
    // A phase that moves with the trigger makes every trigger differ.
    emu->setTone(0, {.amplitude = 2000, .freq_ghz = 0.1, .phase = 0.3, .phase_per_trigger = 0.7});
    fp::OrderedTable<std::int64_t, fa::ChannelMixTable> tables;
    tables.set(0, fa::pellora::_generate_mixtable(std::vector<fa::MixerTable>{board->mixer_table(0.1, 0.0, 400)}));
    fp::OrderedTable<std::int64_t, double> delays;
    delays.set(0, 0.0);
    fp::OrderedTable<std::int64_t, std::vector<fa::WindowSetting>> windows;
    windows.set(0, {{0, 400}});
    constexpr std::size_t M = 6;
    const auto capture = [&](ts::AdcDelivery delivery, double timeout) {
        emu->setDelivery(delivery);
        emu->setTriggerNumber(0);
        const auto decoded = board->demodulation_mode(tables, delays, M, windows, 1, {.timeout = timeout});
        return fa::DemodulationBuffer(std::get<fa::DemodulationResult>(decoded));
    };
    const fa::DemodulationBuffer in_order = capture(ts::AdcDelivery::InOrder, 5.0);
    ASSERT_NE(in_order(0, 0, 0, 0, 0), in_order(0, 0, 0, 0, 1));
    struct Case {
        ts::AdcDelivery delivery;
        std::vector<std::size_t> triggers;  // the trigger whose values land at each place
    };
    const std::vector<Case> cases = {
        {ts::AdcDelivery::Shuffled, {5, 4, 3, 2, 1, 0}},
        {ts::AdcDelivery::Swapped, {1, 0, 3, 2, 5, 4}},
        {ts::AdcDelivery::Duplicated, {0, 1, 2, 3, 4, 5}},  // the seventh packet is not awaited
        {ts::AdcDelivery::Repeated, {0, 1, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.delivery));
        const fa::DemodulationBuffer got = capture(c.delivery, 5.0);
        // The board sent M + 1 results: the one not awaited is taken here,
        // before it could pass for a result of the next capture.
        if (c.delivery == ts::AdcDelivery::Duplicated || c.delivery == ts::AdcDelivery::Repeated) {
            ASSERT_TRUE(board->get_sock().recv_by_type(board->demodulationPacketLength(1, 16), 5.0));
        }
        for (std::size_t m = 0; m < M; ++m)
            for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(got(0, 0, 0, k, m), in_order(0, 0, 0, k, c.triggers[m])) << m;
    }
    for (const auto delivery : {ts::AdcDelivery::Dropped, ts::AdcDelivery::DroppedFirst}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        ts::expectErrorMentioning<ferrask::ValueError>(
            [&] { capture(delivery, 0.5); },
            "5 of 6 demodulation result packets came (capture from board \"adc\" at " + addr.board_ip + " port 10000");
    }
}

// A capture's time-out bounds the silence before each result, not the
// capture: results that come more slowly than a fixed deadline would allow,
// but each within the time-out, make a whole capture, also when the batch of
// a larger capture before is received into again. A silence longer than the
// time-out ends the receive and the capture is refused.
TEST_F(AdcBoard, DemodulationCaptureWaitsOutSilencesNotTheWhole) {
    build({"v5"});
    constexpr std::int64_t kWindows = 1, kFreq = 16;
    const std::int64_t length = board->demodulationPacketLength(kWindows, kFreq);
    ts::UdpPeer results(addr.board_ip, 0);  // any port of the board's address
    struct Case {
        std::int64_t M;
        int gap_ms;
        std::int64_t sent;  // results the board sends
        double timeout;
        bool whole;
    };
    // 6 x 300 ms = 1.8 s, each gap well inside the 1 s time-out.
    const std::vector<Case> cases = {
        {8, 10, 8, 20.0, true}, {6, 300, 6, 1.0, true}, {3, 10, 3, 20.0, true}, {4, 10, 3, 0.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.M << " results " << c.gap_ms << " ms apart");
        const auto armed = board->demodulation_mode_arm(c.M, kWindows, kFreq);
        // Joined on every way out of the case.
        std::jthread trickle([&](std::stop_token stop) {
            for (std::int64_t i = 0; i < c.sent && !stop.stop_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
                // A head the host must not read, then values that tell the results apart.
                Bytes p(static_cast<std::size_t>(length), static_cast<std::uint8_t>(i + 1));
                p[0] = 0xA5;
                p[1] = 0x5A;
                results.sendTo(addr.host_ip, kHostPort, p);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        if (c.whole) {
            const auto decoded = board->demodulation_mode_collect(*armed, c.M, kWindows, kFreq, 8, c.timeout);
            const auto& r = std::get<fa::DemodulationResult>(decoded);
            ASSERT_EQ(r.shape(4), static_cast<std::size_t>(c.M));
            for (std::int64_t m = 0; m < c.M; ++m)
                EXPECT_EQ(r(0, 0, 0, 0, static_cast<std::size_t>(m)), static_cast<double>(257 * (m + 1)));
        } else {
            ts::expectErrorMentioning<ferrask::ValueError>(
                [&] { (void)board->demodulation_mode_collect(*armed, c.M, kWindows, kFreq, 8, c.timeout); },
                "3 of 4 demodulation result packets came");
            EXPECT_GE(ts::secondsSince(t0), c.timeout - 0.01);
        }
    }
}

// A "receive_buffer" given to the board reaches its UDP socket.
TEST_F(AdcBoard, ReceiveBufferOptionReachesTheSocket) {
    long rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    ASSERT_GT(rmem_max, 0);
    const std::int64_t asked = 4 * rmem_max;
    if (asked > ferrask::infrastructure::Krenwith::kMaxReceiveBuffer || geteuid() != 0)
        GTEST_SKIP() << "a receive buffer past the system maximum needs the right to force it";
    build({"v5"}, Options{{"receive_buffer", asked}});
    const auto& k = dynamic_cast<const ferrask::infrastructure::Krenwith&>(board->get_sock());
    EXPECT_GE(k.receiveBufferSize(), asked);
}

// The older layout carries up to three windows in the control packet (times
// in 4 ns counts, -3 ns counting 0), but answers one packet per window of a
// trigger while a capture takes one per trigger: a receive of more than one
// window is refused up front, with its reason, after the registers went out.
TEST_F(AdcBoard, OlderLayoutSendsItsWindowsAndReceivesOne) {
    build({"v7"}, Options{{"windowsnumber", std::int64_t{3}}});
    const std::string reason =
        "2 windows with windowsnumber 3: the older demodulation layout sends one result packet per window of a trigger";
    board->demodulation_mode_reg(8, 4, std::vector<fa::WindowSetting>{{10, 100}, {-3, 9}, {1, 1}, {400, 400}},
                                 {.feedback = 2, .feedback_id = 0x010203, .test_cnt = 5});
    ASSERT_TRUE(emu->waitForCount(1, 2.0));
    // Mode, start delay 2, M 4, windows (3, 25), (0, 3), (1, 1); the fourth
    // is ignored. Feedback and its 3-byte identifier follow.
    const Bytes control = sent().at(0);
    ASSERT_EQ(control.size(), 69u);
    EXPECT_EQ(slice(control, 0, 32),
              hex("05 00 02 00 00 00 00 00 00 04 00 00 00 03 00 19 00 00 00 00 00 03 00 00 00 01 00 01 02 03 02 01"));
    // A time whose count its field cannot hold is refused before sending.
    for (const double t : {-4.0, -9.0}) {
        SCOPED_TRACE(t);
        EXPECT_THROW(board->demodulation_mode_reg(0, 4, std::vector<fa::WindowSetting>{{t, 100}}),
                     ferrask::OverflowError);
    }
    EXPECT_THROW(board->demodulation_mode_reg(0, 4, std::vector<fa::WindowSetting>{{0, 262140 + 1}}),
                 ferrask::OverflowError);
    ts::expectErrorMentioning<ferrask::ValueError>([&] { (void)board->demodulation_mode_arm(4, 2); }, reason);
    EXPECT_FALSE(emu->waitForCount(2, 0.1));

    fp::OrderedTable<std::int64_t, fa::ChannelMixTable> tables;
    tables.set(0, fa::ChannelMixTable{fa::IQPairs{{1, 1}}});
    fp::OrderedTable<std::int64_t, double> delays;
    delays.set(0, 0.0);
    fp::OrderedTable<std::int64_t, std::vector<fa::WindowSetting>> windows;
    windows.set(0, {{0, 100}, {200, 100}});
    const auto t0 = std::chrono::steady_clock::now();
    ts::expectErrorMentioning<ferrask::ValueError>(
        [&] { board->demodulation_mode(tables, delays, 4, windows, 2, {.channel_cnt = 2, .timeout = 5.0}); }, reason);
    EXPECT_LT(ts::secondsSince(t0), 4.0);  // refused, not waited for
    // Both channels' mix-table packets and older control packets went out.
    ASSERT_TRUE(emu->waitForCount(1 + 2 * 25, 2.0));
    const auto all = sent();
    EXPECT_EQ(slice(all.back(), 10, 28), hex("00 00 00 00 00 19 00 00 00 32 00 19 00 00 00 00 00 00"));
}

// Counts from the caller are checked before anything is planned or
// allocated for them; a trigger count the packet carries but no board
// answers ends at the time-out.
TEST_F(AdcBoard, HugeCountsAreRefusedBeforeAnythingIsAllocated) {
    constexpr std::int64_t kHuge = std::int64_t{1} << 31;
    fp::OrderedTable<std::int64_t, fa::ChannelMixTable> tables;
    tables.set(0, fa::ChannelMixTable{fa::IQPairs{{1, 1}}});
    fp::OrderedTable<std::int64_t, double> delays;
    delays.set(0, 0.0);
    fp::OrderedTable<std::int64_t, std::vector<fa::WindowSetting>> windows;
    windows.set(0, {{0, 100}});
    struct Case {
        std::string version;
        std::int64_t channel_cnt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"v7", kHuge, "channel_cnt = 2147483648: this library programs at most 256 channels (0 to 255"},
        {"v5", kHuge, "channel_cnt = 2147483648: this library programs at most 256 channels (0 to 255"},
        {"v5", 9, "channel 8 does not fit a mix-table packet number (0..7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + " " + std::to_string(c.channel_cnt));
        build({c.version});
        ts::expectErrorMentioning<ferrask::Error>(
            [&] { board->demodulation_mode(tables, delays, 4, windows, 1, {.channel_cnt = c.channel_cnt}); },
            c.message);
        EXPECT_FALSE(emu->waitForCount(1, 0.1));
        board.reset();
        emu.reset();
    }
    build({"v5"});
    emu->setSilent(true);
    const auto t0 = std::chrono::steady_clock::now();
    ts::expectErrorMentioning<ferrask::ValueError>([&] { (void)board->demodulation_mode_receive(kHuge, 1, 16, 8, 0.3); },
                                                   "0 of 2147483648 demodulation result packets came");
    EXPECT_GE(ts::secondsSince(t0), 0.29);
}

TEST_F(AdcBoard, DemodulationWithEmptyMapsSendsNothing) {
    build({"v5"});
    fp::OrderedTable<std::int64_t, fa::ChannelMixTable> tables;
    fp::OrderedTable<std::int64_t, double> delays;
    delays.set(0, 0.0);
    fp::OrderedTable<std::int64_t, std::vector<fa::WindowSetting>> windows;
    windows.set(0, {{0, 400}});
    EXPECT_THROW(board->demodulation_mode(tables, delays, 1, windows, 1, {.timeout = 0.2}), ferrask::IndexError);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// ---- feedback

TEST_F(AdcBoard, FeedbackBehindTheChannelWordEverywhere) {
    build({"v7"});
    const std::vector<std::int64_t> one = {1}, many(21, 1);
    board->write_feedback(one, one, one, one, one, 3);
    ASSERT_TRUE(emu->waitForCount(1, 0.5));
    EXPECT_EQ(sent()[0].size(), 322u);
    EXPECT_EQ(slice(sent()[0], 0, 2), hex("03 00"));
    expectError<ferrask::ValueError>([&] { board->write_feedback(one, one, many, one, one); }, "cos 数量需要<=20");
    expectError<ferrask::ValueError>([&] { board->write_feedback(many, one, many, one, one); },
                                     "center_i 数量需要<=20");
    EXPECT_THROW(board->write_feedback(one, one, one, one, one, 8), ferrask::AssertionError);
    EXPECT_FALSE(emu->waitForCount(2, 0.1));
}

TEST_F(AdcBoard, FeedbackTableHoldsOnlyTheLatestRecords) {
    build({"v7"});
    const std::vector<std::int64_t> three = {-2, 3, 4};
    board->write_feedback(three, three, three, three, three, 0);
    const std::vector<std::int64_t> i = {5}, q = {6}, c = {7}, sn = {8}, d = {9};
    board->write_feedback(i, q, c, sn, d, 7);
    ASSERT_TRUE(emu->waitForCount(2, 0.5));
    const auto got = sent();
    EXPECT_EQ(slice(got[0], 0, 2), hex("00 00"));
    EXPECT_EQ(slice(got[0], 2, 18), hex("FF FF FF FE FF FF FF FE FF FE FF FE FF FF FF FE"));
    EXPECT_EQ(slice(got[0], 34, 50), hex("00 00 00 04 00 00 00 04 00 04 00 04 00 00 00 04"));
    // Channel 7's word, then one record: the two records of the earlier
    // call that it does not overwrite are gone.
    EXPECT_EQ(got[1], ferrask::testing::zerosWith(322, 0, hex("07 00 00 00 00 05 00 00 00 06 00 07 00 08 00 00 00 09")));
    EXPECT_EQ(*emu->feedback(7), slice(got[1], 2, 322));
}

// ---- construction

TEST_F(AdcBoard, OptionKinds) {
    EXPECT_THROW(build({"v7"}, Options{{"window_len", 1000.5}}), ferrask::TypeError);
}

using AdcBoardConstruction = ts::NetworkTest;

TEST_F(AdcBoardConstruction, RfsocBoardNeedsAPeriod) {
    const auto addr = ts::uniqueLoopbackPair();
    auto& cfg = fp::config();
    cfg.version = "v5";
    cfg.ospel_ip = addr.host_ip;
    fp::BoardSettings s;
    s.socket_type = "krenwith";
    s.ip = addr.board_ip;
    s.port = kHostPort;
    cfg.boards["adc"] = s;
    expectError<ferrask::ValueError>([] { fa::pellora("adc"); }, "未配置板卡时钟周期: adc");
    fp::config() = fp::Config{};
}

// A "v9" board needs the result capture, which this system cannot give: the
// board is not built and its command socket is released.
TEST_F(AdcBoardConstruction, NinthGenerationOnLinuxReleasesItsSocket) {
    const auto addr = ts::uniqueLoopbackPair();
    auto& cfg = fp::config();
    cfg.version = "v9";
    cfg.ospel = "lo";
    cfg.ospel_ip = addr.host_ip;
    fp::BoardSettings s;
    s.ip = addr.board_ip;
    s.port = kHostPort;
    s.mac = "02:00:00:00:00:09";
    cfg.boards["adc"] = s;
    for (int i = 0; i < 2; ++i)
        expectError<ferrask::SystemError>([] { fa::pellora("adc"); }, "未适配的操作系统:linux");
    fp::config() = fp::Config{};
}
