// The hardware-1.0 slow-DAC board against an emulated board in
// hardware-1.0 mode on UDP loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_yarro.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/udp_peer.hpp"
#include <ferrask/yarro/brondel.hpp>
#include <ferrask/yarro/brondel_old.hpp>

namespace fy = ferrask::yarro;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using V = std::vector<double>;
using Kind = ts::YarroPacketKind;

namespace {

// Hardware 1.0 takes no trigger count with a sequence; current hardware does.
template <class Board>
constexpr bool takesTriggerCount = requires(Board& b, std::span<const double> s) { b.setDynamicBias(1, s, s, 3); };
// The call inside the concept check depends on Board, so a class without a matching overload makes
// the constant false instead of breaking the build.
static_assert(!takesTriggerCount<fy::brondel_old>);
static_assert(takesTriggerCount<fy::brondel>);

class OldDacBoard : public yarro_test::BoardOnEmulator<fy::brondel_old> {
protected:
    OldDacBoard() : BoardOnEmulator("odac", "v6") {}
};

TEST_F(OldDacBoard, SettersSendNothingAndPlaySendsOneRegisterPacket) {
    board->setBias(3, 1.0);
    board->setOutput(2, false);
    board->setRunMode(5, 1);
    // Proving that nothing was sent means waiting a while for a packet that must not come; false
    // says that none arrived within 0.15 s.
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
    board->play();
    const auto got = exactly(1);
    EXPECT_EQ(got[0].kind, Kind::RegisterV1);
    EXPECT_EQ(got[0].data.size(), 86u);
    const auto ch = emu->channels();
    // Channels are numbered from 1 on the board and from 0 in this list, so channel 3 is entry 2.
    // The fields are mode, level and trigger count.
    EXPECT_EQ(ch[2], (ts::YarroChannelState{2, 104857, 0}));
    EXPECT_EQ(ch[4].mode, 1);
    const auto f = emu->v1Fields();
    EXPECT_EQ(f.delay, 0);
    EXPECT_EQ(f.readback, 0);
    EXPECT_EQ(f.cycles, 0);
    EXPECT_EQ(f.reset, 0);
    EXPECT_TRUE(sink->lines().empty());  // the board logs nothing of its own
}

TEST_F(OldDacBoard, PlaySendsMemoryPacketsFirstThenTheRegisterPacketWithItsFields) {
    board->setDynamicBias(2, V{1.0, -1.0}, V{1000, 2000});
    board->play(100, 2, 5);
    const auto got = exactly(2);
    EXPECT_EQ(got[0].kind, Kind::Memory);
    EXPECT_EQ(got[1].kind, Kind::RegisterV1);
    EXPECT_EQ(emu->memoryTag(), 0);
    // A program is one opening word, three words a step and one closing word, so two steps make 8.
    // The levels fit value × 104857.6 rounded down and kept in 20 bits: 1.0 gives 104857, and -1.0
    // gives 2^20 - 104858 = 0xE6666. Step lengths are divided by 40: 1000 gives 25 and 2000 gives
    // 50.
    const std::vector<ts::YarroWord> program = {{0, 0}, {2, 104857}, {12, 2}, {13, 25}, {2, 0xE6666}, {12, 2},
                                                {13, 50}, {15, 0}};
    EXPECT_EQ(emu->program(), program);
    const auto f = emu->v1Fields();
    EXPECT_EQ(f.delay, 100);
    EXPECT_EQ(f.readback, 2);
    EXPECT_EQ(f.cycles, 5);
    EXPECT_EQ(emu->channels()[1].mode, 1);

    // The sequence stays stored: the next play sends it again.
    board->play();
    // The count covers the whole test: two packets from the first play and two from this one, so
    // entry 2 is the first packet of the second play.
    EXPECT_EQ(exactly(4)[2].kind, Kind::Memory);
}

TEST_F(OldDacBoard, ReadbackRepeatsTheLastPlayAndGivesIntegerVersionAndRawCount) {
    board->setBias(3, 1.0);
    const auto r = board->readback();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, (std::variant<std::string, std::int64_t>{std::int64_t{3}}));
    EXPECT_EQ(std::get<fy::ReadbackResult::RawCount>(r->count), (fy::ReadbackResult::RawCount{10, 0, 0, 0}));
    const auto got = exactly(1);
    EXPECT_EQ(got[0].data[8], 1);
    EXPECT_EQ(got[0].data[37], 0);
    EXPECT_EQ(emu->channels()[2].bias, 0);  // the new level is not in it
}

TEST_F(OldDacBoard, SilentBoardGivesNothing) {
    // Fields left out of this initializer take their defaults, so the hardware generation has to
    // be named again next to `silent`.
    emu->setSettings({.hardware = ts::YarroHardware::V1, .silent = true});
    EXPECT_FALSE(board->readback(1, 0, 0.2));
    EXPECT_EQ(emu->readbackRequests(), 1u);
}

// Byte 37 carries the reset flag and byte 8 the readback mode. As a readback repeats the last
// register packet, the flag has to be cleared first, or the board would be reset a second time.
TEST_F(OldDacBoard, ResetThenReadbackClearsTheFlagAgain) {
    board->reset();
    ASSERT_TRUE(board->readback());
    const auto got = exactly(2);
    EXPECT_EQ(got[0].data[37], 1);
    EXPECT_EQ(got[0].data[8], 0);
    EXPECT_EQ(got[1].data[37], 0);
    EXPECT_EQ(got[1].data[8], 1);
    EXPECT_EQ(emu->resets(), 1u);
}

// Here resetYarro works on the stored settings alone, so the board keeps mode 2 until the next
// play carries the cleared channels to it.
TEST_F(OldDacBoard, ResetYarroClearsTheSettingsAndSendsNothing) {
    board->setBias(1, 2.0);
    board->play();
    exactly(1);
    EXPECT_EQ(emu->channels()[0].mode, 2);
    board->resetYarro();
    EXPECT_FALSE(emu->waitForCount(2, 0.15));
    board->play();
    exactly(2);
    EXPECT_EQ(emu->channels()[0], (ts::YarroChannelState{}));
}

// The stored sequence matters: play sends memory packets before the register packet, so the fields
// have to be checked before the first of them leaves. 256 is one more than a byte holds and 65536
// one more than two bytes hold.
TEST_F(OldDacBoard, RefusedFieldsSendNothing) {
    board->setDynamicBias(1, V{1.0}, V{100});
    EXPECT_THROW(board->play(256), ferrask::OverflowError);
    EXPECT_THROW(board->play(0, 0, 70000), ferrask::OverflowError);
    EXPECT_THROW(board->reg(0, -1, 0), ferrask::OverflowError);
    EXPECT_THROW(board->readback(1, 65536), ferrask::OverflowError);
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

TEST_F(OldDacBoard, PlayAndResetOnADeadTransportRaiseNamingTheBoard) {
    board->setDynamicBias(1, V{1.0}, V{100});
    board->close();
    // The plus sign turns each lambda into a plain function pointer; two lambdas have different
    // types and could not share one list.
    for (auto call : {+[](fy::brondel_old& b) { b.play(); }, +[](fy::brondel_old& b) { b.reset(); }}) {
        const std::string text = ts::errorText<ferrask::ConnectionError>([&] { call(*board); });
        EXPECT_TRUE(text.starts_with("Send packet to board-odac failed, because of ")) << text;
    }
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

}  // namespace
