/*
 * Checks the decoders that turn captured payloads of big-endian 16-bit words into arrays of
 * doubles, and the ordering step that sorts numbered packets and strips their numbers. Packets are
 * built in memory with counting values, so the expected value of a cell follows from its position.
 * A decoder is given its payloads with set_data and then asked for a result with get_list; asking
 * first is an error. The decoders hold views, so the payload vectors must outlive the decode. The
 * last tests cover handing a result's memory back for the next decode, and the compile-time
 * refusal of temporaries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <random>
#include <vector>

#include "adc/adc_bytes.hpp"
#include <ferrask/adc/trumvel.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::adc::AvgData;
using ferrask::adc::BaseData;
using ferrask::adc::DemodulationData;
using ferrask::adc::PayloadView;
using ferrask::adc::RawData;
using ferrask::adc::SampleData;
using ferrask::testsupport::expectError;
using ferrask::testing::hex;

namespace {

// Big-endian words as one payload, optionally behind a 2-byte number.
Bytes words(const std::vector<int>& values, std::optional<std::uint16_t> seq = std::nullopt) {
    Bytes out;
    if (seq) out = {static_cast<std::uint8_t>(*seq >> 8), static_cast<std::uint8_t>(*seq)};
    for (int v : values) {
        // The cast wraps modulo 65536, which gives the two's complement word: -2 becomes FF FE.
        const auto u = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    }
    return out;
}

std::vector<int> counting(int from, int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

}  // namespace

// ---- sample kernel

TEST(SampleKernel, VectorPathsMatchTheWordByWordForm) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 gen(7);
    // The one byte beyond 1000 words leaves room for reading from an odd offset.
    std::vector<std::uint8_t> src(2 * 1000 + 1);
    for (auto& b : src) b = static_cast<std::uint8_t>(gen());
    src[0] = 0x80, src[1] = 0x00, src[2] = 0x7F, src[3] = 0xFF, src[4] = 0xFF, src[5] = 0xFE;
    // A skew of 1 starts the words at an odd offset, so a path that relied on aligned loads would
    // show up here.
    for (std::size_t skew : {0, 1}) {
        // The lengths sit on and around 8 and 16, so whole blocks, leftover words and the empty
        // input are all run.
        for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 33, 999}) {
            // One extra slot holding -1.0 lies behind the output; it must survive, or the kernel
            // wrote too far.
            std::vector<double> fast(n + 1, -1.0), slow(n + 1, -1.0);
            ferrask::adc::detail::be16ToDouble(src.data() + skew, n, fast.data());
            ferrask::adc::detail::be16ToDoublePortable(src.data() + skew, n, slow.data());
            EXPECT_EQ(fast, slow) << "n " << n << " skew " << skew;
            EXPECT_EQ(fast[n], -1.0) << "wrote past the end, n " << n;
        }
    }
    double three[3];
    ferrask::adc::detail::be16ToDouble(src.data(), 3, three);
    // These are the words planted at the front of src: 80 00, 7F FF and FF FE, the two ends of the
    // signed range and a small negative.
    EXPECT_EQ(three[0], -32768.0);
    EXPECT_EQ(three[1], 32767.0);
    EXPECT_EQ(three[2], -2.0);
}

// ---- sequence order

namespace {
// Copies the views into owned blocks so that they can be compared by content; the packets they
// point into must still be alive at this point.
std::vector<Bytes> blocksOf(const std::vector<PayloadView>& views) {
    std::vector<Bytes> out;
    for (PayloadView v : views) out.emplace_back(v.begin(), v.end());
    return out;
}
}  // namespace

TEST(SequenceOrder, SortsByBigEndianNumberLaterDuplicateWins) {
    const std::vector<Bytes> in = {hex("00 03 33"), hex("00 01 11"), hex("00 02 22")};
    EXPECT_EQ(blocksOf(SampleData::parse_unordered_data(in)), (std::vector<Bytes>{hex("11"), hex("22"), hex("33")}));

    // Number 1 comes twice, with AA and then CC; the later arrival is kept and the result has two
    // blocks, not three.
    const std::vector<Bytes> dup = {hex("00 01 AA"), hex("00 00 BB"), hex("00 01 CC")};
    EXPECT_EQ(blocksOf(SampleData::parse_unordered_data(dup)), (std::vector<Bytes>{hex("BB"), hex("CC")}));

    // 01 00 is 256 and 00 FF is 255, so the second packet goes first. Read low byte first they
    // would be 1 and 65280 and the order would flip.
    const std::vector<Bytes> be = {hex("01 00 02"), hex("00 FF 01")};
    EXPECT_EQ(blocksOf(SampleData::parse_unordered_data(be)), (std::vector<Bytes>{hex("01"), hex("02")}));

    const std::vector<Bytes> none;
    EXPECT_TRUE(SampleData::parse_unordered_data(none).empty());
}

TEST(SequenceOrder, GapsAreRefusedAndWrapsKeepTheirRun) {
    const std::vector<Bytes> gap = {hex("00 00"), hex("00 01"), hex("00 03")};
    expectError<ferrask::ValueError>(
        [&] { SampleData::parse_unordered_data(gap); },
        "sequence number 2 is missing between 0 and 3: the samples after it would be misplaced");
    // 65534, 65535, 0, 1 is one run across the wrap, not 0, 1, 65534, 65535
    const std::vector<Bytes> wrapped = {hex("00 00 CC"), hex("FF FF BB"), hex("00 01 DD"), hex("FF FE AA")};
    EXPECT_EQ(blocksOf(SampleData::parse_unordered_data(wrapped)),
              (std::vector<Bytes>{hex("AA"), hex("BB"), hex("CC"), hex("DD")}));
    // Giving the count does not force the run to start at 0: four numbers from 65534 across the
    // wrap to 1 fill a capture of 4.
    EXPECT_EQ(blocksOf(SampleData::parse_unordered_data(wrapped, 4)),
              (std::vector<Bytes>{hex("AA"), hex("BB"), hex("CC"), hex("DD")}));
    // One byte is too short to hold a sequence number.
    const std::vector<Bytes> no_number = {hex("00 00"), hex("05")};
    EXPECT_THROW(SampleData::parse_unordered_data(no_number), ferrask::ValueError);
}

// A capture of a known number of packets is whole or refused, whichever end
// the loss is at; the message names what is missing.
TEST(SequenceOrder, ExpectedCountRefusesLossAtEitherEnd) {
    struct Case {
        std::vector<std::uint16_t> numbers;
        std::size_t expected;
        std::string message;  // empty: accepted in run order
    };
    // Numbers that do not cross the wrap are held against 0 to count - 1, so 1, 2, 3 of 4 lacks 0
    // and 0, 1, 2 lacks 3. A run across the wrap has no known start: with 65535, 0, 1 the lost
    // packet may be 65534 or 2, and the message names both ends. With 65534, 0, 1 the span is
    // already 4 long, so the hole must be 65535.
    const std::vector<Case> cases = {
        {{1, 2, 3}, 4, "sequence number 0 is missing from a capture of 4 packets: the samples after it would be misplaced"},
        {{0, 1, 2}, 4, "sequence number 3 is missing from a capture of 4 packets: the samples after it would be misplaced"},
        {{2, 0, 1, 3}, 4, ""},
        {{3, 1}, 5,
         "sequence numbers 0, 2, 4 are missing from a capture of 5 packets: the samples after them would be misplaced"},
        {{65535, 0, 1}, 4,
         "1 of 4 packets is missing before sequence number 65535 or after 1: the samples after it would be misplaced"},
        {{65534, 0, 1}, 4,
         "sequence number 65535 is missing from a capture of 4 packets: the samples after it would be misplaced"},
        {{0, 1, 2, 3, 4}, 4, "sequence numbers 0 to 4 span 5 packets; the capture has 4"},
        {{}, 2, "none of the 2 packets came"},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> in;
        for (std::uint16_t n : c.numbers) in.push_back({static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 7});
        // Prints the packet numbers with a failure, since the cases share the same assertions.
        SCOPED_TRACE(::testing::PrintToString(c.numbers));
        if (c.message.empty()) {
            EXPECT_EQ(SampleData::parse_unordered_data(in, c.expected).size(), c.expected);
        } else {
            expectError<ferrask::ValueError>([&] { SampleData::parse_unordered_data(in, c.expected); }, c.message);
        }
    }
}

// ---- average decode

TEST(AvgData, CutsToTheWindowAndDecodesSignedWords) {
    // A payload of the average decode is 512 words, or 1024 bytes.
    std::vector<int> first = counting(0, 512);
    first[0] = -2, first[1] = -32768, first[2] = 32767;
    const std::vector<Bytes> batch = {words(first), words(counting(1000, 512))};
    AvgData d;
    d.set_data(batch);
    // At the default rate a width of 100 gives 100 * 4 = 400 samples, so the result ends inside
    // the first payload and the second is not reached.
    const auto r = d.get_list(1, 100, 1);
    ASSERT_EQ(r.shape(0), 400u);
    EXPECT_EQ(r(0), -2.0);
    EXPECT_EQ(r(1), -32768.0);
    EXPECT_EQ(r(2), 32767.0);
    EXPECT_EQ(r(399), 399.0);
    EXPECT_EQ(d.get_list(1, 100, 1), r);  // repeatable
}

TEST(AvgData, SizesFromTriggersWidthAndRate) {
    // Four payloads of 512 words hold 2048 samples, the ceiling for the case that asks for 4000.
    const std::vector<Bytes> batch(4, words(counting(0, 512)));
    AvgData d;
    d.set_data(batch);
    // The size is ceil(trig / n) * width * rate, cut to a whole number and to what is held. The
    // first case gives 4 * 20 * 4 = 320; in the second, 100.3 * 4 = 401.2 becomes 401.
    struct Case {
        double trig, width, n, rate;
        std::size_t size;
    } cases[] = {
        {10, 20, 3, 4, 320},   // ceil(10 / 3) = 4 windows
        {1, 100.3, 1, 4, 401},  // truncated
        {1, 100, 1, 2, 200},   // half the rate, half the samples
        {1, 1000, 1, 4, 2048},  // more than held: all of it
        {0, 100, 1, 4, 0},
    };
    for (const Case& c : cases) {
        d.set_samplerate(c.rate);
        d.set_period(123);  // read by no decode
        EXPECT_EQ(d.get_list(c.trig, c.width, c.n).size(), c.size) << c.trig << " " << c.width << " " << c.rate;
    }
    AvgData empty;
    const std::vector<Bytes> none;
    // An empty batch counts as data and decodes to nothing, whereas a decoder that was never given
    // a batch raises TypeError.
    empty.set_data(none);
    EXPECT_EQ(empty.get_list(1, 100, 1).size(), 0u);
}

TEST(AvgData, Refusals) {
    AvgData none;
    EXPECT_THROW(none.get_list(1, 1, 1), ferrask::TypeError);

    AvgData d;
    const std::vector<Bytes> batch(2, words(counting(0, 512)));
    d.set_data(batch);
    // A zero n has an error type of its own; a negative n is a ValueError like the other bad
    // arguments below.
    EXPECT_THROW(d.get_list(1, 1, 0), ferrask::ZeroDivisionError);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only the first element spells out std::tuple; the brace lists after it take their type from
    // it.
    for (auto [t, w, n] : {std::tuple{1.0, -1.0, 1.0}, {1.0, nan, 1.0}, {inf, 1.0, 1.0}, {1.0, 1.0, -1.0}})
        EXPECT_THROW(d.get_list(t, w, n), ferrask::ValueError) << t << " " << w << " " << n;

    // The 2-byte number makes the payload 1026 bytes. Decoding it would shift the samples by one
    // word, so the length has to match exactly.
    const std::vector<Bytes> numbered = {words(counting(0, 512), 0)};  // still carries its number
    d.set_data(numbered);
    expectError<ferrask::ValueError>([&] { d.get_list(1, 1, 1); },
                                     "average payload 0 has 1026 bytes; each must hold 1024 sample bytes");
}

// ---- raw decode

TEST(RawData, ChannelsAsRowsFramesAsColumns) {
    // 640 words are 80 frames of 8 channels, and a width of 20 at the default rate asks for
    // exactly 20 * 4 = 80 frames.
    const std::vector<Bytes> one = {words(counting(0, 640))};
    RawData d;
    d.set_data(one);
    const auto r = d.get_list(1, 20, 1);
    ASSERT_EQ(r.shape(0), 8u);
    ASSERT_EQ(r.shape(1), 80u);
    for (std::size_t t = 0; t < 80; ++t) {
        // The payload stores one frame after another with the channels side by side, so word t * 8
        // + c ends up in row c, column t.
        EXPECT_EQ(r(0, t), 8.0 * t);
        EXPECT_EQ(r(7, t), 8.0 * t + 7);
    }
    const std::vector<Bytes> two = {words(counting(0, 640)), words(counting(640, 640))};
    d.set_data(two);
    const auto r2 = d.get_list(1, 40, 1);
    ASSERT_EQ(r2.shape(1), 160u);
    // Frame 80 is the first of the second payload, so the time axis runs on across the payload
    // border.
    EXPECT_EQ(r2(0, 80), 640.0);
    EXPECT_EQ(r2(7, 159), 1279.0);
}

TEST(RawData, FramesRoundedUpAndExtraSamplesCut) {
    std::vector<Bytes> six;
    for (int i = 0; i < 6; ++i) six.push_back(words(counting(i * 640, 640)));
    RawData d;
    d.set_data(six);
    // The raw decode rounds 100.3 * 4 = 401.2 up to 402 frames, where the average decode cuts to
    // 401. That needs 402 * 8 = 3216 samples; five payloads hold 3200, so the sixth is needed and
    // its remainder is dropped.
    const auto r = d.get_list(1, 100.3, 1);
    ASSERT_EQ(r.shape(0), 8u);
    ASSERT_EQ(r.shape(1), 402u);
    EXPECT_EQ(r(5, 401), 401.0 * 8 + 5);
    // a copy of the result owns its samples
    const auto copy = r;
    EXPECT_EQ(copy(5, 401), r(5, 401));
}

TEST(RawData, ShortBatchAndWrongLengthsRefused) {
    const std::vector<Bytes> one = {words(counting(0, 640))};
    RawData d;
    d.set_data(one);
    // A raw batch that is too short is an error, unlike an average batch, which returns what it
    // has.
    expectError<ferrask::ValueError>([&] { d.get_list(1, 40, 1); },
                                     "raw capture holds 640 samples (1 payloads), 1280 needed (160 frames of 8 channels)");
    const std::vector<Bytes> avg = {words(counting(0, 512))};
    d.set_data(avg);
    // Four frames need only 32 samples and 512 are there, so it is the payload length that is
    // refused here, not the amount of data.
    EXPECT_THROW(d.get_list(1, 1, 1), ferrask::ValueError);
    d.set_data(one);
    EXPECT_THROW(d.get_list(1, 1, 0), ferrask::ZeroDivisionError);
}

// ---- field readers

TEST(BaseData, FieldReaders) {
    const Bytes p = hex("05 80 01");
    // The two bounds leave out the leading 05 and make 80 01 the content; field indexes count from
    // the start of that content.
    BaseData b(1, 3);
    EXPECT_THROW(b.get_filed(0), ferrask::TypeError);
    b.set_data(p);
    EXPECT_EQ(b.get_filed(0), 128);
    EXPECT_EQ(b.get_double(0), 32769);
    // With no second byte to pair with, the last one is taken as 1 and not as 0x0100.
    EXPECT_EQ(b.get_double(1), 1);  // the last byte alone
    EXPECT_EQ(b.get_double(2), 0);  // past the end
    EXPECT_EQ(b.get_filed(9), 0);
    EXPECT_EQ(Bytes(b.get_content().begin(), b.get_content().end()), hex("80 01"));
}

// ---- demodulation decode

TEST(DemodulationData, AxesWindowFrequencyChannelComponentTrigger) {
    // Each payload needs 2 head bytes and 1 * 1 * 2 * 4 = 8 bytes of values. The first has one
    // byte more, AA, which is left unread.
    const std::vector<Bytes> batch = {hex("00 00 00 01 FF FF 00 02 FF FE AA"), hex("00 00 7F FF 80 00 00 00 00 03")};
    DemodulationData d;
    d.set_data(batch);
    // The first argument is the number of triggers, one payload each, and the second the number of
    // windows. The trigger is the last axis of the result, so the two payloads lie side by side
    // there.
    const auto r = d.get_list(2, 1, {.freq_cnt = 1, .channel_cnt = 2, .offset = 2});
    ASSERT_EQ(std::vector<std::size_t>(r.shape().begin(), r.shape().end()),
              (std::vector<std::size_t>{1, 1, 2, 2, 2}));
    EXPECT_EQ(r(0, 0, 0, 0, 0), 1);
    EXPECT_EQ(r(0, 0, 0, 0, 1), 32767);
    EXPECT_EQ(r(0, 0, 0, 1, 0), -1);
    EXPECT_EQ(r(0, 0, 0, 1, 1), -32768);
    EXPECT_EQ(r(0, 0, 1, 0, 0), 2);
    EXPECT_EQ(r(0, 0, 1, 0, 1), 0);
    EXPECT_EQ(r(0, 0, 1, 1, 0), -2);
    EXPECT_EQ(r(0, 0, 1, 1, 1), 3);
}

TEST(DemodulationData, LayoutOfAFiveHeadPayloadWithTwoWindows) {
    // "v5": 2 head bytes + 2 windows x 16 frequencies x 8 channels x 4 + 64
    std::vector<int> values = counting(0, 512);
    Bytes p = words(values);
    p.insert(p.begin(), {0xAB, 0xCD});
    p.insert(p.end(), 64, 0xEE);
    ASSERT_EQ(p.size(), 1090u);
    const std::vector<Bytes> batch = {p};
    DemodulationData d;
    d.set_data(batch);
    // Frequencies and channels are left at their defaults of 16 and 8, so two windows use all 512
    // words. Cell (1, 15, 7, 1) is word ((31 * 8) + 7) * 2 + 1 = 511, the last before the 64
    // trailing bytes.
    const auto r = d.get_list(1, 2, {.offset = 2});
    ASSERT_EQ(std::vector<std::size_t>(r.shape().begin(), r.shape().end()),
              (std::vector<std::size_t>{2, 16, 8, 2, 1}));
    // value index = (((w * 16 + f) * 8 + c) * 2 + k)
    for (auto [w, f, c, k] : {std::tuple{0, 0, 0, 0}, {1, 15, 7, 1}, {1, 3, 5, 0}, {0, 9, 2, 1}})
        EXPECT_EQ(r(w, f, c, k, 0), ((w * 16 + f) * 8 + c) * 2 + k);
}

TEST(DemodulationData, EmptyCaptureAndTwentyPointWindows) {
    DemodulationData d;
    const std::vector<Bytes> none;
    d.set_data(none);
    // No payloads for zero triggers is a valid capture: the other axes keep their sizes and the
    // trigger axis has length 0.
    const auto empty = d.get_list(0, 3);
    EXPECT_EQ(std::vector<std::size_t>(empty.shape().begin(), empty.shape().end()),
              (std::vector<std::size_t>{3, 16, 8, 2, 0}));

    const std::vector<Bytes> one = {words(counting(-20, 44))};  // 88 bytes
    d.set_data(one);
    const auto r = d.get_list(1, 1, {.freq_cnt = 20, .channel_cnt = 1});
    EXPECT_EQ(std::vector<std::size_t>(r.shape().begin(), r.shape().end()),
              (std::vector<std::size_t>{1, 20, 1, 2, 1}));
    // Frequency 19, second component, is word 19 * 2 + 1 = 39, and -20 + 39 = 19. The 8 bytes
    // after word 39 are not decoded.
    EXPECT_EQ(r(0, 19, 0, 1, 0), 19.0);
}

TEST(DemodulationData, MismatchesRefused) {
    DemodulationData d;
    EXPECT_THROW(d.get_list(0, 0), ferrask::TypeError);
    // 514 bytes would be long enough for the default layout without a head, so only the payload
    // count can cause the refusal.
    const std::vector<Bytes> two(2, Bytes(514, 0));
    d.set_data(two);
    expectError<ferrask::ValueError>([&] { d.get_list(3, 1); }, "2 demodulation payloads for M = 3 triggers");
    const std::vector<Bytes> short88 = {Bytes(88, 0)};
    d.set_data(short88);
    expectError<ferrask::ValueError>(
        [&] { d.get_list(1, 1); },
        "demodulation payload 0 has 88 bytes; 512 needed (0 head bytes, 1 windows x 16 frequencies x 8 channels x 4)");
    // 9 head bytes and 20 * 4 = 80 value bytes make 89, one more than the payload has.
    EXPECT_THROW(d.get_list(1, 1, {.freq_cnt = 20, .channel_cnt = 1, .offset = 9}), ferrask::ValueError);
    EXPECT_THROW(d.get_list(-1, 1), ferrask::ValueError);
    EXPECT_THROW(d.get_list(1, 1, {.freq_cnt = -16}), ferrask::ValueError);
    // Multiplied in 64 bits these counts would wrap to 0 and make a payload of 88 bytes look long
    // enough, so the size must be checked without overflow.
    EXPECT_THROW(d.get_list(1, 1, {.freq_cnt = 1LL << 62, .channel_cnt = 1LL << 62}), ferrask::ValueError);
}

TEST(DemodulationData, OlderLayoutOnePayloadPerWindow) {
    Bytes a(88, 0), b(88, 0);
    const Bytes ha = hex("00 05 FF FB"), hb = hex("00 07 00 08");
    std::copy(ha.begin(), ha.end(), a.begin());
    std::copy(hb.begin(), hb.end(), b.begin());
    // The older layout reads 20 points of two words, 80 bytes; these marks lie behind them and
    // must not reach the result.
    a[80] = a[84] = b[87] = 0x77;  // not read
    const std::vector<Bytes> batch = {a, b};
    DemodulationData d;
    d.set_data(batch);
    // Here the two payloads are two windows of one trigger, so they are told apart by the first
    // axis.
    const auto r = d.get_list_old(1, 2);
    ASSERT_EQ(std::vector<std::size_t>(r.shape().begin(), r.shape().end()),
              (std::vector<std::size_t>{2, 20, 2, 1}));
    EXPECT_EQ(r(0, 0, 0, 0), 5);
    EXPECT_EQ(r(0, 0, 1, 0), -5);
    EXPECT_EQ(r(1, 0, 0, 0), 7);
    EXPECT_EQ(r(1, 0, 1, 0), 8);
    EXPECT_EQ(r(1, 19, 1, 0), 0);
    // Two triggers of two windows would take four payloads, and two are held.
    EXPECT_THROW(d.get_list_old(2, 2), ferrask::ValueError);
    // The same two payloads now count as two triggers of one window, which moves the 7 of the
    // second payload to index 1 of the last axis.
    const auto two_triggers = d.get_list_old(2, 1);
    EXPECT_EQ(std::vector<std::size_t>(two_triggers.shape().begin(), two_triggers.shape().end()),
              (std::vector<std::size_t>{1, 20, 2, 2}));
    EXPECT_EQ(two_triggers(0, 0, 0, 1), 7);
    // 79 bytes is one short of the 80 that the points take.
    const std::vector<Bytes> short79 = {Bytes(79, 0)};
    d.set_data(short79);
    EXPECT_THROW(d.get_list_old(1, 1), ferrask::ValueError);
}

TEST(DemodulationData, WindowAndCounterIndex) {
    // The indexes sit behind the 80 bytes of points: byte 81 gives window 2, and bytes 82 and 83
    // give 0x012C = 300.
    Bytes p(88, 0);
    p[81] = 2, p[82] = 0x01, p[83] = 0x2C;
    DemodulationData d;
    d.set_data(PayloadView(p));
    EXPECT_EQ(d.get_window_index(), 2);
    EXPECT_EQ(d.get_count_index(), 300);
}

// A capture loop hands each result's buffer back; the next decode is the
// same as a fresh one, whatever the buffer held or how it was shaped.
TEST(DecodeIntoReusedBuffer, SameResultsAsFreshDecodes) {
    const std::vector<Bytes> batch = {hex("00 00 00 01 FF FF 00 02 FF FE AA"), hex("00 00 7F FF 80 00 00 00 00 03")};
    DemodulationData d;
    d.set_data(batch);
    const ferrask::adc::DemodulationLayout layout{.freq_cnt = 1, .channel_cnt = 2, .offset = 2};
    const auto fresh = d.get_list(2, 1, layout);
    auto spare = ferrask::adc::releaseBuffer(d.get_list(2, 1, layout));
    // Fills the old memory with a value that occurs in no payload, so a cell the decode forgot to
    // write would differ from the fresh result.
    spare.fill(99);
    const auto again = d.get_list(2, 1, layout, std::move(spare));
    EXPECT_EQ(again, fresh);
    // A buffer moved from keeps its shape but no memory (a capture loop
    // whose earlier capture failed after taking the driver's buffer): a
    // decode of that very shape still writes into memory of its own.
    auto reused = ferrask::adc::releaseBuffer(d.get_list(2, 1, layout));
    const auto taken = std::move(reused);
    EXPECT_EQ(d.get_list(2, 1, layout, std::move(reused)), fresh);  // NOLINT(bugprone-use-after-move)

    std::vector<Bytes> raw;
    for (int i = 0; i < 2; ++i) raw.push_back(words(counting(i * 640, 640)));
    RawData r;
    r.set_data(raw);
    // This buffer has 40 frames where the next decode needs 160, so it must be resized before it
    // is written.
    auto raw_spare = ferrask::adc::releaseBuffer(r.get_list(1, 10, 1));  // smaller shape
    EXPECT_EQ(r.get_list(1, 40, 1, std::move(raw_spare)), r.get_list(1, 40, 1));
    auto raw_reused = ferrask::adc::releaseBuffer(r.get_list(1, 40, 1));
    const auto raw_taken = std::move(raw_reused);
    EXPECT_EQ(r.get_list(1, 40, 1, std::move(raw_reused)), r.get_list(1, 40, 1));  // NOLINT(bugprone-use-after-move)

    AvgData a;
    const std::vector<Bytes> avg(2, words(counting(0, 512)));
    a.set_data(avg);
    // An average result can be passed back as it is, without releaseBuffer; it too starts out
    // smaller than the new decode needs.
    EXPECT_EQ(a.get_list(1, 200, 1, a.get_list(1, 10, 1)), a.get_list(1, 200, 1));
    auto avg_reused = a.get_list(1, 200, 1);
    const auto avg_taken = std::move(avg_reused);
    EXPECT_EQ(a.get_list(1, 200, 1, std::move(avg_reused)), a.get_list(1, 200, 1));  // NOLINT(bugprone-use-after-move)
}

// A decoded capture changes hands by move: through the variant, the optional
// and the containers a pipeline passes it along, its values stay where the
// decode wrote them; a copy is a copy; a buffer handed back is decoded into.
TEST(DecodeIntoReusedBuffer, ResultsMoveWithoutCopying) {
    const std::vector<Bytes> batch = {hex("00 00 00 01 FF FF 00 02 FF FE AA"), hex("00 00 7F FF 80 00 00 00 00 03")};
    DemodulationData d;
    d.set_data(batch);
    const ferrask::adc::DemodulationLayout layout{.freq_cnt = 1, .channel_cnt = 2, .offset = 2};
    auto result = d.get_list(2, 1, layout);
    // The address of the values is the evidence in this test: if it is unchanged after a move,
    // nothing was copied.
    const double* values = result.data();
    // This copy has to be taken before the result is moved away, because it is what the later
    // values are compared with.
    const ferrask::adc::DemodulationBuffer expected(result);
    std::variant<ferrask::adc::DemodulationResult, ferrask::adc::DemodulationOldResult> v(std::move(result));
    std::optional<decltype(v)> held;
    held.emplace(std::move(v));
    std::vector<decltype(v)> list;
    list.push_back(std::move(*held));
    auto& moved = std::get<ferrask::adc::DemodulationResult>(list.front());
    EXPECT_EQ(moved.data(), values);
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(moved(0, 0, 1, 1, 1), 3);  // [window][frequency][channel][I, Q][trigger]
    const ferrask::adc::DemodulationResult copy = moved;
    // A copy must have memory of its own, or the decode into the released buffer below would
    // change it too.
    EXPECT_NE(copy.data(), values);
    EXPECT_EQ(copy, expected);

    auto spare = ferrask::adc::releaseBuffer(std::move(moved));
    EXPECT_EQ(spare.data(), values);
    // The shape is the same as before, so the decode can write into the memory it was handed and
    // the address stays.
    const auto again = d.get_list(2, 1, layout, std::move(spare));
    EXPECT_EQ(again.data(), values);
    EXPECT_EQ(again, expected);

    std::vector<Bytes> raw;
    for (int i = 0; i < 2; ++i) raw.push_back(words(counting(i * 640, 640)));
    RawData r;
    r.set_data(raw);
    auto frames = r.get_list(1, 40, 1);
    const double* raw_values = frames.data();
    const auto taken = std::move(frames);
    EXPECT_EQ(taken.data(), raw_values);
    EXPECT_EQ(taken(3, 2), 2 * 8 + 3);  // channel 3 of frame 2
}

// Decoders keep views: a temporary list or packet would be gone before the
// decode reads it, so handing one over does not compile.
namespace {
// Forwarding keeps the value category of A: a plain type tests a temporary, a reference type tests
// a named object. The concept is false when no usable set_data overload takes it.
template <typename A>
concept Holdable = requires(DemodulationData d, A&& a) { d.set_data(std::forward<A>(a)); };
template <typename A>
concept Orderable = requires(A&& a) { SampleData::parse_unordered_data(std::forward<A>(a)); };
}  // namespace
static_assert(!Holdable<std::vector<Bytes>> && !Holdable<Bytes> && !Orderable<std::vector<Bytes>>);
static_assert(Holdable<const std::vector<Bytes>&> && Holdable<const Bytes&> && Orderable<std::vector<Bytes>&>);
// A temporary span is accepted because it owns nothing; the payloads it points to must still
// outlive the decode.
static_assert(Holdable<std::span<const Bytes>>);
