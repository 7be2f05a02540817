// The current slow-DAC board against an emulated board on UDP loopback, and
// its readback paths on recorded transports.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.hpp"
#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_yarro.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/recording_transport.hpp"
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

class DacBoard : public yarro_test::BoardOnEmulator<fy::brondel> {
protected:
    DacBoard() : BoardOnEmulator("dac", "v4") {}
};

// With no sequence stored, play has no memory packet to send. The log carries one line for each
// packet sent, so the counts have to match what the emulated board received.
TEST_F(DacBoard, PlayWithoutSequencesSendsOnlyTheRegisterPacket) {
    board->play();
    const auto got = exactly(1);
    EXPECT_EQ(got[0].kind, Kind::Register);
    EXPECT_EQ(got[0].data.size(), 17u);
    EXPECT_EQ(sink->count("Send registry option to dac"), 1u);
    EXPECT_EQ(sink->count("Send memory option to dac"), 0u);
}

// On this board setDynamicBias plays at once, and the sequence is used up by that play. A later
// play sends just the register packet, so the memory line stays at one.
TEST_F(DacBoard, DynamicBiasSendsMemoryThenRegisterAndIsConsumed) {
    board->setDynamicBias(1, V{1.0, -1.0}, V{1000, 2000}, 4);
    auto got = exactly(2);
    EXPECT_EQ(got[0].kind, Kind::Memory);
    EXPECT_EQ(got[1].kind, Kind::Register);
    EXPECT_EQ(sink->count("Send memory option to dac"), 1u);
    EXPECT_EQ(sink->count("Send registry option to dac"), 1u);
    // The channel number appears in the level words and again as the value of the words that start
    // with 12. Two steps make 1 + 2 × 3 + 1 = 8 words.
    const std::vector<ts::YarroWord> program = {{0, 0}, {1, 104857}, {12, 1}, {13, 25}, {1, 0xE6666}, {12, 1},
                                                {13, 50}, {15, 0}};
    EXPECT_EQ(emu->program(), program);
    EXPECT_EQ(emu->memoryTag(), 1);
    // Mode 1, no fixed level, and the trigger count 4 given with the sequence.
    EXPECT_EQ(emu->channels()[0], (ts::YarroChannelState{1, 0, 4}));

    board->play();
    got = exactly(3);
    EXPECT_EQ(got[2].kind, Kind::Register);
    EXPECT_EQ(sink->count("Send memory option to dac"), 1u);
}

TEST_F(DacBoard, LongProgramsGoOutAsSeveralMemoryPacketsEachLogged) {
    // 85 steps: 257 words, two packets.
    board->setDynamicBias(2, V(85, 0.5), V(85, 1000.0));
    // 85 steps make 1 + 85 × 3 + 1 = 257 words, which spill into a second memory packet. The
    // register packet has to come last, after the whole program is on the board.
    const auto got = exactly(3);
    EXPECT_EQ(got[0].kind, Kind::Memory);
    EXPECT_EQ(got[1].kind, Kind::Memory);
    EXPECT_EQ(got[2].kind, Kind::Register);
    EXPECT_EQ(sink->count("Send memory option to dac"), 2u);
    EXPECT_EQ(emu->memoryPackets(), 2u);
    EXPECT_EQ(emu->program().size(), 257u);
    EXPECT_EQ(emu->memoryTag(), 2);
}

// Each setter sends one register packet, so the total rises by one per call. Levels are cut down
// to whole steps: 1.5 × 104857.6 = 157286.4 gives 157286. Called without a level, setBias sets 0.
TEST_F(DacBoard, SettersPlayAtOnce) {
    board->setBias(3, 1.5);
    exactly(1);
    EXPECT_EQ(emu->channels()[2], (ts::YarroChannelState{2, 157286, 0}));
    board->setBias(3);
    exactly(2);
    EXPECT_EQ(emu->channels()[2], (ts::YarroChannelState{2, 0, 0}));
    board->setOutput(3, false);
    exactly(3);
    EXPECT_EQ(emu->channels()[2].mode, 0);
    board->setRunMode(6, 1);
    exactly(4);
    EXPECT_EQ(emu->channels()[5].mode, 1);
    board->setOutput(2);  // on: the mode stays, the register packet goes out
    EXPECT_EQ(exactly(5)[4].data[0], 6);
}

// A wrong channel is skipped with a log line, unlike a wrong level, which throws. The board is
// fresh, so 17 zero bytes show that the call stored nothing, and the play that ends a setter still
// takes place.
TEST_F(DacBoard, AChannelOutOfRangeIsLoggedAndTheBoardStillPlays) {
    board->setRunMode(9, 1);
    const auto got = exactly(1);
    EXPECT_EQ(got[0].kind, Kind::Register);
    EXPECT_EQ(got[0].data, Bytes(17, 0));
    EXPECT_TRUE(sink->contains("[setMode]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置"));
}

// Setters play at once, so their arguments have to be checked before anything is sent. The second
// call has one level for two lengths. Unlike the hardware-1.0 class, readback refuses its fields
// with a ValueError and not an OverflowError.
TEST_F(DacBoard, RefusedLevelsSendNothing) {
    EXPECT_THROW(board->setBias(1, 6.0), ferrask::ValueError);
    EXPECT_THROW(board->setDynamicBias(1, V{1.0}, V{10, 10}), ferrask::ValueError);
    EXPECT_THROW(board->readback(256), ferrask::ValueError);
    EXPECT_THROW(board->readback(1, -1), ferrask::ValueError);
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

TEST_F(DacBoard, ReadbackReturnsVersionTextAndCount) {
    const auto r = board->readback();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (fy::ReadbackResult{std::string("3"), std::int64_t{10}}));
    const auto got = exactly(1);
    EXPECT_EQ(got[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0}));

    // Both values test the unsigned reading: 200 does not fit a signed byte, and 0xFFFFFFFF would
    // turn into -1 in a signed 32-bit integer.
    emu->setSettings({.version = 200, .count = 0xFFFFFFFF});
    const auto big = board->readback(2, 0x1234, 0.3);
    EXPECT_FALSE(big);  // mode 2 waits for triggers the emulated board never sees
    // The request is 7 bytes: the reset flag, the second argument with its low byte first (0x1234
    // as 0x34, 0x12), then the readback mode.
    EXPECT_EQ(exactly(2)[1].data, (Bytes{0, 0x34, 0x12, 2, 0, 0, 0}));
    const auto r2 = board->readback();
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, (fy::ReadbackResult{std::string("200"), std::int64_t{0xFFFFFFFF}}));
}

TEST_F(DacBoard, SilentBoardGivesNoResultAfterTheTimeout) {
    emu->setSettings({.silent = true});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(board->readback(1, 0, 0.2));
    // The lower bound of 0.15 s proves that the call waited for a reply; it sits a little under
    // the 0.2 s timeout to leave room for timer slack.
    EXPECT_GE(ts::secondsSince(t0), 0.15);
    EXPECT_EQ(emu->readbackRequests(), 1u);
}

// Byte 0 is the reset flag. The readback has to send it as 0, or reading back would reset the
// board once more. On this board resetYarro does send a packet, with the flag set again.
TEST_F(DacBoard, AReadbackAfterAResetDoesNotResetAgain) {
    board->reset();
    ASSERT_TRUE(board->readback());
    const auto got = exactly(2);
    EXPECT_EQ(got[0].data[0], 1);
    EXPECT_EQ(got[1].data, (Bytes{0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(emu->resets(), 1u);
    EXPECT_EQ(sink->count("Send reset option to dac"), 1u);

    board->resetYarro();
    const auto again = exactly(3);
    EXPECT_EQ(again[2].data[0], 1);
    EXPECT_EQ(sink->count("Send reset option to dac"), 2u);
}

TEST_F(DacBoard, ALateReplyToAnEarlierRequestIsNotTaken) {
    // The reply is held back for 0.3 s and the readback gives up after 0.1 s, so this answer
    // arrives with no call waiting for it.
    emu->setSettings({.version = 1, .reply_delay_s = 0.3});
    EXPECT_FALSE(board->readback(1, 0, 0.1));
    // The late reply (version 1) reaches the host while nobody waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    emu->setSettings({.version = 2});
    // A readback that took the first datagram queued on its socket would return version 1 here.
    // Leaving out the delay above puts it back to its default, so the new reply can arrive in
    // time.
    const auto r = board->readback(1, 0, 0.5);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<std::string>(r->version), "2");
}

TEST_F(DacBoard, EveryOperationOnADeadTransportRaisesNamingTheBoard) {
    struct Case {
        const char* name;
        std::function<void(fy::brondel&)> call;
    };
    const Case cases[] = {
        {"play", [](fy::brondel& b) { b.play(); }},
        {"reset", [](fy::brondel& b) { b.reset(); }},
        {"setOutput", [](fy::brondel& b) { b.setOutput(1, false); }},
        {"setBias", [](fy::brondel& b) { b.setBias(1, 1.0); }},
        {"setDynamicBias", [](fy::brondel& b) { b.setDynamicBias(1, V{1.0, -1.0}, V{1000, 2000}, 2); }},
        {"setRunMode", [](fy::brondel& b) { b.setRunMode(2, 1); }},
    };
    // One closed board serves all the cases, so every call has to fail anew and may not rely on
    // the failure of the one before.
    board->close();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, the failure line of the previous case would satisfy the check below.
        sink->clear();
        const std::string text = ts::errorText<ferrask::ConnectionError>([&] { c.call(*board); });
        EXPECT_TRUE(text.starts_with("Send packet to board-dac failed, because of ")) << text;
        EXPECT_TRUE(sink->contains("Send packet to board-dac failed"));
        EXPECT_FALSE(sink->contains(" option to dac")) << "a packet that never left is not reported sent";
    }
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

// A reply needs five bytes: one for the version and four for the count, low byte first, so 1, 2,
// 3, 4 reads as 0x04030201. Four bytes give nothing, and bytes after the fifth are ignored.
TEST(DacReadback, ShortRepliesGiveNothing) {
    EXPECT_FALSE(fy::brondel::parseReadback(Bytes{3, 10, 0, 0}));
    EXPECT_EQ(fy::brondel::parseReadback(Bytes{3, 0x0A, 0, 0, 0}),
              (fy::ReadbackResult{std::string("3"), std::int64_t{10}}));
    EXPECT_EQ(fy::brondel::parseReadback(Bytes{0, 1, 2, 3, 4, 9, 9}),
              (fy::ReadbackResult{std::string("0"), std::int64_t{0x04030201}}));
}

// Readback on recorded transports: the RPC path and a short reply.
class RecordedDac : public ::testing::Test {
protected:
    // The configuration is global to the process. The entry for the board has to stand there
    // before a test constructs one.
    void SetUp() override {
        auto& cfg = fp::config();
        cfg.version = "v4";
        cfg.ospel = "eth-test";
        fp::BoardSettings s;
        s.mac = "00:0a:35:00:00:07";
        cfg.boards["dac"] = s;
        log->addHandler(sink);
    }
    // Puts the defaults back, so that the entry for this board does not leak into later tests of
    // the same program.
    void TearDown() override { fp::config() = fp::Config{}; }
    // The socket type is written before the board is built, because it decides which transport the
    // factory is asked for. The recorder then keeps that transport as `last`, through which a test
    // sets replies and reads what was sent.
    std::unique_ptr<fy::brondel> make(const char* socket_type) {
        fp::config().boards["dac"].socket_type = socket_type;
        return std::make_unique<fy::brondel>("dac", Options{{"logger", log}}, rec.factory());
    }

    ts::RecordingFactory rec;
    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("dac-rec", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
};

TEST_F(RecordedDac, RpcReadbackRegistersThenSendsWithTheServiceWait) {
    auto board = make("pivrane");
    // The call list and the reply queue belong to the receive-and-send transport. The cast gives
    // null if the board asked for another sort, and the assert stops the test before it is used.
    auto* t = dynamic_cast<ts::RecordingRecvSendTransport*>(rec.last);
    ASSERT_NE(t, nullptr);
    t->replies.push_back(ts::EmulatedYarro::reply(5, 7));
    const auto r = board->readback(1, 0, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (fy::ReadbackResult{std::string("5"), std::int64_t{7}}));
    ASSERT_EQ(t->recv_send_calls.size(), 1u);
    const auto& call = t->recv_send_calls[0];
    EXPECT_EQ(call.payload, (Bytes{0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(call.type_len, 70);
    EXPECT_EQ(call.batch_size, 1);
    // The caller asked for 5 seconds, but the request carries 3.0: the wait handed to the service
    // does not follow the argument.
    EXPECT_EQ(call.timeout, 3.0);
    EXPECT_EQ(call.total, 1);
    EXPECT_TRUE(t->sent.empty());  // the service sends it
    // The one queued reply has been used up, so a second readback finds none and gives an empty
    // result.
    EXPECT_FALSE(board->readback());
}

TEST_F(RecordedDac, AReplyTooShortForItsFieldsGivesNothingAndAWarning) {
    auto board = make("capture");
    // Four bytes, one short of the version and the four count bytes. The request itself still goes
    // out once, so it is the reply that is refused.
    rec.last->batch_override = ferrask::infrastructure::RecvBatch{{Bytes{3, 10, 0, 0}}, 1};
    EXPECT_FALSE(board->readback());
    EXPECT_TRUE(sink->contains("too short"));
    ASSERT_EQ(rec.last->sent.size(), 1u);
}

// play() hands each packet to the transport and then logs its line, before
// the next packet goes out: the memory packets' lines come before the
// register packet is sent. A refused packet raises after the lines of the
// packets that went out.
TEST_F(RecordedDac, PlaySendsAndLogsPacketByPacket) {
    fp::config().boards["dac"].socket_type = "capture";
    const V levels(85, 0.5), lengths(85, 1000.0);  // two memory packets
    fy::brondel board("dac", Options{{"logger", log}}, rec.factory());
    // Keeps the lines that report a packet as sent and leaves out others, such as the failure
    // line.
    const auto sentLines = [&] {
        std::vector<std::string> out;
        for (const auto& l : sink->lines())
            if (l.find(" option to dac") != std::string::npos) out.push_back(l);
        return out;
    };
    // Before each send: its size and the lines logged so far.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> seen;
    // The hook runs before the packet counts as sent, so the lines stored with a size are those of
    // the packets before it.
    rec.last->on_send = [&](std::span<const std::uint8_t> p) { seen.emplace_back(p.size(), sentLines()); };

    board.setDynamicBias(1, levels, lengths);
    const std::string memory = "INFO Send memory option to dac";
    const std::string registry = "INFO Send registry option to dac";
    // Both memory packets are 769 bytes, however the 257 words are split between them. The first
    // leaves with no line logged, the second after one, and the register packet of 17 bytes after
    // two.
    const std::vector<std::pair<std::size_t, std::vector<std::string>>> expected = {
        {769, {}}, {769, {memory}}, {17, {memory, memory}}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{memory, memory, registry}));

    const char* lost = "Send packet to board-dac failed, because of link down";
    // Packet 2 is the second memory packet and packet 3 the register packet, so both places after
    // the first success are tried.
    for (std::size_t failing : {2u, 3u}) {
        SCOPED_TRACE(failing);
        sink->clear();
        std::size_t tries = 0;
        // An error stays set once the hook has set it. Without this reset the round for packet 3
        // would already fail at its first packet.
        rec.last->send_error.reset();
        rec.last->on_send = [&](std::span<const std::uint8_t>) {
            if (++tries == failing) rec.last->send_error = "link down";
        };
        ts::expectError<ferrask::ConnectionError>([&] { board.setDynamicBias(1, levels, lengths); }, lost);
        EXPECT_EQ(tries, failing);
        // One line for each packet before the refused one: one line when packet 2 fails, two when
        // packet 3 fails.
        EXPECT_EQ(sentLines(), std::vector<std::string>(failing - 1, memory));
    }
}

// Both hardware generations stop at the first packet the transport
// refuses: a two-packet program whose first packet is lost sends neither
// its second packet nor the register packet behind it.
TEST_F(RecordedDac, NothingFollowsALostPacket) {
    fp::config().boards["dac"].socket_type = "capture";
    const V levels(85, 0.5), lengths(85, 1000.0);  // two memory packets
    std::size_t tries = 0;
    // Arms the transport made last, so it has to be called after the board under test is built.
    // Setting the error inside the hook makes packet n itself fail, and `tries` shows whether
    // another one was attempted after it.
    auto failAt = [&](std::size_t n) {
        tries = 0;
        rec.last->on_send = [&, n](std::span<const std::uint8_t>) {
            if (++tries == n) rec.last->send_error = "link down";
        };
    };
    const char* lost = "Send packet to board-dac failed, because of link down";

    fy::brondel current("dac", Options{{"logger", log}}, rec.factory());
    // The first memory packet is refused: one attempt, nothing recorded as sent and no line that
    // claims otherwise.
    failAt(1);
    ts::expectError<ferrask::ConnectionError>([&] { current.setDynamicBias(1, levels, lengths); }, lost);
    EXPECT_EQ(tries, 1u);
    EXPECT_TRUE(rec.last->sent.empty());
    EXPECT_FALSE(sink->contains("Send memory option"));

    fy::brondel_old old("dac", Options{{"logger", log}}, rec.factory());
    // On the hardware-1.0 board this call just stores the sequence. Packets start with play, so
    // the hook can still be armed in between.
    old.setDynamicBias(1, levels, lengths);
    // This time the second memory packet is refused. The first has gone out by then, and the
    // register packet that would start the half-loaded program must not follow.
    failAt(2);
    ts::expectError<ferrask::ConnectionError>([&] { old.play(); }, lost);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(rec.last->sent.size(), 1u) << "the first memory packet only";
}

}  // namespace
