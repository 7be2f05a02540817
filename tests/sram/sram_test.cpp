/*
 * Checks a builder that lays waves, each followed by a blank unless one is declined, into a
 * numbered SRAM address space and renders them as one byte image. Tests queue waves with addWave,
 * which moves currentAddress forward, then compare the address list, the table rows and the bytes
 * from getSramContent with figures worked out by hand. The two views must agree: a fragment listed
 * at address a has to start (a - BaseAddress) × samplesPerAddress samples into the image. Marker
 * settings are applied when the image is built, so they can be set before or after the waves.
 * Later tests cover refused sizes and images built on several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/gtest/expect_error.hpp"

namespace fs = ferrask::sram;
namespace fw = ferrask::wave;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fw::Culmore;

namespace {

// Makes a wave of n equal samples, so an expected image value follows from v alone: the default
// 0.5 is stored as 16383, which is 0.5 × 32767 cut to an integer. With n = 0 the wave is empty.
std::shared_ptr<Culmore> wave(const std::string& name, std::size_t n, double v = 0.5) {
    return std::make_shared<Culmore>(std::vector<double>(n, v), name);
}

// A builder whose warnings land in a capture sink.
struct Captured {
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    fp::LoggerPtr logger;
    explicit Captured(const std::string& name) {
        logger = fp::getLogger(name, "DEBUG").second;
        logger->addHandler(sink);
    }
    // Detaches the sink, so the logger obtained by name does not go on feeding it after the test.
    ~Captured() { logger->removeHandler(sink); }
    ferrask::Options options() const { return ferrask::Options{{"logger", logger}}; }
};

// Reads sample i as a little-endian 16-bit value: bytes FF 1F give 0x1FFF = 8191. The cast turns
// patterns from 0x8000 up into negative samples. There is no bounds check, so 2 * i + 1 must lie
// inside b.
std::int16_t sampleAt(const Bytes& b, std::size_t i) {
    return static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

}  // namespace

TEST(Sram, Geometry) {
    fs::Sram s;
    EXPECT_EQ(s.BaseAddress(), 64);
    EXPECT_EQ(s.currentAddress(), 64);
    EXPECT_EQ(s.samplesPerAddress(), 8);
    // Samples per address are rate × clock: 2e9 × 4e-9 = 8 for the default and 32 here. The base
    // moves the other way, so that 64 × 8 and 16 × 32 both leave 512 samples below it.
    fs::Sram rf(6.08e9, 32 / 6.08e9);
    EXPECT_EQ(rf.BaseAddress(), 16);
    EXPECT_EQ(rf.samplesPerAddress(), 32);
    EXPECT_THROW(fs::Sram(0, 4e-9), ferrask::ZeroDivisionError);
    // 1e9 × 0.4e-9 is 0.4 of a sample, less than one whole sample per address, so it fails in the
    // same way as a rate of zero.
    EXPECT_THROW(fs::Sram(1e9, 0.4e-9), ferrask::ZeroDivisionError);
    EXPECT_THROW(fs::Sram(NAN, 4e-9), ferrask::ValueError);
    EXPECT_THROW(fs::Sram(2e9, -4e-9), ferrask::ValueError);
}

TEST(Sram, ThousandSampleWaveWithItsBlank) {
    Captured cap("sram-test-thousand");
    fs::Sram s(2e9, 4e-9, cap.options());
    std::vector<double> data(1000, 0.0);
    // Only the last sample is nonzero, so finding 8191 (0.25 × 32767, cut) in the blank shows that
    // it was filled from the end of the wave and not from its start.
    data.back() = 0.25;
    s.addWave(std::make_shared<Culmore>(data, "wave1"), 1);
    // 1000 samples fill 125 addresses, 64 to 188. The blank adds 56 samples, or 7 addresses, 189
    // to 195, which leaves the next free address at 196.
    EXPECT_EQ(s.currentAddress(), 196);
    const fs::AddressList expected{{"wave1", {64, 188}}, {"blank_wave1", {189, 195}}};
    EXPECT_EQ(s.getSramAddressList(), expected);

    const auto rows = s.getSramTable();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], 1);
    EXPECT_EQ(rows[1][0], 2);
    EXPECT_EQ(rows[1][1], "blank_wave1");
    EXPECT_EQ(rows[1][5], "Culmore");
    EXPECT_EQ(rows[1][6].size(), 56u);

    const Bytes image = s.getSramContent();
    // 1056 samples are 2112 bytes. The next multiple of 1024 is 3072, hence the 960 zero bytes
    // named in the warning.
    ASSERT_EQ(image.size(), 3072u);
    EXPECT_EQ(cap.sink->lines(), (std::vector<std::string>{"WARNING Sram文件大小不是1024的倍数, 填充960个字节的'\\x00'"}));
    for (std::size_t i = 1000; i < 1056; ++i) ASSERT_EQ(sampleAt(image, i), 8191) << "blank repeats the last sample";
    for (std::size_t i = 2112; i < 3072; ++i) ASSERT_EQ(image[i], 0);
}

// One addWave call and the layout it must give. Pairs are inclusive first and last addresses, so
// an empty fragment ends one before its start, as in {64, 63}; cursor is the next free address
// afterwards.
struct PlaceCase {
    const char* what;
    std::size_t samples;
    double cycle;
    bool blank;
    fs::BlankOptions options;
    std::vector<fs::AddressPair> pairs;
    std::int64_t cursor;
};

// The expected blanks fit blank_length × 32 - n % 32 samples, rounded up to whole addresses, with
// a default blank_length of 2. For 1000 samples that is 64 - 8 = 56, or 7 addresses. For 100
// samples played twice, n is the stored 100: 64 - 4 = 60 gives 8 addresses, whereas the 200 played
// samples would give 7.
TEST(Sram, Placement) {
    const PlaceCase cases[] = {
        {"32 samples", 32, 1, true, {}, {{64, 67}, {68, 75}}, 76},
        {"512 samples", 512, 1, true, {}, {{64, 127}, {128, 135}}, 136},
        {"no blank", 1000, 1, false, {}, {{64, 188}}, 189},
        {"blank_length 1", 1000, 1, true, {.blank_length = 1}, {{64, 188}, {189, 191}}, 192},
        {"empty wave", 0, 1, true, {}, {{64, 63}, {64, 71}}, 72},
        {"blank from the stored samples", 100, 2, true, {}, {{64, 88}, {89, 96}}, 97},
        {"blank_length 0", 32, 1, true, {.blank_length = 0}, {{64, 67}, {68, 67}}, 68},
    };
    for (const auto& c : cases) {
        fs::Sram s;
        s.addWave(wave("w", c.samples), c.cycle, c.blank, c.options);
        std::vector<fs::AddressPair> pairs;
        for (const auto& q : s.wavelist()) pairs.push_back({q.addressStart(), q.addressEnd()});
        EXPECT_EQ(pairs, c.pairs) << c.what;
        EXPECT_EQ(s.currentAddress(), c.cursor) << c.what;
    }
}

TEST(Sram, ImageSizesAndPaddingWarning) {
    Captured cap("sram-test-sizes");
    fs::Sram s(2e9, 4e-9, cap.options());
    EXPECT_TRUE(s.getSramContent().empty());
    // The blank adds 32 - 8 = 24 samples, so 1024 samples make exactly 2048 bytes and nothing is
    // padded or logged.
    s.addWave(wave("a", 1000), 1, true, {.blank_length = 1});
    EXPECT_EQ(s.getSramContent().size(), 2048u);
    EXPECT_TRUE(cap.sink->lines().empty()) << "a whole page needs no padding";
    s.reset();
    s.addWave(wave("a", 1000), 1, false);
    EXPECT_EQ(s.getSramContent().size(), 2048u);
    // The sink has collected lines since the start of the test, so a single entry also proves that
    // the earlier builds logged nothing. Here 2000 bytes are padded by 48.
    EXPECT_EQ(cap.sink->lines(), (std::vector<std::string>{"WARNING Sram文件大小不是1024的倍数, 填充48个字节的'\\x00'"}));
    EXPECT_THROW(s.getSramContent(0), ferrask::ValueError);
    EXPECT_THROW(s.getSramContent(-1024), ferrask::ValueError);
    // The page size need not be a multiple of 1024 or a power of two: 2000 bytes grow to one page
    // of 3000.
    EXPECT_EQ(s.getSramContent(3000).size(), 3000u);
}

TEST(Sram, BlankValueIsTheStoredSample) {
    fs::Sram s;
    // The wave's own samples are stored as 0.9 × 100 = 90, but the blank's 0.5 becomes 16383, so
    // the factor of 100 is not applied to a blank value given in the options.
    auto w = std::make_shared<Culmore>(std::vector<double>(32, 0.9), "w", 100.0);
    s.addWave(w, 1, true, {.value = 0.5});
    const Bytes image = s.getSramContent();
    EXPECT_EQ(sampleAt(image, 0), 90);
    EXPECT_EQ(sampleAt(image, 32), 16383);
    fs::Sram rf;
    rf.addWave(std::make_shared<Culmore>(std::vector<double>(32, 1.0), fw::CulmoreOptions{.rfsoc_flag = 1}), 1);
    // Sample 40 lies in the blank, which starts at sample 32. Without the flag a value of 1.0
    // would be stored as 32767, as the next test shows.
    EXPECT_EQ(sampleAt(rf.getSramContent(), 40), 8191) << "the blank takes the wave's rfsoc_flag";
}

TEST(Sram, PartialAddressesArePaddedWithTheLastSample) {
    // 100 samples take 13 addresses; the image must give them 13 × 16 bytes
    // so that the blank's bytes start at address 77 as listed.
    fs::Sram s;
    std::vector<double> data(100, 0.0);
    data.back() = 0.5;
    s.addWave(std::make_shared<Culmore>(data, "w"), 1);
    s.addWave(wave("next", 8, 1.0), 1, false);
    const auto list = s.getSramAddressList();
    EXPECT_EQ(list.at("w"), (fs::AddressPair{64, 76}));
    EXPECT_EQ(list.at("blank_w"), (fs::AddressPair{77, 84}));
    EXPECT_EQ(list.at("next"), (fs::AddressPair{85, 85}));
    const Bytes image = s.getSramContent();
    // Samples 100 to 103 fill the second half of address 76. Index 99 is the wave's real last
    // sample, so the loop runs across the join.
    for (std::size_t i = 99; i < 104; ++i) EXPECT_EQ(sampleAt(image, i), 16383) << i;
    const std::size_t unit = 8;
    EXPECT_EQ(sampleAt(image, (77 - 64) * unit), 16383) << "blank at its address";
    EXPECT_EQ(sampleAt(image, (85 - 64) * unit), 32767) << "next wave at its address";
    // The last slot of address 84 still holds the blank's value: its 60 samples are also filled up
    // to 8 whole addresses.
    EXPECT_EQ(sampleAt(image, (85 - 64) * unit - 1), 16383);

    // Aligned fragments are untouched: the image is the plain concatenation.
    fs::Sram aligned;
    auto a = wave("a", 16, 0.25);
    aligned.addWave(a, 1, false);
    Bytes expected = a->getContent();
    expected.resize(1024, 0);
    EXPECT_EQ(aligned.getSramContent(), expected);
}

TEST(Sram, MarkersMarkWholeAddresses) {
    // Builds 64 zero samples, 8 addresses or 128 bytes, padded to 1024. With a wave of zeros, a
    // bit set by a marker stands out against the plain image.
    auto image = [](const fs::MarkerSettings& m, double rate = 2e9, double clock = 4e-9) {
        fs::Sram s(rate, clock);
        s.addWave(wave("w", 64, 0.0), 1, false);
        s.set_marker_setttings(m);
        return s.getSramContent();
    };
    const Bytes plain = image({});
    const Bytes set = image({{0, {64, 1}}});
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Address 64 covers bytes 0 to 15. The marker is bit 0 of each sample's low byte, so only
        // even offsets change.
        const std::uint8_t want = (i < 16 && i % 2 == 0) ? (plain[i] | 1) : plain[i];
        ASSERT_EQ(set[i], want) << i;
    }
    // A marker of 0, an unknown value or none clears bit 0 instead.
    const Bytes ones = [] {
        fs::Sram s;
        s.addWave(wave("w", 8, 1.0), 1, false);
        return s.getSramContent();
    }();
    // A value of 1.0 is stored as 32767, whose low byte is 0xFF. Bit 0 is therefore set
    // beforehand, and the clearing tested below can be seen.
    ASSERT_EQ(ones[0] & 1, 1);
    for (std::optional<std::int64_t> m : {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{2},
                                          std::optional<std::int64_t>{}}) {
        fs::Sram s;
        s.addWave(wave("w", 8, 1.0), 1, false);
        s.set_marker_setttings({{0, {64, m}}});
        const Bytes b = s.getSramContent();
        for (std::size_t i = 0; i < 16; i += 2) EXPECT_EQ(b[i] & 1, 0);
    }
    EXPECT_EQ(image({{0, {63, 1}}}), plain) << "below BaseAddress";
    // Address 128 maps to byte 64 × 16 = 1024, the first one past the image.
    EXPECT_EQ(image({{0, {64 + 64, 1}}}), plain) << "beyond the image";
    // For the two extreme addresses, a plain (address - 64) × 16 would overflow 64 bits, so the
    // range has to be checked without relying on that product.
    EXPECT_EQ(image({{0, {INT64_MAX, 1}}}), plain);
    EXPECT_EQ(image({{0, {INT64_MIN, 1}}}), plain) << "far below BaseAddress";
    EXPECT_EQ(image({{0, {std::nullopt, 1}}, {1, {64, 1}}}), set) << "entry without address skipped";
    EXPECT_EQ(image({{0, {64, 1}}, {1, {64, 0}}}), plain) << "the later entry decides";
    // Markers land in the zero padding too.
    EXPECT_EQ(image({{0, {64 + 8, 1}}})[8 * 16], 1);

    // 32 samples per address: BaseAddress 16, the whole 64-byte address.
    const Bytes rfPlain = image({}, 6.08e9, 32 / 6.08e9);
    const Bytes rf = image({{0, {17, 1}}}, 6.08e9, 32 / 6.08e9);
    // Address 17 is one past the base of 16, and an address holds 32 samples of 2 bytes, so it
    // covers bytes 64 to 127.
    for (std::size_t i = 0; i < rf.size(); ++i) {
        const bool marked = i >= 64 && i < 128 && i % 2 == 0;
        ASSERT_EQ(rf[i], marked ? (rfPlain[i] | 1) : rfPlain[i]) << i;
    }
}

TEST(Sram, ResetKeepsTheMarkerTable) {
    fs::Sram s;
    s.set_marker_setttings({{0, {64, 1}}});
    s.addWave(wave("a", 8, 0.0), 1);
    s.reset();
    EXPECT_TRUE(s.wavelist().empty());
    EXPECT_EQ(s.currentAddress(), 64);
    s.addWave(wave("b", 8, 0.0), 1, false);
    // Wave b holds zeros, so a first byte of 1 can come only from the marker set before the reset.
    EXPECT_EQ(s.getSramContent()[0], 1);
}

TEST(Sram, SameNameTwice) {
    fs::Sram s;
    s.addWave(wave("x", 8), 1, false);
    s.addWave(wave("y", 8), 1, false);
    s.addWave(wave("x", 16), 1, false);
    const auto list = s.getSramAddressList();
    ASSERT_EQ(list.size(), 2u);
    // The list is keyed by name: the second x replaces the first range, 64 to 64, with 66 to 67
    // but keeps its position ahead of y. The table, in contrast, keeps one row per placed
    // fragment.
    EXPECT_EQ(list.entries()[0], (fs::AddressList::Entry{"x", {66, 67}}));
    EXPECT_EQ(list.entries()[1].first, "y");
    EXPECT_EQ(s.getSramTable().size(), 3u);
    std::ostringstream out;
    s.printSramTable(out);
    const std::string text = out.str();
    EXPECT_NE(text.find("sram表中起始地址"), std::string::npos);
    std::size_t xs = 0;
    for (auto at = text.find(" x "); at != std::string::npos; at = text.find(" x ", at + 1)) ++xs;
    EXPECT_EQ(xs, 2u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(Sram, FailedAddLeavesTheBuilderUnchanged) {
    // A wave kind with no sample data to take a blank from. Adding it with a blank fails, while
    // adding it without one succeeds at the end of the test.
    struct NoSamples : fw::Waver {
        NoSamples() : Waver(fw::Waver::classKind(), "ns") {}
        Bytes getContent(double) const override { return {}; }
        std::vector<std::int16_t> getArray(double) const override { return {}; }
        std::int64_t getTicks(double) const override { return 0; }
    };
    fs::Sram s;
    EXPECT_THROW(s.addWave(std::make_shared<NoSamples>(), 1), ferrask::AttributeError);
    EXPECT_THROW(s.addWave(wave("w", 8), -1), ferrask::ValueError);
    // With a blank requested, the NaN is refused at once. A wave holding NaN that is added without
    // a blank is accepted, and its error appears only when the image is built, as a later test
    // relies on.
    EXPECT_THROW(s.addWave(std::make_shared<Culmore>(std::vector<double>{NAN}, "n"), 1), ferrask::ValueError);
    EXPECT_TRUE(s.wavelist().empty());
    EXPECT_EQ(s.currentAddress(), 64);
    s.addWave(std::make_shared<NoSamples>(), 1, false);
    EXPECT_EQ(s.wavelist().size(), 1u);
}

namespace {

// Kinds derived from the built-in ones, as lab code adds them.
class ScaledCulmore : public Culmore {
public:
    // Passes its own kind to the base constructor, so the object reports itself as ScaledCulmore
    // while the parent given to define still links it to Culmore.
    explicit ScaledCulmore(std::vector<double> w) : Culmore(classKind(), share(std::move(w)), {.name = "scaled"}) {}
    static const fw::WaverKind& classKind() {
        // The function-local static runs define once, on the first call, and later calls return
        // the same kind.
        static const fw::WaverKind& k = fw::WaverKind::define("ScaledCulmore", Culmore::classKind(), nullptr);
        return k;
    }

private:
    static fw::WaveData share(std::vector<double> w) {
        return std::make_shared<const std::vector<double>>(std::move(w));
    }
};

}  // namespace

TEST(Sram, TableRowsOfDerivedKinds) {
    fs::Sram s;
    s.addWave(std::make_shared<ScaledCulmore>(std::vector<double>{0.5, 0.25}), 1, false);
    const auto rows = s.getSramTable();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], "ScaledCulmore");
    EXPECT_EQ(rows[0][6], (fw::Json::array({0.5, 0.25}))) << "a Culmore row, not a function row";
    std::ostringstream out;
    EXPECT_NO_THROW(s.printSramTable(out));
}

TEST(Sram, TableRowsByKind) {
    fs::Sram s;
    s.addWave(std::make_shared<fw::FunctionWaver>("sine", 250e6, 2e9, 0.5, 0, 0), 1, false);
    s.addWave(wave("arr", 2), 1, false);
    const auto rows = s.getSramTable();
    EXPECT_EQ(rows[0].size(), 11u);
    EXPECT_EQ(rows[0][5], "FunctionWaver");
    // The two row layouts differ from column 6 on: a function row has 11 columns and holds 250e6
    // there as an integer, while a Culmore row ends at column 6 with its array of samples.
    EXPECT_EQ(rows[0][6], 250000000);
    EXPECT_EQ(rows[1].size(), 7u);
    EXPECT_EQ(rows[1][6], (fw::Json::array({0.5, 0.5})));
}

// Sizes that could come from a configuration file are checked against the
// 24-bit address space before any memory is taken.
TEST(Sram, ImagesBeyondTheAddressSpaceAreRefusedBeforeAllocating) {
    const std::int64_t space = ((std::int64_t{1} << 24) - 64) * 16;  // bytes above BaseAddress
    struct Case {
        const char* what;
        double cycle;
        std::int64_t pkt_size;
        bool accepted;
    };
    const Case cases[] = {
        {"a trillion plays", 1e12, 1024, false},
        {"2^53 samples", 9007199254740992.0 / 8, 1024, false},
        {"one address past the space", static_cast<double>(space / 16 + 1), 1024, false},
        {"padding past the space", 1, std::int64_t{1} << 40, false},
        {"padding to a page larger than the image", 1, 1 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Sram s;
        // Eight samples take one address per play, so the cycle count equals the number of
        // addresses needed. Adding an oversized wave succeeds; the limit is enforced when the
        // image is requested.
        s.addWave(wave("w", 8), c.cycle, false);
        if (c.accepted) {
            EXPECT_EQ(s.getSramContent(c.pkt_size).size(), static_cast<std::size_t>(c.pkt_size));
            continue;
        }
        // Known contents show that a refusal leaves the caller's buffer as it was, with neither
        // its size nor its bytes changed.
        Bytes kept{1, 2, 3};
        ts::expectErrorMentioning<ferrask::ValueError>([&] { s.getSramContent(kept, c.pkt_size); }, "超出24位SRAM地址空间");
        EXPECT_EQ(kept, (Bytes{1, 2, 3})) << "refused before the buffer is touched";
    }
}

namespace {

// An image of over 8 MiB, enough for several threads: fragments of whole
// and partial addresses, with markers on the samples and a marker table,
// blanks, and fractional plays.
fs::Sram largeImage(unsigned threads) {
    fs::Sram s;
    s.setImageThreads(threads);
    for (int w = 0; w < 32; ++w) {
        // The lengths vary so that many fragments end inside an address and need filling: 101237
        // samples leave 5 over after whole addresses of 8.
        const std::size_t n = 100000 + 1237 * static_cast<std::size_t>(w);
        std::vector<double> samples(n);
        fw::Markers marks(n);
        for (std::size_t i = 0; i < n; ++i) {
            samples[i] = std::sin(0.001 * static_cast<double>(i * (w + 1)));
            marks[i] = (i / 7) % 2;
        }
        fw::CulmoreOptions options;
        options.name = "w" + std::to_string(w);
        options.marker = std::move(marks);
        options.rfsoc_flag = w % 3 == 0;
        // The fractional plays also supply the size. Played once each, the waves hold about 7.6
        // million bytes, short of 8 MiB; with 1, 1.37, 1.74 and 2.11 plays they come to about 11.9
        // million.
        s.addWave(std::make_shared<Culmore>(std::move(samples), std::move(options)), 1.0 + 0.37 * (w % 4),
                  w % 2 == 0);
    }
    fs::MarkerSettings markers;
    // Even entries clear bit 0 and odd ones set it. The last address, 64 + 9973 × 49 = 488741, is
    // still inside the image, so the markers are spread over many fragments.
    for (std::int64_t e = 0; e < 50; ++e) markers.set(e, {64 + 9973 * e, e % 2});
    s.set_marker_setttings(std::move(markers));
    return s;
}

}  // namespace

TEST(Sram, LargeImagesAreTheSameOnOneThreadAndOnSeveral) {
    // The one-thread image is the reference for the others. The size check below guards the test
    // itself: a smaller image might not be split among threads at all.
    const Bytes single = largeImage(1).getSramContent(4096);
    ASSERT_GT(single.size(), std::size_t{8} << 20);
    for (unsigned threads : {2u, 4u, 7u}) {
        SCOPED_TRACE(threads);
        const fs::Sram s = largeImage(threads);
        EXPECT_TRUE(s.getSramContent(4096) == single) << "fresh buffer";
        // Buffers kept from earlier images: the same size with other bytes,
        // larger, smaller, and with room for the image but holding only a
        // part of it (the rest grows while fragments are being written).
        struct Kept {
            const char* what;
            std::size_t size;
            std::size_t room;
        };
        for (const Kept& k : {Kept{"same size", single.size(), 0}, Kept{"larger", single.size() + 100000, 0},
                              Kept{"smaller", 1000, 0}, Kept{"a third held", single.size() / 3, single.size()},
                              Kept{"empty with room", 0, single.size() + 5}}) {
            SCOPED_TRACE(k.what);
            Bytes kept;
            kept.reserve(k.room);
            // The filler byte shows up in the comparison if a stretch of the image is left
            // unwritten. Reserving first matters, since assign keeps the larger capacity and the
            // buffer can then grow without moving.
            kept.assign(k.size, 0xA5);
            s.getSramContent(kept, 4096);
            EXPECT_TRUE(kept == single);
        }
    }
}

TEST(Sram, ErrorsOfFragmentsMadeOnOtherThreadsReachTheCaller) {
    fs::Sram s = largeImage(4);
    // No blank is requested, so addWave accepts the NaN and the error arises during the build. The
    // long wave added next means that the failing fragment is not the last one.
    s.addWave(std::make_shared<Culmore>(std::vector<double>{0.1, std::nan(""), 0.2}, "bad"), 1, false);
    s.addWave(wave("after", 300000), 1, false);
    EXPECT_THROW((void)s.getSramContent(), ferrask::ValueError);
}

// A blank is held as one double a sample until the image is built: one
// longer than a board channel's whole SRAM is refused before any is made.
TEST(Sram, BlankLongerThanABoardHoldsIsRefused) {
    const std::int64_t longest = fs::kMaxBlankSamples / fs::BITWIDTH;
    // Tries the first length past the limit and two far larger ones. At 32 samples a unit, 2^27
    // units make 2^32 samples and 2^58 make 2^63, which would wrap a 32-bit and a signed 64-bit
    // count, so the length must be checked before it is multiplied.
    for (const std::int64_t blank_length : {longest + 1, std::int64_t{1} << 27, std::int64_t{1} << 58}) {
        fs::Sram s;
        ferrask::testsupport::expectError<ferrask::OverflowError>(
            [&] { s.addWave(wave("w", 32), 1, true, {.blank_length = blank_length}); },
            "blank_length超出范围: " + std::to_string(blank_length));
        EXPECT_TRUE(s.wavelist().empty()) << "nothing placed";
        EXPECT_THROW(s.appendBlank(*wave("w", 32), blank_length), ferrask::OverflowError);
    }
    fs::Sram s;
    // A wave of 32 samples leaves no remainder to subtract, so the longest accepted blank has
    // exactly kMaxBlankSamples samples.
    s.addWave(wave("w", 32), 1, true, {.blank_length = longest});
    EXPECT_EQ(s.wavelist().back().waver()->getTicks(1), fs::kMaxBlankSamples);
}
