// The raw-socket tool on a veth test wire: the frames it writes, what it
// reads back (from every interface, cut to 4096 bytes), and its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <linux/if_packet.h>

#include <ferrask/infrastructure/transit.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"
#include "support/wire_ready.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using namespace std::chrono_literals;

namespace {

using ts::bytesOf;

class TransitTest : public ts::WireTest {
protected:
    void SetUp() override {
        WireTest::SetUp();
    }
    // The next frame Transit reads that came in from the wire (not one it
    // sent itself) and is `length` bytes long as sent, waiting up to 10 s
    // for it: a loaded machine may take a while to deliver it, and only a
    // frame that never comes uses the whole wait.
    std::optional<fi::Transit::Received> receiveIncoming(fi::Transit& t, std::size_t payload_len) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (int i = 0; i < 64; ++i) {
            const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto r = t.receive(left);
            if (!r) return std::nullopt;
            if (r->sender.pkttype != PACKET_OUTGOING && r->payload.size() == payload_len) return r;
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(TransitTest, SendsTheSystemFrame) {
    fi::Transit t(wire().hostEnd().name);
    EXPECT_EQ(t.net_interface(), "fkhost");
    const Bytes dst = bytesOf(wire().peerEnd().mac);
    const Bytes src = bytesOf(wire().hostEnd().mac);
    const Bytes payload = ts::numbered(46);
    t.send(dst, src, payload);
    const auto frame = wire().peer().recv(10s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 60u);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 6), dst);
    EXPECT_EQ(Bytes(frame->begin() + 6, frame->begin() + 12), src);
    EXPECT_EQ((*frame)[12], 0x00);
    EXPECT_EQ((*frame)[13], 0x2E);
    EXPECT_EQ(Bytes(frame->begin() + 14, frame->end()), payload);
}

TEST_F(TransitTest, AddressesAreFittedAndEmptyPayloadsStayHome) {
    fi::Transit t(wire().hostEnd().name);
    t.send(Bytes{0x02, 0xfe, 0, 0}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, ts::numbered(50));
    const auto frame = wire().peer().recv(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 14), (Bytes{0x02, 0xfe, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0x00, 0x32}));

    t.send(bytesOf(wire().peerEnd().mac), bytesOf(wire().hostEnd().mac), Bytes{});
    EXPECT_FALSE(wire().peer().recv(200ms));
    EXPECT_THROW(t.send(bytesOf(wire().peerEnd().mac), bytesOf(wire().hostEnd().mac), Bytes(65536)),
                 ferrask::OverflowError);
}

TEST_F(TransitTest, ReceivesAFrameCutTo4096Bytes) {
    fi::Transit t(wire().hostEnd().name);
    const Bytes payload = ts::numbered(5000 - 14);
    wire().peer().send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, 0x1234, payload));
    const auto r = receiveIncoming(t, 4082);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addresses.size(), 12u);
    EXPECT_EQ(Bytes(r->addresses.begin(), r->addresses.begin() + 6), bytesOf(wire().hostEnd().mac));
    EXPECT_EQ(r->type, (Bytes{0x12, 0x34}));
    EXPECT_EQ(r->payload, Bytes(payload.begin(), payload.begin() + 4082));
    EXPECT_EQ(r->sender.interface, "fkhost");
    EXPECT_EQ(r->sender.address, bytesOf(wire().peerEnd().mac));
}

TEST_F(TransitTest, ReceivesFramesOfEveryInterface) {
    ts::WireSettings second;
    second.host_name = "fkhost2";
    second.peer_name = "fkpeer2";
    second.host_mac = {0x02, 0xfe, 0, 0, 1, 1};
    second.peer_mac = {0x02, 0xfe, 0, 0, 1, 2};
    const auto [host2, peer2_end] = wire().addPair(second);
    ts::WirePeer peer2(wire().ns(), peer2_end);
    // The new pair may drop what it is given at first; once it carries
    // frames, the one frame sent below has to arrive.
    ts::awaitCarrying(wire().ns(), peer2_end, host2);

    fi::Transit t(wire().hostEnd().name);
    peer2.send(ts::ethFrame(host2.mac, peer2_end.mac, 0x0046, ts::numbered(70)));
    const auto r = receiveIncoming(t, 70);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sender.interface, "fkhost2");
}

TEST_F(TransitTest, WaitsOnlyAsLongAsAsked) {
    fi::Transit t(wire().hostEnd().name);
    const auto t0 = std::chrono::steady_clock::now();
    // The namespace carries nothing but the test's own frames.
    EXPECT_FALSE(t.receive(0.2));
    EXPECT_GE(ts::secondsSince(t0), 0.19);
}

TEST_F(TransitTest, UnknownInterfaceFailsConstruction) {
    EXPECT_THROW(fi::Transit("nosuchif0"), ferrask::ConnectionError);
}
