// The AWG driver against the emulated AWG board on UDP loopback: what the
// board rebuilds from the datagrams is what the driver meant to send.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/emulated_awg.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"
#include <ferrask/tessmor.hpp>
#include <ferrask/wave/culmore.hpp>

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

// Gives each test its own loopback address pair, a fresh configuration, one emulated board and one
// driver. The board address differs from the host address while both ends use port 5080, so the
// tests tell the ends apart by IP alone.
class TessmorWire : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        // Returning from the base SetUp does not leave this one, so a skip or fatal failure there
        // has to be checked before sockets are opened.
        if (IsSkipped() || HasFatalFailure()) return;
        addr = ts::uniqueLoopbackPair();
        auto& cfg = fp::config();
        // The configuration is process-wide and held by reference, so assigning a fresh one drops
        // the boards an earlier test registered.
        cfg = fp::Config{};
        cfg.version = "v4";
        cfg.max_jt_index = 255;
        cfg.ospel_ip = addr.host_ip;
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.channels = 4;
        s.ip = addr.board_ip;
        s.port = 5080;
        cfg.boards["awg-wire"] = s;
        // The board is built before the driver so that it is there for the first datagram; UDP
        // would not resend one that found no listener.
        emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip, ts::EmulatedAwgSettings{.version = "v4"});
        driver = std::make_unique<fd::Tessmor>("awg-wire", ferrask::Options{},
                                               ferrask::infrastructure::TransportFactory::standard(), out);
    }
    void TearDown() override {
        // Reverse order of SetUp: the driver goes while its board and configuration still exist.
        driver.reset();
        emu.reset();
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }

    ts::LoopbackPair addr;
    std::ostringstream out;
    std::unique_ptr<ts::EmulatedAwgBoard> emu;
    std::unique_ptr<fd::Tessmor> driver;
};

TEST_F(TessmorWire, RunStartsEveryChannelOfTheBoard) {
    driver->run();
    // 28 datagrams over 4 channels is 7 for each. The wait ends when that many were handled; the
    // exact transcript size then shows that no more had come.
    ASSERT_TRUE(emu->waitForHandled(28, 2.0)) << emu->handled();
    EXPECT_EQ(emu->transcript().size(), 28u);
    EXPECT_EQ(out.str(), "");

    // The image run builds: 32 zero samples as "wave1" and its default program.
    ferrask::sram::Sram sram(2e9, 4e-9);
    // The program refers to the wave by the name "wave1", so the wave has to be in the image
    // before the compiler resolves it.
    sram.addWave(std::make_shared<ferrask::wave::Culmore>(std::vector<double>(32, 0.0),
                                                          ferrask::wave::CulmoreOptions{.name = "wave1"}),
                 1);
    ferrask::skelvin::Compiler compiler(sram);
    ferrask::skelvin::Json program = {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 1}}}};
    const Bytes table = compiler.compile(program).getSkelvinContent();
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        const auto params = emu->parameters(ch);
        EXPECT_EQ(params.at(8), 32768u);
        EXPECT_EQ(params.at(10), 0u);
        EXPECT_EQ(emu->pagesWritten(ch), (std::vector<int>{0, 1}));
        EXPECT_EQ(emu->sramImage(ch), sram.getSramContent());
        EXPECT_EQ(emu->jumpTable(ch), table);
        // ASSERT rather than EXPECT, because the run register read next is dereferenced and an
        // empty result must end the test first.
        ASSERT_TRUE(emu->ddsTable(ch));
        const auto run = emu->runRegister(ch);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->start, 0x03);
        EXPECT_EQ(run->numcycles, 0);
        EXPECT_EQ(run->trigger, 0x3Fu);
        EXPECT_EQ(run->startdelay, 0);
    }
}

TEST_F(TessmorWire, CompressedWaveWaitsThroughItsSilence) {
    std::vector<double> wave(30000, 0.5);
    std::fill(wave.begin() + 10000, wave.begin() + 20000, 0.0);
    driver->set_waver_compressed(wave, {.channel = 3, .run_mode = 1, .jt_cycles = 2});
    // 42 SRAM pages (prefix and 41 image pages), one jump-table block, the run.
    ASSERT_TRUE(emu->waitForHandled(44, 2.0)) << emu->handled();
    const Bytes table = emu->jumpTable(3);
    // A 16-byte header and five 9-byte entries make 61 bytes; checking this first keeps the
    // lambda's indexing inside the table.
    ASSERT_GE(table.size(), 16u + 5 * 9);
    // Reads a 24-bit little-endian word at offset 6 of an entry. Entry 2 starts at 16 + 18 = 34,
    // so its word is bytes 40 to 42.
    const auto word = [&](std::size_t entry) {
        const std::size_t at = 16 + 9 * entry + 6;
        return static_cast<std::uint32_t>(table[at] | table[at + 1] << 8 | table[at + 2] << 16);
    };
    EXPECT_EQ(word(2) & 0xF, 0u) << "idle";
    // The silence spans samples 10000 to 20000, but the wait covers only 10400 to 19600, leaving
    // 400 zero samples on each side in the stored wave. Those 9200 samples are 1150 steps of 8,
    // and the field holds one less: 9199 / 8 = 1149 in integer division.
    EXPECT_EQ(word(2) >> 4, (19600u - 10400 - 1) / 8);
    EXPECT_EQ(emu->sramImage(3).size(), 41u * 1024);
    const auto run = emu->runRegister(3);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->start, 0x01);
    EXPECT_EQ(run->numcycles, 2);
}

TEST_F(TessmorWire, OpenReadsBackAndCloseResetsEveryChannel) {
    driver->open();
    driver->close();
    // Five datagrams: one readback from open and one reset for each of the four channels from
    // close.
    ASSERT_TRUE(emu->waitForHandled(5, 2.0)) << emu->handled();
    EXPECT_EQ(emu->readbacks(), 1u);
    EXPECT_EQ(emu->resets(), (std::vector<int>{0, 1, 2, 3}));
}

// A driver rebuilt for the same board while the earlier one lives binds the
// same local address and port beside it and talks to the board; once it is
// gone the earlier one hears the board again. Another board configured on
// that local address and port is still refused.
TEST_F(TessmorWire, SecondDriverForTheSameBoardIsBuiltWhileTheFirstLives) {
    auto second = std::make_unique<fd::Tessmor>("awg-wire", ferrask::Options{},
                                                ferrask::infrastructure::TransportFactory::standard(), out);
    EXPECT_NO_THROW(second->open(true, 3));
    EXPECT_TRUE(second->set_amplitude(0.25, 1));
    EXPECT_TRUE(driver->set_amplitude(0.5, 0));
    // At least one readback from open and one datagram for each of the two amplitudes. The loop
    // below then finds the same source address and port on them, whichever driver sent them.
    ASSERT_TRUE(emu->waitForCount(3, 10.0));
    for (const auto& d : emu->received()) {
        EXPECT_EQ(d.from_ip, addr.host_ip);
        EXPECT_EQ(d.from_port, 5080);
    }
    second.reset();
    EXPECT_NO_THROW(driver->open(true, 3));

    fp::BoardSettings other;
    other.socket_type = "krenwith";
    // Only the board address comes from the new pair. The host address and port stay those the
    // first driver still holds, which is the conflict being tested.
    other.ip = ts::uniqueLoopbackPair().board_ip;
    other.port = 5080;
    fp::config().boards["awg-other"] = other;
    EXPECT_THROW(fd::Tessmor("awg-other", ferrask::Options{}, ferrask::infrastructure::TransportFactory::standard(), out),
                 ferrask::ValueError);
}

TEST_F(TessmorWire, SilentBoardFailsToOpen) {
    emu->setSilent(true);
    EXPECT_THROW(driver->open(true, 1), ferrask::ConnectionError);
    // One unanswered readback, as open was given a single try, and then four resets: a failed open
    // still resets the channels.
    ASSERT_TRUE(emu->waitForHandled(5, 2.0)) << emu->handled();
    EXPECT_EQ(emu->resets(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
