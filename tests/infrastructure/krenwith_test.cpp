#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/infrastructure/krenwith2.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/receive_pace.hpp"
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

class KrenwithTest : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        log = std::make_shared<fp::Logger>("krenwith-test", fp::levels::debug);
        sink = std::make_shared<fp::CaptureSink>();
        log->addHandler(sink);
    }
    Options opts() const { return Options{{"logger", log}}; }
    // A new transport, its log cleared.
    std::unique_ptr<fi::Krenwith> fresh() {
        sink->clear();
        return std::make_unique<fi::Krenwith>(kBoard, kLocalPort, kHost, opts());
    }

    // Runs `body` with a transport and a board peer.
    void withBoard(const std::function<void(fi::Krenwith&, ts::UdpPeer&)>& body) {
        ts::UdpPeer board(kBoard, fi::Krenwith::kBoardPort);
        fi::Krenwith k(kBoard, kLocalPort, kHost, opts());
        body(k, board);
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
    fi::Krenwith k(kBoard, std::string_view(" 20002 "), kHost, Options{{"timeout", 10.0}});
    EXPECT_EQ(k.timeout, 3.0);
    EXPECT_EQ(k.ip, kBoard);
    EXPECT_EQ(k.port, 10000);
    EXPECT_FALSE(k.transparency());
    EXPECT_EQ(k.logger->name(), "Krenwith");

    EXPECT_THROW(fi::Krenwith(kBoard, std::string_view("2000x"), kHost), ferrask::ValueError);
    EXPECT_THROW(fi::Krenwith(kBoard, 70000, kHost), ferrask::OverflowError);
    EXPECT_THROW(fi::Krenwith("board-7", 20003, kHost), ferrask::ValueError);
    // No such local address.
    EXPECT_EQ(ts::errorText<ferrask::ConnectionError>([] { fi::Krenwith(kBoard, 20004, "192.0.2.1"); }),
              "[Errno 99] Cannot assign requested address");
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
        EXPECT_LT(ts::secondsSince(t0), 10.0);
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

// The owner may describe the peer while a receive waits on another thread:
// that wait's line is bare or named, never torn; later lines are named
// until the description is cleared.
TEST_F(KrenwithTest, WarningsNameThePeerOnceDescribed) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer&) {
        const std::string peer = "board \"adc1\" at 127.0.0.2 port 10000";
        std::jthread waiting([&] { EXPECT_EQ(k.recv_by_type(72, 0.3), std::nullopt); });
        k.describePeer(peer);
        waiting.join();
        const auto first = warnings();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(first[0] == "WARNING recvByType timeout: 0.3s" ||
                    first[0] == "WARNING recvByType timeout: 0.3s; " + peer)
            << first[0];

        sink->clear();
        EXPECT_EQ(k.recv_batch_by_type(72, 2, 0.1).count, 0);
        EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING recvByType timeout: 0.1s; " + peer,
                                                        "WARNING 2 pkts should be captured, but only 0 captured; " +
                                                            peer}));
        sink->clear();
        k.describePeer("");
        EXPECT_EQ(k.recv_by_type(72, 0.1), std::nullopt);
        EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING recvByType timeout: 0.1s"});
    });
}

TEST_F(KrenwithTest, NegativeTimeoutGivesUpAtOnceAndReadsNothing) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        board.sendTo(kHost, kLocalPort, ts::numbered(72));
        ASSERT_TRUE(board.recv(0.05) == std::nullopt);  // let it land
        k.timeout = 60;  // a negative time-out must not fall back to this
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(k.recv_by_type(72, -1), std::nullopt);
        const auto batch = k.recv_batch_by_type(72, 1, -1);
        EXPECT_LT(ts::secondsSince(t0), 10.0);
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
        const auto first = k.recv_batch_by_type(56, 3, 60);
        EXPECT_LT(ts::secondsSince(t0), 10.0);  // not the minute's time-out
        EXPECT_EQ(first.payloads, (std::vector<Bytes>{ts::numbered(56, 0), ts::numbered(56, 1), ts::numbered(56, 2)}));
        const auto rest = k.recv_batch_by_type(56, 2, 0.3);
        EXPECT_EQ(rest.payloads, (std::vector<Bytes>{ts::numbered(56, 3), ts::numbered(56, 4)}));
        EXPECT_TRUE(warnings().empty());
        EXPECT_EQ(k.recv_batch_by_type(56, 0, 0.3).count, 0);
    });
}

TEST_F(KrenwithTest, BatchIntoAKeptBatchReplacesWhatItHeld) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        fi::RecvBatch batch;
        for (std::uint8_t i = 0; i < 3; ++i) board.sendTo(kHost, kLocalPort, ts::numbered(56, i));
        k.recv_batch_into(batch, 56, 3, 0.3);
        EXPECT_EQ(batch.payloads, (std::vector<Bytes>{ts::numbered(56, 0), ts::numbered(56, 1), ts::numbered(56, 2)}));
        // A shorter batch after it: only its own payloads, count to match.
        board.sendTo(kHost, kLocalPort, ts::numbered(56, 9));
        k.recv_batch_into(batch, 56, 2, 0.1);
        EXPECT_EQ(batch.payloads, (std::vector<Bytes>{ts::numbered(56, 9)}));
        EXPECT_EQ(batch.count, 1);
        // Nothing asked: emptied all the same.
        k.recv_batch_into(batch, 56, 0, 0.1);
        EXPECT_TRUE(batch.payloads.empty());
        EXPECT_EQ(batch.count, 0);
    });
}

// A batch's time-out bounds the silence before its first datagram and
// between two of them, not the whole batch: datagrams 0.9 s apart keep a
// receive with a 1 s time-out going until it is full, whatever receive
// collects them, also two armed receives waiting in two threads at once
// (one of them waits while the other reads).
namespace {

class KrenwithPaced : public KrenwithTest, public ::testing::WithParamInterface<ts::BatchReceive> {
protected:
    // Runs `receive` while the board sends the paced datagrams of lengths 56
    // and 57, numbered from 1, and checks what `receive` got of each length.
    void pacedRun(const std::function<std::vector<fi::RecvBatch>(fi::Krenwith&, const ts::ReceivePace&)>& receive) {
        const ts::ReceivePace pace = ts::kReceivePace;
        ts::UdpPeer board(kBoard, fi::Krenwith::kBoardPort);
        const auto got = ts::receiveOnSchedule(
            pace.schedule(), pace.slack, [&] { return fresh(); },
            [&](std::size_t i) {
                board.sendTo(kHost, kLocalPort, ts::numbered(56, static_cast<std::uint8_t>(i + 1)));
                board.sendTo(kHost, kLocalPort, ts::numbered(57, static_cast<std::uint8_t>(i + 1)));
            },
            [&](fi::Krenwith& k) { return receive(k, pace); });
        EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
        for (std::size_t b = 0; b < got.size(); ++b) {
            std::vector<Bytes> expected;
            for (std::size_t i = 1; i <= pace.replies; ++i) expected.push_back(ts::numbered(56 + b, static_cast<std::uint8_t>(i)));
            EXPECT_EQ(got[b].count, static_cast<std::int64_t>(pace.replies)) << "length " << 56 + b;
            EXPECT_EQ(got[b].payloads, expected) << "length " << 56 + b;
        }
    }
};

}  // namespace

TEST_P(KrenwithPaced, BatchTimeOutBoundsTheSilenceBetweenDatagrams) {
    pacedRun([](fi::Krenwith& k, const ts::ReceivePace& pace) {
        std::vector<fi::RecvBatch> got;
        got.push_back(GetParam().run(k, 56, pace));
        return got;
    });
}

INSTANTIATE_TEST_SUITE_P(Krenwith, KrenwithPaced, ::testing::ValuesIn(ts::batchReceives()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KrenwithPaced, ArmedWaitsInTwoThreadsBoundTheirOwnSilences) {
    pacedRun([](fi::Krenwith& k, const ts::ReceivePace& pace) {
        const auto n = static_cast<std::int64_t>(pace.replies);
        auto a = k.arm(56, n);
        auto b = k.arm(57, n);
        std::vector<fi::RecvBatch> got(2);
        std::thread other([&] { got[1] = b->wait(pace.timeout); });
        got[0] = a->wait(pace.timeout);
        other.join();
        return got;
    });
}

// Each wait for the socket may take the whole time-out: a datagram of
// another length (or from another sender) read 0.4 s into a 1 s receive
// lets it wait on until about 1.4 s, so the reply at 1.2 s, after the
// deadline counted from the call, is still taken. A batch restarts its
// clock only for what it stores: the same traffic does not keep it waiting.
TEST_F(KrenwithTest, ReplyBehindOtherTrafficIsTakenWithinTwiceTheTimeOut) {
    using namespace std::chrono_literals;
    for (const bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "a stranger's datagram first" : "another length first");
        ts::UdpPeer board(kBoard, fi::Krenwith::kBoardPort);
        ts::UdpPeer other(kStranger, fi::Krenwith::kBoardPort);
        const auto got = ts::receiveOnSchedule(
            {400ms, 1200ms}, 100ms, [&] { return fresh(); },
            [&](std::size_t i) {
                if (i == 1) {
                    board.sendTo(kHost, kLocalPort, ts::numbered(72));
                } else if (stranger) {
                    other.sendTo(kHost, kLocalPort, ts::numbered(72, 9));
                } else {
                    board.sendTo(kHost, kLocalPort, ts::numbered(70));
                }
            },
            [](fi::Krenwith& k) { return k.recv_by_type(72, 1.0); });
        EXPECT_EQ(got, ts::numbered(72));
        EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
    }
    // Datagrams of another length every 0.3 s never restart a batch's
    // clock: it ends about a time-out after the call, not when they stop
    // (after 20 s).
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        sink->clear();
        std::jthread chatter([&](std::stop_token stop) {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
                board.sendTo(kHost, kLocalPort, ts::numbered(70));
                std::this_thread::sleep_for(300ms);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const auto batch = k.recv_batch_by_type(72, 2, 1.0);
        const double waited = ts::secondsSince(t0);
        chatter.request_stop();
        EXPECT_EQ(batch.count, 0);
        EXPECT_GE(waited, 0.99);
        EXPECT_LT(waited, 10.0);
        EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING recvByType timeout: 1s",
                                                        "WARNING 2 pkts should be captured, but only 0 captured"}));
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

TEST_F(KrenwithTest, ReceiveBufferStaysWithinTheSystemMaximumUnlessAsked) {
    long rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    ASSERT_GT(rmem_max, 0);
    fi::Krenwith plain(kBoard, kLocalPort, kHost, opts());
    // The system reports twice what it grants (room for its bookkeeping).
    EXPECT_LE(plain.receiveBufferSize(), 2 * rmem_max);

    const std::int64_t asked = 2 * rmem_max;
    if (asked <= fi::Krenwith::kMaxReceiveBuffer && geteuid() == 0) {
        fi::Krenwith big(kBoard, kLocalPort + 1, kHost, Options{{"logger", log}, {"receive_buffer", asked}});
        EXPECT_GE(big.receiveBufferSize(), asked);
    }
    for (const std::int64_t bad : {std::int64_t{0}, fi::Krenwith::kMaxReceiveBuffer + 1}) {
        EXPECT_THROW(fi::Krenwith(kBoard, kLocalPort + 2, kHost, Options{{"receive_buffer", bad}}),
                     ferrask::ValueError);
    }
    EXPECT_THROW(fi::Krenwith(kBoard, kLocalPort + 2, kHost, Options{{"receive_buffer", std::string("big")}}),
                 ferrask::TypeError);
}

// ---- Register-then-send: replies that arrive before the receive call, replies
// of an armed type read by another receive, waits ended from another thread.

namespace {

// Sends and waits until the datagrams are queued at the host.
void queue(ts::UdpPeer& board, std::initializer_list<Bytes> datagrams) {
    for (const auto& d : datagrams) board.sendTo(kHost, kLocalPort, d);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace

// A batch takes its datagrams where they land in its buffer; those of other
// lengths (shorter and longer than its own), a stranger's and one too long
// read in the same sweep go where they belong, whole, and the batch keeps
// only its own, in order, and nothing of the batch it was handed to reuse.
TEST_F(KrenwithTest, Arm_DatagramsBesideABatchComeWholeAndInOrder) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        ts::UdpPeer stranger(kStranger, 0);
        auto batch = k.arm_into(100, 3, fi::RecvBatch{fi::PayloadList{Bytes(100, 0xEE), Bytes(7, 0xEE)}, 2});
        auto longer = k.arm(300, 1);
        auto shorter = k.arm(72, 1);
        board.sendTo(kHost, kLocalPort, ts::numbered(100, 1));
        board.sendTo(kHost, kLocalPort, ts::numbered(300, 2));
        stranger.sendTo(kHost, kLocalPort, ts::numbered(100, 3));
        board.sendTo(kHost, kLocalPort, ts::numbered(72, 4));
        board.sendTo(kHost, kLocalPort, ts::numbered(100, 5));
        board.sendTo(kHost, kLocalPort, 5000);
        board.sendTo(kHost, kLocalPort, ts::numbered(100, 6));
        const auto got = batch->wait(10.0);
        EXPECT_EQ(got.count, 3);
        EXPECT_EQ(got.payloads,
                  (std::vector<Bytes>{ts::numbered(100, 1), ts::numbered(100, 5), ts::numbered(100, 6)}));
        EXPECT_EQ(longer->wait(10.0).payloads, std::vector<Bytes>{ts::numbered(300, 2)});
        EXPECT_EQ(shorter->wait(10.0).payloads, std::vector<Bytes>{ts::numbered(72, 4)});
        EXPECT_EQ(sink->count("Dropped a datagram of 5000 bytes"), 1u);
    });
}

TEST_F(KrenwithTest, Arm_ArmingDropsQueuedRepliesOfItsTypeAndKeepsLaterOnes) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        queue(board, {Bytes(72, 0xEE)});  // the answer to an earlier request
        auto armed = k.arm(72, 1);
        queue(board, {Bytes(72, 0x01)});
        const auto got = armed->wait(0.3);
        ASSERT_EQ(got.count, 1);
        EXPECT_EQ(got.payloads, std::vector<Bytes>{Bytes(72, 0x01)});

        // Without arming, a queued reply is still there for the receive.
        queue(board, {Bytes(72, 0x02)});
        EXPECT_EQ(k.recv_by_type(72, 0.3), Bytes(72, 0x02));
    });
}

TEST_F(KrenwithTest, Arm_ArmedBatchKeepsItsDatagramsWhileAReadbackRuns) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto results = k.arm(100, 3);
        // Results and the readback reply interleave on the one socket.
        queue(board, {Bytes(100, 1), Bytes(100, 2), Bytes(72, 9), Bytes(100, 3)});
        EXPECT_EQ(k.recv_by_type(72, 0.3), Bytes(72, 9));
        // A second readback reads the last result and hands it over.
        queue(board, {Bytes(72, 8)});
        EXPECT_EQ(k.recv_by_type(72, 0.3), Bytes(72, 8));
        const auto got = results->wait(0.3);
        EXPECT_EQ(got.payloads, (std::vector<Bytes>{Bytes(100, 1), Bytes(100, 2), Bytes(100, 3)}));
        EXPECT_FALSE(sink->contains("WARNING"));
    });
}

TEST_F(KrenwithTest, Arm_ArmingHandsQueuedDatagramsToOlderRegistrations) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto results = k.arm(100, 2);
        queue(board, {Bytes(100, 1), Bytes(72, 0xEE), Bytes(100, 2)});
        // Arming the readback reads the queue: its stale reply goes, the
        // results stay with their receive.
        auto readback = k.arm(72, 1);
        EXPECT_EQ(readback->wait(0.1).count, 0);
        EXPECT_EQ(results->wait(0.3).payloads, (std::vector<Bytes>{Bytes(100, 1), Bytes(100, 2)}));
    });
}

TEST_F(KrenwithTest, Arm_BatchSizeCountsOverTheWholeRegistration) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto armed = k.arm(56, 3);
        queue(board, {Bytes(56, 1)});
        sink->clear();
        const auto first = armed->wait(0.1);
        EXPECT_EQ(first.payloads, std::vector<Bytes>{Bytes(56, 1)});
        EXPECT_TRUE(sink->contains("WARNING recvByType timeout: 0.1s"));
        EXPECT_TRUE(sink->contains("WARNING 3 pkts should be captured, but only 1 captured"));
        queue(board, {Bytes(56, 2), Bytes(56, 3), Bytes(56, 4)});
        EXPECT_EQ(armed->wait(0.3).payloads, (std::vector<Bytes>{Bytes(56, 2), Bytes(56, 3)}));
        // The fourth was not the registration's: a plain receive still finds it.
        EXPECT_EQ(k.recv_by_type(56, 0.3), Bytes(56, 4));
    });
}

TEST_F(KrenwithTest, Arm_RetiredRegistrationTakesNothing) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        k.arm(72, 1).reset();
        queue(board, {Bytes(72, 5)});
        EXPECT_EQ(k.recv_by_type(72, 0.3), Bytes(72, 5));
    });
}

TEST_F(KrenwithTest, Arm_EmptyBatchRegistersNothing) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        queue(board, {Bytes(72, 5)});
        k.timeout = 60;
        for (std::int64_t n : {0, -1}) {
            auto armed = k.arm(72, n);
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(armed->wait(std::nullopt).count, 0);
            EXPECT_LT(ts::secondsSince(t0), 10.0);  // not the minute's time-out
        }
        EXPECT_EQ(k.recv_by_type(72, 0.3), Bytes(72, 5));  // not drained
    });
}

TEST_F(KrenwithTest, Arm_ReceiveInAnotherThreadHandsOverTheArmedType) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto results = k.arm(100, 2);
        std::optional<Bytes> readback;
        std::thread reader([&] { readback = k.recv_by_type(72, 1.0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queue(board, {Bytes(100, 1), Bytes(100, 2), Bytes(72, 7)});
        reader.join();
        EXPECT_EQ(readback, Bytes(72, 7));
        EXPECT_EQ(results->wait(0.3).count, 2);
    });
}

TEST_F(KrenwithTest, Arm_WaitsInTwoThreadsEachGetTheirOwn) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto a = k.arm(100, 2);
        auto b = k.arm(72, 2);
        fi::RecvBatch got_a;
        std::thread ta([&] { got_a = a->wait(1.0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // b waits while a reads the socket: the hand-over has to wake it.
        fi::RecvBatch got_b;
        std::thread tb([&] { got_b = b->wait(1.0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue(board, {Bytes(72, 1), Bytes(100, 1), Bytes(72, 2), Bytes(100, 2)});
        ta.join();
        tb.join();
        EXPECT_EQ(got_a.payloads, (std::vector<Bytes>{Bytes(100, 1), Bytes(100, 2)}));
        EXPECT_EQ(got_b.payloads, (std::vector<Bytes>{Bytes(72, 1), Bytes(72, 2)}));
    });
}

TEST_F(KrenwithTest, Arm_CancelAndCloseEndAnUnboundedWaitWithWhatItHolds) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        for (const bool by_close : {false, true}) {
            auto armed = k.arm(100, 5);
            queue(board, {Bytes(100, 1)});
            EXPECT_EQ(k.recv_by_type(72, 0.05), std::nullopt);  // reads the result for the armed receive
            fi::RecvBatch got;
            std::thread waiter([&] { got = armed->wait(std::numeric_limits<double>::infinity()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto t0 = std::chrono::steady_clock::now();
            if (by_close) {
                k.close();
            } else {
                armed->cancel();
            }
            waiter.join();
            EXPECT_LT(ts::secondsSince(t0), 10.0) << (by_close ? "close" : "cancel");
            EXPECT_EQ(got.payloads, std::vector<Bytes>{Bytes(100, 1)});
        }
        // Closed: nothing registers any more.
        EXPECT_THROW(k.arm(100, 1), ferrask::ConnectionError);
    });
}

TEST_F(KrenwithTest, Arm_ArmedReceiveMayOutliveItsTransport) {
    ts::UdpPeer board(kBoard, fi::Krenwith::kBoardPort);
    std::unique_ptr<fi::ArmedReceive> armed;
    {
        fi::Krenwith k(kBoard, kLocalPort, kHost, opts());
        armed = k.arm(100, 2);
        queue(board, {Bytes(100, 1)});
        EXPECT_EQ(k.recv_by_type(72, 0.05), std::nullopt);  // reads the result for it
    }
    EXPECT_EQ(armed->wait(1.0).payloads, std::vector<Bytes>{Bytes(100, 1)});
}

// ---- Krenwith2: the second port

TEST_F(KrenwithTest, Krenwith2TalksToPort5081) {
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
}

// Krenwith2 reads one datagram per call: a wait given to recv counts from
// that call, so datagrams 0.9 s apart each come within a 1 s wait of their
// own; without a wait, recv waits as long as it takes.
TEST_F(KrenwithTest, Krenwith2TakesPacedDatagramsOneWaitEach) {
    const ts::ReceivePace pace = ts::kReceivePace;
    ts::UdpPeer board(kBoard, fi::Krenwith2::kBoardPort);
    const auto got = ts::receiveOnSchedule(
        pace.schedule(), pace.slack, [&] { return std::make_unique<fi::Krenwith2>(kBoard, 20005, kHost); },
        [&](std::size_t i) { board.sendTo(kHost, 20005, ts::numbered(60, static_cast<std::uint8_t>(i + 1))); },
        [&](fi::Krenwith2& k) {
            std::vector<std::optional<Bytes>> read;
            for (std::size_t i = 0; i + 1 < pace.replies; ++i) read.push_back(k.recv(100, pace.timeout));
            read.push_back(k.recv(100));
            return read;
        });
    ASSERT_EQ(got.size(), pace.replies);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ts::numbered(60, static_cast<std::uint8_t>(i + 1))) << i;
}

// A listening receive keeps at most what it may hold: a wait returns once it
// has that many, what comes while it is full is dropped as it is read (so
// a flood does not crowd out another receive's reply), and its time-out
// counts from the call, however steadily datagrams come.
TEST_F(KrenwithTest, Listen_HoldsABoundedBatchAndEndsOnTime) {
    withBoard([&](fi::Krenwith& k, ts::UdpPeer& board) {
        auto watch = k.listen(50, 16);
        for (int i = 0; i < 200; ++i) board.sendTo(kHost, kLocalPort, Bytes(50, static_cast<std::uint8_t>(i)));
        queue(board, {Bytes(72, 9)});
        // The reply lies behind the flood in the socket's queue.
        EXPECT_EQ(k.recv_by_type(72, 5.0), Bytes(72, 9));
        const auto first = watch->wait(5.0);
        ASSERT_EQ(first.count, 16);
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(first.payloads[i][0], i);
        EXPECT_LE(first.payloads.byteCapacity(), 16u * 50u);

        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            const auto begin = std::chrono::steady_clock::now();
            while (!stop && std::chrono::steady_clock::now() - begin < std::chrono::seconds(20)) {
                board.sendTo(kHost, kLocalPort, Bytes(50, 0xAB));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const auto slice = watch->wait(0.2);
        const double waited = ts::secondsSince(t0);
        stop = true;
        trickle.join();
        EXPECT_GE(slice.count, 1);
        EXPECT_LE(slice.count, 16);
        EXPECT_GE(waited, 0.19);
        EXPECT_LT(waited, 5.0);
        // Quiet: a short slice warns of nothing.
        EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
    });
}
