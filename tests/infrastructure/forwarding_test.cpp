// The forwarding frame codec: MAC texts, pack's byte layout, its refusals,
// and unpack, checked against literal bytes rather than the codec itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ferrask/infrastructure/forwarding.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"

namespace fi = ferrask::infrastructure;
namespace fc = ferrask::codecs;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::ErrorKind;

namespace {

// Pins down how an inner frame is wrapped behind a 34-byte prefix and addressed to a transit
// device, and how a receiver gets the payload back. The pack tests share a fixture that maps the
// board's MAC to a transit MAC in the global configuration, because pack looks its destination up
// there; the other tests need no configuration. Tables pair an input with either the expected
// bytes or an error kind, an empty optional meaning a refusal. The 34 bytes that unpack removes
// aren't the 34 that pack adds: the outer header is already gone, and the inner header goes
// instead.
const Bytes kBoard{0x00, 0x0a, 0x35, 0x00, 0x00, 0x01};
const Bytes kHost{0x02, 0xfe, 0x00, 0x00, 0x00, 0x01};
// Differs from kBoard in the last byte alone, so a frame sent to the board itself instead of the
// transit device is noticed.
const Bytes kTransit{0x00, 0x0a, 0x35, 0x00, 0x00, 0x99};

class ForwardingTest : public ::testing::Test {
protected:
    // The key is in upper case while MacFromBytes writes lower case, so packing for kBoard works
    // only if the lookup ignores the configured case.
    void SetUp() override { ferrask::platform::config().transparent["00:0A:35:00:00:01"] = "00:0a:35:00:00:99"; }
    // Clears the whole configuration, including the extra transit entry that one test adds.
    void TearDown() override { ferrask::platform::config() = ferrask::platform::Config{}; }
};

// The range must lie within b, as nothing here checks it; PackLayout asserts the frame's size
// before slicing.
Bytes slice(const Bytes& b, std::size_t from, std::size_t len) { return Bytes(b.begin() + from, b.begin() + from + len); }

}  // namespace

TEST(MacText, FromBytes) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // Length is free, not fixed at six, and a single digit is padded: 0x7 becomes "07".
    for (const auto& c : std::vector<Case>{
             {{0x00, 0x0a, 0xff}, "00:0a:ff"},
             {{}, ""},
             {{0x7}, "07"},
             {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1a:2b:3c:4d:5e"},
         }) {
        EXPECT_EQ(fc::MacFromBytes(c.in), c.out);
    }
}

TEST(MacText, ToBytes) {
    struct Case {
        std::optional<std::string> in;
        std::optional<Bytes> out;           // nothing: refused
        ErrorKind error = ErrorKind::None;  // the refusal's kind
    };
    // Each field is read as a hexadecimal number that must fit a byte. "00ff" is 255 and passes
    // despite its four digits, while "100" is 256 and counts as overflow, not as bad text. Signs,
    // other separators and empty fields are value errors.
    const std::vector<Case> cases = {
        {"AA:bb:0C", Bytes{0xaa, 0xbb, 0x0c}},
        {"00:1a:2b:3c:4d:5e", Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"0:f", Bytes{0x00, 0x0f}},  // fields are numbers, not fixed pairs
        {"00ff", Bytes{0xff}},
        {"aa-bb-cc", std::nullopt, ErrorKind::Value},
        {"", std::nullopt, ErrorKind::Value},
        {"aa::bb", std::nullopt, ErrorKind::Value},
        {"aa:bb:", std::nullopt, ErrorKind::Value},
        {"g0", std::nullopt, ErrorKind::Value},
        {"+1", std::nullopt, ErrorKind::Value},
        {"100", std::nullopt, ErrorKind::Overflow},
        {std::nullopt, std::nullopt, ErrorKind::Type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<nothing>"));
        if (c.out) {
            EXPECT_EQ(fc::MacToBytes(c.in), *c.out);
        } else {
            EXPECT_EQ(ts::raised([&] { fc::MacToBytes(c.in); }).kind, c.error);
        }
    }
    // The message has to name the argument, not just carry the right type.
    ts::expectErrorMentioning<ferrask::TypeError>([] { fc::MacToBytes(std::nullopt); }, "mac");
}

TEST(MacText, RoundTrip) {
    // Covers lengths of 1, 6, 8 and 20 bytes, so neither direction may assume six.
    for (const Bytes& b : {Bytes{0}, Bytes{0xff}, kBoard, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes(20, 0xa5)}) {
        EXPECT_EQ(fc::MacToBytes(fc::MacFromBytes(b)), b);
    }
}

TEST(VnrhFlag, IsVnrhThenZeros) {
    ASSERT_EQ(fi::VNRH_FLAG.size(), 20u);
    EXPECT_EQ(Bytes(fi::VNRH_FLAG.begin(), fi::VNRH_FLAG.begin() + 4), (Bytes{'V', 'N', 'R', 'H'}));
    for (std::size_t i = 4; i < 20; ++i) EXPECT_EQ(fi::VNRH_FLAG[i], 0) << i;
    // 14 bytes of outer header plus the 20-byte flag block.
    EXPECT_EQ(fi::FORWARDING_PREFIX_LEN, 34u);

    EXPECT_TRUE(fi::hasVnrhMagic(Bytes{'V', 'N', 'R', 'H', 0, 0, 0, 0}));
    EXPECT_TRUE(fi::hasVnrhMagic(Bytes{'V', 'N', 'R', 'H', 0, 0, 0, 0, 9, 9}));  // the rest is not examined
    // The eighth byte is the last one compared, so a 1 there is enough to fail, whereas the 9s
    // after it in the case above are ignored.
    EXPECT_FALSE(fi::hasVnrhMagic(Bytes{'V', 'N', 'R', 'H', 0, 0, 0, 1}));
    EXPECT_FALSE(fi::hasVnrhMagic(Bytes{'V', 'N', 'R', 'X', 0, 0, 0, 0}));
    EXPECT_FALSE(fi::hasVnrhMagic(Bytes{'V', 'N', 'R', 'H', 0, 0, 0}));  // short
}

TEST_F(ForwardingTest, PackLayout) {
    // A 50-byte payload behind its 14-byte header: a 64-byte inner frame.
    Bytes inner{0x00, 0x0a, 0x35, 0x00, 0x00, 0x01, 0x02, 0xfe, 0x00, 0x00, 0x00, 0x01, 0x00, 0x32};
    // The values run from 1 to 50, with no zeros and no repeats, so a shift or stray padding would
    // show. The header's last two bytes, 0x0032, give the same 50.
    for (int i = 0; i < 50; ++i) inner.push_back(static_cast<std::uint8_t>(i + 1));

    const Bytes frame = fi::pack(kBoard, kHost, inner, 3);
    // 14 bytes of outer header, 20 of flag block and 64 of inner frame.
    ASSERT_EQ(frame.size(), 98u);
    EXPECT_EQ(slice(frame, 0, 6), kTransit);
    EXPECT_EQ(slice(frame, 6, 6), kHost);
    EXPECT_EQ(slice(frame, 12, 2), (Bytes{0x00, 0x40}));  // the inner frame, not counting the 20
    EXPECT_EQ(slice(frame, 14, 8), (Bytes{'V', 'N', 'R', 'H', 0, 0, 0, 0}));
    EXPECT_EQ(slice(frame, 22, 2), (Bytes{0, 0}));
    // The time-out sits 10 bytes into the flag block, high byte first.
    EXPECT_EQ(slice(frame, 24, 2), (Bytes{0x00, 0x03}));
    EXPECT_EQ(slice(frame, 26, 8), Bytes(8, 0));
    EXPECT_EQ(slice(frame, 34, 64), inner);
    // The gather-write form writes the same 34 bytes.
    const auto prefix = fi::forwardingPrefix(kTransit, kHost, inner.size(), 3);
    EXPECT_EQ(Bytes(prefix.begin(), prefix.end()), slice(frame, 0, 34));
}

TEST_F(ForwardingTest, PackTimeoutField) {
    struct Case {
        double timeout;
        std::optional<Bytes> field;  // nothing: refused with `error`
        ErrorKind error = ErrorKind::None;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The time-out is rounded up, then must fit 16 bits: 0.2 gives 1, 2.5 gives 3, and 300 is
    // 0x012c. 65534.01 rounds to 65535 and fits, but 65535.5 rounds to 65536 and overflows. -1
    // stays negative and is refused, as are both infinities; NaN is a value error, not an
    // overflow.
    const std::vector<Case> cases = {
        {0, Bytes{0x00, 0x00}},
        {0.2, Bytes{0x00, 0x01}},
        {3, Bytes{0x00, 0x03}},
        {2.5, Bytes{0x00, 0x03}},
        {300, Bytes{0x01, 0x2c}},
        {-0.5, Bytes{0x00, 0x00}},  // its ceiling is 0
        {65535, Bytes{0xff, 0xff}},
        {65534.01, Bytes{0xff, 0xff}},
        {-1, std::nullopt, ErrorKind::Overflow},
        {65535.5, std::nullopt, ErrorKind::Overflow},
        {1e300, std::nullopt, ErrorKind::Overflow},
        {inf, std::nullopt, ErrorKind::Overflow},
        {-inf, std::nullopt, ErrorKind::Overflow},
        {std::nan(""), std::nullopt, ErrorKind::Value},
    };
    const Bytes inner(15, 0x11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        if (c.field) {
            EXPECT_EQ(slice(fi::pack(kBoard, kHost, inner, c.timeout), 24, 2), *c.field);
        } else {
            EXPECT_EQ(ts::raised([&] { fi::pack(kBoard, kHost, inner, c.timeout); }).kind, c.error);
        }
    }
}

TEST_F(ForwardingTest, PackRefusals) {
    // No transit device for this board.
    const Bytes direct{0x00, 0x0a, 0x35, 0x00, 0x00, 0x02};
    // A board without an entry in the transparent map is refused; pack doesn't fall back to
    // addressing it directly.
    EXPECT_EQ(ts::raised([&] { fi::pack(direct, kHost, Bytes(20, 1)); }).kind, ErrorKind::Type);
    // The outer length field is 16 bits.
    EXPECT_EQ(ts::raised([&] { fi::pack(kBoard, kHost, Bytes(65536, 1)); }).kind, ErrorKind::Overflow);
    // 65535 is the largest length that the field holds. The limit applies to the inner frame
    // alone, so the whole frame may be 34 bytes longer.
    const Bytes largest = fi::pack(kBoard, kHost, Bytes(65535, 1));
    EXPECT_EQ(slice(largest, 12, 2), (Bytes{0xff, 0xff}));
    EXPECT_EQ(largest.size(), 65535u + 34u);
}

TEST_F(ForwardingTest, PackAddressWidths) {
    // The board MAC is looked up in the configuration in lower-case ":" text,
    // whatever case the configuration wrote; the source is fitted to 6 bytes.
    EXPECT_EQ(slice(fi::pack(kBoard, Bytes{1, 2, 3, 4}, Bytes{9}), 6, 6), (Bytes{1, 2, 3, 4, 0, 0}));
    // Eight bytes are cut to the first six, where the four above were padded with zeros at the
    // end.
    EXPECT_EQ(slice(fi::pack(kBoard, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{9}), 6, 6), (Bytes{1, 2, 3, 4, 5, 6}));
    // Short transit MACs are padded in the same way, so the header keeps its 14 bytes and later
    // offsets don't move.
    ferrask::platform::config().transparent["00:0a:35:00:00:03"] = "aa:bb";  // a short transit MAC
    EXPECT_EQ(slice(fi::pack(Bytes{0x00, 0x0a, 0x35, 0x00, 0x00, 0x03}, kHost, Bytes{9}), 0, 6),
              (Bytes{0xaa, 0xbb, 0, 0, 0, 0}));
}

TEST_F(ForwardingTest, PackUnpackRoundTrip) {
    for (std::size_t n : {1u, 46u, 1500u, 4082u}) {
        Bytes payload(n);
        // The step of 7 is odd, so the byte pattern repeats only after 256 positions and misplaced
        // data shows up.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        // The inner header ends with the payload length, high byte first: 1500 becomes 0x05, 0xdc.
        Bytes inner{0x00, 0x0a, 0x35, 0x00, 0x00, 0x01, 0x02, 0xfe, 0x00, 0x00, 0x00, 0x01,
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        inner.insert(inner.end(), payload.begin(), payload.end());
        const Bytes frame = fi::pack(kBoard, kHost, inner, 1);
        // A receiver has already dropped the 14-byte outer header.
        const std::vector<Bytes> received{Bytes(frame.begin() + 14, frame.end())};
        // What remains starts with the 20-byte flag block and the 14-byte inner header; dropping
        // those 34 bytes leaves the payload.
        EXPECT_EQ(fi::unpack(received), std::vector<Bytes>{payload}) << n;
    }
}

TEST(Unpack, StripsThirtyFourBytesUnchecked) {
    Bytes a(40, 0xee);
    a[34] = 1;
    a[39] = 6;
    const Bytes b(34, 0x55);
    const Bytes c(3, 0x01);
    // Frame a holds no flag at all and is still cut at byte 34. Frame b is exactly 34 bytes and c
    // is shorter; both yield an empty payload, not an error, so results stay in step with the
    // input.
    const std::vector<Bytes> out = fi::unpack(std::vector<Bytes>{a, b, c});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Bytes{1, 0xee, 0xee, 0xee, 0xee, 6}));
    EXPECT_TRUE(out[1].empty());
    EXPECT_TRUE(out[2].empty());
    EXPECT_TRUE(fi::unpack(std::vector<Bytes>{}).empty());
}

TEST(ForwardingTimeoutOption, ReadsTheSendOptions) {
    using ferrask::Options;
    // A missing option means 0, but one that is present with an empty value is a type error, as is
    // a number given as text. Integers are accepted and widened to double.
    EXPECT_EQ(fi::forwardingTimeout(Options{}), 0.0);
    EXPECT_EQ(fi::forwardingTimeout(Options{{"timeout", 2.5}}), 2.5);
    EXPECT_EQ(fi::forwardingTimeout(Options{{"timeout", std::int64_t{3}}}), 3.0);
    EXPECT_EQ(ts::raised([] { fi::forwardingTimeout(Options{{"timeout", std::monostate{}}}); }).kind, ErrorKind::Type);
    EXPECT_EQ(ts::raised([] { fi::forwardingTimeout(Options{{"timeout", std::string("1")}}); }).kind, ErrorKind::Type);
}
