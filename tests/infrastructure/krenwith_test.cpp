#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "infrastructure/krenwith.hpp"
#include "infrastructure/krenwith2.hpp"
#include "platform/errors.hpp"
#include "platform/logging.hpp"
#include "support/udp_peer.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using ferrask::Options;

namespace {

// Every test runs in a network namespace of its own, so the board's fixed
// port never clashes: the host side on 127.0.0.1, the board on 127.0.0.2 and
// a stranger on 127.0.0.3.
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kBoard = "127.0.0.2";
constexpr const char* kStranger = "127.0.0.3";
constexpr std::uint16_t kLocalPort = 20001;

class KrenwithTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ts::canMakeNetns()) GTEST_SKIP() << "cannot make a network namespace here";
        log = std::make_shared<fp::Logger>("krenwith-test", fp::DEBUG);
        sink = std::make_shared<fp::CaptureSink>();
        log->addHandler(sink);
    }
    Options opts() const { return Options{{"logger", log}}; }

    // Runs `body` in a fresh namespace with a transport and a board peer.
    void withBoard(const std::function<void(fi::Krenwith&, ts::UdpPeer&)>& body) {
        ts::inPrivateNetns([&] {
            ts::UdpPeer board(kBoard, fi::Krenwith::kBoardPort);
            fi::Krenwith k(kBoard, kLocalPort, kHost, opts());
            body(k, board);
        });
    }
    // Lines that carry a warning, in order.
    std::vector<std::string> warnings() {
        std::vector<std::string> w;
        for (const auto& l : sink->lines()) {
            if (l.rfind("WARNING", 0) == 0) w.push_back(l);
        }
        return w;
    }

    std::shared_ptr<fp::Logger> log;
    std::shared_ptr<fp::CaptureSink> sink;
};

}  // namespace

TEST_F(KrenwithTest, SendsTheBarePayloadToBoardPort10000) {
    withBoard([](fi::Krenwith& k, ts::UdpPeer& board) {
        const Bytes payload = ts::numbered(70);
        k.send(payload, Options{{"timeout", 1.0}});
        const auto got = board.recv(0.5);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, payload);
        EXPECT_EQ(got->from_ip, kHost);
        EXPECT_EQ(got->from_port, kLocalPort);
    });
}

TEST_F(KrenwithTest, ConstructionDefaultsAndOptions) {
    ts::inPrivateNetns([&] {
        fi::Krenwith k(kBoard, std::string_view(" 20002 "), kHost, Options{{"timeout", 10.0}});
        EXPECT_EQ(k.timeout, 3.0);
        EXPECT_EQ(k.ip, kBoard);
        EXPECT_EQ(k.port, 10000);
        EXPECT_FALSE(k.transparency);
        EXPECT_EQ(k.logger->name(), "Krenwith");
        if (geteuid() == 0) {
            EXPECT_GE(k.receiveBufferSize(), 256 << 20);
        }

        EXPECT_THROW(fi::Krenwith(kBoard, std::string_view("2000x"), kHost), ferrask::ValueError);
        EXPECT_THROW(fi::Krenwith(kBoard, 70000, kHost), ferrask::OverflowError);
        EXPECT_THROW(fi::Krenwith("board-7", 20003, kHost), ferrask::ValueError);
        // No such local address.
        EXPECT_EQ(ts::errorText<ferrask::ConnectionError>([] { fi::Krenwith(kBoard, 20004, "192.0.2.1"); }),
                  "[Errno 99] Cannot assign requested address");
    });
}

TEST_F(KrenwithTest, ReplyIsTypedByItsLength) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        board.sendTo(kHost, kLocalPort, 10);
        board.sendTo(kHost, kLocalPort, ts::numbered(72));
        const auto got = k.recv_by_type(72, 0.5);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ts::numbered(72));  // whole, first byte included
        EXPECT_EQ(sink->count("The received packet has a wrong packet type, continue"), 1u);
        EXPECT_EQ(sink->count("The given type packet is captured"), 1u);
        EXPECT_TRUE(warnings().empty());
    });
}

TEST_F(KrenwithTest, TakesRepliesOnlyFromTheBoardsAddress) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        ts::UdpPeer stranger(kStranger, fi::Krenwith::kBoardPort);  // same port, other address
        stranger.sendTo(kHost, kLocalPort, 72, 0x11);
        board.sendTo(kHost, kLocalPort, 72, 0x22);
        EXPECT_EQ(k.recv_by_type(72, 0.5), Bytes(72, 0x22));

        stranger.sendTo(kHost, kLocalPort, 72, 0x11);
        EXPECT_EQ(k.recv_by_type(72, 0.2), std::nullopt);

        stranger.sendTo(kHost, kLocalPort, 56, 0x11);
        board.sendTo(kHost, kLocalPort, 56, 0x22);
        stranger.sendTo(kHost, kLocalPort, 56, 0x11);
        const auto batch = k.recv_batch_by_type(56, 2, 0.2);
        EXPECT_EQ(batch.count, 1);
        EXPECT_EQ(batch.payloads, std::vector<Bytes>{Bytes(56, 0x22)});

        stranger.sendTo(kHost, kLocalPort, 8, 0x11);
        EXPECT_EQ(k.recv(0.5), std::nullopt);  // read and dropped
        board.sendTo(kHost, kLocalPort, 8, 0x22);
        EXPECT_EQ(k.recv(0.5), Bytes(8, 0x22));
    });
}

TEST_F(KrenwithTest, TimeoutWarningAfterTheTimeout) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer&) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(k.recv_by_type(72, 0.25), std::nullopt);
        EXPECT_GE(ts::secondsSince(t0), 0.24);
        EXPECT_LT(ts::secondsSince(t0), 1.5);
        EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING recvByType timeout: 0.25s"});

        // No time-out given: the member's.
        sink->clear();
        k.timeout = 0.2;
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(k.recv_by_type(72), std::nullopt);
        EXPECT_GE(ts::secondsSince(t0), 0.19);
        EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING recvByType timeout: 0.2s"});
    });
    // A whole number of seconds prints without a fraction.
    EXPECT_EQ(fi::net::timeoutWarning(1), "recvByType timeout: 1s");
    EXPECT_EQ(fi::net::timeoutWarning(3.0), "recvByType timeout: 3s");
    EXPECT_EQ(fi::net::timeoutWarning(0.5), "recvByType timeout: 0.5s");
}

TEST_F(KrenwithTest, NegativeTimeoutGivesUpAtOnceAndReadsNothing) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        board.sendTo(kHost, kLocalPort, ts::numbered(72));
        ASSERT_TRUE(board.recv(0.05) == std::nullopt);  // let it land
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(k.recv_by_type(72, -1), std::nullopt);
        const auto batch = k.recv_batch_by_type(72, 1, -1);
        EXPECT_LT(ts::secondsSince(t0), 0.1);
        EXPECT_EQ(batch.count, 0);
        EXPECT_TRUE(batch.payloads.empty());
        EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING recvByType timeout: -1s",
                                                        "WARNING recvByType timeout: -1s",
                                                        "WARNING 1 pkts should be captured, but only 0 captured"}));
        EXPECT_EQ(k.recv_by_type(72, 0.3), ts::numbered(72));  // still queued
    });
}

TEST_F(KrenwithTest, ShortBatchWarnsTimeoutThenShortfall) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        board.sendTo(kHost, kLocalPort, ts::numbered(56, 1));
        board.sendTo(kHost, kLocalPort, ts::numbered(56, 2));
        const auto t0 = std::chrono::steady_clock::now();
        const auto batch = k.recv_batch_by_type(56, 3, 0.3);
        EXPECT_GE(ts::secondsSince(t0), 0.29);
        EXPECT_EQ(batch.count, 2);
        EXPECT_EQ(batch.payloads, (std::vector<Bytes>{ts::numbered(56, 1), ts::numbered(56, 2)}));
        EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING recvByType timeout: 0.3s",
                                                        "WARNING 3 pkts should be captured, but only 2 captured"}));
    });
}

TEST_F(KrenwithTest, FullBatchReturnsAtOnceAndLeavesTheRestQueued) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        for (std::uint8_t i = 0; i < 5; ++i) board.sendTo(kHost, kLocalPort, ts::numbered(56, i));
        ASSERT_TRUE(board.recv(0.05) == std::nullopt);
        const auto t0 = std::chrono::steady_clock::now();
        const auto first = k.recv_batch_by_type(56, 3, 0.3);
        EXPECT_LT(ts::secondsSince(t0), 0.2);
        EXPECT_EQ(first.payloads, (std::vector<Bytes>{ts::numbered(56, 0), ts::numbered(56, 1), ts::numbered(56, 2)}));
        const auto rest = k.recv_batch_by_type(56, 2, 0.3);
        EXPECT_EQ(rest.payloads, (std::vector<Bytes>{ts::numbered(56, 3), ts::numbered(56, 4)}));
        EXPECT_TRUE(warnings().empty());
        EXPECT_EQ(k.recv_batch_by_type(56, 0, 0.3).count, 0);
    });
}

TEST_F(KrenwithTest, BatchDeadlineRestartsAfterEveryReply) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        std::thread slow([&] {
            for (std::uint8_t i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                board.sendTo(kHost, kLocalPort, ts::numbered(56, i));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const auto batch = k.recv_batch_by_type(56, 4, 0.4);
        slow.join();
        EXPECT_EQ(batch.count, 4);
        EXPECT_GE(ts::secondsSince(t0), 0.55);  // longer than the time-out in all
        EXPECT_TRUE(warnings().empty());
    });
}

TEST_F(KrenwithTest, OversizeDatagramIsNeverReturnedCut) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        board.sendTo(kHost, kLocalPort, 5000);
        EXPECT_EQ(k.recv_by_type(4096, 0.2), std::nullopt);
        EXPECT_EQ(sink->count("WARNING Dropped a datagram of 5000 bytes: longer than the 4096-byte receive buffer"), 1u);

        board.sendTo(kHost, kLocalPort, 5000);
        board.sendTo(kHost, kLocalPort, 4096, 0x33);
        EXPECT_EQ(k.recv_by_type(4096, 0.3), Bytes(4096, 0x33));

        board.sendTo(kHost, kLocalPort, 9000);
        board.sendTo(kHost, kLocalPort, 100, 0x44);
        const auto batch = k.recv_batch_by_type(100, 1, 0.3);
        EXPECT_EQ(batch.payloads, std::vector<Bytes>{Bytes(100, 0x44)});
        EXPECT_EQ(sink->count("Dropped a datagram of 9000 bytes"), 1u);

        board.sendTo(kHost, kLocalPort, 4097);
        EXPECT_EQ(k.recv(0.3), std::nullopt);
        EXPECT_EQ(sink->count("Dropped a datagram of 4097 bytes"), 1u);
    });
}

TEST_F(KrenwithTest, ContextExitKeepsTheSocketCloseEndsIt) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        fi::Transport& t = k;
        EXPECT_EQ(&k.contextEnter(), &k);
        EXPECT_TRUE(t.contextExit());
        k.send(Bytes{1, 2, 3});
        EXPECT_TRUE(board.recv(0.5));
        t.close();
        t.close();
        EXPECT_THROW(k.send(Bytes{1}), ferrask::ConnectionError);
        EXPECT_THROW(k.recv_by_type(72, 0.1), ferrask::ConnectionError);
        EXPECT_THROW(k.recv_batch_by_type(72, 2, 0.1), ferrask::ConnectionError);
        EXPECT_THROW(k.recv(0.1), ferrask::ConnectionError);
        EXPECT_TRUE(warnings().empty());
    });
}

TEST_F(KrenwithTest, NanTimeoutIsRefused) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer&) {
        EXPECT_THROW(k.recv_by_type(72, std::nan("")), ferrask::ValueError);
        EXPECT_THROW(k.recv_batch_by_type(72, 1, std::nan("")), ferrask::ValueError);
    });
}

// ---- Krenwith2: the second port

TEST_F(KrenwithTest, Krenwith2TalksToPort5081) {
    ts::inPrivateNetns([&] {
        ts::UdpPeer board(kBoard, fi::Krenwith2::kBoardPort);
        ts::UdpPeer stranger(kStranger, fi::Krenwith2::kBoardPort);
        fi::Krenwith2 k(kBoard, std::string_view("20005"), kHost, Options{{"logger", log}, {"timeout", 1.0}});
        EXPECT_EQ(k.port, 5081);
        EXPECT_TRUE(k.contextExit());

        const Bytes payload = ts::numbered(33);
        k.send(payload, Options{{"timeout", 1.0}});
        const auto got = board.recv(0.5);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, payload);
        EXPECT_EQ(got->from_port, 20005);

        board.sendTo(kHost, 20005, ts::numbered(60));
        EXPECT_EQ(k.recv(100, 0.5), ts::numbered(60));
        stranger.sendTo(kHost, 20005, 60);
        EXPECT_EQ(k.recv(100, 0.5), std::nullopt);
        board.sendTo(kHost, 20005, 60);
        EXPECT_EQ(k.recv(10, 0.5), std::nullopt);  // longer than asked for: not cut
        board.sendTo(kHost, 20005, ts::numbered(10));
        EXPECT_EQ(k.recv(10), ts::numbered(10));
        EXPECT_EQ(k.recv(10, 0.1), std::nullopt);
        EXPECT_TRUE(sink->lines().empty());  // the logger option is ignored
    });
}
