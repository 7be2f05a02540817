/*
 * Checks, byte by byte, the register packets sent to a board and the parsing of what comes back.
 * Outgoing packets pass through decode(), which turns 64 bytes into a Decoded that is compared as
 * a whole; incoming ones are built by readbackReply() or by hand and given to the parser. The
 * registry keeps state: fields that are set stay in the packet from getPayload(), while one-shot
 * commands build packets of their own and must leave that state alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <vector>

#include <ferrask/platform/registry.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::platform::OverflowReport;
using ferrask::platform::Registry;
using ferrask::testsupport::expectError;
namespace reg = ferrask::platform::registry;

namespace {
// What a board reads from a register packet, decoded by the layout the
// register module documents; offsets are written out here on purpose.
struct Decoded {
    int function = 0, channel = 0, start = 0, marker = 0;
    unsigned num_cycles = 0, num_delay = 0, trigger = 0, start_delay = 0;
    int sync_idelay = 0, idelay_width = 0;
    unsigned cnt = 0, idelay_dwn = 0, test_cnt = 0;
    std::array<unsigned, 4> test_words{};
    std::array<int, 4> ip{}, adelay{};
    // Equality covers every field, so an expected value that names only a few of them also demands
    // that all the others are zero.
    bool operator==(const Decoded&) const = default;
};

// Reads a little-endian number: byte i is shifted up by 8 * i, so the bytes 2C 01 give 44 + 256 =
// 300. The width may be at most 4, the size of the result.
unsigned le(const Bytes& b, std::size_t at, std::size_t width) {
    unsigned v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<unsigned>(b[at + i]) << (8 * i);
    return v;
}

// Unpacks a packet and also checks that the bytes belonging to no field are zero, since a stray
// write there could not show up in the Decoded that the tests compare.
Decoded decode(const Bytes& b) {
    EXPECT_EQ(b.size(), 64u);
    for (std::size_t unused : {17, 44, 47}) EXPECT_EQ(b[unused], 0) << "byte " << unused;
    for (std::size_t i = 52; i < 64; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    Decoded d;
    d.channel = b[0];
    d.function = b[1];
    d.start = b[2];
    d.marker = b[3];
    d.num_cycles = le(b, 4, 2);
    d.num_delay = le(b, 6, 2);
    d.trigger = le(b, 8, 3);
    d.sync_idelay = b[11];
    d.cnt = le(b, 12, 4);
    d.idelay_width = b[16];
    d.idelay_dwn = le(b, 18, 2);
    d.test_cnt = le(b, 20, 4);
    for (std::size_t i = 0; i < 4; ++i) d.test_words[i] = le(b, 24 + 4 * i, 4);
    for (std::size_t i = 0; i < 4; ++i) d.ip[i] = b[43 - i];
    d.start_delay = le(b, 45, 2);
    for (std::size_t i = 0; i < 4; ++i) d.adelay[i] = b[51 - i];
    return d;
}

// A board's register readback reply, 70 bytes (72 over UDP).
struct BoardState {
    std::array<int, 4> ip{}, adelay{};
    unsigned idelay = 0, trigger_cnt = 0, build = 0, sync_fail = 0, fail_time = 0, cnt_value_out = 0;
    std::array<unsigned, 4> mem_out{};
    unsigned led = 0;
};

// The inverse of le(): the low byte goes first, so 0x1234 with width 2 is stored as 34 12. Bits
// above the given width are dropped.
void put(Bytes& b, std::size_t at, unsigned v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds the reply a board would send for the given state. Offsets count from the start, so a
// 72-byte reply differs from a 70-byte one only by two filler bytes at its end. The length must be
// at least 70, because the last field fills bytes 66 to 69.
Bytes readbackReply(const BoardState& s, std::size_t length = 70) {
    Bytes b(length, 0xA5);  // bytes the parser must not read
    for (std::size_t i = 0; i < 4; ++i) b[37 - i] = static_cast<std::uint8_t>(s.ip[i]);
    for (std::size_t i = 0; i < 4; ++i) b[41 - i] = static_cast<std::uint8_t>(s.adelay[i]);
    put(b, 42, s.idelay, 2);
    put(b, 48, s.trigger_cnt, 2);
    b[51] = static_cast<std::uint8_t>(s.build);
    b[52] = static_cast<std::uint8_t>(s.sync_fail);
    put(b, 53, s.fail_time, 2);
    put(b, 55, s.cnt_value_out, 2);
    // Each of these takes two bytes in the reply, at 58, 60, 62 and 64, although the struct holds
    // them as unsigned; values must stay within 65535 to survive the trip.
    for (std::size_t i = 0; i < 4; ++i) put(b, 58 + 2 * i, s.mem_out[i], 2);
    put(b, 66, s.led, 4);
    return b;
}
}  // namespace

TEST(Registry, RunRegisterAsTheBoardWritesIt) {
    Registry r;
    // A new registry is not all zero: its function byte is already 1, which marks the run packet,
    // while the one-shot commands use 2 to 6.
    EXPECT_EQ(decode(r.getPayload()), Decoded{.function = 1});
    r.setField(reg::CHANNEL, 2);
    r.setField(reg::START, 0xC3);
    r.setDoubleBytes(reg::NUM_CYCLES, 1);
    r.setDoubleBytes(reg::NUM_DELAY, 300);
    // The trigger address is one 24-bit number set a byte at a time, low byte first: D0, E1, F2
    // make 0xF2E1D0, the 15917520 expected below.
    r.setField(reg::SRAM_ADR_TRIG0, 0xD0);
    r.setField(reg::SRAM_ADR_TRIG1, 0xE1);
    r.setField(reg::SRAM_ADR_TRIG2, 0xF2);
    r.setDoubleBytes(reg::START_DELAY, 0x1234);
    r.setField(reg::MARKER, 1);
    const Bytes run = r.getPayload();
    EXPECT_EQ(run[45], 0x34) << "start delay low byte at 45";
    EXPECT_EQ(run[46], 0x12);
    const Decoded expected{.function = 1, .channel = 2, .start = 0xC3, .marker = 1, .num_cycles = 1,
                           .num_delay = 300, .trigger = 15917520, .start_delay = 0x1234};
    EXPECT_EQ(decode(run), expected);

    // Test mode writes the channel, start byte and test words; run fields stay.
    r.setField(reg::START, 2);
    // The constant is a byte position, hence the step of 4 for each word. Every word repeats a
    // single byte, so this shows which word lands where but not the byte order inside a word.
    for (int i = 0; i < 4; ++i) r.setWord(reg::TEST_WORD_1 + 4 * i, 0x01010101u * static_cast<unsigned>(i + 1));
    Decoded test = expected;
    test.start = 2;
    test.test_words = {0x01010101, 0x02020202, 0x03030303, 0x04040404};
    EXPECT_EQ(decode(r.getPayload()), test);
}

TEST(Registry, OneShotCommandsAreFreshAndLeaveTheRunRegisterAlone) {
    Registry r;
    // Non-zero run fields are set first, so that a command packet built on top of them would give
    // itself away: the idelay case, for one, expects channel and start to be 0.
    r.setField(reg::CHANNEL, 1);
    r.setField(reg::START, 3);
    const Bytes run = r.getPayload();
    const std::array<std::int64_t, 4> ip = {192, 168, 1, 20}, adelay = {9, 8, 7, 6};

    struct Case {
        const char* name;
        Bytes packet;
        Decoded expected;
    };
    // The idelay arguments all differ, so two swapped ones would be noticed, and 70000 (0x11170)
    // needs more than two bytes, which shows that the last count is not cut to 16 bits. Passing 0
    // first keeps function 3 and clears only sync_idelay when the other arguments are the same.
    const Case cases[] = {
        {"reset", r.reset(3), {.function = 2, .channel = 3}},
        {"reset 255", r.reset(255), {.function = 2, .channel = 255}},
        {"idelay", r.idelay(2, 10000, 200, 0x1234, 70000),
         {.function = 3, .sync_idelay = 2, .idelay_width = 200, .cnt = 10000, .idelay_dwn = 0x1234, .test_cnt = 70000}},
        {"idelay reset", r.idelay(0, 10000, 200, 0, 0), {.function = 3, .idelay_width = 200, .cnt = 10000}},
        {"udp ip", r.udp_ip_payload(ip), {.function = 4, .ip = {192, 168, 1, 20}}},
        {"adelay load", r.adelay_load(adelay), {.function = 5, .adelay = {9, 8, 7, 6}}},
        {"adelay read", r.adelay(), {.function = 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.packet), c.expected);
    }
    EXPECT_EQ(r.getPayload(), run);
}

TEST(Registry, CommandArgumentsThatDoNotFitAreRefused) {
    Registry r;
    for (std::int64_t channel : {-1, 256})
        expectError<ferrask::ValueError>([&] { r.reset(channel); }, "通道设置错误，值需为0-255的整型");
    // One list is too short, one too long, and two hold a value just outside 0 to 255. Both
    // four-value commands must refuse them all, each with its own message.
    const std::vector<std::vector<std::int64_t>> bad_ips = {{1, 2, 3}, {1, 2, 3, 256}, {1, 2, 3, -1}, {1, 2, 3, 4, 5}};
    for (const auto& ip : bad_ips)
        expectError<ferrask::ValueError>([&] { r.udp_ip_payload(ip); }, "IP地址设置错误，需为4个0-255的整数");
    for (const auto& a : bad_ips)
        expectError<ferrask::ValueError>([&] { r.adelay_load(a); }, "adelay设置错误，需为4个0-255的整数");
    // Numbers too big for their field raise OverflowError here, not the ValueError of the checks
    // above: 256 is one more than a byte holds, and 4294967296 is 2^32, one more than four bytes
    // hold.
    EXPECT_THROW(r.idelay(1, 10000, 256, 0, 0), ferrask::OverflowError);
    EXPECT_THROW(r.idelay(1, 4294967296LL, 200, 0, 0), ferrask::OverflowError);
}

TEST(Registry, ReadbackRoundTrip) {
    Registry r;
    // Two-byte values are picked so that a swapped byte order changes them: 513 is 0x0201 and
    // would be read as 258. The led value has its top bit set, so it must be read as unsigned to
    // give 3735928559.
    const BoardState s{.ip = {10, 0, 0, 7},
                       .adelay = {4, 3, 2, 1},
                       .idelay = 513,
                       .trigger_cnt = 65535,
                       .build = 17,
                       .sync_fail = 1,
                       .fail_time = 0x0102,
                       .cnt_value_out = 999,
                       .mem_out = {1, 2, 3, 0xFFFF},
                       .led = 0xDEADBEEF};
    for (std::size_t length : {70, 72}) {
        SCOPED_TRACE(length);
        const auto m = r.parseReadBack(readbackReply(s, length));
        ASSERT_TRUE(m.has_value());
        const auto expected = nlohmann::ordered_json::parse(R"({
            "UDP_IP": [10, 0, 0, 7], "ADELAY": [4, 3, 2, 1], "IDELAY": 513, "TRIGGER_CNT": 65535,
            "BUILD": 17, "SYNC_FAIL": 1, "FAIL_TIME": 258, "CNT_VALUE_OUT": 999,
            "MEM_OUT_CNTA": 1, "MEM_OUT_CNTB": 2, "MEM_OUT_CNTC": 3, "MEM_OUT_CNTD": 65535,
            "LED_SHIN_CNT": 3735928559})");
        EXPECT_EQ(*m, expected);
        EXPECT_EQ(m->dump(), expected.dump()) << "keys in their order";
    }
    EXPECT_EQ(r.parseReadBack(std::nullopt), std::nullopt) << "no reply came";
    // An empty reply is an error, unlike a missing one, which gives no value. The other lengths
    // are the neighbours of the two accepted ones, so 71 must not pass as lying between them.
    for (std::size_t length : {0, 69, 71, 73})
        expectError<ferrask::ValueError>([&] { r.parseReadBack(Bytes(length, 0)); },
                                         "readback返回包数据帧长度异常：" + std::to_string(length) + ",应为70或72");
}

TEST(Registry, AdelayLoadedIsReadBackInTheSameOrder) {
    // A board that keeps the loaded word and reports it in its readback.
    Registry r;
    // Four different values, so a reversal made on only one of the two ways would come back as 44,
    // 33, 22, 11.
    const std::array<std::int64_t, 4> values = {11, 22, 33, 44};
    const Decoded loaded = decode(r.adelay_load(values));
    BoardState s;
    s.adelay = loaded.adelay;
    const auto m = r.parseReadBack(readbackReply(s));
    EXPECT_EQ((*m)["ADELAY"], nlohmann::ordered_json::array({11, 22, 33, 44}));
}

TEST(Registry, OverflowReports) {
    Registry r;
    // In a report, channel c has its flag byte at c and a four-byte count at 8 + 4 * c. Bit 0 of
    // the flags stands for IIR and bit 1 for FIR; a channel with neither is left out of the
    // result, whatever its count.
    Bytes report(50, 0);
    EXPECT_TRUE(r.parseOverFlow(report).empty());
    EXPECT_TRUE(r.parseOverFlow(std::nullopt).empty()) << "a receive that timed out";
    report[1] = 0x01;
    put(report, 8 + 4 * 1, 5, 4);
    report[6] = 0x03;
    // Only the highest of the four count bytes is set, so reading fewer bytes would give 0 instead
    // of 16777216.
    put(report, 8 + 4 * 6, 0x01000000, 4);
    report[7] = 0x04;  // no filter flag
    put(report, 8 + 4 * 7, 9, 4);
    // The bytes after the last count, which ends at 39, are filled with ones to show that they
    // yield no further reports.
    for (std::size_t i = 40; i < 50; ++i) report[i] = 0xFF;
    const auto flags = r.parseOverFlow(report);
    const std::vector<OverflowReport> expected = {{1, true, false, 5}, {6, true, true, 0x01000000}};
    EXPECT_EQ(flags, expected);
    std::ostringstream text;
    text << flags[0];
    EXPECT_EQ(text.str(), "通道1溢出：IIR=1 FIR=0 次数=5");
    EXPECT_EQ(flags[1].text(), "通道6溢出：IIR=1 FIR=1 次数=16777216");
    expectError<ferrask::ValueError>([&] { r.parseOverFlow(Bytes(49, 0)); }, "溢出返回包数据帧长度异常：49,应为50");
}
