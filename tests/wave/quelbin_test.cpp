/*
 * Checks how a Quelbin places a waveform in a range of addresses and describes it. A fragment
 * takes a start address, a shared waveform and a cycle count; the end address follows from the
 * sample count and the ticks per address, while content and ticks come from the waveform at the
 * time of the call. Two small Waver kinds, one with a describe override and one without, show what
 * getInfo does with a kind it has no knowledge of.
 */
#include <gtest/gtest.h>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include <ferrask/wave/culmore.hpp>
#include <ferrask/wave/functionwaver.hpp>
#include <ferrask/wave/quelbin.hpp>

namespace fw = ferrask::wave;
namespace ts = ferrask::testsupport;
using fw::Culmore;
using fw::Quelbin;

namespace {

std::shared_ptr<Culmore> wave(std::size_t n, double v = 0.5) {
    return std::make_shared<Culmore>(std::vector<double>(n, v), "w");
}

// A kind of none of the three families.
class Bare : public fw::Waver {
public:
    Bare() : Waver(kind(), "bare") {}
    static const fw::WaverKind& kind() {
        static const fw::WaverKind& k = fw::WaverKind::define("BareTestKind", fw::Waver::classKind(), nullptr);
        return k;
    }
    // Bytes and samples agree: 257 is 0x0101, so three samples are six bytes of 1.
    ferrask::Bytes getContent(double) const override { return ferrask::Bytes(6, 1); }
    std::vector<std::int16_t> getArray(double) const override { return {257, 257, 257}; }
    std::int64_t getTicks(double) const override { return 3; }
};

// A user kind that describes itself: a fragment stores whatever its kind
// says, with no list of known kinds in between.
class Described : public Bare {
public:
    void describe(fw::Json& description) const override { description["level"] = 257; }
};

}  // namespace

struct EndCase {
    std::size_t samples;
    double cycle;
    std::int64_t end;
};

// An address holds 8 samples and the end address is inclusive: 20 samples fill 64 and 65 and part
// of 66. No samples at all end at 63, one before the start, so end + 1 is the next start address
// there too.
TEST(Quelbin, EndAddressCountsPartlyFilledAddresses) {
    const EndCase cases[] = {{16, 1, 65}, {20, 1, 66}, {1, 1, 64}, {0, 1, 63}, {20, 2, 68}, {8, 2.5, 66}};
    for (const auto& c : cases) {
        Quelbin q(64, wave(c.samples), c.cycle);
        EXPECT_EQ(q.ticksPerClock(), 8);
        EXPECT_EQ(q.addressEnd(), c.end) << c.samples << " × " << c.cycle;
        EXPECT_EQ(q.getEndAddress(), c.end);
    }
    Quelbin q(64, wave(20));
    auto [content, len] = q.getContent();
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(content.size(), 40u);
    EXPECT_EQ(q.name(), "w");
    EXPECT_EQ(q.cls(), "Culmore");
}

TEST(Quelbin, EndAddressLeavesRoomForTheNextFragment) {
    // A stored start address at the top of the range: the cursor after the
    // fragment (end + 1) would not be representable.
    EXPECT_THROW(Quelbin(INT64_MAX, wave(1)), ferrask::OverflowError);
    // 16 samples would end at INT64_MAX and leave no next address, while 8 samples end one below
    // it and pass.
    EXPECT_THROW(Quelbin(INT64_MAX - 1, wave(16)), ferrask::OverflowError);
    EXPECT_EQ(Quelbin(INT64_MAX, wave(0)).addressEnd(), INT64_MAX - 1);
    EXPECT_EQ(Quelbin(INT64_MAX - 1, wave(8)).addressEnd(), INT64_MAX - 1);
}

// Ticks per address are the product of the last two arguments: 6.08e9 × 32 / 6.08e9 = 32, so 64
// samples fill addresses 16 and 17. With 1e9 × 0.4e-9 = 0.4 no whole tick is left to divide by.
TEST(Quelbin, Geometry) {
    EXPECT_EQ(Quelbin(16, wave(64), 1, 6.08e9, 32 / 6.08e9).ticksPerClock(), 32);
    EXPECT_EQ(Quelbin(16, wave(64), 1, 6.08e9, 32 / 6.08e9).addressEnd(), 17);
    EXPECT_THROW(Quelbin(64, wave(8), 1, 1e9, 0.4e-9), ferrask::ZeroDivisionError);
    EXPECT_THROW(Quelbin(64, wave(8), 1, NAN, 4e-9), ferrask::ValueError);
    EXPECT_THROW(Quelbin(64, wave(8), 1, -2e9, 4e-9), ferrask::ValueError);
    EXPECT_THROW(Quelbin(64, wave(8), -1), ferrask::ValueError);
}

// The end address is fixed at construction. The new 40 samples would need 64 to 68, yet the end
// stays 65 while ticks and content follow the new wave.
TEST(Quelbin, AddressesStayWhenTheWaveChanges) {
    auto w = wave(16);
    Quelbin q(64, w);
    w->setWave(std::vector<double>(40, 0.5));
    EXPECT_EQ(q.addressEnd(), 65);
    EXPECT_EQ(q.getTicks(), 40);
    EXPECT_EQ(q.getContent().second, 80u);
}

TEST(Quelbin, DescriptionsByKind) {
    auto c = std::make_shared<Culmore>(std::vector<double>{0.5, 1.0}, "arr", 1000.0, 2.0, 0.25);
    Quelbin q(64, c, 2);
    const fw::Json info = q.getInfo();
    // Comparing the text pins the key order as well: five common fields first, then those of the
    // kind.
    EXPECT_EQ(info.dump(),
              R"({"class":"Culmore","name":"arr","addressStart":64,"addressEnd":64,"cycle":2,)"
              R"("amplitude":1000,"phase":0.25,"offset":2,"data":[0.5,1.0]})");
    fw::Json copy = q.getInfo();
    copy["name"] = "changed";
    EXPECT_EQ(q.getInfo(), info) << "each call makes a new mapping";

    auto f = std::make_shared<fw::FunctionWaver>("fn", 250e6, 2e9, 0.5, 12.5, 0.1);
    const fw::Json finfo = Quelbin(64, f).getInfo();
    EXPECT_EQ(finfo.size(), 10u);
    EXPECT_EQ(finfo["phase"], 12.5) << "the function kind stores its phasePercentage";
    EXPECT_EQ(finfo["freq"], 250000000);

    ts::expectError<ferrask::NotImplementedError>([&] { Quelbin(64, std::make_shared<Bare>()).getInfo(); },
                                                  "无法解析的实例类型,BareTestKind");
    // Described keeps Bare's kind and adds one field, so `level` is the sixth and last after the
    // five common ones.
    const fw::Json own = Quelbin(64, std::make_shared<Described>()).getInfo();
    EXPECT_EQ(own.back(), 257);
    EXPECT_EQ(own.size(), 6u);
}
