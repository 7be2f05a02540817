// Waves a caller's script binds or an envelope on a sine carrier makes,
// handed to the AWG driver's run.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "tessmor_fixture.hpp"

namespace fd = ferrask::drivers;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

// Runs each script test against an empty scope. The scope scripts bind into is static state of the
// driver class, so a binding left by one test would be found by the next; it is cleared before the
// test as well as after it.
class TessmorScript : public ft::RecordedTessmor {
protected:
    void SetUp() override { fd::Tessmor::scriptScope().clear(); }
    void TearDown() override {
        fd::Tessmor::scriptScope().clear();
        RecordedTessmor::TearDown();
    }

    // Samples of channel 0's uploaded image.
    std::vector<std::int16_t> played(std::size_t n) {
        // Samples are 16-bit, low byte first. An image shorter than n samples yields a shorter
        // vector, so comparing against a vector of n values also checks the length.
        const Bytes image = uploadedImage(0);
        std::vector<std::int16_t> out;
        for (std::size_t k = 0; k < n && 2 * k + 1 < image.size(); ++k) {
            out.push_back(static_cast<std::int16_t>(ft::le16(image, 2 * k)));
        }
        return out;
    }
};

const fd::RunArgs kChannel0{.channel = std::vector<std::int64_t>{0}};

// What run sends for one channel of an image of 2000 samples (4 pages).
std::vector<std::string> runOf2000(int c) {
    // A page holds 512 samples (1024 bytes), so 2000 samples fill four pages, the last one partly.
    // Page 0 is the prefix, which makes five sram packets, numbered 0 to 4.
    std::vector<std::string> out = {fmt::format("amp{}=32768", c), fmt::format("off{}=0", c)};
    for (int page = 0; page <= 4; ++page) out.push_back(fmt::format("sram{}.{}", c, page));
    out.insert(out.end(), {fmt::format("jt{}.0", c), fmt::format("dds{}", c), fmt::format("reg{}", c)});
    return out;
}

TEST_F(TessmorScript, ScriptBindsTheWaveRunPlays) {
    auto& t = make();
    // 0.5 scales to 0.5 * 32767 = 16383.5 and is cut to 16383. The -0.25 below gives -8191.75 and
    // is cut toward zero, to -8191.
    t.waveform([](fd::WaveScope& s) { s.bind("wave", std::vector<double>(64, 0.5)); }, "wave", kChannel0);
    EXPECT_EQ(sent(), ft::runOf(0));
    EXPECT_EQ(played(2), (std::vector<std::int16_t>{16383, 16383}));

    wire().sent.clear();
    // With two names bound, the second argument picks the wave, not the order of binding.
    t.waveform(
        [](fd::WaveScope& s) {
            s.bind("wave", std::vector<double>(64, 0.5));
            s.bind("w", std::vector<double>(64, -0.25));
        },
        "w", kChannel0);
    EXPECT_EQ(played(1), (std::vector<std::int16_t>{-8191}));
}

TEST_F(TessmorScript, BindingsOutliveTheCallAndReachEveryDriver) {
    auto& t = make();
    t.waveform([](fd::WaveScope& s) { s.bind("kept", std::vector<double>(64, 0.25)); }, "kept", kChannel0);
    // Another driver, a script that binds nothing: the earlier value plays.
    auto& other = make();
    other.waveform([](fd::WaveScope&) {}, "kept", kChannel0);
    EXPECT_EQ(played(1), (std::vector<std::int16_t>{8191}));
    // The binding is still in the static scope after both calls, which is how the second driver
    // found it.
    ASSERT_TRUE(fd::Tessmor::scriptScope().find("kept"));
}

TEST_F(TessmorScript, UnboundNameRunsTheDefaultWave) {
    auto& t = make();
    // The requested "wave" is not what the script binds, and no error follows. This relies on the
    // cleared scope: a "wave" left by an earlier test would play here instead of zeros.
    t.waveform([](fd::WaveScope& s) { s.bind("other", std::vector<double>(64, 0.5)); }, "wave", kChannel0);
    EXPECT_EQ(sent(), ft::runOf(0));
    EXPECT_EQ(played(32), std::vector<std::int16_t>(32, 0));
}

TEST_F(TessmorScript, RefusedScriptsSendNothing) {
    auto& t = make();
    bool ran = false;
    const fd::WaveScript marks = [&](fd::WaveScope&) { ran = true; };
    fd::RunArgs twice = kChannel0;
    // A wave in the arguments conflicts with the one the script is to supply, so the call is
    // refused as a type error.
    twice.wave = std::vector<double>(32, 0.1);
    EXPECT_THROW(t.waveform(marks, "wave", twice), ferrask::TypeError);
    EXPECT_FALSE(ran) << "refused before the script runs";
    EXPECT_THROW(t.waveform(fd::WaveScript{}), ferrask::TypeError);
    // An exception from the script reaches the caller with its own type, before a packet goes out.
    EXPECT_THROW(t.waveform([](fd::WaveScope&) { throw std::runtime_error("script failed"); }), std::runtime_error);
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(TessmorScript, ScopeTakesBindingsFromSeveralThreads) {
    fd::WaveScope scope;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&scope, i] {
            for (int k = 0; k < 200; ++k) {
                scope.bind(fmt::format("w{}", i), std::vector<double>(4, k));
                ASSERT_TRUE(scope.find(fmt::format("w{}", i)));
            }
        });
    }
    // Destroying a jthread joins it, so the reads below start after the last bind has finished.
    threads.clear();
    for (int i = 0; i < 4; ++i) {
        const auto w = scope.find(fmt::format("w{}", i));
        ASSERT_TRUE(w);
        // Each thread rebinds its own name with k from 0 to 199, so the last value stands.
        EXPECT_EQ(std::get<std::vector<double>>(*w), std::vector<double>(4, 199));
    }
    EXPECT_TRUE(scope.unbind("w0"));
    EXPECT_FALSE(scope.find("w0"));
}

TEST_F(TessmorScript, EnvelopeOnTheCarrier) {
    auto& t = make();
    // sin(pi k): zero up to rounding.
    t.set_envelope(1.0, 1e-6, 0, 1e9, kChannel0);
    // 1e-6 s at 2e9 samples per second is 2000 samples. A 1e9 Hz carrier is half that rate, so it
    // advances by pi per sample.
    EXPECT_EQ(sent(), runOf2000(0));
    EXPECT_EQ(played(2000), std::vector<std::int16_t>(2000, 0));

    wire().sent.clear();
    // A phase of pi/2 turns sin(pi k) into cos(pi k), which alternates between 1 and -1 and so
    // hits full scale on each sample.
    t.set_envelope(1.0, 1e-6, M_PI / 2, 1e9, kChannel0);
    const auto cosine = played(2000);
    ASSERT_EQ(cosine.size(), 2000u);
    for (std::size_t k = 0; k < cosine.size(); ++k) ASSERT_EQ(cosine[k], k % 2 == 0 ? 32767 : -32767) << k;

    // One factor per sample.
    wire().sent.clear();
    std::vector<double> ramp(2000);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = k < 1000 ? 0.5 : 0.25;
    t.set_envelope(ramp, 1e-6, M_PI / 2, 1e9, kChannel0);
    const auto shaped = played(2000);
    // Sample 0 is 0.5 * 1, sample 1001 is 0.25 * -1, since 1001 is odd and lies in the second half
    // of the ramp.
    EXPECT_EQ(shaped[0], 16383);
    EXPECT_EQ(shaped[1001], -8191);
}

TEST_F(TessmorScript, EnvelopePassesRunsArguments) {
    auto& t = make();
    // A list of one factor applies to the whole envelope, while a list of three is refused for
    // 2000 samples.
    t.set_envelope(std::vector<double>{0.5}, 1e-6, M_PI / 2, 1e9,
                   {.channel = std::vector<std::int64_t>{2}, .run_mode = 1});
    EXPECT_EQ(sent(), runOf2000(2));
    EXPECT_EQ(wire().sent.back().payload[2], 0x01) << "mode 1";

    // Shorter than one sample: an empty wave, handed to run as it is.
    wire().sent.clear();
    // 1e-10 s at 2e9 samples per second is 0.2 of a sample, which leaves none.
    t.set_envelope(1.0, 1e-10, 0, 1e9, kChannel0);
    EXPECT_EQ(sent(), ft::runOf(0));
}

TEST_F(TessmorScript, RefusedEnvelopesSendNothing) {
    auto& t = make();
    fd::RunArgs twice = kChannel0;
    twice.wave = std::vector<double>(32, 0.1);
    EXPECT_THROW(t.set_envelope(1.0, 1e-6, 0, 1e9, twice), ferrask::TypeError);
    for (const double d : {-1e-6, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(d);
        ts::expectErrorMentioning<ferrask::ValueError>([&] { t.set_envelope(1.0, d); }, "duration");
    }
    // 1e-3 s is 2000000 samples; the limit of 1048064 is 2047 pages of 512.
    ts::expectError<ferrask::ValueError>([&] { t.set_envelope(1.0, 1e-3); },
                                         "envelope of 2000000 samples exceeds one channel's SRAM (1048064)");
    EXPECT_THROW(t.set_envelope(1.0, 1e300), ferrask::ValueError);
    const std::string text =
        ts::errorText<ferrask::ValueError>([&] { t.set_envelope(std::vector<double>(3, 1.0), 1e-6); });
    // The message must name both the length given, 3, and the length needed, 2000.
    EXPECT_NE(text.find('3'), std::string::npos) << text;
    EXPECT_NE(text.find("2000"), std::string::npos) << text;
    EXPECT_THROW(t.set_envelope(1.0, 1e-6, 0, std::nan("")), ferrask::ValueError);
    EXPECT_TRUE(wire().sent.empty()) << sent().front();
}

}  // namespace
