/*
 * Pins how a waveform of doubles becomes 16-bit samples and bytes, and how waveforms join into
 * sums. In the Culmore tests a wave is tiled by a cycle count, scaled by the amplitude, moved by
 * the offset and cut to 16 bits; getContent then merges in the markers, while getArray and
 * getTicks give the same run as numbers and as a length. CulmoreFormular tests follow which
 * operands share a list after a sum. The last test feeds the same input to convertSamples and
 * convertSamplesPortable and demands equal codes. Each test builds its own objects, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include <ferrask/wave/culmore.hpp>
#include <ferrask/wave/samplekernel.hpp>

namespace fw = ferrask::wave;
namespace ts = ferrask::testsupport;
using fw::Culmore;
using I16 = std::vector<std::int16_t>;
using ferrask::Bytes;

// A product with a non-integer or a sum with a non-waveform is refused at
// compile time.
template <typename F, typename X>
concept Multipliable = requires(F f, X x) { f * x; };
// Both concepts name f and x as parameters, so the expressions see lvalues even where F is not a
// reference. An operator that takes its left operand by non-const reference therefore still takes
// part.
template <typename F, typename X>
concept Addable = requires(F f, X x) { f + x; };

TEST(Culmore, Defaults) {
    auto data = std::make_shared<const std::vector<double>>(std::vector<double>{0.1, 0.2, 0.3});
    Culmore c(data);
    EXPECT_EQ(c.name(), "array_waver");
    EXPECT_EQ(c.cls(), "Culmore");
    EXPECT_EQ(c.amplitude(), 32767);
    EXPECT_EQ(c.offset(), 0);
    EXPECT_EQ(c.phase(), 0);
    EXPECT_FALSE(c.marker());
    EXPECT_EQ(c.rfsoc_flag(), 0);
    EXPECT_EQ(c.cnt(), 1);
    EXPECT_EQ(c.len(), 3u);
    // Comparing two shared_ptr compares addresses, so a copy holding equal numbers would fail
    // here.
    EXPECT_EQ(c.getWave(), data) << "held by reference";
}

// One wave played for `cycle` plays. The size of `expected` also gives the tick count, and twice
// that size the byte count, at two bytes a sample.
struct ArrayCase {
    const char* what;
    std::vector<double> wave;
    fw::CulmoreOptions options;
    double cycle;
    I16 expected;
};

// A code is sample × amplitude + offset, clipped to the 16-bit range and cut toward zero: 0.5 ×
// 32767 = 16383.5 gives 16383, and 1.5 × 32767 = 49150.5 gives 32767. The RFSoC flag then shifts
// right by two bits, which rounds down and not toward zero: -32767 / 4 = -8191.75 gives -8192. A
// cycle of 2.5 on four samples makes 10 samples, so the third play stops after two.
TEST(Culmore, SampleConversion) {
    const ArrayCase cases[] = {
        {"truncation", {0.5, -1.0, 0.25}, {}, 1, {16383, -32767, 8191}},
        {"rfsoc shift floors", {0.5, -1.0, 0.25}, {.rfsoc_flag = 1}, 1, {4095, -8192, 2047}},
        {"clipping", {1.5, -1.5}, {}, 1, {32767, -32768}},
        {"infinities clip", {INFINITY, -INFINITY}, {}, 1, {32767, -32768}},
        {"offset", {0, 0}, {.offset = 100.7}, 1, {100, 100}},
        {"amplitude", {1, -0.5}, {.amplitude = 1000}, 1, {1000, -500}},
        {"fractional cycle tiles", {0.0, 0.5, 1.0, -1.0}, {}, 2.5,
         {0, 16383, 32767, -32767, 0, 16383, 32767, -32767, 0, 16383}},
        {"cycle 2.0 is two plays", {1.0}, {}, 2.0, {32767, 32767}},
        {"cycle 0 is empty", {1.0, 1.0}, {}, 0, {}},
    };
    for (const auto& c : cases) {
        Culmore w(c.wave, c.options);
        EXPECT_EQ(w.getArray(c.cycle), c.expected) << c.what;
        EXPECT_EQ(w.getTicks(c.cycle), static_cast<std::int64_t>(c.expected.size())) << c.what;
        EXPECT_EQ(w.getContent(c.cycle).size(), 2 * c.expected.size()) << c.what;
    }
}

// The tick count is the whole part of cycle × length, computed in doubles and not rounded to the
// nearest count. getArray has to cut the same way, or a length taken from getTicks would not match
// the samples.
TEST(Culmore, TicksTruncateTheDoubleProduct) {
    Culmore w(std::vector<double>(100, 0.5));
    EXPECT_EQ(w.getTicks(0.29), 28);  // 0.29 × 100 = 28.999999999999996
    EXPECT_EQ(w.getArray(0.29).size(), 28u);
}

// A negative, NaN or infinite cycle gives a ValueError, while 1e300 is a proper number whose
// product with two samples does not fit 64 bits, hence the OverflowError. A NaN sample is accepted
// by the constructor and refused at conversion. An infinite amplitude on a zero sample is refused
// as well, because 0 × infinity is NaN.
TEST(Culmore, BadCyclesAndNaNAreRefused) {
    Culmore w(std::vector<double>{0.5, 0.5});
    for (double bad : {-1.0, double(NAN), double(INFINITY)}) {
        EXPECT_THROW(w.getTicks(bad), ferrask::ValueError) << bad;
        EXPECT_THROW(w.getContent(bad), ferrask::ValueError) << bad;
    }
    EXPECT_THROW(w.getTicks(1e300), ferrask::OverflowError);
    Culmore nan(std::vector<double>{0.5, NAN});
    ts::expectError<ferrask::ValueError>([&] { nan.getContent(); }, "波形数据包含非数值(NaN)采样点");
    EXPECT_THROW(nan.getArray(), ferrask::ValueError);
    Culmore infTimesZero(std::vector<double>{0.0}, {.amplitude = INFINITY});
    EXPECT_THROW(infTimesZero.getArray(), ferrask::ValueError);
}

// Once a marker is set, bit 0 of a sample is cleared and the marker value is OR-ed in: 3 with
// marker 0 becomes 2, and -2 (0xFFFE) with marker 1 becomes 0xFFFF. Without markers the samples
// keep their own bit 0.
TEST(Culmore, MarkersReplaceBitZeroOfTheCallsSamples) {
    // amplitude 1 so that getArray gives exactly [3, -2].
    Culmore w(std::vector<double>{3, -2}, {.amplitude = 1});
    EXPECT_EQ(w.getContent(), (Bytes{0x03, 0x00, 0xFE, 0xFF}));
    w.setMarker(fw::Markers{0, 1});
    EXPECT_EQ(w.getContent(), (Bytes{0x02, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(w.getArray(), (I16{3, -2})) << "getArray carries no markers";

    // Samples past the end of the markers count as marker 0 and lose bit 0 too, so 3, 3, 3 under
    // {1} gives 3, 2, 2. Markers past the last sample have no effect.
    Culmore three(std::vector<double>{3, 3, 3}, {.amplitude = 1, .marker = fw::Markers{1}});
    EXPECT_EQ(three.getContent(), (Bytes{3, 0, 2, 0, 2, 0}));
    Culmore longer(std::vector<double>{2}, {.amplitude = 1, .marker = fw::Markers{1, 1, 1}});
    EXPECT_EQ(longer.getContent(), (Bytes{3, 0}));
    // At cycle 2 a marker as long as the wave marks the first play only.
    Culmore twice(std::vector<double>{2, 2}, {.amplitude = 1, .marker = fw::Markers{1, 1}});
    EXPECT_EQ(twice.getContent(2), (Bytes{3, 0, 3, 0, 2, 0, 2, 0}));
    // With the RFSoC shift the marker replaces bit 0 of the shifted sample.
    Culmore rf(std::vector<double>{8}, {.amplitude = 1, .marker = fw::Markers{1}, .rfsoc_flag = 1});
    // 8 shifted right by two is 2, and the marker makes it 3. Merged before the shift the marker
    // would be lost, as 9 shifted by two is 2 again.
    EXPECT_EQ(rf.getContent(), (Bytes{3, 0}));
    // Another value is OR-ed in whole.
    Culmore two(std::vector<double>{0}, {.amplitude = 1, .marker = fw::Markers{2}});
    EXPECT_EQ(two.getContent(), (Bytes{2, 0}));
}

TEST(Culmore, LongWavesConvertAcrossChunks) {
    // Longer than one conversion step, tiled, with markers shorter than the
    // samples: checks the run bookkeeping against a plain reference.
    std::vector<double> wave(5000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = std::sin(0.001 * static_cast<double>(i));
    fw::Markers marks(7000);
    for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = i % 3 == 0;
    Culmore w(wave, {.marker = marks});
    const Bytes got = w.getContent(2.3);
    ASSERT_EQ(got.size(), 2u * 11500);
    // The wave index wraps at 5000 while the marker index runs on to 7000 and then stops. Masking
    // with 0xFFFE clears bit 0 and also drops the upper bits of a negative int, which matters
    // because the sine is below zero from sample 3142 on.
    for (std::size_t i = 0; i < 11500; ++i) {
        int v = static_cast<int>(wave[i % 5000] * 32767.0);
        v = (v & 0xFFFE) | (i < 7000 ? marks[i] : 0);
        const auto u = static_cast<std::uint16_t>(v);
        ASSERT_EQ(got[2 * i], u & 0xFF) << i;
        ASSERT_EQ(got[2 * i + 1], u >> 8) << i;
    }
}

TEST(Culmore, ContentWrittenInPlaceIsTheAppendedContent) {
    std::vector<double> wave(3000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = std::cos(0.01 * static_cast<double>(i));
    fw::Markers marks(4000);
    for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = i % 5 == 0;
    Culmore w(wave, {.amplitude = 0.8, .offset = 100, .marker = marks, .rfsoc_flag = 1});
    for (double cycle : {1.0, 2.7, 0.0}) {
        const Bytes expect = w.getContent(cycle);
        // The 0xA5 fill shows up any byte that writeContent leaves out. At cycle 0 the buffer is
        // empty, which is the right size, so the call still returns true.
        Bytes out(expect.size(), 0xA5);
        EXPECT_TRUE(w.writeContent(cycle, out)) << cycle;
        EXPECT_EQ(out, expect) << cycle;
    }
    // Room of another size: nothing written, the caller appends instead.
    for (std::size_t size : {std::size_t{5998}, std::size_t{6002}}) {
        Bytes out(size, 0xA5);
        // The wave needs 3000 × 2 = 6000 bytes, so these sizes are one sample short and one sample
        // over. The fill must survive, because a refused call may not leave half a waveform
        // behind.
        EXPECT_FALSE(w.writeContent(1.0, out)) << size;
        EXPECT_EQ(out, Bytes(size, 0xA5));
    }
    Bytes none;
    // A bad cycle throws instead of returning false, so false keeps the one meaning of a wrong
    // size.
    EXPECT_THROW((void)w.writeContent(-1.0, none), ferrask::ValueError);
}

TEST(Culmore, SettersAndWaveReplacement) {
    Culmore w(std::vector<double>{0.5, 0.5});
    w.setWave(std::vector<double>{1, 1, 1});
    EXPECT_EQ(w.len(), 3u);
    EXPECT_EQ(w.getTicks(1), 3);
    EXPECT_EQ(w.getArray().size(), 3u);
    auto mine = std::make_shared<const std::vector<double>>(std::vector<double>{0.25});
    w.setWave(mine);
    EXPECT_EQ(w.getWave(), mine);
    w.setAmplitude(100);
    w.setOffset(1);
    w.setPhase(0.5);
    // getArray uses the settings as they are at the call: 0.25 × 100 + 1 = 26. The phase is stored
    // but does not change the samples.
    EXPECT_EQ(w.getArray(), (I16{26}));
    EXPECT_EQ(w.phase(), 0.5);
    w.setCount(3);
    w.setCount(3);
    // setCount multiplies the count it finds, so two calls with 3 make 1 × 3 × 3 = 9. The count
    // adds no plays to getArray, which still gives one sample.
    EXPECT_EQ(w.cnt(), 9);
    EXPECT_EQ(w.getArray(), (I16{26}));
}

// A sum is a flat list of waves with plus strings between them. Adding a single wave appends to
// the existing sum's list, which operand and result then share, so `ab` grows to five entries as
// well. Adding two sums makes a new list and leaves both operands at three.
TEST(CulmoreFormular, SumsShareOrCopyListsAsBuilt) {
    auto a = std::make_shared<Culmore>(std::vector<double>{0});
    auto b = std::make_shared<Culmore>(std::vector<double>{0});
    auto c = std::make_shared<Culmore>(std::vector<double>{0});
    const std::string plus = "+";

    fw::CulmoreFormular ab = a + b;
    EXPECT_EQ(*ab.formular(), (fw::CulmoreFormular::List{a, plus, b}));
    EXPECT_EQ(ab.cnt(), 1);
    EXPECT_EQ(ab.str(), a->str() + " + " + b->str());
    EXPECT_EQ(a->str().rfind("Culmore", 0), 0u);
    EXPECT_NE(a->str(), b->str());

    fw::CulmoreFormular abc = ab + c;
    const fw::CulmoreFormular::List five{a, plus, b, plus, c};
    EXPECT_EQ(*abc.formular(), five);
    EXPECT_EQ(*ab.formular(), five) << "the left operand shares the list";

    fw::CulmoreFormular ab2 = a + b;
    // The wave goes to the end of the list even as the left operand, so c + (a + b) reads a + b +
    // c. The pointer comparison below proves that the list is shared and not merely equal.
    fw::CulmoreFormular cab = c + ab2;
    EXPECT_EQ(*cab.formular(), five);
    EXPECT_EQ(cab.formular(), ab2.formular());

    fw::CulmoreFormular x = a + b;
    fw::CulmoreFormular y = c + a;
    fw::CulmoreFormular xy = x + y;
    EXPECT_EQ(*xy.formular(), (fw::CulmoreFormular::List{a, plus, b, plus, c, plus, a}));
    EXPECT_EQ(x.formular()->size(), 3u);
    EXPECT_EQ(y.formular()->size(), 3u);

    // Multiplying changes the sum in place and returns that same object, so factors pile up: 3
    // here, then 9 after the next line.
    fw::CulmoreFormular& same = x * 3;
    EXPECT_EQ(&same, &x);
    EXPECT_EQ((3 * x).cnt(), 9);
    static_assert(Multipliable<fw::CulmoreFormular&, int>);
    static_assert(!Multipliable<fw::CulmoreFormular&, double>);
    static_assert(!Multipliable<fw::CulmoreFormular&, bool>);
    static_assert(!Addable<fw::CulmoreFormular, int>);
}

TEST(SampleKernel, BothImplementationsGiveTheSameCodes) {
    // Values at and around every edge of the conversion, in runs long enough
    // for the wide path and with tails for the narrow one.
    const double edges[] = {0.0,      -0.0,     0.49999, -0.49999, 1.0,      -1.0,      32766.9, 32767.0,
                            32767.5,  -32767.9, -32768.0, -32768.5, -40000.0, 1e300,    -1e300,  INFINITY,
                            -INFINITY, 3.7,     -3.7,     12345.678, -0.75,   65535.0,  -65536.0};
    std::vector<double> src;
    // Even rounds divide the edges by 32767, so that amplitude 32767 brings them back close to the
    // 16-bit limits; odd rounds leave them as they are for amplitude 1. Five rounds of 23 values
    // make 115 samples.
    for (int rep = 0; rep < 5; ++rep)
        for (double e : edges) src.push_back(e * (rep % 2 ? 1.0 : 1.0 / 32767.0));
    std::vector<std::uint16_t> mark(src.size());
    for (std::size_t i = 0; i < mark.size(); ++i) mark[i] = static_cast<std::uint16_t>(i % 3 == 0 ? 1 : i % 7);
    for (std::size_t n : {src.size(), std::size_t{16}, std::size_t{17}, std::size_t{15}}) {
        for (bool rf : {false, true}) {
            for (const std::uint16_t* m : std::initializer_list<const std::uint16_t*>{nullptr, mark.data()}) {
                for (double amp : {32767.0, 1.0, -2.5}) {
                    std::vector<std::int16_t> a(n), b(n);
                    // The return value tells whether a NaN turned up. The infinite samples clip
                    // and must leave it false, also under the negative amplitude, which swaps the
                    // limit they reach.
                    const bool na = fw::detail::convertSamples(src.data(), n, amp, 0.25, rf, m, a.data());
                    const bool nb = fw::detail::convertSamplesPortable(src.data(), n, amp, 0.25, rf, m, b.data());
                    EXPECT_FALSE(na);
                    EXPECT_FALSE(nb);
                    EXPECT_EQ(a, b) << "n " << n << " rf " << rf << " mark " << (m != nullptr) << " amp " << amp;
                }
            }
        }
    }
    // NaN is reported by both, wherever it sits.
    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{40}}) {
        std::vector<double> s(41, 0.5);
        s[at] = NAN;
        std::vector<std::int16_t> a(s.size()), b(s.size());
        EXPECT_TRUE(fw::detail::convertSamples(s.data(), s.size(), 1.0, 0.0, false, nullptr, a.data())) << at;
        EXPECT_TRUE(fw::detail::convertSamplesPortable(s.data(), s.size(), 1.0, 0.0, false, nullptr, b.data()));
        // The codes have to agree even for a NaN sample, so callers see no difference between the
        // two up to the error.
        EXPECT_EQ(a, b);
    }
    std::vector<double> zero(20, 0.0);
    std::vector<std::int16_t> out(20);
    // Neither input is NaN here, but 0 × infinity is, so the test has to be made on the scaled
    // value and not on the source.
    EXPECT_TRUE(fw::detail::convertSamples(zero.data(), 20, INFINITY, 0.0, false, nullptr, out.data()));
}
