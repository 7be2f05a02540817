// The ADC driver's IQ demodulation against the emulated RFSoC ADC board:
// window set-up as the board records it, captures of known tones completed
// per channel, replay, and the synchronous twin.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/adc/pellora.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/quorlin.hpp>
#include "support/emulated_adc.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::adc;
namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using WS = std::vector<fa::WindowSetting>;

namespace {

constexpr std::int64_t kIqHostPort = 5082;
constexpr double kToneGhz = 0.125;  // 8-ns turns: two clock periods

fd::IQWindow window(double delta_hz, double phase, double t0, double length) {
    return fd::IQWindow{.Delta = delta_hz, .phase = phase, .t0 = t0, .weight = {.begin = 0, .end = length}};
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// (delay, length) in clock periods of the first `n` entries of a window table.
std::vector<std::pair<std::uint32_t, std::uint16_t>> entries(const Bytes& table, std::size_t n) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(be32(table, 8 * i), be16(table, 8 * i + 4));
    return out;
}

double wrapped(double a) { return std::remainder(a, 2 * std::numbers::pi); }

std::size_t threadCount() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

class AdcIQ : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        addr = ts::uniqueLoopbackPair();
        ts::configureUdpAdc("iqadc", addr, "v5", kIqHostPort);
        ts::EmulatedAdcSettings e;
        e.version = "v5";
        emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip, e);
        emu->setTone(0, {.amplitude = 2000, .freq_ghz = kToneGhz, .phase = 0.3});
        emu->setTone(1, {.amplitude = 1600, .freq_ghz = kToneGhz, .phase = -0.7});
        adc = std::make_unique<fd::Quorlin>("iqadc", ferrask::Options{{"log_level", "CRITICAL"}});
    }
    void TearDown() override {
        adc.reset();
        emu.reset();
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
    // Channel 0: two separate windows, the second 1004 ns in (half a tone
    // turn off the first). Channel 1: two overlapping windows.
    fd::IQCoefficients twoChannels() const {
        fd::IQCoefficients c;
        c.set(0, {.wList = {window(125e6, 0.5, 0, 400e-9), window(125e6, -0.3, 1004e-9, 400e-9)}});
        c.set(1, {.wList = {window(125e6, 0.2, 0, 400e-9), window(125e6, 1.0, 200e-9, 420e-9)}});
        return c;
    }
    fd::ChannelTimes zeroDelays() const { return {{0, 0.0}, {1, 0.0}}; }
    void expectTone(const fd::ComplexColumns& r, std::size_t column, double magnitude, double angle) {
        for (std::size_t m = 0; m < r.shape(0); m += 33) {
            EXPECT_NEAR(std::abs(r(m, column)), magnitude, 0.01 * magnitude) << m << " " << column;
            EXPECT_NEAR(wrapped(std::arg(r(m, column)) - angle), 0, 0.02) << m << " " << column;
        }
    }
    std::vector<Bytes> sent() const { return emu->requests(); }
    // A new emulated board that sends results only when fire() is called.
    void boardFiringOnlyWhenTold() {
        emu.reset();
        ts::EmulatedAdcSettings manual;
        manual.version = "v5";
        manual.self_trigger = false;
        emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip, manual);
    }

    ts::LoopbackPair addr;
    std::unique_ptr<ts::EmulatedAdcBoard> emu;
    std::unique_ptr<fd::Quorlin> adc;
};

}  // namespace

// ---- set-up as the board records it

TEST_F(AdcIQ, WindowsMergedFilledAndBorrowed) {
    fd::IQCoefficients c;
    // A 10-us window is cut to 4 us (4001 points, a 4000-ns entry).
    c.set(0, {.start = 5e-7, .wList = {window(100e6, 0, 0, 10e-6), window(100e6, 0, 5000e-9, 100e-9)}});
    // Touching windows ([0, 100] and [101, 140]); the fourth is beyond win_count.
    c.set(2, {.wList = {window(100e6, 0, 0, 100e-9), window(100e6, 0, 101e-9, 39e-9), window(1e8, 0, 400e-9, 8e-9),
                        window(1e8, 0, 500e-9, 8e-9), window(1e8, 0, 600e-9, 8e-9)}});
    const fd::ChannelTimes delays = {{0, 2e-6}, {2, 0.0}};
    adc->IQ(c, delays, 3, 4, 2);
    ASSERT_TRUE(adc->last_iqparams);
    const fd::IQParams& p = *adc->last_iqparams;
    // Channel 0: (0, 4000), (5000, 100), then fillers 80 ns apart.
    EXPECT_EQ(p.dmo_settings.at(0), (WS{{0, 4000}, {5000, 100}, {5180, 20}, {5280, 20}}));
    EXPECT_EQ(p.mix_table.at(0).size(), 2u);
    EXPECT_EQ(p.mix_table.at(0)[0].size(), 10240u);  // 4000 ns at 2.56 GHz
    // Channel 2: touching windows share slot 0.
    EXPECT_EQ(p.dmo_settings.at(2), (WS{{0, 140}, {400, 8}, {500, 8}, {588, 20}}));
    EXPECT_EQ(adc->ans.at(2).size(), 4u);
    EXPECT_EQ(adc->seat2seat.at({2, 0}), 0);
    EXPECT_EQ(adc->seat2seat.at({2, 1}), 0);
    EXPECT_EQ(adc->seat2seat.at({2, 2}), 1);
    EXPECT_EQ(adc->seat2seat.at({0, 1}), 1);
    EXPECT_EQ(p.start_delays.at(0), 1500.0);
    EXPECT_EQ(delays.at(0), 2e-6);  // the caller's map is left alone
    EXPECT_EQ(p.wid_count, 4);
    EXPECT_EQ(p.channel_cnt, 6);
    ASSERT_EQ(adc->ans.at(0).size(), 2u);
    EXPECT_EQ(adc->ans.at(0)[1], (std::pair<std::int64_t, double>{1, 0.1}));

    // Six channels programmed, whatever channel_cnt said; 1, 3, 4 and 5
    // borrow channel 0's tables, delay and windows.
    // Five channels of two tables, channel 2 with four; a window table and a
    // control packet each.
    const std::size_t packets = 5 * 2 * 24 + 4 * 24 + 6 * 2;
    ASSERT_TRUE(emu->waitForCount(packets, 2.0));
    for (int ch = 0; ch < 6; ++ch) ASSERT_TRUE(emu->control(ch)) << ch;
    EXPECT_EQ(emu->control(0)->start_delay, 375);  // 1500 ns
    EXPECT_EQ(emu->control(2)->start_delay, 0);
    EXPECT_EQ(emu->control(4)->start_delay, 375);
    EXPECT_EQ(emu->control(0)->wid_count, 4);
    EXPECT_EQ(emu->control(0)->M, 3u);
    EXPECT_EQ(entries(*emu->windowTable(0), 4),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 1000}, {1250, 25}, {1295, 5}, {1320, 5}}));
    EXPECT_EQ(*emu->windowTable(5), *emu->windowTable(0));
    EXPECT_EQ(*emu->mixTable(3, 1), *emu->mixTable(0, 1));
    EXPECT_NE(*emu->mixTable(2, 0), *emu->mixTable(0, 0));

    // The same map again programs the same delays.
    const auto first = sent();
    adc->IQ(c, delays, 3, 4);
    ASSERT_EQ(first.size(), packets);
    ASSERT_TRUE(emu->waitForCount(2 * packets, 2.0));
    const auto all = sent();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()), first);
}

TEST_F(AdcIQ, RefusalsComeBeforeAnyPacket) {
    const fd::ChannelTimes d0 = {{0, 0.0}};
    fd::IQCoefficients c;
    c.set(0, {.wList = {fd::IQWindow{.t0 = 0.0, .weight = {0, 1e-7}}}});
    ts::expectError<ferrask::AssertionError>([&] { adc->IQ(c, d0, 10, 2); }, "频率未设置");
    c.set(0, {.wList = {fd::IQWindow{.Delta = 1e8, .weight = {0, 1e-7}}}});
    EXPECT_THROW(adc->IQ(c, d0, 10, 2), ferrask::TypeError);  // no t0
    c.set(0, {.wList = {window(1e8, 0, 0, 1e-7)}});
    EXPECT_THROW(adc->IQ(c, {{1, 0.0}}, 10, 2), ferrask::KeyError);
    c.set(0, {.wList = {window(1e8, 0, 599900e-9, 1e-7)}});  // reaches the scan horizon
    EXPECT_THROW(adc->IQ(c, d0, 10, 2), ferrask::ValueError);
    c.set(0, {.wList = {fd::IQWindow{.Delta = 1e8, .t0 = 0.0, .weight = {1e-7, 0}}}});  // ends before it begins
    EXPECT_THROW(adc->IQ(c, d0, 10, 2), ferrask::ValueError);
    c.set(0, {.wList = {}});
    EXPECT_THROW(adc->IQ(c, d0, 10, 2), ferrask::ValueError);  // nothing to capture
    fd::IQCoefficients far;
    far.set(6, {.wList = {window(1e8, 0, 0, 1e-7)}});
    ts::expectError<ferrask::ValueError>([&] { adc->IQ(far, {{6, 0.0}}, 10, 2); },
                                         "channel 6 cannot be programmed: channels 0 to 5 can");
    // A 0.4-ns window is 0 ns wide: one point, whose mix table holds no sample.
    c.set(0, {.wList = {window(1e8, 0, 100e-9, 0.4e-9)}});
    ts::expectError<ferrask::ValueError>([&] { adc->IQ(c, d0, 10, 1); },
                                         "a 0 ns window at 2.56 GHz holds no sample: the mix table would be empty");
    fd::IQCoefficients many;
    many.set(0, {.wList = std::vector<fd::IQWindow>(17, window(1e8, 0, 0, 1e-7))});
    EXPECT_THROW(adc->IQ(many, d0, 10, 17), ferrask::ValueError);
    // A count the control packet cannot carry is caught before channel 0,
    // and one nothing could be planned for before anything is planned.
    c.set(0, {.wList = {window(1e8, 0, 0, 1e-7)}});
    EXPECT_THROW(adc->IQ(c, d0, -1, 2), ferrask::Error);
    constexpr std::int64_t kHuge = std::int64_t{1} << 31;
    ts::expectError<ferrask::OverflowError>([&] { adc->IQ(c, d0, 4, kHuge); },
                                            "win_count = 2147483648: the board takes at most 255 window slots");
    EXPECT_THROW(adc->IQ(c, d0, 4, 256), ferrask::OverflowError);
    fd::MixTableParameters params;
    params.set(0, {{0.1, 0.0, 100, 2.56}});
    fd::ChannelWindows w0;
    w0.set(0, WS{{0, 100}});
    ts::expectError<ferrask::ValueError>(
        [&] { (void)adc->demodulation_mode(params, d0, 4, w0, 1, {.channel_cnt = kHuge}); },
        R"(channel_cnt = 2147483648: this library programs at most 256 channels (0 to 255; on "v5", all that the channel word can name))");
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
    EXPECT_FALSE(adc->f);
}

// ---- captures

TEST_F(AdcIQ, CaptureCompletedPerChannelAndReplayed) {
    adc->IQ(twoChannels(), zeroDelays(), 100, 2);
    ASSERT_TRUE(adc->f);
    const auto r0 = adc->startcapture(0);
    ASSERT_TRUE(r0);
    ASSERT_EQ(r0->shape(0), 100u);
    ASSERT_EQ(r0->shape(1), 2u);
    expectTone(*r0, 0, 1000, 0.3 - 0.5);
    expectTone(*r0, 1, 1000, 0.3 + 0.3);  // window slot 1, frequency slot 1
    EXPECT_THROW(adc->startcapture(1), ferrask::AttributeError);

    const auto first = sent();
    adc->retry();
    const auto r1 = adc->startcapture(1);
    ASSERT_TRUE(r1);
    // Overlapping windows: both from window slot 0 (620 ns, 1587 samples), at
    // frequency slots 0 and 1; the emulator scales by the samples of the
    // window, of which the tables cover 1024 and 1075.
    expectTone(*r1, 0, 800 * 1024.0 / 1587, -0.7 - 0.2);
    expectTone(*r1, 1, 800 * 1075.0 / 1587, -0.7 - 1.0);
    const auto all = sent();
    ASSERT_EQ(all.size(), 2 * first.size());
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()), first);

    adc->retry();
    EXPECT_FALSE(adc->startcapture(3));  // no windows there; the capture is consumed
    EXPECT_THROW(adc->startcapture(0), ferrask::AttributeError);
}

// The receive waits 3 s of silence before each result, not 3 s for the
// capture: triggers that come every 0.25 s fill a capture of 24 shots, 6 s in
// all, whole and in arrival order.
TEST_F(AdcIQ, SlowTriggersFillTheCapture) {
    boardFiringOnlyWhenTold();
    emu->setTone(0, {.amplitude = 2000, .freq_ghz = kToneGhz, .phase = 0.3, .phase_per_trigger = 0.1});
    constexpr std::size_t kShots = 24;
    adc->IQ(twoChannels(), zeroDelays(), kShots, 2);
    ASSERT_TRUE(emu->waitForCount(6 * (2 * 24 + 2), 5.0));
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t m = 0; m < kShots; ++m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        emu->fire(1);
    }
    const auto r = adc->startcapture(0);
    EXPECT_GE(ts::secondsSince(t0), 0.25 * kShots - 0.05);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->shape(0), kShots);
    // Trigger m carries the tone's phase advanced by 0.1 m.
    for (std::size_t m = 0; m < kShots; ++m)
        EXPECT_NEAR(wrapped(std::arg((*r)(m, 0)) - (0.3 - 0.5 + 0.1 * static_cast<double>(m))), 0, 0.02) << m;
}

// With the older layout (windowsnumber 3) the control packet carries the
// windows itself: IQ sends it, with no window table, and the receive of more
// than one window is refused with its reason when the capture is collected.
TEST_F(AdcIQ, OlderLayoutSetUpGoesOutAndItsReceiveIsRefused) {
    adc.reset();
    // Only the set-up and the refusal matter here: a board that does not
    // fire by itself spares the emulation computing results nobody takes.
    boardFiringOnlyWhenTold();
    adc = std::make_unique<fd::Quorlin>(
        "iqadc", ferrask::Options{{"log_level", "CRITICAL"}, {"windowsnumber", std::int64_t{3}}});
    adc->IQ(twoChannels(), zeroDelays(), 10, 2);
    // Six channels: two mix tables and the older control packet each.
    const std::size_t packets = 6 * (2 * 24 + 1);
    ASSERT_TRUE(emu->waitForCount(packets, 5.0));
    EXPECT_FALSE(emu->windowTable(0));
    const Bytes control = emu->control(0)->bytes;
    // Channel 0's windows (0, 400) and (1004, 400) ns in 4-ns counts.
    EXPECT_EQ(std::vector<std::uint8_t>(control.begin() + 10, control.begin() + 22),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 100, 0, 0, 0, 251, 0, 100}));
    ts::expectErrorMentioning<ferrask::ValueError>(
        [&] { (void)adc->startcapture(0); },
        "2 windows with windowsnumber 3: the older demodulation layout sends one result packet per window of a "
        "trigger");
    EXPECT_FALSE(emu->waitForCount(packets + 1, 0.1));
}

TEST_F(AdcIQ, ARunningReceiveIsReplacedAndAFailedOneRaisesUntilReplaced) {
    emu->setSilent(true);
    adc->IQ(twoChannels(), zeroDelays(), 5, 2);
    adc->retry();  // cancels the first receive instead of racing it
    ts::expectErrorMentioning<ferrask::ValueError>(
        [&] { (void)adc->startcapture(0); },
        "0 of 5 demodulation result packets came (capture from board \"iqadc\" at " + addr.board_ip + " port 10000");
    EXPECT_THROW(adc->startcapture(0), ferrask::ValueError);  // kept
    emu->setSilent(false);
    adc->retry();
    ASSERT_TRUE(adc->startcapture(0));
}

TEST_F(AdcIQ, CloseEndsAPendingReceiveAndJoinsThePool) {
    // A board that never fires: the receive would wait out its 3 s.
    boardFiringOnlyWhenTold();
    adc->IQ(twoChannels(), zeroDelays(), 5, 2);
    ASSERT_TRUE(adc->f);
    const std::size_t threads = threadCount();
    const auto t0 = std::chrono::steady_clock::now();
    adc->close();
    EXPECT_LT(ts::secondsSince(t0), 1.0);
    EXPECT_TRUE(adc->handle->closed());
    EXPECT_LE(threadCount() + 4, threads);  // the driver's four workers are gone
    EXPECT_FALSE(adc->f);
    const auto t1 = std::chrono::steady_clock::now();
    ts::expectError<ferrask::AttributeError>([&] { (void)adc->startcapture(0); },
                                             "no demodulation capture is pending: the driver was closed");
    EXPECT_LT(ts::secondsSince(t1), 2.5);  // not the receive's 3 s
    // Nothing goes out any more, and nothing is left to wait on.
    const std::size_t before = sent().size();
    EXPECT_THROW(adc->retry(), ferrask::ConnectionError);
    EXPECT_THROW(adc->IQ(twoChannels(), zeroDelays(), 5, 2), ferrask::ConnectionError);
    adc->close();
    EXPECT_FALSE(emu->waitForCount(before + 1, 0.1));
    EXPECT_FALSE(adc->f);
}

TEST_F(AdcIQ, AFailedRegroupKeepsTheCapture) {
    adc->IQ(twoChannels(), zeroDelays(), 10, 2);
    // Window 1 of channel 0 pointed at a frequency slot the results lack,
    // then at a window slot nobody recorded: the capture stays each time.
    const auto items = adc->ans.at(0);
    adc->ans.set(0, {items[0], {16, items[1].second}});
    ts::expectError<ferrask::IndexError>([&] { (void)adc->startcapture(0); },
                                         "index 16 is out of bounds for axis 1 with size 16");
    EXPECT_TRUE(adc->f);
    adc->ans.set(0, items);
    const auto slot = adc->seat2seat.at({0, 1});
    adc->seat2seat.erase({0, 1});
    ts::expectError<ferrask::KeyError>([&] { (void)adc->startcapture(0); },
                                       "window 1 of channel 0 has no window slot");
    EXPECT_TRUE(adc->f);
    adc->seat2seat[{0, 1}] = slot;
    const auto r = adc->startcapture(0);
    ASSERT_TRUE(r);
    expectTone(*r, 1, 1000, 0.3 + 0.3);
    EXPECT_FALSE(adc->f);
}

TEST_F(AdcIQ, RetryNeedsAnEarlierSetUp) {
    EXPECT_THROW(adc->retry(), ferrask::TypeError);
    EXPECT_FALSE(adc->f);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

TEST_F(AdcIQ, ComplexColumnsAndMixTables) {
    const xt::xtensor<double, 2> rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const auto c = fd::Quorlin::toComplex(rows);
    ASSERT_EQ(c.shape(0), 3u);
    ASSERT_EQ(c.shape(1), 1u);
    EXPECT_EQ(c(2, 0), std::complex<double>(3, 6));
    EXPECT_THROW(fd::Quorlin::toComplex(xt::xtensor<double, 2>{{1, 2}}), ferrask::IndexError);
    fd::MixTableParameters params;
    params.set(0, {{6.5, 0.0, 1000, 1.0}});
    const auto tables = adc->generat_mix_table_list(params);
    EXPECT_EQ(tables.at(0).at(0).size(), 2560u);  // the board's 2.56, not the entry's 1.0
    params.set(0, {{6.5, 0.0, 1000}});
    EXPECT_THROW(adc->generat_mix_table_list(params), ferrask::ValueError);
}

// ---- synchronous demodulation

TEST_F(AdcIQ, SynchronousDemodulation) {
    fd::IQCoefficients c;
    c.set(0, {.wList = {window(125e6, 0.0, 2e-7, 4e-7), window(250e6, 0.0, 4e-7, 4e-7),
                        window(125e6, 0.0, 700000e-9, 1e-7)}});
    const fd::ChannelTimes delays = {{0, 1e-6}};
    const auto raw = adc->demodulation(c, delays, 4, 3, true);
    ASSERT_TRUE(std::holds_alternative<fa::DemodulationDecoded>(raw));
    // Windows start 1200 ns (trigger delay inside), the start delay is 1000 ns.
    EXPECT_EQ(emu->control(0)->start_delay, 250);
    EXPECT_EQ(entries(*emu->windowTable(0), 3),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{300, 150}, {175250, 25}, {175295, 5}}));
    EXPECT_EQ(delays.at(0), 1e-6);

    const auto cooked = adc->demodulation(c, delays, 4, 3);
    const auto& columns = std::get<fd::IQResults>(cooked).at(0);
    ASSERT_EQ(columns.size(), 3u);
    for (const auto& col : columns) EXPECT_EQ(col.shape(0), 4u);
    // The first two windows overlap: both read window slot 0 (frequency
    // slots 0 and 1); the tone matches the first one only. The merged window
    // holds 1536 samples, the first table 1024.
    EXPECT_NEAR(std::abs(columns[0](0, 0)), 1000 * 1024.0 / 1536, 7);
    EXPECT_LT(std::abs(columns[1](0, 0)), 30);
}
