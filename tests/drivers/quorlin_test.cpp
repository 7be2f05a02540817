// The ADC driver against the emulated ADC board on UDP loopback: opening
// with retries, status, closing, the pass-through captures, and the result
// views with their figures.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <ferrask/adc/pellora.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/quorlin.hpp>
#include "support/emulated_adc.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::adc;
namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;

namespace {

// Channels are integers: a bool does not reach a capture.
template <class D>
concept TakesBoolChannel = requires(D d) { d.raw_mode(0.0, 100.0, true); };
// The same call with an int must compile. Without this control, TakesBoolChannel could be false
// merely because the expression is malformed, and the first assertion below would prove nothing.
template <class D>
concept TakesIntChannel = requires(D d) { d.raw_mode(0.0, 100.0, 2); };
static_assert(!TakesBoolChannel<fd::Quorlin>);
static_assert(TakesIntChannel<fd::Quorlin>);
// is_constructible also covers explicit construction, so not even a spelled-out conversion turns a
// bool into a channel or window selection.
static_assert(!std::is_constructible_v<fd::Selection, bool>);

constexpr std::int64_t kHostPort = 5081;

// Gives a test its own emulated board, a driver configured under the name "qadc", and a sink for
// what the driver logs. The configuration must be in place before the driver is built, because the
// driver is handed nothing but that name.
class AdcDriver : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        // The base set-up may have skipped or failed the test. Returning here leaves emu and adc
        // null, which is why TearDown checks adc before using it.
        if (IsSkipped() || HasFatalFailure()) return;
        addr = ts::uniqueLoopbackPair();
        ts::configureUdpAdc("qadc", addr, "v7", kHostPort);
        emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip);
        adc = std::make_unique<fd::Quorlin>("qadc");
        // Attached after construction, so the sink holds only what is logged from here on.
        adc->logger->addHandler(sink);
    }
    void TearDown() override {
        if (adc) adc->logger->removeHandler(sink);
        // The driver goes before the board, so that whatever it may still exchange while being
        // destroyed has a peer.
        adc.reset();
        emu.reset();
        // The configuration is global to the process; resetting it keeps the "qadc" entry out of
        // the next test.
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
    // Waits up to 0.5 s for the expected number of packets and ignores whether they came, so a
    // shortfall shows as a wrong count in the caller's comparison. It does not wait for surplus
    // packets; tests check those with a separate waitForCount that must fail.
    std::size_t readbacksSoFar(std::size_t expected) {
        emu->waitForCount(expected, 0.5);
        return emu->readbacks();
    }

    ts::LoopbackPair addr;
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    std::unique_ptr<ts::EmulatedAdcBoard> emu;
    std::unique_ptr<fd::Quorlin> adc;
};

}  // namespace

// ---- opening, status, closing

TEST_F(AdcDriver, SilentBoardGetsFourReadbacksThenTheDriverCloses) {
    emu->setSilent(true);
    ts::expectErrorMentioning<ferrask::ConnectionError>([&] { adc->open(); },
                                                        "无法连接至设备, 驱动程序关闭: board \"");
    // Three tries by open() plus one readback by the close that follows them. The test with zero
    // retries further down shows the close's share alone.
    EXPECT_EQ(readbacksSoFar(4), 4u);
    EXPECT_TRUE(adc->handle->closed());
    adc->close();  // after the failed open: nothing more
    EXPECT_FALSE(emu->waitForCount(5, 0.1));
    EXPECT_FALSE(sink->contains("设备初始化成功"));
}

TEST_F(AdcDriver, OpenStopsAtTheFirstAnswer) {
    // The first readback goes unanswered and the second is answered, so open() must stop at two
    // and send no third.
    emu->dropReadbacks(1);
    adc->open();
    EXPECT_EQ(readbacksSoFar(2), 2u);
    EXPECT_FALSE(emu->waitForCount(3, 0.1));
    EXPECT_EQ(sink->count("设备初始化成功，可以连接至设备"), 1u);
}

TEST_F(AdcDriver, OpenWithoutReadbackOrRetries) {
    adc->open(false);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
    emu->setSilent(true);
    // With zero retries open() asks nothing itself and goes straight to closing the driver and
    // raising.
    EXPECT_THROW(adc->open(true, 0), ferrask::ConnectionError);
    EXPECT_EQ(readbacksSoFar(1), 1u);  // the close's own
}

TEST_F(AdcDriver, ReadbackFieldsAndSilence) {
    ts::AdcStatusFields status;
    status.udp_ip = {10, 1, 2, 3};
    // 513 is 0x0201, two different bytes, so a swapped byte order would show up as 258.
    status.trigger_cnt = 513;
    status.build = 0x33;
    status.sync_fail = 1;
    status.fail_time = 7;
    status.cnt_value_out = 9;
    status.mem_out_cnt = {1, 2, 3, 4};
    status.led_shin_cnt = 77;
    emu->setStatus(status);
    const auto fields = adc->readback();
    const nlohmann::ordered_json expected = {
        {"UDP_IP", {10, 1, 2, 3}}, {"TRIGGER_CNT", 513}, {"BUILD", 0x33},       {"SYNC_FAIL", 1},
        {"FAIL_TIME", 7},          {"CNT_VALUE_OUT", 9}, {"MEM_OUT_CNTA", 1},   {"MEM_OUT_CNTB", 2},
        {"MEM_OUT_CNTC", 3},       {"MEM_OUT_CNTD", 4},  {"LED_SHIN_CNT", 77}};
    // ordered_json keeps its members in insertion order and compares them in that order, so this
    // pins the sequence of the fields as well as their values.
    EXPECT_EQ(fields, expected);
    emu->setSilent(true);
    // Where the board was looked for comes with the refusal.
    ts::expectErrorMentioning<ferrask::TypeError>(
        [&] { (void)adc->readback(); }, "no readback reply came from board \"qadc\" at " + addr.board_ip + " port 10000");
}

TEST_F(AdcDriver, CloseOnASilentBoardWaitsOutOneReadback) {
    emu->setSilent(true);
    const auto t0 = std::chrono::steady_clock::now();
    adc->close();
    // The bound is a lower one: close() has to sit out the reply that never comes, not skip the
    // readback.
    EXPECT_GE(ts::secondsSince(t0), 0.9);
    EXPECT_TRUE(adc->handle->closed());
    EXPECT_EQ(readbacksSoFar(1), 1u);
    adc->close();
    EXPECT_FALSE(emu->waitForCount(2, 0.1));
}

TEST_F(AdcDriver, CloseClosesTheBoardWhenItsReadbackFails) {
    ts::RecordingFactory recorder;
    fd::Quorlin failing("qadc", {}, recorder.factory());
    // Taken only after the driver is built, since it is the driver's construction that makes the
    // factory produce a transport.
    ts::RecordingTransport& transport = *recorder.last;
    transport.send_error = "[Errno 101] Network is unreachable";
    bool readback_tried = false;
    // The hook runs even though the send then fails, which lets the test tell a failed readback
    // from one never attempted.
    transport.on_send = [&](std::span<const std::uint8_t>) { readback_tried = true; };
    // The readback's error still reaches the caller, but the transport must be closed by then, as
    // the count of closes below confirms.
    ts::expectError<ferrask::ConnectionError>([&] { failing.close(); }, "[Errno 101] Network is unreachable");
    EXPECT_TRUE(readback_tried);
    EXPECT_EQ(transport.closes, 1);
    EXPECT_TRUE(failing.handle->closed());
    readback_tried = false;
    failing.close();  // closed already: nothing sent, nothing raised
    EXPECT_FALSE(readback_tried);
    EXPECT_EQ(transport.closes, 1);
}

// ---- pass-throughs

TEST_F(AdcDriver, CapturesSendTheirCounts) {
    (void)adc->avg_mode(0, 10, 100);
    (void)adc->raw_mode(100, 100, 2);
    ASSERT_TRUE(emu->waitForCount(2, 0.5));
    const auto got = emu->received();
    ASSERT_EQ(got[0].data.size(), 69u);
    EXPECT_EQ(got[0].data[0], 3);
    EXPECT_EQ(got[0].data[3], 10);  // n
    EXPECT_EQ(got[0].data[5], 10);  // trigger count
    EXPECT_EQ(got[1].data[0], 7);
    // raw_mode carries 1 in both places where avg_mode carried 10.
    EXPECT_EQ(got[1].data[3], 1);
    EXPECT_EQ(got[1].data[5], 1);
    adc->write_mixtable({{{1, 1}}}, 0);
    // Two capture requests plus the 24 packets of one mix table make 26.
    ASSERT_TRUE(emu->waitForCount(26, 0.5));
    const std::vector<std::int64_t> many(21, 0), one = {1};
    EXPECT_THROW(adc->write_feedback(many, one, one, one, one), ferrask::ValueError);
}

// ---- views

namespace {

// A cell holds 100 * row + column, so a value names its origin: 201 is row 2, column 1. This stays
// unambiguous up to 100 columns. xt::empty leaves the storage uninitialised, so the loops must
// fill the whole array.
fd::RawArray rows(std::size_t n, std::size_t width) {
    fd::RawArray a = xt::empty<double>({n, width});
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < width; ++c) a(r, c) = static_cast<double>(100 * r + c);
    return a;
}

// [window][frequency][channel][I, Q][trigger] with a distinct value in every cell.
fd::DemodulationArray demodData(std::size_t W, std::size_t F, std::size_t M) {
    // The decimal digits spell the indices: 10010 is window 1, frequency 0, channel 0, Q, trigger
    // 0. Values stay distinct only while F and M are at most 10.
    fd::DemodulationArray a = xt::empty<double>({W, F, std::size_t{8}, std::size_t{2}, M});
    for (std::size_t w = 0; w < W; ++w)
        for (std::size_t f = 0; f < F; ++f)
            for (std::size_t c = 0; c < 8; ++c)
                for (std::size_t q = 0; q < 2; ++q)
                    for (std::size_t m = 0; m < M; ++m) a(w, f, c, q, m) = 10000.0 * w + 1000.0 * f + 100.0 * c + 10.0 * q + m;
    return a;
}

// Labels in drawing order; a series without a label gives an empty string, so the length is still
// the number of series.
std::vector<std::string> labels(const fp::Figure& fig) {
    std::vector<std::string> out;
    for (const auto& s : fig.spec().series) out.push_back(s.label);
    return out;
}

}  // namespace

TEST_F(AdcDriver, ChannelFilterAndRawSelection) {
    using V = std::vector<std::int64_t>;
    // Channels 6 and 7 are dropped and the rest keep the order they were asked for, not sorted
    // order.
    EXPECT_EQ(adc->_amendchannels({0, 6, 2, 7, 1}), (V{0, 2, 1}));
    EXPECT_EQ(adc->_amendchannels(5), (V{5}));
    EXPECT_EQ(adc->_amendchannels(V{}), V{});
    // Negative channels pass the filter and later count from the end: -1 on four rows picks row 3,
    // whose first cell is 300.
    EXPECT_EQ(adc->_amendchannels({-1}), (V{-1}));
    const auto data = rows(4, 3);
    // A filtered channel is no error, just no row. Channel 5 below passes the filter and so fails
    // on data with only four rows.
    EXPECT_EQ(adc->raw_mode_parse(data, 7).shape(0), 0u);
    const auto picked = adc->raw_mode_parse(data, {2, 0});
    ASSERT_EQ(picked.shape(0), 2u);
    EXPECT_EQ(picked(0, 1), 201);
    EXPECT_EQ(picked(1, 2), 2);
    EXPECT_EQ(adc->raw_mode_parse(data, -1)(0, 0), 300);
    EXPECT_THROW(adc->raw_mode_parse(data, 5), ferrask::IndexError);
}

TEST_F(AdcDriver, RawAndAverageDrawsShareTheDefaultFigure) {
    const auto data = rows(4, 3);
    // A channel named twice is drawn twice; duplicates are not merged.
    fp::Figure& fig = adc->raw_mode_draw(data, {.channel = {0, 0}});
    EXPECT_EQ(&fig, &adc->_raw_fig());
    EXPECT_EQ(labels(fig), (std::vector<std::string>{"channel=0", "channel=0"}));
    EXPECT_FALSE(fig.spec().legend);
    const fa::AvgResult avg = {1.0, 2.0, 3.0};
    adc->avg_mode_draw(avg);
    EXPECT_EQ(labels(adc->_avg_fig()), (std::vector<std::string>{""}));  // the raw lines are gone
    EXPECT_EQ(adc->avg_mode_parse(avg), avg);

    fp::Figure mine;
    // On a caller's own figure draws accumulate, whereas a draw on the default figure replaces
    // what was there.
    adc->raw_mode_draw(data, {.fig = &mine, .channel = 1});
    adc->raw_mode_draw(data, {.fig = &mine, .channel = 3, .legend_parameters = Options{}});
    EXPECT_EQ(labels(mine), (std::vector<std::string>{"channel=1", "channel=3"}));
    // Empty legend options still switch the legend on; what counts is that they were given.
    EXPECT_TRUE(mine.spec().legend);
    // A channel with no row stops the draw; the lines before it stay.
    fp::Figure partial;
    EXPECT_THROW(adc->raw_mode_draw(data, {.fig = &partial, .channel = {1, 5, 2}}), ferrask::IndexError);
    EXPECT_EQ(labels(partial), (std::vector<std::string>{"channel=1"}));
    EXPECT_EQ(&adc->raw_mode_showplot(), &adc->_raw_fig());
    EXPECT_EQ(labels(adc->_raw_fig()), (std::vector<std::string>{""}));  // shown, not cleared
}

TEST_F(AdcDriver, DemodulationSelectionsArePaired) {
    const auto data = demodData(3, 4, 5);
    const auto iq = adc->demodulation_mode_parse(data);
    ASSERT_EQ(iq.shape(0), 2u);
    EXPECT_EQ(iq(0, 4), 4);
    EXPECT_EQ(iq(1, 0), 10);
    const auto paired = adc->demodulation_mode_parse(data, {.window = {0, 1}});
    EXPECT_EQ(paired(0, 0), 0);      // I of window 0
    EXPECT_EQ(paired(1, 0), 10010);  // Q of window 1
    EXPECT_THROW(adc->demodulation_mode_parse(data, {.window = {0, 1, 2}}), ferrask::IndexError);
    const auto q = adc->demodulation_mode_parse(data, {.IQ = {1}});
    ASSERT_EQ(q.shape(0), 1u);
    EXPECT_EQ(q(0, 2), 12);
    EXPECT_THROW(adc->demodulation_mode_parse(data, {.channel = 7}), ferrask::IndexError);
    EXPECT_EQ(adc->demodulation_mode_parse(data, {.channel = 7, .IQ = {0}}).shape(0), 0u);
    EXPECT_THROW(adc->demodulation_mode_parse(data, {.window = 3}), ferrask::IndexError);
}

TEST_F(AdcDriver, DemodulationScatterSeries) {
    const auto data = demodData(2, 3, 4);
    // Unlike the parse, the draw takes every combination: 2 windows, 2 frequencies and 2 channels
    // give 8 series, with the window varying slowest and the channel fastest.
    fp::Figure& fig = adc->demodulation_mode_draw(data, {.window = {0, 1}, .freq = {0, 2}, .channel = {0, 1}});
    EXPECT_EQ(labels(fig), (std::vector<std::string>{"w=0, f=0, c=0", "w=0, f=0, c=1", "w=0, f=2, c=0",
                                                     "w=0, f=2, c=1", "w=1, f=0, c=0", "w=1, f=0, c=1",
                                                     "w=1, f=2, c=0", "w=1, f=2, c=1"}));
    const auto& s = fig.spec().series[2];
    EXPECT_EQ(s.kind, fp::Series::Kind::Scatter);
    EXPECT_EQ(s.x, (std::vector<double>{2000, 2001, 2002, 2003}));
    EXPECT_EQ(s.y, (std::vector<double>{2010, 2011, 2012, 2013}));
    adc->demodulation_mode_draw(data, {.channel = {1, 6, 9}});
    EXPECT_EQ(labels(adc->_demo_fig()), (std::vector<std::string>{"w=0, f=0, c=1"}));
    EXPECT_FALSE(adc->_demo_fig().spec().legend);
    Options legend{{"loc", "lower left"}, {"fontsize", "small"}, {"ncol", 2}, {"title", "IQ"}};
    adc->demodulation_mode_draw(data, {.legend_parameters = legend});
    EXPECT_TRUE(adc->_demo_fig().spec().legend);
    EXPECT_EQ(adc->_demo_fig().spec().legend_style.loc, "lower left");
    EXPECT_EQ(adc->_demo_fig().spec().legend_style.ncol, 2);
    fp::Figure mine;
    // An unknown legend option is refused, not ignored.
    EXPECT_THROW(adc->demodulation_mode_draw(data, {.fig = &mine, .legend_parameters = Options{{"shadow", true}}}),
                 ferrask::ValueError);
}

TEST_F(AdcDriver, SavedFigures) {
    const ts::TempDir dir("quorlin");
    adc->raw_mode_draw(rows(2, 50), {.channel = {0, 1}});
    // Reads the width from the PNG header: after the 8-byte signature and the 8 bytes of chunk
    // length and type, bytes 16 to 19 hold it, high byte first.
    const auto pngWidth = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::vector<unsigned char> head(24);
        in.read(reinterpret_cast<char*>(head.data()), 24);
        EXPECT_EQ(std::vector<unsigned char>(head.begin(), head.begin() + 8),
                  (std::vector<unsigned char>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
        return (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
    };
    adc->raw_mode_savefigure(dir / "a.png");
    adc->avg_mode_savefigure(dir / "b.png", nullptr, Options{{"dpi", 200}});
    // Both saves are of the shared default figure, so twice the width at 200 dpi means that a save
    // without a dpi uses 100.
    EXPECT_EQ(pngWidth(dir / "b.png"), 2 * pngWidth(dir / "a.png"));
    // The format option decides, not the extension: a file named .out still becomes SVG.
    adc->demodulation_mode_savefigure(dir / "c.out", nullptr, Options{{"format", "svg"}});
    std::ifstream svg(dir / "c.out");
    const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_THROW(adc->raw_mode_savefigure(dir / "d.png", nullptr, Options{{"transparent", true}}),
                 ferrask::ValueError);
    // The unsupported option must be caught before the file is opened, or an empty d.png would
    // remain.
    EXPECT_FALSE(std::filesystem::exists(dir / "d.png"));
    EXPECT_THROW(adc->raw_mode_savefigure(dir / "missing" / "e.png"), ferrask::FileNotFoundError);
}
