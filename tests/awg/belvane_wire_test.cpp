// An AWG board over UDP against the emulated AWG board on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/emulated_awg.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"
#include "watch_output.hpp"
#include <ferrask/wave/culmore.hpp>

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
namespace fs = std::filesystem;
using ferrask::Bytes;
using ferrask::Options;

namespace {

class AwgWire : public ts::NetworkTest {
protected:
    void start(const std::string& version, ts::EmulatedAwgSettings settings = {}) {
        addr = ts::uniqueLoopbackPair();
        auto& cfg = fp::config();
        cfg = fp::Config{};
        cfg.version = version;
        cfg.max_jt_index = 255;
        cfg.ospel_ip = addr.host_ip;
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = addr.board_ip;
        s.port = 5080;
        cfg.boards["awg"] = s;
        log->addHandler(sink);
        settings.version = version;
        emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip, settings);
        board = std::make_unique<fa::belvane>("awg", Options{{"logger", log}});
    }
    void TearDown() override {
        board.reset();
        emu.reset();
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }

    ts::LoopbackPair addr;
    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("awg", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    std::unique_ptr<ts::EmulatedAwgBoard> emu;
    std::unique_ptr<fa::belvane> board;
};

std::shared_ptr<ferrask::wave::Culmore> wave(const std::string& name, std::size_t n, double (*shape)(double)) {
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = shape(static_cast<double>(i) / static_cast<double>(n));
    return std::make_shared<ferrask::wave::Culmore>(std::move(samples), name);
}

// The main job's waveforms and segment program, uploaded to every channel
// of a four-channel board, come back byte for byte from the board's memory.
// The main job's segment program. Under a compiler cache __FILE__ may be
// relative to the build folder, whose "tests" folder the tests run in.
std::filesystem::path demoProgram() {
    std::filesystem::path source(__FILE__);
    if (source.is_relative()) source = std::filesystem::current_path().parent_path() / source;
    return source.parent_path() / ".." / ".." / "examples" / "demo_program.json";
}

TEST_F(AwgWire, DemoProgramIsRebuiltOnEveryChannel) {
    start("v4");
    ferrask::sram::Sram sram;
    sram.addWave(wave("pulse", 128, [](double x) { return 0.9 * std::exp(-std::pow((x - 0.5) / 0.12, 2)); }), 1);
    sram.addWave(wave("ramp", 64, [](double x) { return -0.8 + 1.6 * x; }), 1);
    sram.addWave(wave("tone", 96, [](double x) { return 0.6 * std::sin(2 * std::numbers::pi * 4 * x); }), 1);
    sram.addWave(wave("unused", 64, [](double) { return -0.9; }), 1);
    sram.addWave(wave("tail", 128, [](double x) { return 0.5 * (1 - x) * std::cos(2 * std::numbers::pi * 2 * x); }),
                 1);
    ferrask::skelvin::Compiler compiler(sram);
    const auto program =
        compiler.compile(demoProgram());
    const Bytes image = sram.getSramContent();
    const Bytes jt = program.getSkelvinContent();
    ASSERT_FALSE(image.empty());
    ASSERT_EQ((jt.size() - 16) % 576, 0u);

    std::size_t packets = 0;
    for (std::int64_t ch = 0; ch < 4; ++ch) {
        const std::optional<std::int64_t> pp = ch == 1 ? std::optional<std::int64_t>(1) : std::nullopt;
        ASSERT_TRUE(board->flushSramContent(image, {.channel = ch, .ping_pong = pp}));
        ASSERT_TRUE(board->flushSkelvinContent(jt, {.channel = ch, .ping_pong = pp}));
        board->reg({.mode = 3, .channel = ch});
        packets += (1024 + image.size() + 1023) / 1024 + (jt.size() - 16) / 576 + 1;
    }
    ASSERT_TRUE(emu->waitForHandled(packets, 2.0)) << emu->handled() << " of " << packets;
    for (int ch = 0; ch < 4; ++ch) {
        const int bank = ch == 1 ? 1 : 0;
        EXPECT_EQ(emu->sramImage(ch, bank), image) << "channel " << ch;
        EXPECT_EQ(emu->sram(ch, bank).size(), 1024 + image.size());
        EXPECT_EQ(emu->jumpTable(ch, bank), jt) << "channel " << ch;
        EXPECT_TRUE(emu->sram(ch, 1 - bank).empty());
        ASSERT_TRUE(emu->runRegister(ch));
        EXPECT_EQ(emu->runRegister(ch)->start, 0x03);
        EXPECT_EQ(emu->runRegister(ch)->trigger, 64u);
    }
    EXPECT_EQ(emu->transcript().size(), packets);
}

// The largest image goes out in more packets than one batch call of the
// kernel takes; every page lands under its own number.
TEST_F(AwgWire, AFullImageArrivesWhole) {
    start("v4");
    Bytes image(2047 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
    ASSERT_TRUE(board->flushSramContent(image, {.channel = 2, .ping_pong = 1}));
    ASSERT_TRUE(emu->waitForHandled(2048, 30.0)) << emu->handled() << " of 2048";
    EXPECT_EQ(emu->sramImage(2, 1), image);
    EXPECT_TRUE(emu->sram(2, 0).empty());
}

TEST_F(AwgWire, ReadbackRepliesByVersion) {
    for (const char* v : {"v4", "v3"}) {
        start(v);
        const auto r = board->readback(0, 0.5);
        ASSERT_TRUE(r) << v;
        EXPECT_EQ(r->size(), std::string(v) == "v3" ? 70u : 72u);
        EXPECT_EQ(r->at(fp::registry::RB_BUILD), 0x5A);
        const auto parsed = board->registry().parseReadBack(r);
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)["BUILD"], 0x5A);
        TearDown();
    }
}

TEST_F(AwgWire, SilentBoardGivesNothingAfterTheRequestLine) {
    start("v4");
    emu->setSilent(true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board->readback(0, 0.2), std::nullopt);
    EXPECT_GE(ts::secondsSince(t0), 0.18);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send readback option to awg"});
    EXPECT_EQ(emu->readbacks(), 1u);
}

TEST_F(AwgWire, ResetAndChannelCheckOnTheWire) {
    start("v4");
    board->reset(3);
    ts::expectError<ferrask::ValueError>([&] { board->reg({.mode = 1, .channel = 4}); },
                                         "通道设置错误，值需为0-3的整型");
    ASSERT_TRUE(emu->waitForHandled(1, 0.5));
    EXPECT_FALSE(emu->waitForHandled(2, 0.1));
    EXPECT_EQ(emu->resets(), std::vector<int>{3});
    EXPECT_EQ(emu->transcript(), std::vector<std::string>{"reset ch=3"});
}

// A reply that came too late for one readback is not taken by the next.
TEST_F(AwgWire, LateReplyIsNotTakenByTheNextRequest) {
    start("v4");
    emu->setReplyDelay(0.3);
    EXPECT_EQ(board->readback(0, 0.1), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late reply is queued now
    emu->setReplyDelay(0);
    const auto r = board->readback(0, 0.5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(0), 2);  // the board's second reply
}

TEST_F(AwgWire, ChannelWritesReachTheBoard) {
    start("v4");
    board->updateParameter(fa::parameter::AMPLITUDE, 12345, 2);
    board->nco_load(987654321);
    const std::vector<fa::Number> entries = {std::int64_t{5}, std::int64_t{6}}, freqs = {std::int64_t{1000}, 2000.0},
                                  phases = {std::int64_t{90}, std::int64_t{360}};
    board->dds_load(3, entries, freqs, phases);
    std::ostringstream out;
    board->fir_filter_coe_load(1, std::vector<double>{0.5, -0.25}, out);
    board->iir_filter_coe_load(2, 3, 1.0, -1.0, 0.5);
    board->set_udp_ip("192.168.1.20");
    const std::vector<std::int64_t> adelay = {1, 2, 3, 4};
    board->adelay_load(adelay);
    ASSERT_TRUE(emu->waitForHandled(7, 1.0));
    EXPECT_EQ(emu->parameters(2).at(fa::parameter::AMPLITUDE), 12345u);
    EXPECT_EQ(emu->parameters(0).at(fa::parameter::OUTPUT_FREQ), 987654321u);
    EXPECT_EQ(emu->ddsRecords(3, 2),
              (std::vector<ts::AwgDdsRecord>{{4194304, 1000, 5}, {0, 2000, 6}}));
    const auto fir = emu->firSlots(1);
    ASSERT_TRUE(fir);
    EXPECT_EQ(fir->at(63), -262144);
    EXPECT_EQ(fir->at(64), 524288);
    EXPECT_EQ(emu->iirSection(2, 3), (ts::AwgIirSection{268435456, -268435456, 134217728}));
    EXPECT_EQ(emu->udpAddress(), (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(emu->adelayValues(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(board->adelay(0.5), (std::array<int, 4>{1, 2, 3, 4}));
}

TEST_F(AwgWire, SynchronisationReplies) {
    start("v4");
    const auto mapping = board->idelay(1);
    ASSERT_TRUE(mapping);
    EXPECT_EQ((*mapping)["BUILD"], 0x5A);
    const auto table = board->vetchel(2);
    ASSERT_TRUE(table);
    ASSERT_TRUE(std::holds_alternative<fp::TextTable>(*table));
    EXPECT_EQ(std::get<fp::TextTable>(*table).rows().size(), 46u);
    EXPECT_EQ(board->idelay(4, 10000, 200, 321), std::nullopt);
    ASSERT_TRUE(emu->waitForHandled(3, 0.5));
    const auto cmds = emu->idelays();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].mode, 4);
    EXPECT_EQ(cmds[1].download, 321);
    EXPECT_EQ(emu->syncModes(), std::vector<int>{2});
}

// An SRAM upload with a page size other than 1024 bytes: the prefix of 1024
// zero bytes ends inside a page, so the image starts behind zeros in the
// middle of one, and the last page is the image's tail and zeros. Every
// datagram is checked against pages built here from the upload layout: the
// header word (channel word OR page number, little-endian), then the page.
struct PageCase {
    const char* name;
    const char* version;
    std::int64_t channel;
    std::optional<std::int64_t> ping_pong;
    std::int64_t pkt_size;
    std::size_t image_bytes;
    std::uint16_t channel_word;  // written out from the header layout
    std::size_t pages;
};

class UploadPages : public AwgWire, public ::testing::WithParamInterface<PageCase> {};

TEST_P(UploadPages, EveryDatagramIsItsPageOfPrefixImageAndZeros) {
    const PageCase& c = GetParam();
    start(c.version, {.page_size = static_cast<std::size_t>(c.pkt_size)});
    Bytes image(c.image_bytes);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(1 + i % 251);

    // 1024 zero bytes, the image, zeros up to whole pages.
    const std::size_t page = static_cast<std::size_t>(c.pkt_size);
    Bytes buffer(1024, 0);
    buffer.insert(buffer.end(), image.begin(), image.end());
    buffer.resize(c.pages * page, 0);
    ASSERT_GT(buffer.size(), 1024 + image.size()) << "the case must end in a partial page";
    ASSERT_NE(1024 % page, 0u) << "the case must start the image inside a page";
    std::vector<Bytes> expected;
    for (std::size_t k = 0; k < c.pages; ++k) {
        const unsigned header = c.channel_word | static_cast<unsigned>(k);
        Bytes d = {static_cast<std::uint8_t>(header & 0xFF), static_cast<std::uint8_t>(header >> 8)};
        d.insert(d.end(), buffer.begin() + static_cast<std::ptrdiff_t>(k * page),
                 buffer.begin() + static_cast<std::ptrdiff_t>((k + 1) * page));
        expected.push_back(std::move(d));
    }

    ASSERT_TRUE(board->flushSramContent(image, {.channel = c.channel, .ping_pong = c.ping_pong,
                                                .pkt_size = c.pkt_size}));
    ASSERT_TRUE(emu->waitForCount(c.pages, 10.0)) << emu->received().size() << " of " << c.pages;
    const auto got = emu->received();
    ASSERT_EQ(got.size(), c.pages);
    for (std::size_t k = 0; k < c.pages; ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        EXPECT_EQ(got[k].data.size(), page + 2);
        EXPECT_TRUE(got[k].data == expected[k]);
    }
    EXPECT_TRUE(sink->contains(fmt::format("INFO Write sram file to awg-ch-{}, total {} bytes", c.channel,
                                           c.pages * page)));
}

INSTANTIATE_TEST_SUITE_P(
    Belvane, UploadPages,
    ::testing::Values(
        // 1024 + 1000 bytes in pages of 768: 3 pages, the image from byte 256
        // of page 1, 280 zeros closing page 2. Channel 2 and the pong bank on
        // a four-channel board: bits 14..15 = 2, bit 13 = 1.
        PageCase{"v4_768", "v4", 2, 1, 768, 1000, 0xA000, 3},
        // 1024 + 1301 bytes in pages of 300: 8 pages, the image from byte 124
        // of page 3, 75 zeros closing page 7. Channel 5 on "v5": bits 13..15.
        PageCase{"v5_300", "v5", 5, std::nullopt, 300, 1301, 0xA000, 8},
        // 1024 + 3000 bytes in pages of 1500: 3 pages, the image from byte
        // 1024 of page 0, 476 zeros closing page 2.
        PageCase{"v4_1500", "v4", 1, std::nullopt, 1500, 3000, 0x4000, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A silent board gives nothing back. On a board configured for UDP the
// synchronisation test waits its 3 s whatever time-out it is given; the
// pulse-width check and the adelay readback wait the time-out given.
TEST_F(AwgWire, SilentBoardRepliesNothing) {
    start("v4");
    emu->setSilent(true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board->idelay(2, 10000, 200, 0, 0, 0.2), std::nullopt);
    EXPECT_GE(ts::secondsSince(t0), 2.95);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board->vetchel(1, {}, 0.2), std::nullopt);
    EXPECT_EQ(board->adelay(0.2), std::nullopt);
    const double took = ts::secondsSince(t0);
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 5.5) << "the waits given 0.2 s took the 3 s default";
}

// The watch sees the board's reports while other operations go on.
TEST_F(AwgWire, OverflowWatchBesideOtherOperations) {
    start("v4");
    auto udp_sink = std::make_shared<fp::CaptureSink>();
    auto udp_log = dynamic_cast<ferrask::infrastructure::Krenwith&>(board->get_sock()).logger;
    udp_log->addHandler(udp_sink);
    ts::WatchOutput out;
    board->reset(0);  // the board learns where the host is
    ASSERT_TRUE(emu->waitForHandled(1, 5.0));
    board->start_overflow_watch(out.stream());
    // Reports sent once the opening line is out are caught.
    ASSERT_TRUE(out.waitFor(ts::kWatchOpening, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(emu->sendOverflowReport({0, 0, 2, 0, 0, 0, 0, 0}, {0, 0, 9, 0, 0, 0, 0, 0}));
    const auto r = board->readback(0, 5.0);
    EXPECT_TRUE(r);
    ASSERT_TRUE(emu->sendOverflowReport({}));
    ASSERT_TRUE(out.waitFor(ts::kWatchAlarm, 1, std::chrono::seconds(10))) << out.text();
    // Once a flagged report sent after the one without flags is printed, that
    // one has been seen too, and printed nothing.
    ASSERT_TRUE(emu->sendOverflowReport({0, 0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 7, 0, 0}));
    ASSERT_TRUE(out.waitFor(ts::kWatchAlarm, 2, std::chrono::seconds(10))) << out.text();
    board->stop_overflow_watch();
    const std::string text = out.text();
    EXPECT_NE(text.find((fp::OverflowReport{2, false, true, 9}).text()), std::string::npos) << text;
    EXPECT_EQ(text.find("通道0"), std::string::npos) << text;
    std::size_t alarms = 0;
    for (auto at = text.find("出现溢出情况"); at != std::string::npos; at = text.find("出现溢出情况", at + 1)) ++alarms;
    EXPECT_EQ(alarms, 2u);
    // Watching logs nothing, slice after slice.
    udp_log->removeHandler(udp_sink);
    EXPECT_TRUE(udp_sink->lines().empty()) << ::testing::PrintToString(udp_sink->lines());
}

}  // namespace
