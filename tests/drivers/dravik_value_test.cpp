// Plain values of the board-host connection: their MessagePack form, what a
// decoder refuses, and the JSON text sent for filter coefficients.
#include <cstring>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <ferrask/dravik_value.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"

namespace fd = ferrask::drivers;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fd::List;
using fd::Map;
using fd::Value;

namespace {

// Joins the parts in the order given; empty parts add nothing and no parts give an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Encodes each value and compares the decoded result with the original. The cases include both
// ends of int64, an empty list nested in a list, a map with string and integer keys, and an array
// with no items, since these are where a form is easily chosen wrong.
TEST(DravikValue, EveryPlainKindRoundTrips) {
    // The data must match dtype and shape: 2 x 2 items of 2 bytes make the 8 bytes given here. An
    // array whose data falls short is refused by the decoder, as the array_data_short case further
    // down shows.
    fd::NdArray arr{"int16", {2, 2}, Bytes{1, 0, 2, 0, 3, 0, 0xff, 0xff}};
    const std::vector<Value> cases{
        Value(),
        Value(true),
        Value(std::int64_t{-5}),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(0.1),
        Value(std::complex<double>(1.5, -2.25)),
        Value("中文 text"),
        Value(Bytes{0, 1, 0xff}),
        Value(List{1, "a", List{}, Value()}),
        Value(fd::Tuple{{1, 2.5}}),
        Value(fd::Set{{"x", 3}}),
        Value(Map{{"b", 1}, {"a", List{2, 3}}, {7, "seven"}}),
        Value(arr),
        Value(fd::NdArray{"complex128", {0}, {}}),
    };
    for (const auto& v : cases) {
        const Bytes enc = fd::encodeValue(v);
        // The cases carry no names, so a failure prints the kind of the value instead.
        EXPECT_EQ(fd::decodeValue(enc), v) << fd::typeName(v);
    }
}

TEST(DravikValue, WireFormOfTheExtensionKinds) {
    // Complex: ext 3 (fixext 16), real and imaginary float64 little-endian.
    const Bytes c = fd::encodeValue(Value(std::complex<double>(1.0, -2.0)));
    // 1.0 has the bits 0x3ff0000000000000 and -2.0 has 0xc000000000000000. Low byte first, they
    // end in f0 3f and 00 c0. MessagePack's own float64 goes the other way round, so the byte
    // order inside this extension must not be taken from the ordinary float form.
    EXPECT_EQ(c, (Bytes{0xd8, 0x03, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0x00, 0xc0}));
    // Tuple: ext 4 around an array.
    EXPECT_EQ(fd::encodeValue(Value(fd::Tuple{{1, 2}})), (Bytes{0xc7, 0x03, 0x04, 0x92, 0x01, 0x02}));
    // Mapping entries keep their order.
    EXPECT_EQ(fd::encodeValue(Value(Map{{"b", 1}, {"a", 2}})), (Bytes{0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02}));
}

// The kind of the Value picks the wire form, not its number. Were 2.0 written as the integer 2, it
// would come back as another kind and no longer equal the value that was sent.
TEST(DravikValue, FloatsStayFloatsOnTheWire) {
    // A float with an integral value is still a float64, not an integer.
    for (const double d : {2.0, -3.0, 0.0, 1.0737418240e10, 1.5}) {
        std::uint64_t bits;
        // Copying the bytes is the defined way to see a double's bits; reading it through an
        // integer pointer would break the aliasing rules.
        std::memcpy(&bits, &d, 8);
        Bytes want{0xcb};
        // Builds the expected bytes high byte first, with shifts of 56, 48 and so on down to 0.
        // For 2.0, whose bits are 0x4000000000000000, this gives cb 40 and seven zero bytes.
        for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(bits >> (56 - 8 * i)));
        const Bytes wire = fd::encodeValue(Value(d));
        EXPECT_EQ(wire, want) << d;
        EXPECT_EQ(fd::decodeValue(wire), Value(d)) << d;
    }
    // The counterpart: the integer 2 fits the one-byte positive form, so nothing but its own value
    // is written.
    EXPECT_EQ(fd::encodeValue(Value(std::int64_t{2})), (Bytes{0x02}));
}

// Each input must end in a ValueError, whether it is cut short, malformed, or well-formed
// MessagePack that this format does not accept.
TEST(DravikValue, DecoderRefusesWhatIsNotPlainData) {
    Bytes deep;
    // With the final 0x00 as the innermost item this is a complete, valid message, so depth is the
    // one ground for refusing it. The limit itself is not fixed here, beyond lying below 40
    // levels.
    for (int i = 0; i < 40; ++i) deep.push_back(0x91);  // 40 nested one-element arrays
    deep.push_back(0x00);
    Bytes deepExt;  // tuples inside tuples: each extension body counts as a level
    {
        Value v = 1;
        // Wraps the value of the round before, so the 1 ends up inside 40 tuples. The encoder has
        // to accept this depth, since it runs outside the expectation; the decoder is what refuses
        // it.
        for (int i = 0; i < 40; ++i) v = Value(fd::Tuple{{v}});
        deepExt = fd::encodeValue(v);
    }
    const Bytes badArray = concat({{0xc7, 0x00, 0x01}});  // ext 1, empty body
    // Three int16 items need 6 bytes, but the data holds 2.
    const Bytes shortArray = fd::encodeValue(Value(List{"int16", List{3}, Bytes{1, 2}}));
    // Wraps the list as extension 1 by hand, because the length is written in a single byte. The
    // body takes 1 + 6 + 2 + 4 = 13 bytes, which gives the head c7 0d 01. A body above 255 bytes
    // would need a wider form.
    Bytes shortArrayExt{0xc7, static_cast<std::uint8_t>(shortArray.size()), 0x01};
    shortArrayExt.insert(shortArrayExt.end(), shortArray.begin(), shortArray.end());

    struct Case {
        const char* name;
        Bytes data;
    };
    // Some cases are less plain than their names. In c3 28 the first byte opens a two-byte
    // character that 28 cannot continue, and c0 af spells a slash in two bytes, which UTF-8
    // forbids. The uint64 is 2^63, one more than int64 can hold. The remote reference is
    // well-formed and fails because no function for making handles is passed. The huge array
    // declares 4294967295 items with no byte behind them, so the count must not be believed before
    // the data is seen.
    const std::vector<Case> cases{
        {"empty", {}},
        {"truncated_array", {0x93, 0x01}},
        {"truncated_str", {0xa5, 'a', 'b'}},
        {"trailing_bytes", {0x01, 0x02}},
        {"not_utf8", {0xa2, 0xc3, 0x28}},
        {"overlong_utf8", {0xa2, 0xc0, 0xaf}},
        {"uint64_above_int64", {0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"unknown_extension", {0xd4, 0x2a, 0x00}},
        {"remote_reference", {0xd7, 0x02, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"complex_wrong_size", {0xd4, 0x03, 0x00}},
        {"tuple_body_not_array", {0xd4, 0x04, 0x01}},
        {"array_body_empty", badArray},
        {"array_data_short", shortArrayExt},
        {"nesting_too_deep", deep},
        {"ext_nesting_too_deep", deepExt},
        {"huge_declared_array", {0xdd, 0xff, 0xff, 0xff, 0xff}},
        // Fewer items than declared, the first taking all the bytes.
        {"items_short_of_the_count", {0x93, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(fd::decodeValue(c.data), ferrask::ValueError) << c.name;
    }
}

// The same extension is refused or accepted depending on what the caller passes, in both
// directions: the decoder needs a function that makes handles, the encoder a flag.
TEST(DravikValue, RemoteReferencesOnlyWhereAllowed) {
    struct Handle : fd::RemoteHandle {
        std::uint64_t id_;
        explicit Handle(std::uint64_t id) : id_(id) {}
        std::uint64_t id() const override { return id_; }
    };
    // A fixext 8 of type 2 whose body is the id, high byte first: 01 02 at the end reads as
    // 0x0102, or 258.
    const Bytes ref{0xd7, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    // The decoder hands the id to this function and puts the handle it returns into the value.
    const Value v = fd::decodeValue(ref, [](std::uint64_t id) { return std::make_shared<Handle>(id); });
    ASSERT_TRUE(v.is<fd::RemoteRef>());
    EXPECT_EQ(v.as<fd::RemoteRef>()->id(), 0x0102u);
    // The encoder takes the id back from the handle, so the bytes must come out as they came in.
    EXPECT_EQ(fd::encodeValue(v, true), ref);
    // Serialised data never holds a remote object.
    EXPECT_THROW(fd::encodeValue(v), ferrask::TypeError);
}

TEST(DravikValue, JsonTextAsTheServiceWritesIt) {
    struct Case {
        Value v;
        std::string json;
    };
    // The text follows Python's json.dumps. Floats keep a point or an exponent, and the exponent
    // starts at 1e16 upwards and below 0.0001. Characters outside ASCII are escaped, those beyond
    // 16 bits as a surrogate pair: U+1F600 becomes d83d de00. Map keys of other kinds turn into
    // strings, so 1 becomes "1" and the empty value "null".
    const std::vector<Case> cases{
        {List{1, 2.5, -3}, "[1, 2.5, -3]"},
        {"abc", "\"abc\""},
        {List{1.0, 1e-05, 0.0001, 1e16, 1e15, 123456789.125, -0.0}, "[1.0, 1e-05, 0.0001, 1e+16, 1000000000000000.0, 123456789.125, -0.0]"},
        {List{std::nan(""), INFINITY, -INFINITY}, "[NaN, Infinity, -Infinity]"},
        {List{1.5e300, 2.5e-300}, "[1.5e+300, 2.5e-300]"},
        {Map{{"a", List{true, false, Value()}}, {1, 2}, {2.5, "x"}, {Value(), 0}}, "{\"a\": [true, false, null], \"1\": 2, \"2.5\": \"x\", \"null\": 0}"},
        {fd::Tuple{{1, 2}}, "[1, 2]"},
        {"引\"\n\x01é😀", "\"\\u5f15\\\"\\n\\u0001\\u00e9\\ud83d\\ude00\""},
        {List{}, "[]"},
        {Map{}, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(fd::jsonText(c.v), c.json);

    // A refused kind inside a list fails the whole text, and the message names the inner kind, not
    // the list. Map keys have a rule and a message of their own.
    const std::vector<std::pair<Value, std::string>> refused{
        {Bytes{1}, "Object of type bytes is not JSON serializable"},
        {List{std::complex<double>(1, 1)}, "Object of type complex is not JSON serializable"},
        {fd::Set{{1}}, "Object of type set is not JSON serializable"},
        {fd::NdArray{"int8", {1}, {1}}, "Object of type ndarray is not JSON serializable"},
        {Map{{List{1}, 1}}, "keys must be str, int, float, bool or None, not list"},
    };
    for (const auto& [v, message] : refused) {
        // The init-capture gives the lambda a reference of its own; some compilers do not let a
        // lambda capture a structured binding directly.
        ts::expectError<ferrask::TypeError>([&v = v] { fd::jsonText(v); }, message);
    }
}

TEST(DravikValue, ShortestFormsAtEveryBoundary) {
    // Each value's MessagePack head, at both sides of every form's limit.
    auto head = [](const Value& v, std::size_t n) {
        const Bytes b = fd::encodeValue(v);
        // Cuts the encoding to n bytes, or takes all of it if it is shorter, so a wrong short form
        // fails the comparison instead of reading past the end.
        return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
    };
    struct Case {
        Value v;
        Bytes head;
    };
    // Worked examples: -33 is one below the one-byte form, so it becomes d0 and 256 - 33 = 223, or
    // df. A tuple of 300 zeros has a body of 3 + 300 = 303 bytes, or 0x012f, which needs ext 16.
    // INT32_MIN is widened before 1 is taken off, as the subtraction would overflow in 32 bits.
    // The maps repeat one key on purpose: a Map is a list of entries, and duplicates must survive.
    const std::vector<Case> cases{
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0xcc, 0x80}},
        {255, {0xcc, 0xff}},
        {256, {0xcd, 0x01, 0x00}},
        {65535, {0xcd, 0xff, 0xff}},
        {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
        {std::int64_t{0xffffffff}, {0xce, 0xff, 0xff, 0xff, 0xff}},
        {std::int64_t{0x100000000}, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
        {-1, {0xff}},
        {-32, {0xe0}},
        {-33, {0xd0, 0xdf}},
        {-128, {0xd0, 0x80}},
        {-129, {0xd1, 0xff, 0x7f}},
        {-32768, {0xd1, 0x80, 0x00}},
        {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
        {std::int64_t{INT32_MIN}, {0xd2, 0x80, 0, 0, 0}},
        {std::int64_t{INT32_MIN} - 1, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
        {std::string(31, 'a'), {0xbf}},
        {std::string(32, 'a'), {0xd9, 32}},
        {std::string(256, 'a'), {0xda, 0x01, 0x00}},
        {std::string(65536, 'a'), {0xdb, 0, 1, 0, 0}},
        {Bytes(255, 1), {0xc4, 0xff}},
        {Bytes(256, 1), {0xc5, 0x01, 0x00}},
        {Bytes(65536, 1), {0xc6, 0, 1, 0, 0}},
        {List(15, 0), {0x9f}},
        {List(16, 0), {0xdc, 0, 16}},
        {List(65536, 0), {0xdd, 0, 1, 0, 0}},
        {Map(15, fd::MapEntry{0, 0}), {0x8f}},
        {Map(16, fd::MapEntry{0, 0}), {0xde, 0, 16}},
        {Map(65536, fd::MapEntry{0, 0}), {0xdf, 0, 1, 0, 0}},
        // Extensions: fixext for bodies of 1, 2, 4, 8 and 16 bytes, else
        // ext 8, 16 or 32 by the body's length.
        {fd::Tuple{}, {0xd4, 0x04, 0x90}},
        {fd::Tuple{{1}}, {0xd5, 0x04, 0x91, 0x01}},
        {fd::Tuple{{1, 2, 3}}, {0xd6, 0x04, 0x93}},
        {fd::Tuple{{1, 2, 3, 4, 5, 6, 7}}, {0xd7, 0x04, 0x97}},
        {fd::Set{List(15, 0)}, {0xd8, 0x05, 0x9f}},
        {fd::Set{List(16, 0)}, {0xc7, 19, 0x05, 0xdc, 0, 16}},
        {fd::Tuple{List(300, 0)}, {0xc8, 0x01, 0x2f, 0x04, 0xdc, 0x01, 0x2c}},
        {fd::Tuple{List(70000, 0)}, {0xc9, 0, 1, 0x11, 0x75, 0x04, 0xdd, 0, 1, 0x11, 0x70}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(head(c.v, c.head.size()), c.head) << fd::typeName(c.v);
        // The heads cover the first bytes alone; the round trip checks the rest of each encoding.
        EXPECT_EQ(fd::decodeValue(fd::encodeValue(c.v)), c.v) << fd::typeName(c.v);
    }
}

TEST(DravikValue, EncodingAppendsAfterWhatTheBufferHolds) {
    // A list large enough that the buffer grows while it is written.
    List big;
    // Mixes floats at multiples of 3 with tuples elsewhere, so extensions, whose length stands
    // before their body, are also written at many offsets while the buffer grows.
    for (int i = 0; i < 5000; ++i) big.emplace_back(i % 3 == 0 ? Value(0.5 * i) : Value(fd::Tuple{{i, "x"}}));
    Bytes out{0xaa, 0xbb};
    fd::encodeValue(Value(big), out);
    ASSERT_GT(out.size(), 2u);
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(out[1], 0xbb);
    // The bytes must not depend on where in the buffer they start, so the tail equals an encoding
    // made on its own.
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), fd::encodeValue(Value(big)));
    EXPECT_EQ(fd::decodeValue({out.data() + 2, out.size() - 2}), Value(big));
}

TEST(DravikValue, EveryIntegerAndFloatFormDecodes) {
    // Peers may write any width; the value is what counts.
    struct Case {
        Bytes wire;
        Value v;
    };
    // Wider forms than needed are accepted for numbers, strings and lists alike. A uint64 passes
    // while its top bit is clear, and a float32 widens to a double: 3f c0 00 00 is exactly 1.5.
    const std::vector<Case> cases{
        {{0xcc, 0x05}, 5},
        {{0xcd, 0x00, 0x05}, 5},
        {{0xce, 0, 0, 0, 5}, 5},
        {{0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::numeric_limits<std::int64_t>::max()},
        {{0xd0, 0xfe}, -2},
        {{0xd1, 0xff, 0xfe}, -2},
        {{0xd2, 0xff, 0xff, 0xff, 0xfe}, -2},
        {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::numeric_limits<std::int64_t>::min()},
        {{0xca, 0x3f, 0xc0, 0x00, 0x00}, 1.5},
        {{0x92, 0xca, 0xbf, 0x80, 0x00, 0x00, 0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}, List{-1.0, 2.5}},
        {{0xdc, 0x00, 0x02, 0x7f, 0xe0}, List{127, -32}},
        {{0xde, 0x00, 0x01, 0xc0, 0xc3}, Map{{Value(), true}}},
        {{0xd9, 0x01, 'a'}, "a"},
        {{0xc4, 0x00}, Bytes{}},
    };
    for (const auto& c : cases) EXPECT_EQ(fd::decodeValue(c.wire), c.v) << ::testing::PrintToString(c.wire);
}

TEST(DravikValue, EveryCutShortEncodingIsRefused) {
    // Whatever the cut, the decoder stops at the end of the data.
    const Value v(List{1.5, -7, "text", Bytes{1, 2, 3}, Map{{"k", 0.25}}, fd::Tuple{{1, 2}},
                       std::complex<double>(1, 2), fd::NdArray{"uint8", {2}, Bytes{9, 8}}, List(20, 300)});
    // The outer list declares its item count in its first byte, so no shorter prefix can pass for
    // a complete value.
    const Bytes wire = fd::encodeValue(v);
    for (std::size_t n = 0; n < wire.size(); ++n) {
        // The decoder gets a view of the first n bytes, from none up to all but the last. Cuts
        // therefore fall inside heads, lengths and bodies of every kind in the list.
        EXPECT_THROW(fd::decodeValue({wire.data(), n}), ferrask::ValueError) << n;
    }
    // Shows that the refusals came from the cuts and not from the encoding itself.
    EXPECT_EQ(fd::decodeValue(wire), v);
}
