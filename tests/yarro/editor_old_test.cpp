// The hardware-1.0 slow-DAC register packet and editor.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/yarro/mendrik_old.hpp>
#include <ferrask/yarro/wendrake.hpp>
#include <ferrask/yarro/wendrake_old.hpp>

namespace fy = ferrask::yarro;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using ferrask::Options;
using V = std::vector<double>;

namespace {

// Hardware 1.0 takes no trigger count with a sequence.
template <class Editor>
constexpr bool editorTakesTriggerCount = requires(Editor& e, std::span<const double> s) { e.setDynamicBias(1, s, s, 3); };
static_assert(!editorTakesTriggerCount<fy::YarroEditor_OLD>);
// Guards the check above: a call that was ill-formed for some other reason would be refused by
// both editors, and this line would then fail.
static_assert(editorTakesTriggerCount<fy::YarroEditor>);

// Half-open range, so slice(p, 11, 14) is bytes 11, 12 and 13. Nothing checks the bounds: `to`
// must not exceed b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(YarroRegistryOld, FieldsOfEveryChannelInOnePacket) {
    fy::YarroRegistry_OLD r;
    EXPECT_EQ(r.getPayload(), Bytes(86, 0));
    r.setMode(0, 2);
    r.setMode(7, 1);
    r.setBias(0, 104857);
    r.setBias(7, -0x80000);
    Bytes p = r.getPayload();
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[7], 1);
    EXPECT_EQ(slice(p, 1, 7), Bytes(6, 0));
    // Levels start at byte 11, three bytes a channel, low byte first, so channel 7 sits at 11 + 3
    // * 7 = 32. 104857 is 0x19999; -0x80000 is sign-extended to 24 bits, 0xF80000.
    EXPECT_EQ(slice(p, 11, 14), (Bytes{0x99, 0x99, 0x01}));
    EXPECT_EQ(slice(p, 32, 35), (Bytes{0x00, 0x00, 0xF8}));
    EXPECT_EQ(slice(p, 14, 32), Bytes(18, 0));

    // Both calls build on the same packet: Readback leaves the modes alone, and byte 8 is still 1
    // after reset has set byte 37.
    p = r.Readback();
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[0], 2);
    p = r.reset();
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[37], 1);
    EXPECT_EQ(slice(p, 38, 86), Bytes(48, 0));
}

TEST(YarroRegistryOld, ChannelIndexesOutside0To7AreRefusedUnwritten) {
    fy::YarroRegistry_OLD r;
    // The registry counts channels from 0, the editors from 1. Unchecked, mode 8 would land in
    // byte 8 and level 8 in byte 11 + 3 * 8 = 35, both of which belong to other fields.
    EXPECT_THROW(r.setMode(8, 2), ferrask::ValueError);
    EXPECT_THROW(r.setMode(-1, 2), ferrask::ValueError);
    EXPECT_THROW(r.setBias(8, 1), ferrask::ValueError);
    EXPECT_EQ(r.getPayload(), Bytes(86, 0));
}

class EditorOld : public ::testing::Test {
protected:
    void SetUp() override { log->addHandler(sink); }
    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("yarro-old-test", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    // Must stay declared after log: members are initialised in order, and the editor takes the
    // logger at construction.
    fy::YarroEditor_OLD ed{Options{{"logger", log}}};
};

TEST_F(EditorOld, SettersOnlyStore) {
    ed.setBias(2, 5);
    EXPECT_EQ(ed.state().biases[1], 524287);
    EXPECT_EQ(ed.state().modes[1], 2);
    ed.setBias(2, -5);
    EXPECT_EQ(ed.state().biases[1], -524288);
    ed.setDynamicBias(4, V{0.5}, V{100});
    EXPECT_EQ(ed.state().dynamic_biases[3], (std::vector<std::int64_t>{52429}));
    EXPECT_EQ(ed.state().dynamic_time_lens[3], (V{100}));
    EXPECT_EQ(ed.state().modes[3], 1);
    EXPECT_EQ(ed.state().biases[3], 0);
    ed.setOutput(4, false);
    EXPECT_FALSE(ed.state().outputs[3]);
    // Switching the output off keeps the stored mode here; reg() applies the switch when it fills
    // the packet.
    EXPECT_EQ(ed.state().modes[3], 1);
    EXPECT_EQ(ed.getRegistryContent(), Bytes(86, 0));
}

TEST_F(EditorOld, ChannelCheckAndRefusals) {
    // A bad channel is logged and skipped, a bad value throws. Neither may leave a trace in the
    // state, which the loop at the end checks.
    ed.setBias(9, 1.0);
    ed.setBias(0, 1.0);
    EXPECT_TRUE(sink->contains("[setBias]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置"));
    EXPECT_TRUE(sink->contains("[setBias]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置"));
    EXPECT_THROW(ed.setBias(1, -5.5), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(1, V{1.0}, V{100, 100}), ferrask::ValueError);
    EXPECT_THROW(ed.setDynamicBias(1, V{1.0}, V{-100}), ferrask::ValueError);
    EXPECT_THROW(ed.setMode(1, 300), ferrask::OverflowError);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(ed.state().modes[k], 0);
        EXPECT_EQ(ed.state().biases[k], 0);
        EXPECT_FALSE(ed.state().dynamic_biases[k]);
    }
}

TEST_F(EditorOld, WorkedExampleAndRepeatedCompiles) {
    ed.setDynamicBias(1, V{1.0, -1.0}, V{1000, 2000});
    ed.setDynamicBias(3, V{2.5}, V{1000});
    const fy::TimeTable expected = {{0, {{1, 104857}, {3, 262144}}}, {1000, {{1, -104858}}}, {3000, {}}};
    // Channel 3 ends at 1000, where channel 1 changes level, so that row names channel 1 alone;
    // the empty row at 3000 marks the end. The call leaves the sequences in place, so compile()
    // still finds them.
    EXPECT_EQ(ed.makeTimeTable(), expected);
    ASSERT_TRUE(ed.compile());
    const Bytes table = {0x00, 0x00, 0x00, 0x99, 0x99, 0x11, 0x00, 0x00, 0x34, 0x05, 0x00, 0xC0, 0x19, 0x00,
                         0xD0, 0x66, 0x66, 0x1E, 0x01, 0x00, 0xC0, 0x32, 0x00, 0xD0, 0x00, 0x00, 0xF0};
    EXPECT_EQ(ed.getMemroyContent(), table);
    // The settings stay: the same table again.
    ASSERT_TRUE(ed.compile());
    EXPECT_EQ(ed.getMemroyContent(), table);
    auto packets = ed.memroyContentIter();
    auto p = packets.next();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0], 0);
    EXPECT_EQ(slice(*p, 1, 28), table);
    EXPECT_FALSE(packets.next());

    ed.reset();
    // With no sequence left, compile() returns false and empties the previous table instead of
    // keeping it.
    EXPECT_FALSE(ed.compile());
    EXPECT_TRUE(ed.getMemroyContent().empty());
}

TEST_F(EditorOld, ASequenceOutlivesALaterStaticLevel) {
    ed.setDynamicBias(1, V{1.0}, V{100});
    ed.setBias(1, 0.5);
    EXPECT_EQ(ed.state().modes[0], 2);
    EXPECT_EQ(ed.state().biases[0], 52429);
    // compile() goes by the stored sequence, not by the mode, which is 2 by now. The static 52429
    // appears in none of the rows.
    ASSERT_TRUE(ed.compile());
    const std::vector<std::pair<int, std::int64_t>> expected = {{0, 0}, {1, 104857}, {12, 1}, {13, 2}, {15, 0}};
    EXPECT_EQ(ed.opt_table().opt_table(), expected);
}

TEST_F(EditorOld, RegisterFillAndPartialRewrites) {
    ed.reg();
    EXPECT_EQ(ed.getRegistryContent(), Bytes(86, 0));

    // Output off: sent as mode 0 whatever the stored mode; the level stays.
    ed.setBias(3, 1.0);
    ed.setOutput(3, false);
    ed.setMode(5, 1);
    ed.reg(5, 2, 10);
    // The three arguments land in byte 10, byte 8 and bytes 35 and 36, the last one low byte
    // first. Channel 3's level is at 11 + 3 * 2 = 17.
    Bytes p = ed.getRegistryContent();
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(slice(p, 17, 20), (Bytes{0x99, 0x99, 0x01}));
    EXPECT_EQ(p[10], 5);
    EXPECT_EQ(p[8], 2);
    EXPECT_EQ(slice(p, 35, 37), (Bytes{10, 0}));
    EXPECT_EQ(p[37], 0);

    ed.reg_without_compile(0, 0, 1);
    p = ed.getRegistryContent();
    EXPECT_EQ(p[10], 5);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(slice(p, 35, 37), (Bytes{0, 0}));
    EXPECT_EQ(p[37], 1);
    EXPECT_EQ(slice(p, 17, 20), (Bytes{0x99, 0x99, 0x01}));
    // Left-out arguments are written as zero, not kept, so byte 37 falls back from 1.
    ed.reg_without_compile();
    EXPECT_EQ(ed.getRegistryContent()[37], 0);
}

TEST_F(EditorOld, FieldsWiderThanTheirBytesAreRefusedUnwritten) {
    ed.setBias(1, 1.0);
    ed.reg(7, 1, 300);
    const Bytes before = ed.getRegistryContent();
    // A pending new level makes a partial write visible: if reg() copied the levels before
    // checking its arguments, bytes 11 to 13 would differ from `before`.
    ed.setBias(1, -1.0);
    EXPECT_THROW(ed.reg(256), ferrask::OverflowError);
    EXPECT_THROW(ed.reg(0, 256), ferrask::OverflowError);
    EXPECT_THROW(ed.reg(0, 0, 65536), ferrask::OverflowError);
    EXPECT_THROW(ed.reg(0, 0, 0, 256), ferrask::OverflowError);
    EXPECT_THROW(ed.reg(-1), ferrask::OverflowError);
    EXPECT_THROW(ed.reg_without_compile(-1), ferrask::OverflowError);
    EXPECT_THROW(ed.reg_without_compile(0, 0x10000), ferrask::OverflowError);
    EXPECT_EQ(ed.getRegistryContent(), before);
    ed.reg(255, 255, 65535, 255);
    const Bytes p = ed.getRegistryContent();
    EXPECT_EQ(p[10], 255);
    EXPECT_EQ(slice(p, 35, 37), (Bytes{0xFF, 0xFF}));
}

TEST_F(EditorOld, MemoryPacketsStartWithAddressZero) {
    EXPECT_FALSE(ed.memroyContentIter().next());
    // 85 steps: 257 words, two packets.
    ed.setDynamicBias(6, V(85, 1.0), V(85, 1000.0));
    // One NOP, 85 times a code, an OUTPUT and a DELAY, and one FINAL make 257 words. A packet
    // holds 256, so FINAL alone spills into the second.
    auto packets = ed.memroyContentIter();
    ASSERT_TRUE(ed.compile());  // compiled after the sequence was made: the packets carry it
    auto first = packets.next();
    auto second = packets.next();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(packets.next());
    EXPECT_EQ((*first)[0], 0);
    EXPECT_EQ((*second)[0], 0);
    EXPECT_EQ(slice(*second, 1, 4), (Bytes{0, 0, 0xF0}));
    EXPECT_EQ(slice(*second, 4, 769), Bytes(765, 0));
}

}  // namespace
