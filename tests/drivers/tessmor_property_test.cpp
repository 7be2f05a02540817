// The AWG driver's properties by name: which setter each name reaches, what
// read answers from the caches, and the refusals of wrong kinds and
// channels.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "tessmor_fixture.hpp"

namespace fd = ferrask::drivers;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fd::PropertyValue;

namespace {

using TessmorProperty = ft::RecordedTessmor;

// Checks the driver's access to settings by property name. write looks up the name, checks the
// kind of the value and the channel, and passes the value to a setter that sends packets; read
// answers from what the driver holds and sends nothing. Channels count from 1 here and default to
// 1, while the recorded packet names count from 0. A cached value changes only once its packet has
// gone out, so a refused or failed write leaves the old value readable.
TEST_F(TessmorProperty, CachesBeforeAnySetting) {
    auto& t = make();
    EXPECT_EQ(t.read("Amplitude"), PropertyValue(0.816));
    EXPECT_EQ(t.read("Offset", 4), PropertyValue(0.0));
    EXPECT_EQ(t.read("Output", 2), PropertyValue(true));
    EXPECT_EQ(t.read("IIR"), std::nullopt);
    EXPECT_EQ(t.read("Marker1"), std::nullopt);
    EXPECT_TRUE(wire().sent.empty());
}

// Codes are the value times 32768: 0.5 gives 16384, 0.25 gives 8192 and -0.5 gives -16384. Each
// channel arrives one lower than written, so channel 3 appears as amp2.
TEST_F(TessmorProperty, WritesReachTheSettersOfTheBoardChannel) {
    auto& t = make();
    t.write("Amplitude", 0.5);
    t.write("Amplitude", 0.25, 3);
    t.write("Offset", -0.5, 4);
    t.write("Output", false);
    t.write("IIR", std::vector<fd::IirSection>{{{0.5, 0.25}, {1.0, -0.75}}}, 2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"amp0=16384", "amp2=8192", "off3=-16384", "reg0", "iir1.1"}));
    EXPECT_EQ(payload(3)[2], 0x00) << "output off: mode 0";
    const Bytes& iir = payload(4);
    // The coefficient is a little-endian 32-bit number scaled by 2^28, and the -0.75 goes out
    // negated: 0.75 * 2^28 = 3 << 26.
    EXPECT_EQ(static_cast<std::int32_t>(iir[10] | iir[11] << 8 | iir[12] << 16 | iir[13] << 24), 3 << 26)
        << "coe_a1 0.75";

    EXPECT_EQ(t.read("Amplitude"), PropertyValue(0.5));
    EXPECT_EQ(t.read("Amplitude", 3), PropertyValue(0.25));
    EXPECT_EQ(t.read("Offset", 4), PropertyValue(-0.5));
    EXPECT_EQ(t.read("Output"), PropertyValue(false));
}

TEST_F(TessmorProperty, WaveformIsStoredFlashedAndReadBack) {
    auto& t = make();
    const std::vector<double> samples = {0.1, 0.2, -0.3, 0.4};
    t.write("Waveform", samples, 2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"sram1.0", "sram1.1", "jt1.0", "reg1"}));
    EXPECT_EQ(ft::le16(wire().sent.back().payload, 4), 0u) << "without end";
    EXPECT_EQ(t.read("Waveform", 2), PropertyValue(samples));
    // Reading a channel that has no wave raises an error, whereas an IIR that was never set reads
    // as an empty optional.
    ts::expectError<ferrask::AttributeError>([&] { t.read("Waveform", 1); }, "[awg]-通道[1]：尚未设置波形");
}

// The name is both the property to write and, with the channel, the label of the case in a
// failure.
struct WriteRefusal {
    std::string name;
    PropertyValue value;
    std::int64_t ch;
    ferrask::ErrorKind kind;
};

TEST_F(TessmorProperty, RefusedWritesSendNothing) {
    // Kinds are not converted: a flag is no number, and 1.0 is no flag. The kind of error for
    // channel 5 depends on the property: Amplitude, Offset and IIR raise a Value error, Waveform
    // and Output an Index error. Channel 0 is an Index error for Amplitude.
    const std::vector<WriteRefusal> cases = {
        {"Amplitude", true, 1, ferrask::ErrorKind::Type},
        {"Offset", std::vector<double>{0.5}, 1, ferrask::ErrorKind::Type},
        {"Output", 1.0, 1, ferrask::ErrorKind::Type},
        {"Waveform", 0.5, 1, ferrask::ErrorKind::Type},
        {"IIR", std::vector<double>{0.5, 0.25}, 1, ferrask::ErrorKind::Type},
        {"Amplitude", 0.5, 0, ferrask::ErrorKind::Index},
        {"Amplitude", 0.5, 5, ferrask::ErrorKind::Value},
        {"Offset", 0.5, 5, ferrask::ErrorKind::Value},
        {"IIR", std::vector<fd::IirSection>{{{0.5, 0.25}, {1.0, 0.0}}}, 5, ferrask::ErrorKind::Value},
        {"Waveform", std::vector<double>{0.5}, 5, ferrask::ErrorKind::Index},
        {"Output", false, 5, ferrask::ErrorKind::Index},
    };
    // One driver serves all the cases, so the single check for an empty transport after the loop
    // covers every refusal.
    auto& t = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " ch " + std::to_string(c.ch));
        const auto r = ts::raised([&] { t.write(c.name, c.value, c.ch); });
        EXPECT_EQ(r.kind, c.kind) << r.message;
    }
    EXPECT_TRUE(wire().sent.empty()) << sent().front();
    ts::expectError<ferrask::TypeError>([&] { t.write("Amplitude", true); }, "属性Amplitude的值须为number，不能是flag");
    EXPECT_THROW(t.read("Amplitude", 0), ferrask::IndexError);
    EXPECT_THROW(t.read("Output", 5), ferrask::IndexError);
    EXPECT_THROW(t.read("Waveform", 5), ferrask::IndexError);
}

// A name outside the table is no property: whatever the value and the
// channel, the driver changes nothing, sends nothing and raises nothing.
TEST_F(TessmorProperty, UnknownNamesChangeNothing) {
    auto& t = make();
    const std::vector<std::pair<std::string, PropertyValue>> writes = {
        {"Marker1", true},       {"Marker2", 1.0},  {"amplitude", 0.5},
        {"", 0.5},               {"Waveforms", std::vector<double>{0.5}},
        {"OUTPUT", false}};
    for (const auto& [name, value] : writes) {
        // Channels 0, -2 and 9 would be refused for a known name. Here they must pass silently, so
        // the name has to be looked up before the channel is checked.
        for (const std::int64_t ch : {1, 3, 0, -2, 9}) {
            EXPECT_NO_THROW(t.write(name, value, ch)) << name << " ch " << ch;
        }
    }
    EXPECT_TRUE(wire().sent.empty());
    // The caches must still hold their starting values on all four channels of the default board.
    EXPECT_EQ(t.amplitudes(), std::vector<double>(4, 0.816));
    EXPECT_EQ(t.offsets(), std::vector<double>(4, 0.0));
    EXPECT_EQ(t.outputs(), std::vector<bool>(4, true));
    for (const auto& w : t.waves()) EXPECT_EQ(w, nullptr);
}

TEST_F(TessmorProperty, LostPacketIsAnErrorAndKeepsTheCache) {
    auto& t = make();
    wire().send_error = "link down";
    ts::expectError<ferrask::ConnectionError>([&] { t.write("Amplitude", 0.5); },
                                              "Send packet to board-awg failed, because of link down");
    // Output travels in a register packet rather than a parameter packet, so this covers a second
    // send path with the same rule: the cache keeps true.
    EXPECT_THROW(t.write("Output", false), ferrask::ConnectionError);
    EXPECT_EQ(t.read("Amplitude"), PropertyValue(0.816));
    EXPECT_EQ(t.read("Output"), PropertyValue(true));
}

}  // namespace
