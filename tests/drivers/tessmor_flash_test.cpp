// The AWG driver's per-channel waves and jump-table replacement: what each
// flash or program upload hands the transport, and what a refused call
// leaves alone.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include <ferrask/sram/sram.hpp>
#include "tessmor_fixture.hpp"
#include <ferrask/wave/culmore.hpp>

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fd::Json;

namespace {

using TessmorFlash = ft::RecordedTessmor;

// Checks what the driver sends when a channel's stored wave is flashed or its jump table replaced.
// set_waver stores samples and flashes them at once, flash_wave and flash_all send stored waves
// again, and set_skelvin compiles a program against an earlier run and uploads tables alone.
// set_waver counts channels from 0, flash_wave from 1, so flash_wave(1) sends what set_waver
// stored on 0. Refused arguments must leave both the transport and the stored waves as they were,
// while a transport failure comes after the wave is stored.
const std::vector<std::string> kFlash0 = {"sram0.0", "sram0.1", "jt0.0", "reg0"};

// One flash of a one-page image: prefix page, sample page, jump table, and last the register. A
// flash cut short therefore never reaches the register packet.
std::vector<std::string> flashOf(int c) {
    return {fmt::format("sram{}.0", c), fmt::format("sram{}.1", c), fmt::format("jt{}.0", c), fmt::format("reg{}", c)};
}

TEST_F(TessmorFlash, SetWaverStoresAWaveAndPlaysItWithoutEnd) {
    for (const auto& [version, flag] : std::vector<std::pair<std::string, int>>{{"v4", 0}, {"v5", 1}}) {
        SCOPED_TRACE(version);
        auto& t = make({.version = version});
        t.set_keep_mode(1, 0);
        const std::vector<double> samples(100, 0.5);
        t.set_waver(samples, 0);
        const auto& w = t.waves()[0];
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->name(), "array_waver");
        EXPECT_EQ(w->rfsoc_flag(), flag);
        EXPECT_EQ(*w->getWave(), samples);
        ASSERT_EQ(wire().sent.size(), 4u);
        const Bytes& reg = wire().sent.back().payload;
        // The keep mode sits from bit 5 up and the run mode below it, so the byte is 32 + 3 = 35.
        EXPECT_EQ(reg[2], 1 << 5 | 3) << "mode 3 with the stored keep mode";
        EXPECT_EQ(ft::le16(reg, 4), 0u) << "without end";
        EXPECT_EQ(t.handle().firstwave_index(), 1);
    }
    // The image is the one-wave image: the wave, its hold, whole pages.
    auto& t = make();
    const std::vector<double> samples = {0.25, -0.5, 0.75};
    t.set_waver(samples, 2);
    EXPECT_EQ(sent(), flashOf(2));
    // 2e9 samples a second for 4e-9 seconds makes 8 samples a clock, the same width the default
    // board counts its idles in.
    ferrask::sram::Sram alone(2e9, 4e-9);
    alone.addWave(std::make_shared<ferrask::wave::Culmore>(samples), 1);
    EXPECT_EQ(uploadedImage(2), alone.getSramContent());
}

TEST_F(TessmorFlash, SecondSetWaverReplacesOnlyTheSamples) {
    auto& t = make({.version = "v5"});
    t.set_waver(std::vector<double>(64, 0.5), 1);
    // Holding on to the first wave object shows that the second call changes it in place: the
    // pointer stays equal and the new samples are visible through it.
    const auto first = t.waves()[1];
    t.set_waver(std::vector<double>(32, -0.25), 1);
    EXPECT_EQ(t.waves()[1], first);
    EXPECT_EQ(first->name(), "array_waver");
    EXPECT_EQ(first->rfsoc_flag(), 1);
    EXPECT_EQ(*first->getWave(), std::vector<double>(32, -0.25));
    EXPECT_EQ(first->len(), 32u);
}

TEST_F(TessmorFlash, FlashModes) {
    auto& t = make();
    // The level is set to warning so that the message counted at the end reaches the sink.
    t.logger()->setLevel(fp::levels::warning);
    t.set_waver(std::vector<double>(64, 0.5), 0);
    wire().sent.clear();

    t.flash_wave(1, 1);
    EXPECT_EQ(sent(), kFlash0);
    EXPECT_EQ(ft::le16(wire().sent.back().payload, 4), 1u) << "once";

    wire().sent.clear();
    // An unknown mode does not stop the upload. The image and the table still go out, and only the
    // register packet is left off.
    t.flash_wave(1, 3);
    EXPECT_EQ(sent(), (std::vector<std::string>{"sram0.0", "sram0.1", "jt0.0"}));
    EXPECT_EQ(sink->count("无法识别的波形发送模式，跳过设置reg指令过程"), 1u);
}

TEST_F(TessmorFlash, ChannelWithoutAWaveOnlyWarns) {
    auto& t = make();
    t.logger()->setLevel(fp::levels::warning);
    t.flash_wave(2);
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_EQ(sink->count("[awg]-通道[2]：尚未设置波形，无法烧写"), 1u);

    t.set_waver(std::vector<double>(64, 0.5), 0);
    t.set_waver(std::vector<double>(64, -0.5), 2);
    wire().sent.clear();
    // flash_all carries on past channels without a wave: indexes 0 and 2 are sent, and channels 2
    // and 4 are warned about. Channel 2 then counts two warnings because the sink still holds the
    // one from flash_wave(2).
    t.flash_all(1);
    EXPECT_EQ(sent(), ft::join({flashOf(0), flashOf(2)}));
    EXPECT_EQ(sink->count("[awg]-通道[2]：尚未设置波形，无法烧写"), 2u);
    EXPECT_EQ(sink->count("[awg]-通道[4]：尚未设置波形，无法烧写"), 1u);
}

TEST_F(TessmorFlash, RefusedFlashesChangeNothing) {
    auto& t = make();
    const std::vector<double> kept(64, 0.5);
    t.set_waver(kept, 0);
    wire().sent.clear();

    // The error kind depends on the side: above the range flash_wave raises an IndexError, below
    // it a ValueError. set_waver raises an IndexError on both sides.
    EXPECT_THROW(t.flash_wave(5), ferrask::IndexError);
    ts::expectError<ferrask::ValueError>([&] { t.flash_wave(0); }, "通道设置错误，值需为0-3的整型");
    EXPECT_THROW(t.flash_wave(-3), ferrask::ValueError);
    EXPECT_THROW(t.set_waver(kept, 4), ferrask::IndexError);
    EXPECT_THROW(t.set_waver(kept, -1), ferrask::IndexError);

    std::vector<double> nan_wave(64, 0.5);
    nan_wave[10] = std::nan("");
    EXPECT_THROW(t.set_waver(nan_wave, 0), ferrask::ValueError);
    EXPECT_THROW(t.set_waver(nan_wave, 1), ferrask::ValueError);
    // Pages are numbered in 11 bits and page 0 is the prefix, which leaves 1 to 2047 for samples.
    // This wave fills them exactly, so its hold no longer fits.
    EXPECT_THROW(t.set_waver(std::vector<double>(2047 * 512, 0.25), 0), ferrask::ValueError);
    // The keep mode must be checked before the new samples are stored, or the 0.1 wave would
    // replace the kept one. It also blocks a flash of the wave already stored.
    t.set_keep_mode(5, 0);
    EXPECT_THROW(t.set_waver(std::vector<double>(32, 0.1), 0), ferrask::ValueError);
    EXPECT_THROW(t.flash_wave(1), ferrask::ValueError);

    EXPECT_TRUE(wire().sent.empty()) << sent().front();
    EXPECT_EQ(*t.waves()[0]->getWave(), kept);
    EXPECT_EQ(t.waves()[1], nullptr);
}

TEST_F(TessmorFlash, LostUploadLeavesTheChannelStopped) {
    auto& t = make();
    std::size_t n = 0;
    // The first two sends are the SRAM pages. The third, the jump table, meets the error, so the
    // register packet is never sent.
    wire().on_send = [&](std::span<const std::uint8_t>) {
        if (++n == 3) wire().send_error = "link down";
    };
    ts::expectError<ferrask::ConnectionError>([&] { t.set_waver(std::vector<double>(64, 0.5), 1); },
                                              "Write jump table to awg=ch-1 failed, because of link down");
    EXPECT_EQ(sent(), (std::vector<std::string>{"sram1.0", "sram1.1"}));
    ASSERT_NE(t.waves()[1], nullptr) << "kept for another flash";
}

TEST_F(TessmorFlash, SetSkelvinNeedsACompiledRun) {
    auto& t = make();
    // The program itself is well formed; the call fails only because no run has created the
    // compiler yet.
    Json program = Json{{"a", {{"type", "wave"}, {"waveType", "wave1"}}}};
    ts::expectError<ferrask::AttributeError>([&] { t.set_skelvin(program); },
                                             "compiler is none: run() has not compiled a program yet");
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(TessmorFlash, SetSkelvinReplacesOnlyTheJumpTables) {
    auto& t = make({.version = "v5"});
    ASSERT_EQ(t.n_channels(), 8);
    t.run({.channel = std::vector<std::int64_t>{}});  // compiles, sends nothing
    ASSERT_TRUE(wire().sent.empty());
    // An arbitrary mark: set_waver moves this index to 1, whereas set_skelvin must leave it alone.
    t.handle().set_firstwave(5);

    Json program = Json::parse(R"({"counters": [1, 1, 1, 1],
        "a": {"type": "wave", "waveType": "wave1", "count": 2}})");
    t.set_skelvin(program);
    // "v5" upload header: channel in bits 13..15, bank in bit 12.
    const auto upload = [&](std::size_t i) {
        const Bytes& p = payload(i);
        const std::uint32_t h = ft::le16(p, 0);
        return fmt::format("{}:{}.{}{}", p.size(), h >> 13 & 7, h & 0x7FF, (h >> 12 & 1) != 0 ? "p" : "");
    };
    ASSERT_EQ(wire().sent.size(), 8u);
    for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(upload(c), fmt::format("594:{}.0", c));
    EXPECT_EQ(t.handle().firstwave_index(), 5) << "first-wave index untouched";
    // The caller's program shows what compiling did to it.
    EXPECT_FALSE(program.contains("counters"));
    EXPECT_TRUE(program["a"].contains("index"));
    // One image for every channel.
    for (std::size_t c = 1; c < 8; ++c) {
        // The first two bytes are the header, which differs by channel, so only the rest is
        // compared.
        EXPECT_EQ(Bytes(payload(c).begin() + 2, payload(c).end()), Bytes(payload(0).begin() + 2, payload(0).end()));
    }

    wire().sent.clear();
    // The program already altered by the first call is accepted again. Bank 1 shows as the
    // trailing p, and a channel list is served in the order given, 6 before 2.
    t.set_skelvin(program, 3, 1);
    t.set_skelvin(program, std::vector<std::int64_t>{6, 2}, 0);
    ASSERT_EQ(wire().sent.size(), 3u);
    EXPECT_EQ(upload(0), "594:3.0p");
    EXPECT_EQ(upload(1), "594:6.0");
    EXPECT_EQ(upload(2), "594:2.0");
}

TEST_F(TessmorFlash, SetSkelvinRefusesBeforeAnyUpload) {
    auto& t = make();
    t.run({.channel = std::vector<std::int64_t>{}});
    Json program = Json{{"a", {{"type", "wave"}, {"waveType", "wave1"}}}};
    Json text = Json("program.json");
    Json unknown = Json{{"a", {{"type", "wave"}, {"waveType", "nowhere"}}}};
    EXPECT_THROW(t.set_skelvin(text), ferrask::TypeError);
    // Channel 0 is valid, yet nothing may go to it: the whole list has to be checked before the
    // first upload.
    EXPECT_THROW(t.set_skelvin(program, std::vector<std::int64_t>{0, 4}), ferrask::ValueError);
    EXPECT_THROW(t.set_skelvin(program, -1), ferrask::ValueError);
    ts::expectError<ferrask::ValueError>([&] { t.set_skelvin(program, 0, 2); }, "未知模式，ping_pong仅支持0,1");
    EXPECT_THROW(t.set_skelvin(unknown), ferrask::Error);
    EXPECT_TRUE(wire().sent.empty()) << sent().front();
}

}  // namespace
