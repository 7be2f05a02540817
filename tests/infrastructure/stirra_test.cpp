// The frame header, and stirra on a veth test wire: what leaves, what is
// taken as a reply, what is dropped (and logged why), time-outs and batches,
// the forwarding wrap, closing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/infrastructure/stirra.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/receive_pace.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/wire_ready.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

using ts::bytesOf;
Bytes slice(const Bytes& b, std::size_t from, std::size_t len) { return Bytes(b.begin() + from, b.begin() + from + len); }
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
}

}  // namespace

// ---- frame header ------------------------------------------------------------

TEST(FrameHeader, LengthFieldAndAddresses) {
    const Bytes dst{1, 2, 3, 4, 5, 6};
    const Bytes src{0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    struct Case {
        std::size_t n;
        Bytes length;
    };
    for (const auto& c : std::vector<Case>{{1, {0x00, 0x01}}, {70, {0x00, 0x46}}, {1500, {0x05, 0xdc}},
                                           {65535, {0xff, 0xff}}}) {
        const Bytes frame = fi::buildFrame(dst, src, Bytes(c.n, 0x5a));
        ASSERT_EQ(frame.size(), 14 + c.n);
        EXPECT_EQ(slice(frame, 0, 6), dst);
        EXPECT_EQ(slice(frame, 6, 6), src);
        EXPECT_EQ(slice(frame, 12, 2), c.length) << c.n;
        EXPECT_EQ(frame.back(), 0x5a);
    }
    EXPECT_THROW(fi::frameHeader(dst, src, 65536), ferrask::OverflowError);
    // Addresses are fitted to 6 bytes: zero-filled at the end, or cut.
    const auto h = fi::frameHeader(Bytes{1, 2, 3, 4}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 0);
    EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{1, 2, 3, 4, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(FrameHeader, SplitNeverReadsPastTheFrame) {
    struct Case {
        std::size_t size;
        std::size_t dst, src, type, payload;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 0, 0, 0},
                                           {5, 5, 0, 0, 0},
                                           {12, 6, 6, 0, 0},
                                           {13, 6, 6, 1, 0},
                                           {14, 6, 6, 2, 0},
                                           {60, 6, 6, 2, 46}}) {
        const Bytes frame = counting(c.size);
        const auto v = fi::splitFrame(frame);
        EXPECT_EQ(v.dst.size(), c.dst) << c.size;
        EXPECT_EQ(v.src.size(), c.src) << c.size;
        EXPECT_EQ(v.type.size(), c.type) << c.size;
        EXPECT_EQ(v.payload.size(), c.payload) << c.size;
        if (c.payload) {
            EXPECT_EQ(v.payload[0], 15);
        }
    }
}

TEST(FrameHeader, PacketTypeRange) {
    EXPECT_EQ(fi::packetType(70), (fi::PacketType{0x00, 0x46}));
    EXPECT_EQ(fi::packetType(65535), (fi::PacketType{0xff, 0xff}));
    EXPECT_THROW(fi::packetType(-1), ferrask::OverflowError);
    EXPECT_THROW(fi::packetType(65536), ferrask::OverflowError);
}

// ---- construction without a wire ---------------------------------------------

TEST(Stirra, RefusesOtherSystemsAfterTheInterfaceCheck) {
    fi::OspelSystem sys = fi::OspelSystem::host();
    sys.os_name = [] { return std::string("darwin"); };
    ts::expectError<ferrask::SystemError>([&] { fi::stirra s(Bytes(6, 1), "lo", {}, sys); }, "未适配的操作系统:darwin");
    // The interface is looked up first, on every system.
    ts::expectError<ferrask::ValueError>([&] { fi::stirra s(Bytes(6, 1), "no-such-if0", {}, sys); }, "网络设备状态异常");
}

// ---- on the wire ---------------------------------------------------------------

namespace {

class StirraWire : public ts::WireTest {
protected:
    void SetUp() override {
        WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string name = std::string("stirra_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        logger_ = std::make_shared<ferrask::platform::Logger>(name, ferrask::platform::levels::debug);
        sink_ = std::make_shared<ferrask::platform::CaptureSink>();
        logger_->addHandler(sink_);
        board_ = bytesOf(wire().peerEnd().mac);
        host_ = bytesOf(wire().hostEnd().mac);
    }
    void TearDown() override {
        ferrask::platform::config() = ferrask::platform::Config{};
        WireTest::TearDown();
    }

    std::unique_ptr<fi::stirra> open(double timeout = 0.3, std::optional<Bytes> board = std::nullopt) {
        return std::make_unique<fi::stirra>(board.value_or(board_), wire().hostEnd().name,
                                            Options{{"logger", logger_}, {"timeout", timeout}});
    }

    // A reply as the board sends it: to the host's MAC, from the board's.
    void reply(std::uint16_t type, const Bytes& payload, std::size_t pad_to = 0) {
        wire().peer().send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, type, payload, pad_to));
    }
    // The next frame the host sent, as the board sees it; a generous wait,
    // which only a missing frame uses up.
    std::optional<Bytes> sentByHost(std::chrono::milliseconds wait = 10s) {
        const auto host = wire().hostEnd().mac;
        return wire().peer().recvMatching(
            [&](std::span<const std::uint8_t> f) { return f.size() >= 12 && std::equal(host.begin(), host.end(), f.begin() + 6); },
            wait);
    }
    bool logged(const std::string& line) { return sink_->contains(line); }
    // A new transport whose member time-out (a minute) is not the one a
    // receive given its own applies, its log cleared.
    std::unique_ptr<fi::stirra> fresh() {
        sink_->clear();
        return open(60.0);
    }

    std::shared_ptr<ferrask::platform::Logger> logger_;
    std::shared_ptr<ferrask::platform::CaptureSink> sink_;
    Bytes board_, host_;
};

}  // namespace

TEST_F(StirraWire, SendsOneFramePerPayload) {
    auto s = open();
    for (std::size_t n : {1u, 70u, 1500u, 4082u}) {
        const Bytes payload = counting(n);
        s->send(payload);
        const auto frame = sentByHost();
        ASSERT_TRUE(frame) << n;
        ASSERT_EQ(frame->size(), 14 + n);
        EXPECT_EQ(slice(*frame, 0, 6), board_);
        EXPECT_EQ(slice(*frame, 6, 6), host_);
        EXPECT_EQ(slice(*frame, 12, 2), (Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
        EXPECT_EQ(slice(*frame, 14, n), payload);
    }
    // The one-byte case exactly, as the board reads it.
    s->send(Bytes{0xab});
    EXPECT_EQ(sentByHost(), (Bytes{0x02, 0xfe, 0, 0, 0, 0x02, 0x02, 0xfe, 0, 0, 0, 0x01, 0x00, 0x01, 0xab}));
    // Nothing at all for an empty payload; an oversized one fails before sending.
    s->send(Bytes{});
    EXPECT_THROW(s->send(Bytes(65536, 1)), ferrask::OverflowError);
    EXPECT_FALSE(sentByHost(150ms));
}

TEST_F(StirraWire, PaddedReplyComesBackWithItsPadding) {
    auto s = open();
    reply(4, Bytes{1, 2, 3, 4}, 60);
    const auto got = s->recv_by_type(4);
    ASSERT_TRUE(got);
    Bytes expected(46, 0);
    std::copy_n(Bytes{1, 2, 3, 4}.begin(), 4, expected.begin());
    EXPECT_EQ(*got, expected);
    EXPECT_TRUE(logged("DEBUG The given type packet is captured"));
}

TEST_F(StirraWire, TypedReceiveSkipsOtherTypes) {
    auto s = open();
    reply(5, counting(5));
    reply(7, counting(7));
    const auto got = s->recv_by_type(7);
    EXPECT_EQ(got, counting(7));
    EXPECT_TRUE(logged("DEBUG The received packet has a wrong packet type, continue"));
    // recv() hands out the raw type bytes.
    reply(0x0102, counting(3));
    std::optional<fi::StirraFrame> frame;
    for (int i = 0; i < 10 && !frame; ++i) frame = s->recv(5.0);  // the peer's own copy is dropped first
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, (Bytes{0x01, 0x02}));
    EXPECT_EQ(frame->payload, counting(3));
}

TEST_F(StirraWire, DropsWhatIsNotAReplyAndSaysWhy) {
    auto s = open();
    // The host's own frame to the board comes back on the receive socket.
    s->send(Bytes{9});
    // A broadcast "reply".
    wire().peer().send(ts::ethFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, wire().peerEnd().mac, 1, Bytes{9}));
    // A reply from another MAC: kept out by the socket filter.
    wire().peer().send(ts::ethFrame(wire().hostEnd().mac, {0x02, 0xfe, 0, 0, 0, 0x77}, 1, Bytes{9}));
    EXPECT_FALSE(s->recv_by_type(1, 0.2));
    EXPECT_EQ(sink_->count("DEBUG Received a packet not for this connection"), 1u);  // the broadcast
    EXPECT_TRUE(logged("WARNING recvByType timeout: 0.2s"));
    EXPECT_FALSE(logged("The given type packet is captured"));
}

TEST_F(StirraWire, ReplyOnAnotherInterfaceIsDropped) {
    ts::WireSettings second;
    second.host_name = "fkhost2";
    second.peer_name = "fkpeer2";
    second.host_mac = {0x02, 0xfe, 0, 0, 1, 0x01};
    second.peer_mac = {0x02, 0xfe, 0, 0, 1, 0x02};
    const auto [host2, peer2_end] = wire().addPair(second);
    ts::WirePeer peer2(wire().ns(), peer2_end);
    // Otherwise the new pair might drop the frame and prove nothing.
    ts::awaitCarrying(wire().ns(), peer2_end, host2);
    auto s = open();
    // Addressed exactly like a reply, but it arrives on fkhost2: the receive
    // socket, bound to fkhost, never sees it.
    peer2.send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, 1, Bytes{7}));
    EXPECT_FALSE(s->recv_by_type(1, 0.2));
    EXPECT_FALSE(logged("DEBUG Received a packet"));
}

TEST_F(StirraWire, TrafficOfOtherHostsNeverFillsTheReceiveBuffer) {
    // Far more than a socket buffer holds, sent while no receive runs: on a
    // second interface, and on the board's interface from another MAC.
    ts::WireSettings second;
    second.host_name = "fkhost2";
    second.peer_name = "fkpeer2";
    second.host_mac = {0x02, 0xfe, 0, 0, 1, 0x01};
    second.peer_mac = {0x02, 0xfe, 0, 0, 1, 0x02};
    const auto [host2, peer2_end] = wire().addPair(second);
    ts::WirePeer peer2(wire().ns(), peer2_end);
    // Otherwise the new pair might drop the traffic and prove nothing.
    ts::awaitCarrying(wire().ns(), peer2_end, host2);
    auto s = open();
    const ts::MacAddress stranger{0x02, 0xfe, 0, 0, 0, 0x77};
    const Bytes bulk(1400, 0xEE);
    for (int i = 0; i < 3000; ++i) {
        peer2.send(ts::ethFrame(second.host_mac, second.peer_mac, static_cast<std::uint16_t>(bulk.size()), bulk));
        wire().peer().send(ts::ethFrame(wire().hostEnd().mac, stranger, static_cast<std::uint16_t>(bulk.size()), bulk));
    }
    for (std::uint8_t i = 1; i <= 5; ++i) reply(4, Bytes(4, i), 60);
    const auto batch = s->recv_batch_by_type(4, 5, 0.3);
    EXPECT_EQ(batch.count, 5);
    EXPECT_FALSE(logged("WARNING"));
}

TEST_F(StirraWire, OwnOutgoingFrameIsNeverAReply) {
    // A board configured with the interface's own MAC: the host's outgoing
    // frame carries exactly the reply's addresses and type.
    auto s = open(0.3, host_);
    s->send(Bytes{1});
    EXPECT_FALSE(s->recv_by_type(1, 0.2));
    EXPECT_TRUE(logged("DEBUG Received a packet not for this connection"));
}

TEST_F(StirraWire, OversizedFrameIsSkippedNotCut) {
    auto s = open();
    reply(5000 - 14, counting(5000 - 14));
    reply(4082, counting(4082));  // exactly fills the 4096-byte buffer
    EXPECT_EQ(s->recv_by_type(4082), counting(4082));
    EXPECT_TRUE(logged("WARNING Dropped a frame longer than the 4096-byte receive buffer (5000 bytes)"));
    // Never handed out cut short under its own type.
    reply(5000 - 14, counting(5000 - 14));
    EXPECT_FALSE(s->recv_by_type(5000 - 14, 0.2));
}

TEST_F(StirraWire, TimeOuts) {
    auto s = open(0.2);
    // The member time-out applies when none is given; the call ends near it.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->recv_by_type(3));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(logged("WARNING recvByType timeout: 0.2s"));
    // A negative time-out gives up before reading: the queued reply stays.
    reply(3, counting(3));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s->recv_by_type(3, -1.0));
    EXPECT_TRUE(logged("WARNING recvByType timeout: -1s"));
    EXPECT_EQ(s->recv_by_type(3, 0.3), counting(3));
    // A whole-number time-out prints without a fraction.
    EXPECT_FALSE(s->recv_by_type(3, 1.0 - 1.0));
    EXPECT_TRUE(logged("WARNING recvByType timeout: 0s"));
    EXPECT_THROW(s->recv_by_type(65536, 0.1), ferrask::OverflowError);
}

TEST_F(StirraWire, BatchReceive) {
    auto s = open(0.25);
    for (int i = 1; i <= 3; ++i) {
        reply(4, Bytes(4, static_cast<std::uint8_t>(i)));
        reply(6, Bytes(6, 0xee));  // another type: skipped
    }
    const auto full = s->recv_batch_by_type(4, 3);
    EXPECT_EQ(full.count, 3);
    EXPECT_EQ(full.payloads, (std::vector<Bytes>{Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)}));
    EXPECT_FALSE(logged("WARNING"));

    reply(4, Bytes(4, 8));
    reply(4, Bytes(4, 9));
    const auto short_batch = s->recv_batch_by_type(4, 3, 0.2);
    EXPECT_EQ(short_batch.count, 2);
    EXPECT_EQ(short_batch.payloads, (std::vector<Bytes>{Bytes(4, 8), Bytes(4, 9)}));
    const auto lines = sink_->lines();
    std::vector<std::string> warnings;
    for (const auto& l : lines) {
        if (l.rfind("WARNING", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING recvByType timeout: 0.2s",
                                                  "WARNING 3 pkts should be captured, but only 2 captured"}));

    // Described by its owner, the transport names its peer after both lines.
    s->describePeer("board \"adc\" with MAC 02:fe:00:00:00:02");
    sink_->clear();
    reply(4, Bytes(4, 7));
    EXPECT_EQ(s->recv_batch_by_type(4, 2, 0.2).count, 1);
    const std::string named = "; board \"adc\" with MAC 02:fe:00:00:00:02";
    warnings.clear();
    for (const auto& l : sink_->lines()) {
        if (l.rfind("WARNING", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING recvByType timeout: 0.2s" + named,
                                                  "WARNING 2 pkts should be captured, but only 1 captured" + named}));

    EXPECT_EQ(s->recv_batch_by_type(4, 0).count, 0);
}

TEST_F(StirraWire, LargeBurstsAreKeptWholeAndInOrder) {
    // The receive ring holds far more than the system's default socket
    // buffer (under a hundred such frames): a burst queued before the
    // receive starts survives. The time-out only has to outlast the gaps
    // between bursts on a busy machine: the receive ends at the last frame.
    auto s = open(10.0);
    constexpr int kBurst = 1000;
    const auto send = [&](int first) {
        Bytes payload(1026);
        for (int i = first; i < first + kBurst; ++i) {
            payload[0] = static_cast<std::uint8_t>(i);
            payload[1] = static_cast<std::uint8_t>(i >> 8);
            payload[1025] = static_cast<std::uint8_t>(~i);
            reply(1026, payload);
        }
    };
    send(0);  // queued before the receive
    // Two more bursts while it runs.
    std::thread board([&] {
        std::this_thread::sleep_for(100ms);
        send(kBurst);
        std::this_thread::sleep_for(100ms);
        send(2 * kBurst);
    });
    fi::RecvBatch batch;
    s->recv_batch_into(batch, 1026, 3 * kBurst);
    board.join();
    ASSERT_EQ(batch.count, 3 * kBurst);
    for (int i = 0; i < 3 * kBurst; ++i) {
        const auto p = batch.payloads[static_cast<std::size_t>(i)];
        ASSERT_EQ(p.size(), 1026u);
        ASSERT_EQ(p[0] | (p[1] << 8), i) << i;
        ASSERT_EQ(p[1025], static_cast<std::uint8_t>(~i)) << i;
    }
    EXPECT_FALSE(logged("WARNING"));
}

namespace {

// A payload of `size` bytes (at least 3) that carries `seq` at both ends.
Bytes numbered(int seq, std::size_t size) {
    Bytes p = counting(size);
    p[0] = static_cast<std::uint8_t>(seq);
    p[1] = static_cast<std::uint8_t>(seq >> 8);
    p[size - 1] = static_cast<std::uint8_t>(~seq);
    return p;
}

}  // namespace

TEST_F(StirraWire, RingWrapsAndBatchesSpanItsBlocks) {
    // The smallest ring: two blocks. Eight rounds of 30 frames go round it
    // about four times, and most batches start in one block and end in the
    // next. Each reply fills a whole slot (4096-byte frame), so a slot placed
    // wrongly at a block's end would cut or mix it up. Between the replies,
    // frames the filters drop: another packet type and a broadcast (both
    // reach the ring and are skipped there), another host's (kept out by the
    // socket filter) and the host's own request.
    auto s = std::make_unique<fi::stirra>(board_, wire().hostEnd().name,
                                          Options{{"logger", logger_}, {"receive_buffer", std::int64_t{1}}});
    constexpr std::size_t kSize = 4082;
    constexpr int kPerRound = 25;
    const ts::MacAddress broadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const ts::MacAddress stranger{0x02, 0xfe, 0, 0, 0, 0x77};
    int seq = 0;
    fi::RecvBatch batch;
    for (int round = 0; round < 8; ++round) {
        const int first = seq;
        for (int i = 0; i < kPerRound; ++i) {
            reply(kSize, numbered(seq++, kSize));
            if (i % 5 == 0) reply(6, Bytes(6, 0xEE));
            if (i % 5 == 1) wire().peer().send(ts::ethFrame(broadcast, wire().peerEnd().mac, kSize, numbered(9999, kSize)));
            if (i % 5 == 2) wire().peer().send(ts::ethFrame(wire().hostEnd().mac, stranger, kSize, numbered(9999, kSize)));
            if (i % 5 == 3) s->send(numbered(9999, kSize));
        }
        s->recv_batch_into(batch, kSize, kPerRound, 5.0);
        ASSERT_EQ(batch.count, kPerRound) << "round " << round;
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_EQ(Bytes(batch.payloads[static_cast<std::size_t>(i)].begin(), batch.payloads[static_cast<std::size_t>(i)].end()),
                      numbered(first + i, kSize))
                << "round " << round;
        }
    }
    EXPECT_EQ(sink_->count("DEBUG Received a packet not for this connection"), 8u * kPerRound / 5);
    EXPECT_FALSE(logged("WARNING"));
}

TEST_F(StirraWire, ConsumerSlowerThanABlockLosesNothing) {
    // Four blocks of ring. Three blocks' worth of replies wait before the
    // receive starts; then each receive takes one block's worth and only
    // after it the board sends the next block's: more than a block is always
    // pending, never more than the ring holds.
    const std::int64_t ring = 4 * static_cast<std::int64_t>(fi::stirra::kRingBlock);
    const int block = static_cast<int>(fi::stirra::kSlotsPerBlock);
    auto s = std::make_unique<fi::stirra>(board_, wire().hostEnd().name,
                                          Options{{"logger", logger_}, {"receive_buffer", ring}});
    constexpr std::size_t kSize = 1026;
    int sent = 0;
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i) reply(kSize, numbered(sent++, kSize));
    };
    send(3 * block);
    int taken = 0;
    fi::RecvBatch batch;
    for (int round = 0; round < 6; ++round) {
        s->recv_batch_into(batch, kSize, block, 5.0);
        ASSERT_EQ(batch.count, block) << "round " << round;
        for (const auto p : batch.payloads) ASSERT_EQ(Bytes(p.begin(), p.end()), numbered(taken++, kSize));
        send(block);
    }
    // The rest one frame at a time, the slowest way.
    while (taken < sent) {
        const auto p = s->recv_by_type(kSize, 5.0);
        ASSERT_TRUE(p) << taken;
        ASSERT_EQ(*p, numbered(taken++, kSize));
    }
    EXPECT_FALSE(logged("WARNING"));
}

TEST_F(StirraWire, FramesThatFindTheRingFullAreCounted) {
    // Two blocks of ring, and a burst of twice that many replies before the
    // receive: what did not fit is gone, and the short batch says how much.
    const int slots = 2 * static_cast<int>(fi::stirra::kSlotsPerBlock);
    const int burst = 2 * slots;
    // Made before the transport's receive socket, the counter is handed each
    // frame after that socket: once it has counted the whole burst, the ring
    // has taken or dropped every frame of it.
    ts::ArrivalCounter arrivals(wire().ns(), wire().hostEnd(), wire().peerEnd().mac);
    auto s = std::make_unique<fi::stirra>(board_, wire().hostEnd().name,
                                          Options{{"logger", logger_}, {"receive_buffer", std::int64_t{1}}});
    constexpr std::size_t kSize = 1026;
    for (int i = 0; i < burst; ++i) reply(kSize, numbered(i, kSize));
    // A busy machine may deliver the burst late, partly while a receive
    // would already run; the receive starts once all of it is in.
    ASSERT_TRUE(arrivals.awaitArrived(static_cast<std::size_t>(burst))) << arrivals.arrived() << " of " << burst;
    const auto batch = s->recv_batch_by_type(kSize, burst, 0.3);
    ASSERT_EQ(batch.count, slots);
    // What came is the burst's start, whole and in order.
    for (int i = 0; i < slots; ++i) {
        const auto p = batch.payloads[static_cast<std::size_t>(i)];
        ASSERT_EQ(Bytes(p.begin(), p.end()), numbered(i, kSize));
    }
    EXPECT_TRUE(logged(fmt::format("WARNING {} pkts should be captured, but only {} captured", burst, slots)));
    EXPECT_TRUE(logged(fmt::format("WARNING {} frames found the receive ring full and were dropped", burst - slots)));
}

TEST_F(StirraWire, RingSizeOption) {
    struct Case {
        ferrask::OptionValue value;
        bool type_error;
    };
    const Case refused[] = {
        {std::int64_t{0}, false},
        {std::int64_t{-1}, false},
        {fi::net::kMaxReceiveBuffer + 1, false},
        {std::string("16M"), true},
    };
    for (const auto& c : refused) {
        const Options options{{"logger", logger_}, {"receive_buffer", c.value}};
        if (c.type_error) {
            EXPECT_THROW(fi::stirra(board_, wire().hostEnd().name, options), ferrask::TypeError);
        } else {
            EXPECT_THROW(fi::stirra(board_, wire().hostEnd().name, options), ferrask::ValueError);
        }
    }
    // A large ring is granted and works.
    fi::stirra s(board_, wire().hostEnd().name,
                 Options{{"logger", logger_}, {"receive_buffer", std::int64_t{64} << 20}});
    reply(4, Bytes(4, 7));
    EXPECT_EQ(s.recv_by_type(4, 5.0), Bytes(4, 7));
}

// A batch's time-out bounds the silence before its first reply and between
// two of them, not the whole batch: replies 0.9 s apart keep a receive with
// a 1 s time-out going until it is full, whatever receive collects them.
namespace {

class StirraPaced : public StirraWire, public ::testing::WithParamInterface<ts::BatchReceive> {};

}  // namespace

TEST_P(StirraPaced, BatchTimeOutBoundsTheSilenceBetweenReplies) {
    const ts::ReceivePace pace = ts::kReceivePace;
    const auto batch = ts::receiveOnSchedule(
        pace.schedule(), pace.slack, [&] { return fresh(); },
        [&](std::size_t i) {
            const auto n = static_cast<std::uint8_t>(i + 1);
            reply(6, Bytes(6, 0xEE));  // another type: never restarts the clock
            reply(2, Bytes{n, n});
        },
        [&](fi::stirra& s) { return GetParam().run(s, 2, pace); });
    EXPECT_EQ(batch.count, static_cast<std::int64_t>(pace.replies));
    std::vector<Bytes> expected;
    for (std::uint8_t i = 1; i <= pace.replies; ++i) expected.push_back(Bytes{i, i});
    EXPECT_EQ(batch.payloads, expected);
    EXPECT_FALSE(logged("WARNING"));
}

INSTANTIATE_TEST_SUITE_P(Stirra, StirraPaced, ::testing::ValuesIn(ts::batchReceives()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each wait for a frame may take the whole time-out: a frame of another type
// read 0.4 s into a 1 s receive lets it wait on until about 1.4 s, so the
// reply at 1.2 s, after the deadline counted from the call, is still taken.
// Frames of other types keep coming every 0.3 s without restarting a
// batch's clock: it ends about a time-out after the call.
TEST_F(StirraWire, ReplyBehindOtherTrafficIsTakenWithinTwiceTheTimeOut) {
    const auto got = ts::receiveOnSchedule(
        {400ms, 1200ms}, 100ms, [&] { return fresh(); },
        [&](std::size_t i) {
            if (i == 0) {
                reply(6, Bytes(6, 0xEE));
            } else {
                reply(3, counting(3));
            }
        },
        [](fi::stirra& s) { return s.recv_by_type(3, 1.0); });
    EXPECT_EQ(got, counting(3));
    EXPECT_FALSE(logged("WARNING"));

    auto s = open(60.0);
    std::jthread chatter([&](std::stop_token stop) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            reply(6, Bytes(6, 0xEE));
            std::this_thread::sleep_for(300ms);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto batch = s->recv_batch_by_type(3, 2, 1.0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    chatter.request_stop();
    EXPECT_EQ(batch.count, 0);
    EXPECT_GE(waited, 990ms);
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(logged("WARNING recvByType timeout: 1s"));
}

TEST_F(StirraWire, ForwardingWrapAndUnwrap) {
    const ts::MacAddress transit{0x02, 0xfe, 0, 0, 0, 0x99};
    auto s = open();
    s->forwardThrough(transit);

    s->send(Bytes{1, 2, 3}, Options{{"timeout", 2.5}});
    const auto frame = sentByHost();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 34u + 14u + 3u);
    EXPECT_EQ(slice(*frame, 0, 6), bytesOf(transit));
    EXPECT_EQ(slice(*frame, 6, 6), host_);
    EXPECT_EQ(slice(*frame, 12, 2), (Bytes{0x00, 0x11}));
    EXPECT_EQ(slice(*frame, 14, 12), (Bytes{'V', 'N', 'R', 'H', 0, 0, 0, 0, 0, 0, 0x00, 0x03}));
    EXPECT_EQ(slice(*frame, 26, 8), Bytes(8, 0));
    EXPECT_EQ(slice(*frame, 34, 17), (Bytes{0x02, 0xfe, 0, 0, 0, 0x02, 0x02, 0xfe, 0, 0, 0, 0x01, 0x00, 0x03, 1, 2, 3}));

    // Refused before anything leaves: empty payload, time-out out of range.
    s->send(Bytes{});
    EXPECT_THROW(s->send(Bytes{1}, Options{{"timeout", 65536.0}}), ferrask::OverflowError);
    EXPECT_FALSE(sentByHost(150ms));

    // The transit device's reply: outer header, forwarding header, inner frame.
    auto wrapped = [&](const Bytes& magic, std::uint16_t type, const Bytes& payload) {
        Bytes inner = ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, type, payload);
        Bytes fwd = magic;
        fwd.resize(20, 0);
        fwd.insert(fwd.end(), inner.begin(), inner.end());
        return ts::ethFrame(wire().hostEnd().mac, transit, static_cast<std::uint16_t>(fwd.size()), fwd);
    };
    wire().peer().send(wrapped(Bytes{'V', 'N', 'R', 'X'}, 4, Bytes{6, 6, 6, 6}));
    wire().peer().send(wrapped(Bytes{'V', 'N', 'R', 'H'}, 4, Bytes{7, 7, 7, 7}));
    EXPECT_EQ(s->recv_by_type(4), (Bytes{7, 7, 7, 7}));
    EXPECT_TRUE(logged("DEBUG Received a bad VNRH packet"));

    // Switched off, frames go to the board itself again.
    s->forwardThrough(std::nullopt);
    s->send(Bytes{1});
    const auto plain = sentByHost();
    ASSERT_TRUE(plain);
    EXPECT_EQ(slice(*plain, 0, 6), (Bytes{0x02, 0xfe, 0, 0, 0, 0x02}));
    EXPECT_EQ(plain->size(), 15u);
}

TEST_F(StirraWire, ForwardingSwitchedWhileAnotherThreadSends) {
    // The forwarding switch may flip the flag while a worker thread sends to
    // the same board: every frame leaves whole, either plain or wrapped.
    const ts::MacAddress transit{0x02, 0xfe, 0, 0, 0, 0x99};
    auto s = open();
    constexpr int kFrames = 40;
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            s->send(Bytes{static_cast<std::uint8_t>(i)});
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        s->forwardThrough((i % 2) == 0 ? std::optional(transit) : std::nullopt);
        std::this_thread::sleep_for(1ms);
    }
    sender.join();
    s->forwardThrough(std::nullopt);

    int plain = 0, wrapped = 0;
    for (int i = 0; i < kFrames; ++i) {
        const auto frame = sentByHost();
        ASSERT_TRUE(frame) << i;
        if (frame->size() == 15) {
            EXPECT_EQ(slice(*frame, 0, 6), board_);
            ++plain;
        } else {
            ASSERT_EQ(frame->size(), 34u + 15u);
            EXPECT_EQ(slice(*frame, 14, 4), (Bytes{'V', 'N', 'R', 'H'}));
            EXPECT_EQ(slice(*frame, 34, 6), board_);
            ++wrapped;
        }
    }
    EXPECT_EQ(plain + wrapped, kFrames);
}

TEST_F(StirraWire, CloseIsIdempotent) {
    auto s = open();
    s->close();
    s->close();
    EXPECT_THROW(s->send(Bytes{1}), ferrask::ConnectionError);
    EXPECT_THROW(s->recv_by_type(1, 0.1), ferrask::ConnectionError);
    EXPECT_THROW(s->recv_batch_by_type(1, 1, 0.1), ferrask::ConnectionError);

    // Leaving a context closes too, and reports any error as handled.
    auto t = open();
    EXPECT_EQ(&t->contextEnter(), t.get());
    EXPECT_TRUE(t->contextExit());
    EXPECT_THROW(t->send(Bytes{1}), ferrask::ConnectionError);
    t->close();
}
