// Parameter, DDS, NCO and filter writes, synchronisation and delays, and the
// overflow watch, over a recording transport.

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "belvane_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
namespace par = ferrask::awg::parameter;
using ferrask::Bytes;

namespace {

using Channel = ft::RecordedAwg;

// Joins width bytes into one number, lowest byte first, so 40 42 0F 00 (hex) read with width 4
// give 1000000. Width may be at most 8, as a shift by 64 or more bits is undefined. p.at throws
// past the end, so a packet that is too short fails the test instead of being read outside its
// bounds.
std::uint64_t le(const Bytes& p, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p.at(at + i)) << (8 * i);
    return v;
}
// Widens a two's complement field of width bytes by flipping its sign bit and then subtracting
// that bit's weight. With width 3 the weight is 0x800000: the field 0xFC0000 flips to 0x7C0000
// (8126464), and 8126464 - 8388608 gives -262144.
std::int64_t signedLe(const Bytes& p, std::size_t at, std::size_t width) {
    const std::uint64_t v = le(p, at, width);
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
}

// Integer arguments refuse truth values and real numbers when compiled.
static_assert(!std::is_constructible_v<fa::StrictInt, bool>);
static_assert(!std::is_constructible_v<fa::StrictInt, double>);
// Guards the two refusals above: a StrictInt that could be built from nothing at all would satisfy
// them as well.
static_assert(std::is_constructible_v<fa::StrictInt, int>);

// ---- parameter writes

struct OffsetName {
    // Doubles as the failure label and as the tail of the expected log line, which is why two
    // cases share the name "unknown".
    const char* name;
    std::function<void(fa::belvane&)> call;
    // Used directly as the byte offset of the field in the payload, as well as being the
    // identifier passed to updateParameter.
    int key;
    std::size_t width;
    std::uint64_t value;
    // Expected in byte 0 of the payload; the calls that take no channel expect 0 there.
    int channel;
};

// Each of these calls must end in one packet and one log line, whichever public method it enters
// by. The phase case expects 90 degrees as 90 / 360 * 2^24 = 4194304.
TEST_F(Channel, ParameterWritesNameTheirOffset) {
    auto& b = make();
    const OffsetName cases[] = {
        {"amplitude", [](fa::belvane& x) { x.updateParameter(par::AMPLITUDE, 30000, 2); }, par::AMPLITUDE, 2, 30000, 2},
        {"offset", [](fa::belvane& x) { x.updateParameter(par::OFFSET, 123, 3); }, par::OFFSET, 2, 123, 3},
        {"dds_fd", [](fa::belvane& x) { x.dds_freq_setting(1000000, 1); }, par::DDS_FREQ, 4, 1000000, 1},
        {"phase", [](fa::belvane& x) { x.dds_phase_setting(90, 1); }, par::DDS_PHASE, 4, 4194304, 1},
        {"unknown", [](fa::belvane& x) { x.reset_trigger(); }, par::RESET_TRIGGER, 2, 1, 0},
        {"unknown", [](fa::belvane& x) { x.nco_load(0x0102030405060708); }, par::OUTPUT_FREQ, 8,
         0x0102030405060708, 0},
    };
    for (const auto& c : cases) {
        // One board serves all the cases, so both records are emptied first; otherwise the packet
        // count and the exact log comparison would include the previous case.
        sink->clear();
        wire().sent.clear();
        c.call(b);
        ASSERT_EQ(wire().sent.size(), 1u) << c.name;
        const Bytes& p = wire().sent[0].payload;
        EXPECT_EQ(p[0], c.channel) << c.name;
        // Compares only the field named by the case, at its own width. The eight-byte case uses a
        // different value in each byte, so a wrong byte order or a cut-off upper half would show.
        EXPECT_EQ(le(p, static_cast<std::size_t>(c.key), c.width), c.value) << c.name;
        EXPECT_EQ(sink->lines(), std::vector<std::string>{std::string("INFO Send parameter option to awg, parameter "
                                                                      "address offset: ") +
                                                          c.name});
    }
}

TEST_F(Channel, PhaseRangeAfterTheChannel) {
    auto& b = make();
    // 360 is accepted and not wrapped to 0: it becomes 2^24 = 16777216, which needs a 25th bit and
    // so is read here with four bytes.
    b.dds_phase_setting(360, 0);
    EXPECT_EQ(le(wire().sent.back().payload, par::DDS_PHASE, 4), 16777216u);
    wire().sent.clear();
    for (int phase : {361, -1}) {
        ts::expectError<ferrask::ValueError>([&] { b.dds_phase_setting(phase, 0); }, "相位设置错误，值需为0-360的整型");
    }
    // Both arguments are out of range, and the channel message must win: the channel is checked
    // before the phase.
    ts::expectError<ferrask::ValueError>([&] { b.dds_phase_setting(361, 4); }, "通道设置错误，值需为0-3的整型");
    ts::expectError<ferrask::ValueError>([&] { b.dds_freq_setting(5, 9); }, "通道设置错误，值需为0-3的整型");
    ts::expectError<ferrask::ValueError>([&] { b.updateParameter(par::AMPLITUDE, 1, -1); },
                                         "通道设置错误，值需为0-3的整型");
    // The record was cleared after the one valid call, so this shows that each refusal came before
    // the send.
    EXPECT_TRUE(wire().sent.empty());
}

// ---- DDS tables

TEST_F(Channel, DdsListsOfDifferentLengthsSendNothing) {
    auto& b = make();
    // The three refusals below make a different list the odd one out each time, so a check that
    // compared just one pair of lengths would miss a case.
    const std::vector<fa::Number> three = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
    const std::vector<fa::Number> two = {std::int64_t{1}, std::int64_t{2}};
    const std::string message = "dds_list元素个数需与dds_phases元素和entry_list元素个数相同";
    ts::expectError<ferrask::ValueError>([&] { b.dds_load(0, three, three, two); }, message);
    ts::expectError<ferrask::ValueError>([&] { b.dds_load(0, three, two, three); }, message);
    ts::expectError<ferrask::ValueError>([&] { b.dds_load(0, two, three, three); }, message);
    // The lengths differ here too, yet the channel is reported, which fixes the order of the two
    // checks.
    ts::expectError<ferrask::ValueError>([&] { b.dds_load(4, three, three, two); }, "通道设置错误，值需为0-3的整型");
    EXPECT_TRUE(wire().sent.empty());
    // Three empty lists have equal lengths and are accepted. The packet still has its full fixed
    // length, with the channel in the first two bytes.
    b.dds_load(1, {}, {}, {});
    ASSERT_EQ(wire().sent.size(), 1u);
    EXPECT_EQ(wire().sent[0].payload.size(), fa::dds::PKT_LEN);
    EXPECT_EQ(le(wire().sent[0].payload, 0, 2), 1u);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send dds option to awg ch-1"});
}

// The same 100e6 goes out unchanged as 100000000 on v4 but as 275941 on v5, so callers give hertz
// on v5 and the raw table value on v4.
TEST_F(Channel, DdsFrequencyInHertzOnlyOnRfsoc) {
    for (const char* v : {"v5", "v4"}) {
        // Each pass builds a new board with its own recording transport, so wire() starts empty
        // and needs no clearing.
        auto& b = make({.version = v});
        const std::vector<fa::Number> entry = {std::int64_t{1}}, freq = {100e6}, phase = {std::int64_t{0}};
        b.dds_load(0, entry, freq, phase);
        ASSERT_EQ(wire().sent.size(), 1u);
        EXPECT_EQ(le(wire().sent[0].payload, fa::dds::DDS, 4), std::string(v) == "v5" ? 275941u : 100000000u) << v;
        EXPECT_EQ(wire().sent[0].payload[fa::dds::ENTRY], 1);
    }
}

// This overload takes the table as JSON values, whose types are known only at run time. A text
// among the numbers must be refused with the list's name, the index of the element and its type,
// before a packet goes out.
TEST_F(Channel, CompiledTableMustHoldNumbers) {
    auto& b = make();
    ferrask::skelvin::DdsLoadArgs args;
    args.channel = 2;
    args.entry_list = {3, 4};
    args.dds_list = {ferrask::skelvin::Json(1000), ferrask::skelvin::Json("fast")};
    args.dds_phases = {ferrask::skelvin::Json(0), ferrask::skelvin::Json(90)};
    ts::expectError<ferrask::TypeError>([&] { b.dds_load(args); }, "dds_list[1]仅限使用数值，不是str");
    EXPECT_TRUE(wire().sent.empty());
    // Replaces the one bad element and loads the same arguments again, so the earlier refusal is
    // tied to that element alone.
    args.dds_list[1] = 2000;
    b.dds_load(args);
    ASSERT_EQ(wire().sent.size(), 1u);
    const Bytes& p = wire().sent[0].payload;
    // Table rows lie 8 bytes apart, so + 8 reaches the second row: frequency 2000, phase 90
    // degrees and entry 4. The phase is read with three bytes, and 4194304 (0x400000) fits in
    // them.
    EXPECT_EQ(le(p, fa::dds::DDS + 8, 4), 2000u);
    EXPECT_EQ(le(p, fa::dds::PHASE + 8, 3), 4194304u);
    EXPECT_EQ(p[fa::dds::ENTRY + 8], 4);
}

// ---- filters

TEST_F(Channel, FirShortArrayIsPaddedThenReversed) {
    auto& b = make();
    // The padding notice goes to a stream given by the caller, not to the logger, so it is
    // captured apart from the sink.
    std::ostringstream out;
    const std::vector<double> coe = {0.5, -0.25, 1.0};  // a, b, c
    b.fir_filter_coe_load(1, coe, out);
    EXPECT_EQ(out.str(), "coe_array长度不足65个系数，向后补0\n65\n");
    ASSERT_EQ(wire().sent.size(), 1u);
    const Bytes& p = wire().sent[0].payload;
    EXPECT_EQ(p[0], 1);
    // Zeros are appended to reach 65 coefficients and the whole array is then reversed, so the 62
    // zeros come first and a, b, c end up as c, b, a. Slot n starts at byte 2 + 4 * n and its
    // value takes three bytes.
    for (std::size_t slot = 0; slot < 62; ++slot) EXPECT_EQ(signedLe(p, 2 + 4 * slot, 3), 0) << slot;
    // Coefficients are scaled by 2^20: 1.0 gives 1048576, -0.25 gives -262144 and 0.5 gives
    // 524288. The limit of 8 would be 2^23, the first value a signed three-byte field cannot hold.
    EXPECT_EQ(signedLe(p, 2 + 4 * 62, 3), 1048576);   // c
    EXPECT_EQ(signedLe(p, 2 + 4 * 63, 3), -262144);   // b
    EXPECT_EQ(signedLe(p, 2 + 4 * 64, 3), 524288);    // a
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send nettrow option to awg ch-1"});
}

TEST_F(Channel, FirLengths) {
    auto& b = make();
    std::ostringstream out;
    std::vector<double> full(65);
    // Rises from 0 to 64 / 64 = 1.0, so the last coefficient is the only one equal to 1048576
    // after scaling and marks the reversal.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<double>(i) / 64.0;
    b.fir_filter_coe_load(0, full, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(signedLe(wire().sent.back().payload, 2, 3), 1048576);  // the last given, in slot 0
    // An empty array is allowed and loads zeros everywhere. The full set was loaded just before,
    // so any coefficient carried over from it would show up in the comparison.
    b.fir_filter_coe_load(0, {}, out);
    EXPECT_EQ(Bytes(wire().sent.back().payload.begin() + 2, wire().sent.back().payload.end()), Bytes(292, 0));
    wire().sent.clear();
    // Drops the text of the earlier loads, so that what is compared below comes from the two
    // refused calls.
    out.str("");
    // The length is refused before the padding notice is printed, while the value range is checked
    // after it. That is why the single coefficient 8.0, itself just outside the range, still
    // leaves the notice behind.
    ts::expectError<ferrask::ValueError>([&] { b.fir_filter_coe_load(0, std::vector<double>(66), out); },
                                         "滤波器参数数组设置错误，长度需<=65");
    ts::expectError<ferrask::ValueError>([&] { b.fir_filter_coe_load(0, std::vector<double>{8.0}, out); },
                                         "coe_array设置错误，值需为(-8.000 , 8.000)的浮点型");
    EXPECT_EQ(out.str(), "coe_array长度不足65个系数，向后补0\n65\n");  // only the second call printed
    EXPECT_TRUE(wire().sent.empty());
}

// Scaling is by 2^28, so 1.0 becomes 268435456 and 0.5 becomes 134217728. The three coefficients
// follow each other as signed four-byte fields from byte 2, in the order in which they are passed.
TEST_F(Channel, IirCoefficientsQuantisedWith28Bits) {
    auto& b = make();
    b.iir_filter_coe_load(2, 3, 1.0, -1.0, 0.5);
    ASSERT_EQ(wire().sent.size(), 1u);
    const Bytes& p = wire().sent[0].payload;
    // Byte 0 packs the channel in its two low bits and the section above them: 2 | 3 << 2 is 14.
    EXPECT_EQ(p[0], 2 | 3 << 2);
    EXPECT_EQ(signedLe(p, 2, 4), 268435456);
    EXPECT_EQ(signedLe(p, 6, 4), -268435456);
    EXPECT_EQ(signedLe(p, 10, 4), 134217728);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send tarnel option to awg ch-2 filternum-3"});
    // The lower limit itself is accepted: -8 * 2^28 is -2^31, the smallest value of a signed
    // four-byte field.
    b.iir_filter_coe_load(0, 1, -8.0, 0, 0);
    EXPECT_EQ(wire().sent.back().payload[0], 4);
    EXPECT_EQ(signedLe(wire().sent.back().payload, 2, 4), std::numeric_limits<std::int32_t>::min());
    // The upper end must not overflow: 7.999999998 * 2^28 is about 2147483647.46 and has to come
    // out as 2147483647, not 2^31. Section 10 is also the highest one allowed.
    b.iir_filter_coe_load(0, 10, 7.999999998, 0, 0);
    EXPECT_EQ(signedLe(wire().sent.back().payload, 2, 4), std::numeric_limits<std::int32_t>::max());
}

TEST_F(Channel, IirRefusalsLeaveThePacketAlone) {
    // Needs the eight-channel board: there channel 4 passes the board's own check and is stopped
    // by the packet's narrower one.
    auto& b = make({.version = "v5"});
    b.iir_filter_coe_load(1, 2, 0.1, 0.2, 0.3);
    // Taken after a good load with three nonzero coefficients, so a refused call that had already
    // written some of its fields would change these bytes.
    const Bytes before = b.tarnel().payload();
    wire().sent.clear();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string range = "设置错误，值需为(-8.000 , 8.000)的浮点型";
    // All three values are too large and coe_b0 is named, so the coefficients are checked in the
    // order of the arguments.
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(0, 1, 8.0, 8.0, 8.0); }, "coe_b0" + range);
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(0, 1, 0, 8.0, 0); }, "coe_b1" + range);
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(0, 1, 0, 0, 8.0); }, "coe_a1" + range);
    // A NaN compares false with both limits, so a test written as "below -8 or from 8 upwards"
    // would let it through; the range must be checked by what it accepts.
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(0, 1, nan, 0, 0); }, "coe_b0" + range);
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(0, 1, 0, 0, -INFINITY); }, "coe_a1" + range);
    // The values just outside 1-10. A bad section raises AssertionError, while bad channels and
    // coefficients raise ValueError, and callers that catch by type depend on the difference.
    for (int section : {0, 11}) {
        ts::expectError<ferrask::AssertionError>([&] { b.iir_filter_coe_load(0, section, 0, 0, 0); },
                                                 "通道设置错误，值需为1-10的整型");
    }
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(8, 1, 0, 0, 0); }, "通道设置错误，值需为0-7的整型");
    // The packet has two channel bits.
    ts::expectError<ferrask::ValueError>([&] { b.iir_filter_coe_load(4, 1, 0, 0, 0); }, "IIR通道设置错误，值需为0-3的整型");
    EXPECT_EQ(b.tarnel().payload(), before);
    EXPECT_TRUE(wire().sent.empty());
}

// The check Tessmor runs before sending any section must refuse exactly
// what the load refuses, on every channel of the board.
TEST_F(Channel, IirCheckAgreesWithTheLoadOnEveryChannel) {
    auto& b = make({.version = "v5"});
    // Reduces a call to "ok" or to the exception's real type and text, so two calls agree only if
    // both match. The exception has to be caught by reference for typeid to see the derived type.
    // Anything that is not a ferrask::Error passes through and fails the test.
    const auto outcome = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "ok";
        } catch (const ferrask::Error& e) {
            return std::string(typeid(e).name()) + ": " + e.what();
        }
    };
    // Channels 0-3 are accepted, 4-7 exist on the board but do not fit the packet, and 8 is beyond
    // both. Pairing each with section 11 also compares which complaint comes first when channel
    // and section are both wrong.
    for (std::int64_t channel = 0; channel < 9; ++channel) {
        for (std::int64_t section : {1, 11}) {
            SCOPED_TRACE(::testing::Message() << "channel " << channel << ", section " << section);
            const std::string check = outcome([&] { b.checkIir(channel, section, 0.5, 0, 0); });
            // Counted after the check has run, so the difference below belongs to the load alone.
            const std::size_t before = wire().sent.size();
            const std::string load = outcome([&] { b.iir_filter_coe_load(channel, section, 0.5, 0, 0); });
            EXPECT_EQ(check, load);
            EXPECT_EQ(wire().sent.size(), before + (load == "ok" ? 1 : 0));
        }
    }
    // The loop only shows that the two calls agree; this pins the refusal itself to a fixed type
    // and text.
    ts::expectError<ferrask::ValueError>([&] { b.checkIir(4, 1, 0, 0, 0); }, "IIR通道设置错误，值需为0-3的整型");
}

// ---- synchronisation, delays and address

struct IdelayCase {
    const char* name;
    const char* version;
    const char* socket_type;
    // The caller's time-out in seconds; none means that the call passes no limit.
    std::optional<double> timeout;
    // Length in bytes of the readback, used both to size the queued reply and as the length the
    // board must ask for.
    std::int64_t type;
    std::optional<double> waited;  // none: the transport's own default
    // googletest finds this by argument lookup and prints the case's name in messages, instead of
    // a dump of the struct's bytes.
    friend void PrintTo(const IdelayCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the board fixture with the parameter source that TEST_P needs, so each case gets a fresh
// board and its own GetParam().
class Idelay : public Channel, public ::testing::WithParamInterface<IdelayCase> {};

// The configured kind chooses the reply and the wait: 3 s on a board
// configured for UDP whatever the caller says, else the caller's time-out,
// and none leaves it to the transport (no limit on a capture board).
TEST_P(Idelay, WaitsForTheReadbackOfTheConfiguredKind) {
    const auto& c = GetParam();
    auto& b = make({.version = c.version, .socket_type = c.socket_type});
    Bytes reply(static_cast<std::size_t>(c.type), 0);
    // A single nonzero field is enough to prove that the returned table was decoded from this
    // reply.
    reply[fp::registry::RB_BUILD] = 0x21;
    wire().replies.push_back(reply);
    const auto r = b.idelay(1, 10000, 200, 0, 0, c.timeout);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["BUILD"], 0x21);
    ASSERT_EQ(wire().recv_calls.size(), 1u);
    EXPECT_EQ(wire().recv_calls[0].type_len, c.type);
    EXPECT_EQ(wire().recv_calls[0].timeout, c.waited);
    // The expected payload comes from a Registry of its own, so the test checks that the board
    // passes the arguments on unchanged, not the layout of the packet.
    EXPECT_EQ(wire().sent[0].payload, fp::Registry().idelay(1, 10000, 200, 0, 0));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO Send idelay to awg, mode: 1"});
}

// Krenwith cases turn the caller's 10 s into 3 s, and so does the one without a time-out. The
// awaited length is 72 bytes for krenwith on v4 and v9 but 70 on v3, and 70 for the other kinds.
// The last argument makes each case name part of the test's name, so names are limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Belvane, Idelay,
                         ::testing::Values(IdelayCase{"udp_v3", "v3", "krenwith", 10.0, 70, 3.0},
                                           IdelayCase{"udp_v9", "v9", "krenwith", 10.0, 72, 3.0},
                                           IdelayCase{"v9_configured_capture", "v9", "plaskor", 10.0, 70, 10.0},
                                           IdelayCase{"v9_configured_capture_no_timeout", "v9", "plaskor",
                                                      std::nullopt, 70, std::nullopt},
                                           IdelayCase{"capture", "v4", "plaskor", 10.0, 70, 10.0},
                                           IdelayCase{"capture_no_timeout", "v4", "plaskor", std::nullopt, 70,
                                                      std::nullopt},
                                           IdelayCase{"rpc_no_timeout", "v4", "pivrane", std::nullopt, 70,
                                                      std::nullopt},
                                           IdelayCase{"udp_no_timeout", "v4", "krenwith", std::nullopt, 72, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channel, ModesWithoutReplyDoNotWait) {
    // Modes 0 and 4 of idelay and mode 4 of vetchel only send. Waiting for a reply there would
    // hold the caller until the time-out, so the test insists that no receive was started at all.
    auto& b = make();
    EXPECT_EQ(b.idelay(0), std::nullopt);
    EXPECT_EQ(b.idelay(4, 10000, 200, 77), std::nullopt);
    b.idelay_reset();
    EXPECT_EQ(b.vetchel(4), std::nullopt);
    EXPECT_TRUE(wire().recv_calls.empty());
    ASSERT_EQ(wire().sent.size(), 4u);
    EXPECT_EQ(wire().sent[1].payload, fp::Registry().idelay(4, 10000, 200, 77, 0));
    // idelay_reset has no packet of its own: it sends mode 0 with the values 10000 and 200 and
    // zeros after them, and logs as mode 0.
    EXPECT_EQ(wire().sent[2].payload, fp::Registry().idelay(0, 10000, 200, 0, 0));
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO Send idelay to awg, mode: 0", "INFO Send idelay to awg, mode: 4",
                                                       "INFO Send idelay to awg, mode: 0",
                                                       "INFO Send vetchel to awg, mode: 4"}));
}

TEST_F(Channel, VetchelReplyTableAndDividerRefusal) {
    auto& b = make();
    // Mode 1 of vetchel awaits 113 bytes and yields the text table among the alternatives of its
    // result; an all-zero reply still decodes into 46 rows.
    wire().replies.push_back(Bytes(113, 0));
    const auto r = b.vetchel(1);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<fp::TextTable>(*r));
    EXPECT_EQ(std::get<fp::TextTable>(*r).rows().size(), 46u);
    EXPECT_EQ(wire().recv_calls.back().type_len, 113);
    // No time-out of its own: the transport's default decides.
    EXPECT_EQ(wire().recv_calls.back().timeout, std::nullopt);
    EXPECT_EQ(b.vetchel(2, {}, 0.1), std::nullopt);  // no reply queued
    EXPECT_EQ(wire().recv_calls.back().timeout, 0.1);
    sink->clear();
    wire().sent.clear();
    fa::VetchelSettings s;
    // Only the third frequency differs. It is refused while the settings are turned into a packet,
    // so neither a packet nor a log line may appear.
    s.freq_Hz = {2.5e8, 2.5e8, 3e9, 2.5e8, 2.5e8};
    EXPECT_THROW(b.vetchel(1, s), ferrask::ValueError);
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(Channel, UdpAddressText) {
    auto& b = make();
    b.set_udp_ip("1.2.3.4");
    // Blanks around each part are ignored, so this text means the same as 10.0.0.255.
    b.set_udp_ip(" 10. 0.0 .255");
    ASSERT_EQ(wire().sent.size(), 2u);
    const std::vector<std::int64_t> ip = {1, 2, 3, 4}, ip2 = {10, 0, 0, 255};
    EXPECT_EQ(wire().sent[0].payload, fp::Registry().udp_ip_payload(ip));
    EXPECT_EQ(wire().sent[1].payload, fp::Registry().udp_ip_payload(ip2));
    EXPECT_EQ(sink->count("INFO Send udp ip to awg"), 2u);
    wire().sent.clear();
    // Too few parts, too many parts and values outside 0-255 raise AssertionError, whereas a part
    // that is no number, or is empty, raises ValueError further down.
    for (const char* bad : {"1.2.3", "1.2.3.256", "1.2.3.4.5", "-1.2.3.4"}) {
        ts::expectError<ferrask::AssertionError>([&] { b.set_udp_ip(bad); }, "");
    }
    ts::expectError<ferrask::ValueError>([&] { b.set_udp_ip("1.2.3.x"); },
                                         "invalid literal for int() with base 10: 'x'");
    EXPECT_THROW(b.set_udp_ip("1..3.4"), ferrask::ValueError);
    EXPECT_TRUE(wire().sent.empty());
}

TEST_F(Channel, AdelayReadsBytes41Down) {
    auto& b = make();
    Bytes reply(70, 0);
    reply[38] = 1;
    reply[39] = 2;
    reply[40] = 3;
    reply[41] = 4;
    wire().replies.push_back(Bytes(72, 9));  // the UDP readback length is not what it waits for
    wire().replies.push_back(reply);
    // The four results run from byte 41 back to byte 38, so bytes holding 1, 2, 3, 4 come out as
    // 4, 3, 2, 1.
    EXPECT_EQ(b.adelay(0.5), (std::array<int, 4>{4, 3, 2, 1}));
    EXPECT_EQ(wire().recv_calls.back().type_len, 70);
    EXPECT_EQ(wire().recv_calls.back().timeout, 0.5);
    EXPECT_EQ(wire().sent.back().payload, fp::Registry().adelay());
    // No 70-byte reply is left, so the call yields nothing after its time-out. The log line is
    // written all the same, hence the count of two below.
    EXPECT_EQ(b.adelay(0.1), std::nullopt);
    EXPECT_EQ(sink->count("INFO Send adelay to awg"), 2u);
    const std::vector<std::int64_t> values = {1, 2, 3, 4};
    b.adelay_load(values);
    EXPECT_EQ(wire().sent.back().payload, fp::Registry().adelay_load(values));
    EXPECT_TRUE(sink->contains("INFO Send adelay_load to awg"));
}

// ---- overflow watch

Bytes report(std::initializer_list<std::pair<int, std::uint8_t>> flags) {
    // Builds a report with the flags of channel n in byte n and its counter from byte 8 + 4 * n.
    // Channel 3 thus sets bytes 3 and 20. The highest channel that fits the layout is 7, with its
    // counter at byte 36.
    Bytes r(50, 0);
    for (const auto& [channel, f] : flags) {
        r[static_cast<std::size_t>(channel)] = f;
        r[8 + 4 * static_cast<std::size_t>(channel)] = 7;
    }
    return r;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline yields no extra empty line after a final line break, so the caller's line count is
    // exact.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(Channel, WatchPrintsFlaggedReportsOnly) {
    auto& b = make();
    // The first report carries no flag and must print nothing. The second gives five lines: the
    // warning, the time, one line each for channels 1 and 3, and the closing stars. With the three
    // opening lines that makes eight.
    wire().replies.push_back(report({}));
    wire().replies.push_back(report({{1, 0x01}, {3, 0x03}}));
    std::ostringstream out;
    b.start_overflow_watch(out);
    // Gives the watch time to take both queued reports. The stream is read only after the stop,
    // because the watch writes to it while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    b.stop_overflow_watch();
    const auto lines = linesOf(out.str());
    const std::string stars(27, '*');
    ASSERT_EQ(lines.size(), 8u) << out.str();
    EXPECT_EQ(lines[0], stars);
    EXPECT_EQ(lines[1], "正在监听AWG输出波形的溢出情况...");
    EXPECT_EQ(lines[2], stars);
    EXPECT_EQ(lines[3], "出现溢出情况！请降低输入波形的幅度！");
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The fourth line after the opening is the time in seconds since the epoch; five seconds of
    // slack cover the sleep and a slow machine.
    EXPECT_NEAR(std::stod(lines[4]), now, 5.0);
    // Flag byte 0x01 sets the first of the two flags and 0x03 sets both; the 7 is the counter
    // stored by report().
    EXPECT_EQ(lines[5], (fp::OverflowReport{1, true, false, 7}).text());
    EXPECT_EQ(lines[6], (fp::OverflowReport{3, true, true, 7}).text());
    EXPECT_EQ(lines[7], stars);
    EXPECT_EQ(wire().recv_calls.at(0).type_len, fa::OVER_FLOW_FLAG);
    b.stop_overflow_watch();  // none runs: nothing to do
}

// Fails every receive.
class BrokenReceive : public ts::RecordingTransport {
public:
    ferrask::infrastructure::RecvBatch recv_batch_by_type(std::int64_t, std::int64_t, std::optional<double>) override {
        throw ferrask::ConnectionError("[Errno 100] Network is down");
    }
};

// Gives a board a transport whose receives fail. Overriding one build overload would hide the
// others of the base class, so the using declaration brings them back.
class BrokenFactory : public ferrask::infrastructure::TransportFactory {
public:
    using TransportFactory::build;
    std::unique_ptr<ferrask::infrastructure::Transport> build(const ferrask::infrastructure::UdpEndpoint&) const override {
        return std::make_unique<BrokenReceive>();
    }
};

TEST_F(Channel, WatchErrorReachesWhoStopsIt) {
    // Called for the configuration it writes, which the second board needs under the name "awg";
    // the board it returns is not used.
    make();
    BrokenFactory f;
    fa::belvane b("awg", ferrask::Options{{"logger", log}}, f);
    std::ostringstream out;
    b.start_overflow_watch(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The receive fails while the watch runs in the background, where no caller could catch the
    // error. It is kept and thrown from the stop, with its type and text intact.
    ts::expectError<ferrask::ConnectionError>([&] { b.stop_overflow_watch(); }, "[Errno 100] Network is down");
    // A new watch may start after it.
    b.start_overflow_watch(out);
    // The refusal holds until the watch is stopped, whether or not its receive has failed by now.
    ts::expectError<ferrask::ValueError>([&] { b.start_overflow_watch(out); }, "溢出监听已在运行");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THROW(b.stop_overflow_watch(), ferrask::ConnectionError);
}

TEST_F(Channel, CloseAndDestructionEndTheWatch) {
    auto& b = make();
    std::ostringstream out;
    b.start_overflow_watch(out);
    const auto t0 = std::chrono::steady_clock::now();
    b.close();
    // The bound shows that close ends a waiting watch promptly and does not sit out a long
    // receive.
    EXPECT_LT(ts::secondsSince(t0), 1.0);
    EXPECT_EQ(wire().closes, 1);
    b.start_overflow_watch(out);
    // The reset has to happen inside the test: the stream is a local variable and the board a
    // fixture member, so a watch left running would outlive the stream it writes to.
    board.reset();  // joins the watch before the board goes
}

}  // namespace
