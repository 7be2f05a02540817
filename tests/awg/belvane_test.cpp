// The AWG board object: construction, channel check, readback, reset and the
// run register.

#include <gtest/gtest.h>

#include "belvane_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
namespace reg = ferrask::platform::registry;
using ferrask::Bytes;

namespace {

using Board = ft::RecordedAwg;

TEST_F(Board, SamplesPerAddressFollowTheVersion) {
    for (const char* v : {"v3", "v4", "v7", "v9", "v5"}) {
        auto& b = make({.version = v});
        // Only v5 packs 32 samples into an address; the other versions tested use 8.
        EXPECT_EQ(b.baselength(), std::string(v) == "v5" ? 32 : 8) << v;
        EXPECT_EQ(b.firstwave_index(), 0);
    }
}

TEST_F(Board, ChannelCheckNamesTheLastChannel) {
    // The upper bound in the message follows the board's channel count, four on v4 and eight on
    // v5. b4 is used only before the second make(), which destroys that board.
    auto& b4 = make();
    ts::expectError<ferrask::ValueError>([&] { b4.checkChannel(4); }, "通道设置错误，值需为0-3的整型");
    ts::expectError<ferrask::ValueError>([&] { b4.checkChannel(-1); }, "通道设置错误，值需为0-3的整型");
    auto& b8 = make({.version = "v5"});
    EXPECT_NO_THROW(b8.checkChannel(7));
    ts::expectError<ferrask::ValueError>([&] { b8.checkChannel(8); }, "通道设置错误，值需为0-7的整型");
}

TEST_F(Board, ResetSendsTheRegisterModulesPacket) {
    auto& b = make();
    b.reset(2);
    ASSERT_EQ(wire().sent.size(), 1u);
    // Compared with a packet from a separate, fresh Registry, so the board must add nothing to
    // what that class builds.
    EXPECT_EQ(wire().sent[0].payload, fp::Registry().reset(2));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send reset option to awg"});
}

// ---- readback: which reply length it awaits on which transport

struct ReadbackCase {
    const char* name;
    const char* version;
    const char* socket_type;
    // Reply length in bytes that the board must ask for, chosen by version and configured kind
    // together.
    std::int64_t awaited;
    friend void PrintTo(const ReadbackCase& c, std::ostream* os) { *os << c.name; }
};

// Adds the case parameter to the board fixture; TEST_P requires both in one class.
class Readback : public Board, public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(Readback, AwaitsTheReplyLengthOfTheConfiguredKind) {
    const auto& c = GetParam();
    auto& b = make({.version = c.version, .socket_type = c.socket_type});
    if (std::string(c.version) == "v9") {
        // Confirms that a v9 board really runs on krenwith, so the lengths expected below cannot
        // be explained by the transport in use.
        EXPECT_EQ(b.transport_kind(), "krenwith");
    }
    Bytes reply(static_cast<std::size_t>(c.awaited), 0x11);
    // Queued first and filled with another byte, so taking whichever reply comes first would fail
    // in both length and content.
    wire().replies.push_back(Bytes(c.awaited == 70 ? 72 : 70, 0x22));  // the other length is not taken
    wire().replies.push_back(reply);
    EXPECT_EQ(b.readback(1, 0.25), reply);
    ASSERT_EQ(wire().sent.size(), 1u);
    EXPECT_EQ(wire().sent[0].payload, fa::Parameter().readback(1));
    // The time-out travels with the send as well as with the receive. The fallback 0 differs from
    // 0.25, so a missing entry fails.
    EXPECT_EQ(wire().sent[0].extra.getDouble("timeout", 0), 0.25);
    ASSERT_EQ(wire().recv_calls.size(), 1u);
    EXPECT_EQ(wire().recv_calls[0].type_len, c.awaited);
    EXPECT_EQ(wire().recv_calls[0].timeout, 0.25);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send readback option to awg"});
}

// On krenwith v3 awaits 70 bytes while v7 and v9 await 72. The case names become part of the test
// names and so keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Belvane, Readback,
                         ::testing::Values(ReadbackCase{"udp_v7", "v7", "krenwith", 72},
                                           ReadbackCase{"udp_v3", "v3", "krenwith", 70},
                                           ReadbackCase{"capture", "v4", "plaskor", 70},
                                           ReadbackCase{"rpc", "v4", "pivrane", 70},
                                           ReadbackCase{"v9_krenwith", "v9", "krenwith", 72},
                                           // v9 runs UDP whatever kind is configured, but the
                                           // configured kind chooses the reply length
                                           ReadbackCase{"v9_configured_capture", "v9", "plaskor", 70},
                                           ReadbackCase{"v9_configured_rpc", "v9", "pivrane", 70}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Board, ReadbackWithoutReplyIsNothingAndAFailedSendIsOnlyLogged) {
    auto& b = make();
    // A send that fails is not thrown to the caller: readback logs the error, still writes its
    // usual line, and returns nothing as no reply arrives.
    wire().send_error = "[Errno 9] Bad file descriptor";
    EXPECT_EQ(b.readback(5, 0.1), std::nullopt);  // channel not checked
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "ERROR Send packet to board-awg failed, because of [Errno 9] Bad file descriptor",
                                 "INFO Send readback option to awg"}));
}

// ---- run register

Bytes payloadOf(ft::RecordedAwg& t) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // a zeroed register of full length returned, which the callers can index without leaving its
    // bounds.
    EXPECT_FALSE(t.wire().sent.empty());
    return t.wire().sent.empty() ? Bytes(reg::REGISTRY_LEN) : t.wire().sent.back().payload;
}
// Low byte first; the shift binds tighter than the or, so bytes 1 and 2 give 1 + 512 = 513.
unsigned le16(const Bytes& p, int at) { return p[at] | p[at + 1] << 8; }

TEST_F(Board, DefaultRunRegisterBelowTheFirstWave) {
    auto& b = make();
    // On this board the default trigger address is 64 minus the first wave index, hence 63 (0x3F)
    // in the lowest address byte.
    b.set_firstwave(1);
    b.reg({.mode = 3});
    const Bytes p = payloadOf(*this);
    EXPECT_EQ(p[reg::CHANNEL], 0);
    EXPECT_EQ(p[reg::FUNCTION], reg::FUNC_RUN);
    // With keep mode and ping-pong at their defaults the start byte is just the mode. One cycle
    // and no delays are the other defaults.
    EXPECT_EQ(p[reg::START], 0x03);
    EXPECT_EQ(le16(p, reg::NUM_CYCLES), 1u);
    EXPECT_EQ(le16(p, reg::NUM_DELAY), 0u);
    EXPECT_EQ(le16(p, reg::START_DELAY), 0u);
    EXPECT_EQ(p[reg::SRAM_ADR_TRIG0], 0x3F);
    EXPECT_EQ(p[reg::SRAM_ADR_TRIG1], 0x00);
    EXPECT_EQ(p[reg::SRAM_ADR_TRIG2], 0x00);
    EXPECT_EQ(p[reg::MARKER], 0);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send registry option to awg-ch-0, mode: 3, keepmode: 0"});
}

TEST_F(Board, RfsocDefaultTriggerAddressIs16) {
    auto& b = make({.version = "v5"});
    // No first wave is set and no address given, so 16 is the v5 default. Channel 7 is valid here
    // because the board has eight channels.
    b.reg({.mode = 1, .channel = 7});
    const Bytes p = payloadOf(*this);
    EXPECT_EQ(p[reg::SRAM_ADR_TRIG0], 16);
    EXPECT_EQ(p[reg::CHANNEL], 7);
}

TEST_F(Board, StartByteCarriesKeepModeAndPingPong) {
    auto& b = make();
    b.reg({.mode = 3, .keep_mode = 2, .ping_pong = 1});
    // The mode sits in the low bits, the keep mode from bit 5 and ping-pong in bit 7: 3 + (2 << 5)
    // + (1 << 7) = 3 + 64 + 128 = 0xC3.
    EXPECT_EQ(payloadOf(*this)[reg::START], 0xC3);
    b.reg({.mode = 3, .keep_mode = 3});
    // 3 + (3 << 5) is 0x63. Ping-pong is back at 0, so the bit from the previous call must have
    // been cleared.
    EXPECT_EQ(payloadOf(*this)[reg::START], 0x63);
}

TEST_F(Board, FieldsAreWrittenAsGiven) {
    auto& b = make();
    // 65535 is the largest value of a two-byte field. 513 (0x0201) and 258 (0x0102) are each other
    // with the bytes swapped, so a wrong byte order would be seen.
    b.reg({.mode = 1, .numcycles = 65535, .numdelay = 513, .startdelay = 258, .channel = 3, .marker_enable = 1});
    const Bytes p = payloadOf(*this);
    EXPECT_EQ(le16(p, reg::NUM_CYCLES), 65535u);
    EXPECT_EQ(le16(p, reg::NUM_DELAY), 513u);
    EXPECT_EQ(le16(p, reg::START_DELAY), 258u);
    EXPECT_EQ(p[reg::MARKER], 1);
    EXPECT_EQ(p[reg::CHANNEL], 3);
}

TEST_F(Board, TriggerAddressFormsAgree) {
    auto& b = make();
    // One address in four forms: 15917520 is 0xF2E1D0. Bytes and text are written highest byte
    // first, while the register takes the lowest byte in its first address field. Text may mix
    // upper and lower case and contain blanks.
    const std::vector<fa::TriggerAddress> forms = {std::int64_t{15917520}, Bytes{0xF2, 0xE1, 0xD0},
                                                   std::string("f2e1d0"), std::string("F2 E1 d0")};
    for (const auto& f : forms) {
        b.reg({.mode = 3, .sramAdrTrig = f});
        const Bytes p = payloadOf(*this);
        EXPECT_EQ(p[reg::SRAM_ADR_TRIG0], 0xD0);
        EXPECT_EQ(p[reg::SRAM_ADR_TRIG1], 0xE1);
        EXPECT_EQ(p[reg::SRAM_ADR_TRIG2], 0xF2);
    }
}

TEST_F(Board, TestModeWritesFourWordsAndStillChecksTheAddress) {
    auto& b = make();
    // Leaves 9 in the cycle field. The register keeps its contents between calls, so the test-mode
    // call can be shown not to touch it.
    b.reg({.mode = 1, .numcycles = 9});
    b.reg({.mode = 2, .testWord2 = 0x01020304});
    Bytes p = payloadOf(*this);
    EXPECT_EQ(p[reg::START], 0x02);
    // The words follow one another in four bytes each, lowest byte first. Only the second is
    // given; the other three are written as zero.
    EXPECT_EQ(Bytes(p.begin() + reg::TEST_WORD_1, p.begin() + reg::TEST_WORD_1 + 16),
              (Bytes{0, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(le16(p, reg::NUM_CYCLES), 9u);  // not written in test mode
    const auto before = wire().sent.size();
    ts::expectError<ferrask::ValueError>([&] { b.reg({.mode = 2, .sramAdrTrig = Bytes{1, 2}}); },
                                         "地址bytes长度异常，须为3");
    EXPECT_EQ(wire().sent.size(), before);
}

// One refused call: the arguments, and the message that tells its cause apart from the others.
struct RegRefusal {
    const char* name;
    fa::RegArgs args;
    const char* message;
    friend void PrintTo(const RegRefusal& c, std::ostream* os) { *os << c.name; }
};

class RegRefused : public Board, public ::testing::WithParamInterface<RegRefusal> {};

TEST_P(RegRefused, BeforeAnyFieldIsWritten) {
    const auto& c = GetParam();
    auto& b = make();
    // Copied before the call, because the register outlives it: a half-written refusal would
    // otherwise slip into the next run packet.
    const Bytes before = b.registry().payload();
    // Asks only for the common base class, so the message is what identifies each refusal.
    ts::expectError<ferrask::Error>([&] { b.reg(c.args); }, c.message);
    EXPECT_EQ(b.registry().payload(), before);
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_TRUE(sink->lines().empty());
}

// Several cases sit right at a limit: 2^24 is the first address that needs a fourth byte, 65536
// the first count too large for two bytes, and 2^32 the first test word too large for four. Text
// counts by bytes, so 4 digits are two bytes and 8 digits four, where three are required.
INSTANTIATE_TEST_SUITE_P(
    Belvane, RegRefused,
    ::testing::Values(
        RegRefusal{"channel", {.mode = 1, .channel = 4}, "通道设置错误，值需为0-3的整型"},
        RegRefusal{"mode_4", {.mode = 4}, "未知模式，模式仅支持0,1,2,3"},
        RegRefusal{"mode_negative", {.mode = -1}, "未知模式，模式仅支持0,1,2,3"},
        RegRefusal{"keep_mode_4", {.mode = 1, .keep_mode = 4}, "未知模式，keep_mode仅支持0,1,2,3"},
        RegRefusal{"marker_2", {.mode = 1, .marker_enable = 2}, "未知模式，marker_enable仅支持0,1"},
        RegRefusal{"ping_pong_2", {.mode = 1, .ping_pong = 2}, "未知模式，ping_pong仅支持0,1"},
        RegRefusal{"cycles_negative", {.mode = 1, .numcycles = -1}, "循环次数设置异常，应大于0"},
        RegRefusal{"delay_negative", {.mode = 1, .numdelay = -1}, "循环延时设置异常，应为非负整数"},
        RegRefusal{"startdelay_negative", {.mode = 1, .startdelay = -1}, "启动延时设置异常，应为非负整数"},
        RegRefusal{"address_negative", {.mode = 1, .sramAdrTrig = std::int64_t{-1}}, "非法sram触发地址"},
        RegRefusal{"address_2_pow_24", {.mode = 1, .sramAdrTrig = std::int64_t{1} << 24}, "非法sram触发地址"},
        RegRefusal{"bytes_4", {.mode = 1, .sramAdrTrig = Bytes{1, 2, 3, 4}}, "地址bytes长度异常，须为3"},
        RegRefusal{"text_4_digits", {.mode = 1, .sramAdrTrig = std::string("abcd")}, "地址bytes长度异常，须为3"},
        RegRefusal{"text_8_digits", {.mode = 1, .sramAdrTrig = std::string("0011aabb")}, "地址bytes长度异常，须为3"},
        RegRefusal{"cycles_too_wide", {.mode = 1, .numcycles = 65536},
                   "value 65536 does not fit a 2-byte register field"},
        RegRefusal{"test_word_too_wide", {.mode = 2, .testWord4 = std::int64_t{1} << 32},
                   "value 4294967296 does not fit a 4-byte register field"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Board, NonHexTextIsAValueError) {
    auto& b = make();
    // The first text has a digit outside 0-f, the second has five digits and so ends in half a
    // byte.
    EXPECT_THROW(b.reg({.mode = 1, .sramAdrTrig = std::string("f2e1dg")}), ferrask::ValueError);
    EXPECT_THROW(b.reg({.mode = 1, .sramAdrTrig = std::string("f2e1d")}), ferrask::ValueError);
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(Board, FirstWavePastThePrefixHasNoTriggerAddress) {
    auto& b = make();
    // 64 - 64 gives address 0, the last usable one. With 65 the result would be -1, which is
    // refused before anything is sent.
    b.set_firstwave(64);
    b.reg({.mode = 3});
    EXPECT_EQ(payloadOf(*this)[reg::SRAM_ADR_TRIG0], 0);
    b.set_firstwave(65);
    const auto before = wire().sent.size();
    ts::expectError<ferrask::ValueError>([&] { b.reg({.mode = 3}); }, "非法sram触发地址");
    EXPECT_EQ(wire().sent.size(), before);
    // A given address does not depend on it.
    b.reg({.mode = 3, .sramAdrTrig = std::int64_t{5}});
    EXPECT_EQ(payloadOf(*this)[reg::SRAM_ADR_TRIG0], 5);
}

TEST_F(Board, AFailedSendIsLoggedAndTheRunLineStillWritten) {
    auto& b = make();
    // The run call does not throw when the send fails, so a caller learns of it only from the
    // error line, which comes before the usual run line.
    wire().send_error = "down";
    b.reg({.mode = 0, .channel = 1});
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{"ERROR Send packet to board-awg failed, because of down",
                                        "INFO Send registry option to awg-ch-1, mode: 0, keepmode: 0"}));
}

}  // namespace
