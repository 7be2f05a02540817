// The current slow-DAC register and reset/readback packets.

#include <gtest/gtest.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/yarro/ibrel.hpp>
#include <ferrask/yarro/mendrik.hpp>

namespace fy = ferrask::yarro;
using ferrask::Bytes;

namespace {

// Byte 0 is the channel, byte 1 the mode, bytes 2 to 4 the bias and bytes 5 to 7 the trigger
// count, both low byte first. The other nine bytes stay zero here.
TEST(YarroRegistry, FieldsLandAtTheirOffsetsAndPersist) {
    fy::YarroRegistry r;
    EXPECT_EQ(r.getPayload(), Bytes(17, 0));
    r.setChannel(3);
    r.setMode(2);
    EXPECT_EQ(r.getPayload(), (Bytes{3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The bias is sign-extended to 24 bits: -0x80000 becomes 0xF80000, stored as 00 00 F8.
    r.setBias(-0x80000);  // -5 V
    r.setTriggerTimes(0x010203);
    EXPECT_EQ(r.getPayload(), (Bytes{3, 2, 0x00, 0x00, 0xF8, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A new channel keeps the bias and trigger count last written.
    r.setChannel(5);
    r.setMode(0);
    EXPECT_EQ(r.getPayload(), (Bytes{5, 0, 0x00, 0x00, 0xF8, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(YarroRegistry, ValuesWiderThanTheirFieldAreRefusedUnwritten) {
    fy::YarroRegistry r;
    // A non-zero count makes a partial overwrite by the refused call visible.
    r.setTriggerTimes(7);
    const Bytes before = r.getPayload();
    EXPECT_THROW(r.setTriggerTimes(0x1000000), ferrask::OverflowError);
    EXPECT_THROW(r.setMode(256), ferrask::OverflowError);
    EXPECT_EQ(r.getPayload(), before);
}

// Byte 0 is the reset flag, bytes 1 and 2 the cycle count low byte first, and byte 3 the readback
// value.
TEST(YarroReset, ReadbackAndResetFields) {
    fy::YarroReset a;
    EXPECT_EQ(a.getPayload(), Bytes(7, 0));
    a.setReadback(1);
    a.setNumofcycles(0);
    EXPECT_EQ(a.getPayload(), (Bytes{0, 0, 0, 1, 0, 0, 0}));

    fy::YarroReset b;
    b.setReset();
    b.setReadback(1);
    b.setNumofcycles(0);
    EXPECT_EQ(b.getPayload(), (Bytes{1, 0, 0, 1, 0, 0, 0}));
    // Rewriting the other fields leaves the reset flag set; it drops only with clearReset.
    b.setReadback(2);
    b.setNumofcycles(0x1234);
    EXPECT_EQ(b.getPayload(), (Bytes{1, 0x34, 0x12, 2, 0, 0, 0}));
    b.clearReset();
    EXPECT_EQ(b.getPayload(), (Bytes{0, 0x34, 0x12, 2, 0, 0, 0}));
    // One past the largest 16-bit count, 0xFFFF.
    EXPECT_THROW(b.setNumofcycles(0x10000), ferrask::OverflowError);
}

}  // namespace
