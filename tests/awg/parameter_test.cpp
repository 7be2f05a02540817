/*
 * Drives an 80-byte command packet in which a field's key is also its byte offset. Byte 0 holds
 * the channel, bytes 2 to 5 an enable bitmap, and the fields start at byte 6. A successful
 * setValue, enable or readback leaves one bitmap bit set, while values such as an earlier
 * amplitude stay in the packet. The tests compare the whole packet, so a leftover bit or stray
 * byte shows.
 */
#include <gtest/gtest.h>

#include <limits>

#include <ferrask/awg/parameter.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::awg::Parameter;
using ferrask::testsupport::expectError;
namespace p = ferrask::awg::parameter;

namespace {
// Bytes not listed are 0, so a test names only the bytes that matter to it.
Bytes packet(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes out(80, 0);
    for (const auto& [at, v] : bytes) out[at] = v;
    return out;
}
}  // namespace

TEST(Parameter, AmplitudeThenOffsetKeepOnlyTheirOwnEnableBit) {
    Parameter par;
    EXPECT_EQ(par.getPayload(), Bytes(80, 0));
    par.setValue(p::AMPLITUDE, 0x1234, 3);
    EXPECT_EQ(par.getPayload(), packet({{0, 3}, {2, 0x02}, {8, 0x34}, {9, 0x12}}));
    // -2 is stored in two's complement as 0xfffe, low byte first.
    par.setValue(p::OFFSET, -2, 3);
    EXPECT_EQ(par.getPayload(), packet({{0, 3}, {2, 0x04}, {8, 0x34}, {9, 0x12}, {10, 0xfe}, {11, 0xff}}))
        << "the amplitude bit is gone, its value stays";
}

TEST(Parameter, EnableBitsOfTheNamedFields) {
    struct Case {
        int key;
        std::int64_t value;
        int width;
        std::uint8_t byte2;
        std::size_t field;
    };
    // The bit number is (key - 6) / 2, so key 8 gives bit 1, 0x02. The eight-byte field at 22 is
    // enabled through key 20, hence bit 7, 0x80.
    const Case cases[] = {
        {p::AMPLITUDE, 1, 2, 0x02, 8},    {p::OFFSET, 1, 2, 0x04, 10},   {p::RESET_TRIGGER, 1, 2, 0x08, 12},
        {p::DDS_FREQ, 1, 4, 0x10, 14},    {p::DDS_PHASE, 1, 4, 0x40, 18}, {p::OUTPUT_FREQ, 1, 8, 0x80, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Parameter par;
        par.setValue(c.key, c.value, 0, c.width);
        EXPECT_EQ(par.getPayload(), packet({{2, c.byte2}, {c.field, 1}}));
    }
}

TEST(Parameter, OutputFrequencyTakesEightBytes) {
    Parameter par;
    par.setValue(p::OUTPUT_FREQ, 0x0102030405060708LL, 0, 8);
    EXPECT_EQ(par.getPayload(),
              packet({{2, 0x80}, {22, 8}, {23, 7}, {24, 6}, {25, 5}, {26, 4}, {27, 3}, {28, 2}, {29, 1}}));
}

TEST(Parameter, ReadbackFlagIsDroppedByTheNextFieldWrite) {
    Parameter par;
    EXPECT_EQ(par.readback(2), packet({{0, 2}, {2, 0x01}, {6, 1}}));
    par.setValue(p::AMPLITUDE, 5, 1);
    EXPECT_EQ(par.getPayload(), packet({{0, 1}, {2, 0x02}, {8, 5}}))
        << "a field write after a readback must not ask for another readback";
    // Without an argument readback addresses channel 0. The amplitude value 5 survives, but its
    // enable bit does not.
    EXPECT_EQ(par.readback(), packet({{0, 0}, {2, 0x01}, {6, 1}, {8, 5}}));
}

TEST(Parameter, EnableKeepsOneBitInTheWholeBitmap) {
    Parameter par;
    // Key 68 maps to bit 31, the top bit of byte 5, and key 24 to bit 9, which is 0x02 in byte 3.
    par.enable(68);
    EXPECT_EQ(par.getPayload(), packet({{5, 0x80}}));
    par.enable(24);
    EXPECT_EQ(par.getPayload(), packet({{3, 0x02}})) << "the bit of byte 5 would re-enable a stale field";
    par.enable(p::AMPLITUDE);
    EXPECT_EQ(par.getPayload(), packet({{2, 0x02}}));
}

TEST(Parameter, EnableRefusesKeysOutsideTheBitmap) {
    Parameter par;
    par.setValue(p::AMPLITUDE, 7, 1);
    const Bytes before = par.getPayload();
    // These even keys lie inside the packet, but 70 would already need bit 32 of a 32-bit bitmap.
    for (int key : {70, 72, 74, 76, 78}) {
        SCOPED_TRACE(key);
        expectError<ferrask::ValueError>([&] { par.enable(key); }, "使能字段超出范围，需为6-68的偶数");
    }
    for (int key : {4, 5, 7, 79, 80, -2}) {
        SCOPED_TRACE(key);
        expectError<ferrask::AssertionError>([&] { par.enable(key); }, "字段超出范围");
    }
    EXPECT_EQ(par.getPayload(), before) << "the readback byte and the bitmap stay as they were";
}

TEST(Parameter, BadWidthOrKeyLeavesFieldsAlone) {
    Parameter par;
    par.setValue(p::AMPLITUDE, 7, 1);
    // The channel is written before the width is refused, so byte 0 still moves from 1 to 3.
    expectError<ferrask::ValueError>([&] { par.setValue(p::OFFSET, 9, 3, 3); }, "字节长度设置错误，需为2,4,8");
    EXPECT_EQ(par.getPayload(), packet({{0, 3}, {2, 0x02}, {8, 7}})) << "only the channel byte was written";

    // A 2-byte field at 4 would overwrite the bitmap before its key is refused.
    expectError<ferrask::AssertionError>([&] { par.setValue(4, 0xffff, 1); }, "字段超出范围");
    expectError<ferrask::ValueError>([&] { par.setValue(70, 0xffff, 1); }, "使能字段超出范围，需为6-68的偶数");
    // The readback field is at 6, so with eight bytes its enable key would be 4, below the first
    // valid key.
    expectError<ferrask::AssertionError>([&] { par.setValue(p::READBACK, 1, 1, 8); }, "字段超出范围");
    // The enable key of an 8-byte field lies 2 below it, even for the smallest key.
    expectError<ferrask::AssertionError>(
        [&] { par.setValue(std::numeric_limits<int>::min(), 1, 1, 8); }, "字段超出范围");
    EXPECT_EQ(par.getPayload(), packet({{0, 1}, {2, 0x02}, {8, 7}}));

    // Two bytes hold at most 65535, so 70000 overflows the default width.
    EXPECT_THROW(par.setValue(p::AMPLITUDE, 70000, 1), ferrask::OverflowError);
}

TEST(Parameter, OptionNames) {
    const std::pair<int, const char*> names[] = {{6, "readback"}, {8, "amplitude"}, {10, "offset"}, {12, "unknown"},
                                                 {14, "dds_fd"},  {18, "phase"},    {22, "unknown"}, {3, "unknown"}};
    for (const auto& [key, name] : names) EXPECT_EQ(Parameter::decodeOptName(key), name) << key;
}
