// The AWG driver's compressed upload: how a wave is cut into stretches and
// zero runs, and what one channel receives for it.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "tessmor_fixture.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using fd::WavePiece;

namespace {

using TessmorCompressed = ft::RecordedTessmor;

// Checks the compressed upload from the cut to the packets. Waves built from constant parts go
// through split, whose pieces are compared with worked bounds and with a slower second scan, then
// through set_waver_compressed, whose packets the fixture decodes into an SRAM image, jump-table
// words and register bytes. In a piece, 1 marks samples to store and 0 a zero run to idle through.
// The remaining tests cover refusals, a failed send and the printed tables. Calling make replaces
// the fixture's driver, so a driver reference taken earlier must not be used afterwards.
std::vector<double> runs(std::initializer_list<std::pair<std::size_t, double>> parts) {
    std::vector<double> w;
    for (const auto& [n, v] : parts) w.insert(w.end(), n, v);
    return w;
}

// The scan as stated, testing every window sample by sample.
std::vector<WavePiece> scanByWindows(const std::vector<double>& w, std::int64_t z) {
    const auto n = static_cast<std::int64_t>(w.size());
    // A wave no longer than one window stays a single stored piece even when all its samples are
    // zero.
    if (n <= z) return {{1, 0, n}};
    // The step decides where a zero run can be noticed. A 30000-sample wave is tried at 0, 800,
    // 1600 and so on, so zeros that begin at 10000 are first found at 10400.
    const std::int64_t s = n <= 400000 ? 800 : n <= 1000000 ? 4000 : 8000;
    const auto zero = [&](std::int64_t a, std::int64_t b) {
        // The window may reach past the last sample; what lies beyond counts as zero.
        for (std::int64_t k = a; k < std::min(b, n); ++k) {
            if (w[static_cast<std::size_t>(k)] != 0) return false;
        }
        return true;
    };
    std::vector<WavePiece> out;
    std::int64_t start = 0, i = 0;
    while (i < n - z) {
        if (zero(i, i + z)) {
            // When start equals i the previous zero run ended right here, and pushing would add an
            // empty stretch between two touching runs.
            if (i > 0 && start != i) out.push_back({1, start, i});
            std::int64_t j = i + s;
            while (j < n && zero(i, j + z)) j += s;
            // j has gone one step past the last window that held. For zeros up to 20000, found at
            // 10400, that window starts at 17600 and the run ends at 19600. The end may pass n:
            // 3000 samples and then 5000 zeros give 3200 to 9200 in a wave of 8000, and no tail
            // follows.
            out.push_back({0, i, j - s + z});
            i = start = j - s + z;
        } else {
            i += s;
        }
    }
    if (start < n) out.push_back({1, start, n});
    return out;
}

struct SplitCase {
    std::string name;
    std::vector<double> wave;
    std::vector<WavePiece> pieces;
};

TEST(TessmorSplit, Cases) {
    const std::vector<SplitCase> cases = {
        {"zeros inside", runs({{10000, 1.0}, {10000, 0.0}, {10000, 1.0}}),
         {{1, 0, 10400}, {0, 10400, 19600}, {1, 19600, 30000}}},
        {"zeros first", runs({{5000, 0.0}, {3000, 0.5}}), {{0, 0, 4400}, {1, 4400, 8000}}},
        {"zeros last", runs({{3000, 0.5}, {5000, 0.0}}), {{1, 0, 3200}, {0, 3200, 9200}}},
        {"long wave without zeros", runs({{500000, 0.25}}), {{1, 0, 500000}}},
        {"no longer than one window", runs({{2000, 0.0}}), {{1, 0, 2000}}},
        {"empty", {}, {{1, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fd::Tessmor::split(c.wave, 2000), c.pieces);
    }
    EXPECT_THROW(fd::Tessmor::split(runs({{10, 0.0}}), 0), ferrask::ValueError);
}

TEST(TessmorSplit, AgreesWithTheWindowScan) {
    // The fixed seed makes a failure repeatable. The lengths stay far below 400000, so this
    // comparison exercises only the step of 800.
    std::mt19937 rng(23);
    // Windows shorter than the step (two runs can touch), as long, longer.
    for (const std::int64_t z : {1, 300, 800, 2000}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<double> w;
            const std::size_t length = 3000 + rng() % 40000;
            while (w.size() < length) {
                const bool zeros = rng() % 2 == 0;
                const std::size_t n = 1 + rng() % (zeros ? 6000 : 1500);
                w.insert(w.end(), n, zeros ? 0.0 : (rng() % 2 ? 0.5 : -0.75));
            }
            SCOPED_TRACE(testing::Message() << "z=" << z << " round=" << round);
            const auto pieces = fd::Tessmor::split(w, z);
            ASSERT_EQ(pieces, scanByWindows(w, z));
            // Pieces follow each other from sample 0 without gap or overlap.
            std::int64_t at = 0;
            for (const auto& p : pieces) {
                EXPECT_EQ(p.start, at);
                at = p.end;
            }
        }
    }
}

TEST_F(TessmorCompressed, StretchesGoToSramAndSilencesBecomeIdles) {
    auto& t = make();
    t.set_keep_mode(2, 1);
    t.set_waver_compressed(runs({{10000, 1.0}, {10000, 0.0}, {10000, 1.0}}),
                           {.channel = 1, .run_mode = 1, .startdelay = 7, .jt_cycles = 3});
    // The image takes 10400 + 64 + 10400 + 64 = 20928 samples, which at 512 a page fill 41 pages
    // after prefix page 0. The register packet goes last.
    std::vector<std::string> expected;
    for (int page = 0; page <= 41; ++page) expected.push_back(fmt::format("sram1.{}", page));
    expected.insert(expected.end(), {"jt1.0", "reg1"});
    EXPECT_EQ(sent(), expected);

    // wave1 (10400 samples, the last 400 zero), its 64-sample hold, wave3
    // (10400 samples, the first 400 zero).
    const Bytes image = uploadedImage(1);
    const auto sample = [&](std::size_t k) { return static_cast<std::int16_t>(ft::le16(image, 2 * k)); };
    EXPECT_EQ(sample(0), 32767);
    EXPECT_EQ(sample(9999), 32767);
    EXPECT_EQ(sample(10000), 0);
    EXPECT_EQ(sample(10463), 0);
    EXPECT_EQ(sample(10863), 0);
    EXPECT_EQ(sample(10864), 32767);
    EXPECT_EQ(sample(20863), 32767);
    EXPECT_EQ(sample(20864), 32767) << "wave3's hold";

    // nop, wave1, idle of (19600 - 10400 - 1) / 8 clocks, wave3, end.
    const auto words = uploadedWords(1);
    ASSERT_GE(words.size(), 5u);
    // The low four bits of a word tell the instruction, the upper twenty hold its count. 9199 / 8
    // is rounded down to 1149.
    EXPECT_EQ(words[2] & 0xF, 0u) << "idle";
    EXPECT_EQ(words[2] >> 4, 1149u);
    EXPECT_EQ(words[4] & 0xF, 15u) << "end";

    const Bytes& reg = wire().sent.back().payload;
    EXPECT_EQ(reg[2], 2 << 5 | 1) << "stored keep mode, mode 1";
    EXPECT_EQ(ft::le16(reg, 4), 3u);
    EXPECT_EQ(ft::le16(reg, 45), 7u);
    // Unlike an all-zero wave, a wave sent in pieces is not kept for a later flash, and no program
    // is compiled for it.
    EXPECT_EQ(t.waves()[1], nullptr);
    EXPECT_EQ(t.compiler(), nullptr);
}

TEST_F(TessmorCompressed, IdleCountsClocksOfTheBoardsWidth) {
    auto& t = make({.version = "v5"});
    const auto wave = runs({{20000, 0.5}, {20000, 0.0}, {20000, 0.5}});
    const auto pieces = t.split(wave);
    ASSERT_EQ(pieces.size(), 3u);
    t.set_waver_compressed(wave);
    // Channel 0 has zero channel bits in both header layouts, so uploadedWords can read a "v5"
    // upload here. The zero run spans 20000 to 39600, and 19599 / 32 gives 612 clocks.
    const auto words = uploadedWords(0);
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[2] >> 4, static_cast<std::uint32_t>((pieces[1].end - pieces[1].start - 1) / 32));
}

TEST_F(TessmorCompressed, LeadingZerosIdleFirstTrailingZerosAddNothing) {
    auto& t = make();
    t.set_waver_compressed(runs({{5000, 0.0}, {3000, 0.5}}));
    auto words = uploadedWords(0);
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(words[1] & 0xF, 0u) << "blank1 first";
    EXPECT_EQ(words[1] >> 4, (4400u - 1) / 8);
    EXPECT_EQ(words[3] & 0xF, 15u);

    // uploadedWords joins all tables recorded for a channel, so the first upload must be cleared
    // before the second is read.
    wire().sent.clear();
    t.set_waver_compressed(runs({{3000, 0.5}, {5000, 0.0}}));
    words = uploadedWords(0);
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[2] & 0xF, 15u) << "wave1, then the end";
}

TEST_F(TessmorCompressed, AllZeroWavePlaysStoredZerosWithoutEnd) {
    auto& t = make();
    // The run mode and the five cycles given here are overridden: 320 zeros are stored as the
    // channel's wave and repeated in mode 3 with a count of 0.
    t.set_waver_compressed(std::vector<double>(50000, 0.0), {.channel = 2, .run_mode = 1, .jt_cycles = 5});
    ASSERT_NE(t.waves()[2], nullptr);
    EXPECT_EQ(*t.waves()[2]->getWave(), std::vector<double>(320, 0.0));
    EXPECT_EQ(sent(), (std::vector<std::string>{"sram2.0", "sram2.1", "jt2.0", "reg2"}));
    const Bytes& reg = wire().sent.back().payload;
    EXPECT_EQ(reg[2], 0x03) << "mode 3";
    EXPECT_EQ(ft::le16(reg, 4), 0u) << "without end";
}

// An empty message means that only the error kind is compared.
struct CompressedRefusal {
    std::string name;
    std::vector<double> wave;
    fd::CompressedArgs args;
    ferrask::ErrorKind kind;
    std::string message;
};

TEST_F(TessmorCompressed, RefusedBeforeAnyPacket) {
    std::vector<double> nan_wave = runs({{100, 0.5}});
    nan_wave[50] = std::nan("");
    // In the last case the step is 8000, so the idle spans 8000 to 8498000. That is 8489999 / 8 =
    // 1061249 clocks, above the limit of 2^20 - 2 = 1048574.
    const std::vector<CompressedRefusal> cases = {
        {"run mode", runs({{100, 0.5}}), {.run_mode = 4}, ferrask::ErrorKind::Value, "未知模式，模式仅支持0,1,2,3"},
        {"run mode, zero wave", runs({{100, 0.0}}), {.run_mode = 4}, ferrask::ErrorKind::Value,
         "未知模式，模式仅支持0,1,2,3"},
        {"start delay", runs({{100, 0.5}}), {.startdelay = -1}, ferrask::ErrorKind::Value,
         "启动延时设置异常，应为非负整数"},
        {"cycles", runs({{100, 0.5}}), {.jt_cycles = -1}, ferrask::ErrorKind::Value, "循环次数设置异常，应大于0"},
        {"cycles too large", runs({{100, 0.5}}), {.jt_cycles = 70000}, ferrask::ErrorKind::Overflow, ""},
        {"channel", runs({{100, 0.5}}), {.channel = 4}, ferrask::ErrorKind::Value, "通道设置错误，值需为0-3的整型"},
        {"channel, zero wave", runs({{100, 0.0}}), {.channel = -1}, ferrask::ErrorKind::Value, ""},
        {"empty", {}, {}, ferrask::ErrorKind::Value, ""},
        {"NaN sample", nan_wave, {}, ferrask::ErrorKind::Value, "波形数据包含非数值(NaN)采样点"},
        {"idle too long", runs({{100, 0.5}, {8500000, 0.0}, {100, 0.5}}), {}, ferrask::ErrorKind::Value,
         "周期数应为20位无符号数，范围为1至2^20-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& t = make();
        const auto r = ts::raised([&] { t.set_waver_compressed(c.wave, c.args); });
        EXPECT_EQ(r.kind, c.kind) << r.message;
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
        EXPECT_TRUE(wire().sent.empty()) << sent().front();
        EXPECT_EQ(t.waves()[0], nullptr);
        EXPECT_EQ(t.handle().firstwave_index(), 0);
    }
    // A stored keep mode the register cannot carry.
    auto& t = make();
    // set_keep_mode itself accepts 5; the refusal comes with the upload, still ahead of its first
    // packet.
    t.set_keep_mode(5, 0);
    EXPECT_THROW(t.set_waver_compressed(runs({{100, 0.5}})), ferrask::ValueError);
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(TessmorCompressed, LostPacketLeavesTheChannelStopped) {
    auto& t = make();
    // The error is in place before the call, so the first SRAM page already fails and the register
    // packet, which goes last, is not reached.
    wire().send_error = "link down";
    ts::expectError<ferrask::ConnectionError>([&] { t.set_waver_compressed(runs({{100, 0.5}})); },
                                              "Write sram file to awg-ch-0 failed, because of link down");
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(TessmorCompressed, TablesArePrintedBelowWarning) {
    auto& t = make({}, Options{{"log_level", "INFO"}});
    t.set_waver_compressed(runs({{3000, 0.5}, {5000, 0.0}, {3000, 0.5}}));
    // Numbering counts the zero run as well, so the second stored stretch is wave3.
    EXPECT_NE(out.str().find("wave3"), std::string::npos) << out.str();
    // Both drivers print to the same stream, which must be empty before the quiet one runs.
    out.str("");
    auto& quiet = make();
    quiet.set_waver_compressed(runs({{3000, 0.5}}));
    EXPECT_EQ(out.str(), "");
}

}  // namespace
