// The capture transports on a veth test wire: frames out, replies in through
// the capture thread and the task table, time-outs, forwarding, closing, a
// capture that fails; Lorbin's UDP results through an injected Windows
// system; a board object over plaskor.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/infrastructure/lorbin.hpp>
#include <ferrask/infrastructure/plaskor.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/pcap_handler.hpp>
#include "support/receive_pace.hpp"
#include "support/emulated_board.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/gtest/time_bound.hpp"
#include "support/udp_peer.hpp"
#include "support/wire_ready.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

using ts::bytesOf;

class CaptureWire : public ts::WireTest {
protected:
    void SetUp() override {
        WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        logger->addHandler(sink);
    }
    void TearDown() override {
        fp::config() = fp::Config{};
        WireTest::TearDown();
    }
    std::unique_ptr<fi::plaskor> open() {
        auto p = std::make_unique<fi::plaskor>(bytesOf(wire().peerEnd().mac), wire().hostEnd().name,
                                               Options{{"logger", logger}});
        p->run();
        return p;
    }
    // A reply as the board sends it, to the host from `from` (default: the board).
    void reply(std::uint16_t type, const Bytes& payload, std::optional<ts::MacAddress> from = std::nullopt) {
        wire().peer().send(ts::ethFrame(wire().hostEnd().mac, from.value_or(wire().peerEnd().mac), type, payload));
    }
    // The next frame the host put on the wire; a generous wait, which only a
    // missing frame uses up.
    std::optional<ts::RawFrame> sentByHost(std::chrono::milliseconds within = 10s) {
        const auto host = wire().hostEnd().mac;
        return wire().peer().recvMatching(
            [&](std::span<const std::uint8_t> f) { return f.size() >= 12 && std::equal(host.begin(), host.end(), f.begin() + 6); },
            within);
    }
    // Returns once the capture thread has handled every frame sent so far:
    // frames are handled in order, so a marker frame sent last has to come
    // through. A generous wait, which only a missing marker uses up: a busy
    // machine may take seconds to run the capture thread.
    void caughtSoFar(fi::plaskor& p) {
        auto marker = p.arm(kMarkerType, 1);
        reply(kMarkerType, Bytes(kMarkerType, 0));
        ASSERT_EQ(marker->wait(20.0).count, 1);
    }
    static constexpr std::uint16_t kMarkerType = 99;
    std::vector<std::string> warnings() {
        std::vector<std::string> w;
        for (const auto& l : sink->lines()) {
            if (l.rfind("WARNING", 0) == 0) w.push_back(l);
        }
        return w;
    }

    std::shared_ptr<fp::Logger> logger = std::make_shared<fp::Logger>("plaskor-test", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
};

// The board's side: answers every request frame at once with `answer`.
class Echo {
public:
    Echo(ts::WirePeer& peer, const ts::MacAddress& host, Bytes answer)
        : thread_([this, &peer, host, answer](std::stop_token stop) {
              const Bytes reply = ts::ethFrame(host, peer.end().mac, static_cast<std::uint16_t>(answer.size()), answer);
              while (!stop.stop_requested()) {
                  const auto f = peer.recv(20ms);
                  if (!f || f->size() < 12 || !std::equal(host.begin(), host.end(), f->begin() + 6)) continue;
                  peer.send(reply);
                  ++answered;
              }
          }) {}
    std::atomic<int> answered = 0;

private:
    std::jthread thread_;
};

}  // namespace

TEST_F(CaptureWire, FramesOutAndNothingForAnEmptyPayload) {
    auto p = open();
    p->send(Bytes{0x42});
    const auto f = sentByHost();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, ts::ethFrame(wire().peerEnd().mac, wire().hostEnd().mac, 1, Bytes{0x42}));
    EXPECT_EQ(f->size(), 15u);
    p->send(Bytes{});
    EXPECT_THROW(p->send(Bytes(65536, 1)), ferrask::OverflowError);
    EXPECT_FALSE(sentByHost(150ms));
}

TEST_F(CaptureWire, InstantAnswerIsCaughtWhenArmedFirst) {
    auto p = open();
    Echo board(wire().peer(), wire().hostEnd().mac, Bytes(70, 7));
    int caught = 0;
    constexpr int kRounds = 1000;
    for (int i = 0; i < kRounds; ++i) {
        auto armed = p->arm(70, 1);
        p->send(Bytes{1, 2, 3, 4});
        caught += static_cast<int>(armed->wait(0.5).count);
    }
    EXPECT_EQ(caught, kRounds);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CaptureWire, ReplyBeforeTheReceiveIsDroppedAndTheTimeOutWarned) {
    auto p = open();
    reply(70, Bytes(70, 1));
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->recv_by_type(70, 0.2), std::nullopt);
    EXPECT_GE(ts::secondsSince(t0), 0.19);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING 1 pkts should be captured, but only 0 captured",
                                                    "WARNING recvByType timeout: 0.2s"}));
}

// A receive that may grow keeps its registration while its batch is full:
// the frame right behind the batch, in the same burst, waits for the
// extension instead of being dropped, and the batch itself holds no more
// than asked. A later extension waits for frames still to come.
TEST_F(CaptureWire, ExtendedReceiveTakesTheFrameRightBehindItsBatch) {
    auto p = open();
    auto armed = p->arm_extensible(70, 3);
    for (std::uint8_t i = 1; i <= 4; ++i) reply(70, Bytes(70, i));
    EXPECT_EQ(armed->wait(5.0).payloads, (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2), Bytes(70, 3)}));
    // The fourth frame has reached the capture thread before the extension.
    caughtSoFar(*p);
    armed->extend(1);
    EXPECT_EQ(armed->wait(5.0).payloads, std::vector<Bytes>{Bytes(70, 4)});
    armed->extend(2);
    reply(70, Bytes(70, 5));
    reply(70, Bytes(70, 6));
    EXPECT_EQ(armed->wait(5.0).payloads, (std::vector<Bytes>{Bytes(70, 5), Bytes(70, 6)}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CaptureWire, ShortBatchAndForeignFrames) {
    auto p = open();
    const ts::MacAddress stranger{0x02, 0xfe, 0, 0, 0, 0x33};
    std::jthread board([&] {
        std::this_thread::sleep_for(50ms);
        reply(70, Bytes(70, 1));
        reply(70, Bytes(70, 9), stranger);
        reply(71, Bytes(71, 9));
        reply(70, Bytes(70, 2));
        reply(70, Bytes(70, 3));
    });
    const auto batch = p->recv_batch_by_type(70, 5, 0.3);
    EXPECT_EQ(batch.count, 3);
    EXPECT_EQ(batch.payloads, (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2), Bytes(70, 3)}));
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING 5 pkts should be captured, but only 3 captured"});
    sink->clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->recv_batch_by_type(70, 0, 60).count, 0);
    EXPECT_LT(ts::secondsSince(t0), 10.0);  // not the minute's time-out
    EXPECT_TRUE(warnings().empty());
}

// The capture length follows the interface's MTU, so the kernel's ring is
// not sized for frames that cannot arrive. Should a longer frame come after
// all (here: the MTU raised after the capture started), it is dropped and
// counted, never handed on cut short.
TEST_F(CaptureWire, CaptureLengthFollowsTheMtuAndLongerFramesAreDroppedWhole) {
    const auto& host = wire().hostEnd();
    EXPECT_EQ(fp::PcapHandler::captureLength(host.name), 9000 + fp::PcapHandler::kLinkOverhead);
    EXPECT_EQ(fp::PcapHandler::captureLength("no-such-if"), fp::PcapHandler::kFallbackCaptureLength);
    wire().setMtu(host, 1500);
    auto p = open();
    wire().setMtu(host, 9000);
    std::jthread board([&] {
        std::this_thread::sleep_for(50ms);
        reply(1400, Bytes(1400, 1));
        reply(3000, Bytes(3000, 2));
        reply(3000, Bytes(3000, 3));
        reply(1400, Bytes(1400, 4));
    });
    auto whole = p->arm(1400, 2);
    auto cut = p->arm(3000, 2);
    EXPECT_EQ(whole->wait(1.0).payloads, (std::vector<Bytes>{Bytes(1400, 1), Bytes(1400, 4)}));
    EXPECT_EQ(cut->wait(0.2).count, 0);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "WARNING 2 pkts should be captured, but only 0 captured",
                              "WARNING 2 frames longer than the capture length of 1522 bytes were dropped"}));
}

// The option "receive_buffer" sizes the default handle's kernel buffer; a
// refused size is refused before anything opens.
TEST_F(CaptureWire, ReceiveBufferOptionSizesTheCaptureRing) {
    const auto board = bytesOf(wire().peerEnd().mac);
    const auto& host = wire().hostEnd().name;
    {
        fi::plaskor p(board, host, Options{{"logger", logger}});
        EXPECT_EQ(p.capture_handle().bufferBytes(), fp::PcapHandler::kDefaultBufferBytes);
    }
    {
        fi::plaskor p(board, host, Options{{"logger", logger}, {"receive_buffer", std::int64_t{32} << 20}});
        EXPECT_EQ(p.capture_handle().bufferBytes(), 32 << 20);
        p.run();
        auto armed = p.arm(70, 1);
        reply(70, Bytes(70, 5));
        EXPECT_EQ(armed->wait(1.0).payloads, std::vector<Bytes>{Bytes(70, 5)});
    }
    for (const std::int64_t bad : {std::int64_t{0}, fi::net::kMaxReceiveBuffer + 1}) {
        EXPECT_THROW(fi::plaskor(board, host, Options{{"receive_buffer", bad}}), ferrask::ValueError) << bad;
    }
    EXPECT_THROW(fi::plaskor(board, host, Options{{"receive_buffer", std::string("big")}}), ferrask::TypeError);
}

TEST_F(CaptureWire, SecondReceiveOfOneKeyGetsNothing) {
    auto p = open();
    auto first = p->arm(70, 2);
    auto second = p->arm(70, 2);
    reply(70, Bytes(70, 1));
    reply(70, Bytes(70, 2));
    EXPECT_EQ(first->wait(0.5).count, 2);
    EXPECT_EQ(second->wait(0.1).count, 0);
}

TEST_F(CaptureWire, TimedOutRecvAnyFreesItsKey) {
    auto p = open();
    EXPECT_EQ(p->recv_any(70, 0.05), std::nullopt);
    auto armed = p->arm(70, 1);
    reply(70, Bytes(70, 4));
    EXPECT_EQ(armed->wait(0.5).payloads, std::vector<Bytes>{Bytes(70, 4)});
    std::jthread board([&] {
        std::this_thread::sleep_for(50ms);
        reply(70, Bytes(70, 5));
    });
    EXPECT_EQ(p->recv_any(70, 0.5), Bytes(70, 5));
}

TEST_F(CaptureWire, ForwardingKeyIsTheTransitDevice) {
    const ts::MacAddress transit{0x02, 0xfe, 0, 0, 0, 0x99};
    auto p = open();
    p->forwardThrough(transit);
    p->send(Bytes{1, 2, 3});
    const auto out = sentByHost();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 34u + 14u + 3u);
    EXPECT_EQ(Bytes(out->begin(), out->begin() + 6), bytesOf(transit));

    auto armed = p->arm(4, 2);
    // The transit device's replies: outer header, forwarding header, inner frame.
    for (std::uint8_t v : {7, 8}) {
        Bytes fwd{'V', 'N', 'R', 'H'};
        fwd.resize(20, 0);
        const Bytes inner = ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, 4, Bytes(4, v));
        fwd.insert(fwd.end(), inner.begin(), inner.end());
        reply(static_cast<std::uint16_t>(fwd.size()), fwd, transit);
    }
    reply(4, Bytes(4, 6));  // the board itself, unwrapped: another key
    // Switching forwarding off meanwhile changes nothing for this receive.
    p->forwardThrough(std::nullopt);
    EXPECT_EQ(armed->wait(0.5).payloads, (std::vector<Bytes>{Bytes(4, 7), Bytes(4, 8)}));
}

TEST_F(CaptureWire, CloseEndsAnUnboundedWaitAndJoinsTheThread) {
    auto p = open();
    auto armed = p->arm(70, 3);
    reply(70, Bytes(70, 1));
    caughtSoFar(*p);
    fi::RecvBatch got;
    std::chrono::steady_clock::time_point ended;
    std::thread waiter([&] {
        got = armed->wait(std::nullopt);
        ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    p->close();
    const auto closed = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_LT(closed - t0, ferrask::testsupport::timeBound(100ms));
    EXPECT_LT(ended - t0, ferrask::testsupport::timeBound(500ms));
    EXPECT_EQ(got.payloads, std::vector<Bytes>{Bytes(70, 1)});
    EXPECT_FALSE(p->run_flag());
    p->close();
    EXPECT_TRUE(p->contextExit());
    EXPECT_THROW(p->arm(70, 1), ferrask::ConnectionError);
    EXPECT_THROW(p->recv_by_type(70, 0.1), ferrask::ConnectionError);
    EXPECT_THROW(p->send(Bytes{1}), ferrask::ConnectionError);
    EXPECT_THROW(p->run(), ferrask::ConnectionError);
}

TEST_F(CaptureWire, CaptureErrorEndsWaitsAndLaterReceivesRaise) {
    auto p = open();
    auto armed = p->arm(70, 2);
    reply(70, Bytes(70, 1));
    caughtSoFar(*p);
    fi::RecvBatch got;
    std::thread waiter([&] { got = armed->wait(std::nullopt); });
    // Most likely the waiter is waiting by now; a wait that begins only
    // after the capture ended must end at once all the same.
    std::this_thread::sleep_for(50ms);
    ts::setLinkUp(wire().hostEnd().name, false);  // the interface goes away under the capture
    waiter.join();
    EXPECT_EQ(got.payloads, std::vector<Bytes>{Bytes(70, 1)});
    EXPECT_TRUE(sink->contains("ERROR Capture on " + wire().hostEnd().name + " ended"));
    EXPECT_THROW(p->arm(70, 1), ferrask::ConnectionError);
    p->close();
}

TEST_F(CaptureWire, StopEndsTheCaptureAndIsFinal) {
    auto p = open();
    EXPECT_TRUE(p->run_flag());
    p->run();  // running already: nothing
    p->stop();
    EXPECT_FALSE(p->run_flag());
    reply(70, Bytes(70, 1));
    EXPECT_EQ(p->recv_by_type(70, 0.1), std::nullopt);
    EXPECT_THROW(p->run(), ferrask::ConnectionError);
}

// ---- Lorbin

namespace {

// IPv4/UDP frame built field by field: 20-byte IP header, UDP length
// `udp_length` (which may disagree with the payload), checksums zero.
Bytes udpFrame(const ts::MacAddress& dst, const ts::MacAddress& src, std::uint16_t udp_length, const Bytes& payload) {
    Bytes f;
    f.insert(f.end(), dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), {0x08, 0x00});
    const auto total = static_cast<std::uint16_t>(20 + 8 + payload.size());
    f.insert(f.end(), {0x45, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0x40,
                       0, 64, 17, 0, 0, 192, 0, 2, 10, 192, 0, 2, 1});
    f.insert(f.end(), {0x27, 0x10, 0x13, 0x88, static_cast<std::uint8_t>(udp_length >> 8),
                       static_cast<std::uint8_t>(udp_length), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace

TEST_F(CaptureWire, LorbinRefusesOtherSystems) {
    ts::expectError<ferrask::SystemError>(
        [&] {
            fi::Lorbin l(bytesOf(wire().peerEnd().mac), wire().hostEnd().name, Options{{"logger", logger}});
        },
        "未适配的操作系统:linux");
}

TEST_F(CaptureWire, LorbinTakesUdpResultsOfItsLength) {
    // A Windows system whose interface table and getmac name the veth end.
    const std::string win_mac = "02-FE-00-00-00-01";
    fi::OspelSystem sys = fi::OspelSystem::host();
    sys.os_name = [] { return std::string("windows"); };
    const std::string ospel = wire().hostEnd().name;
    sys.interfaces = [=] {
        return fi::InterfaceTable{{ospel, {{fi::AddressFamily::Link, win_mac}}}};
    };
    sys.run = [=](const std::string&, const std::vector<std::string>&) {
        return fi::ProcessOutput{true, 0, win_mac + "   \\Device\\Tcpip_{0F1E}\r\n"};
    };
    std::optional<std::string> device_asked;
    const auto host_end = wire().hostEnd().name;
    fi::Lorbin l(bytesOf(wire().peerEnd().mac), ospel, Options{{"logger", logger}, {"host_mac", "02:fe:00:00:00:02"}},
                 sys, [&](const std::optional<std::string>& device, const std::optional<std::string>& host_mac) {
                     device_asked = device;
                     return std::make_unique<fp::PcapHandlerTuvo>(host_end, host_mac);
                 });
    EXPECT_EQ(device_asked, "\\Device\\NPF_{0F1E}");
    l.run();
    const auto host = wire().hostEnd().mac;
    const auto board = wire().peerEnd().mac;
    const ts::MacAddress stranger{0x02, 0xfe, 0, 0, 0, 0x33};
    std::jthread sender([&] {
        std::this_thread::sleep_for(50ms);
        for (std::uint8_t i = 1; i <= 4; ++i) {
            wire().peer().send(udpFrame(host, board, 1024, Bytes(1016, 0xEE)));  // another length
            wire().peer().send(udpFrame(host, stranger, 1032, Bytes(1024, 0xEE)));
            wire().peer().send(udpFrame(host, board, 1032, Bytes(1024, i)));
        }
    });
    const auto batch = l.recv_batch_by_type(1024, 4, 3);
    ASSERT_EQ(batch.count, 4);
    for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_TRUE(std::ranges::equal(batch.payloads[i - 1], Bytes(1024, i)));
    EXPECT_TRUE(warnings().empty());
    l.close();
}

// ---- a board object over plaskor

TEST_F(CaptureWire, BoardOverPlaskorSendsAndExchanges) {
    auto& cfg = fp::config();
    cfg.version = "v4";
    fp::BoardSettings s;
    s.socket_type = "plaskor";
    s.mac = "02:fe:00:00:00:02";
    s.net_iface = wire().hostEnd().name;
    cfg.boards["awg"] = s;
    fi::Corvath brd("awg", Options{{"logger", logger}});
    EXPECT_EQ(brd.transport_kind(), "plaskor");
    EXPECT_TRUE(brd.test());
    const auto hello = sentByHost();
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, ts::ethFrame(wire().peerEnd().mac, wire().hostEnd().mac, 13, ts::bytesOf("hello, world!")));
    Echo board(wire().peer(), wire().hostEnd().mac, Bytes(70, 3));
    EXPECT_EQ(brd.exchange(Bytes{1, 2, 3, 4}, 70, 0.5), Bytes(70, 3));
    // A receive that ends short names the board after the system's own line.
    sink->clear();
    EXPECT_EQ(brd.recv(71, 0.2), std::nullopt);
    const std::string where = "; board \"awg\" with MAC 02:fe:00:00:00:02 on interface " + wire().hostEnd().name;
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING 1 pkts should be captured, but only 0 captured" + where,
                                                    "WARNING recvByType timeout: 0.2s" + where}));
}

// A batch waits per frame: its time-out bounds the silence before its first
// frame and between two of them, not the whole batch, so frames 0.9 s apart
// keep a receive with a 1 s time-out going until it is full, whatever
// receive collects them.
namespace {

class CapturePaced : public CaptureWire, public ::testing::WithParamInterface<ts::BatchReceive> {};

}  // namespace

TEST_P(CapturePaced, BatchTimeOutBoundsTheSilenceBetweenFrames) {
    const ts::ReceivePace pace = ts::kReceivePace;
    const auto batch = ts::receiveOnSchedule(
        pace.schedule(), pace.slack,
        [&] {
            sink->clear();
            return open();
        },
        [&](std::size_t i) {
            reply(71, Bytes(71, 0xEE));  // another type: never restarts the clock
            reply(70, Bytes(70, static_cast<std::uint8_t>(i + 1)));
        },
        [&](fi::plaskor& p) { return GetParam().run(p, 70, pace); });
    EXPECT_EQ(batch.count, static_cast<std::int64_t>(pace.replies));
    std::vector<Bytes> expected;
    for (std::uint8_t i = 1; i <= pace.replies; ++i) expected.push_back(Bytes(70, i));
    EXPECT_EQ(batch.payloads, expected);
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

INSTANTIATE_TEST_SUITE_P(Capture, CapturePaced, ::testing::ValuesIn(ts::batchReceives()),
                         [](const auto& info) { return std::string(info.param.name); });

// A receive given none as its time-out waits until its frames come, however
// long that takes: here 3.5 s, past the 3 s that a batch receive called
// without a time-out argument waits. (Should one wait on, the close after
// 20 s ends it, and the result shows.)
TEST_F(CaptureWire, ReceiveWithoutTimeOutWaitsForItsFrames) {
    auto p = open();
    std::optional<Bytes> single;
    fi::RecvBatch batch, armed_batch, defaulted;
    double defaulted_waited = 0;
    std::atomic<bool> defaulted_started{false};
    auto armed = p->arm(72, 1);
    {
        std::jthread a([&] { single = p->recv_by_type(70); });
        std::jthread b([&] { batch = p->recv_batch_by_type(71, 1, std::nullopt); });
        std::jthread c([&] { armed_batch = armed->wait(std::nullopt); });
        std::jthread d([&] {
            const auto t0 = std::chrono::steady_clock::now();
            defaulted_started = true;
            defaulted = p->recv_batch_by_type(73, 1);
            defaulted_waited = ts::secondsSince(t0);
        });
        std::jthread guard([&](std::stop_token stop) {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            if (!stop.stop_requested()) p->close();
        });
        while (!defaulted_started) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(3500ms);
        for (const std::uint16_t type : std::initializer_list<std::uint16_t>{70, 71, 72, 73}) {
            reply(type, Bytes(type, static_cast<std::uint8_t>(type)));
        }
        a.join();
        b.join();
        c.join();
        d.join();
    }
    EXPECT_EQ(single, Bytes(70, 70));
    EXPECT_EQ(batch.payloads, std::vector<Bytes>{Bytes(71, 71)});
    EXPECT_EQ(armed_batch.payloads, std::vector<Bytes>{Bytes(72, 72)});
    // Called without a time-out argument: 3 s of silence, then nothing.
    EXPECT_EQ(defaulted.count, 0);
    EXPECT_GE(defaulted_waited, 2.99);
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING 1 pkts should be captured, but only 0 captured"});
}
