// An AWG board over UDP against the emulated AWG board on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>

#include "awg/belvane.hpp"
#include "expect_error.hpp"
#include "platform/config.hpp"
#include "platform/errors.hpp"
#include "platform/logging.hpp"
#include "skelvin/compiler.hpp"
#include "sram/sram.hpp"
#include "support/emulated_awg.hpp"
#include "support/udp_peer.hpp"
#include "wave/culmore.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
namespace fs = std::filesystem;
using ferrask::Bytes;
using ferrask::Options;

namespace {

class AwgWire : public ::testing::Test {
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
    }

    ts::LoopbackPair addr;
    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("awg", fp::DEBUG);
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
        compiler.compile(fs::path(__FILE__).parent_path() / ".." / ".." / "examples" / "demo_program.json");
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
    ft::expectError<ferrask::ValueError>([&] { board->reg({.mode = 1, .channel = 4}); },
                                         "通道设置错误，值需为0-3的整型");
    ASSERT_TRUE(emu->waitForHandled(1, 0.5));
    EXPECT_FALSE(emu->waitForHandled(2, 0.1));
    EXPECT_EQ(emu->resets(), std::vector<int>{3});
    EXPECT_EQ(emu->transcript(), std::vector<std::string>{"reset ch=3"});
}

}  // namespace
