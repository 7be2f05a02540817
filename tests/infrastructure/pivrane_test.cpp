// The local-service transport end to end: stand-in queue manager and
// message-RPC service in the wire's namespace, frames moved for real over
// the veth test wire to an emulated board and its replies back.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/awg/parameter.hpp>
#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/registry.hpp>
#include <ferrask/tessmor.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/message_relay.hpp"
#include "support/pivrane_services.hpp"
#include "support/udp_peer.hpp"
#include "pivrane_fixture.hpp"

TEST_F(PivraneTest, SendReachesTheBoardAsOneFrame) {
    startServices();
    startBoard(1000, 0);
    auto p = transport();
    EXPECT_EQ(p->dst_b, bytesOf(wire().peerEnd().mac));
    const Bytes payload = ts::numbered(100);
    p->send(payload);
    ASSERT_TRUE(board_->waitForCount(1, 1s));
    const auto f = board_->received()[0];
    EXPECT_EQ(f, ts::ethFrame(wire().peerEnd().mac, wire().hostEnd().mac, 100, payload));
    const auto lists = services_->sentLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), 1u);

    // Forwarding is not a thing here: frames still go out plain.
    p->forwardThrough(fc::MacAddress{0x02, 0xfe, 0, 0, 0, 0x99});
    p->send(payload);
    ASSERT_TRUE(board_->waitForCount(2, 1s));
    EXPECT_EQ(board_->received()[1], f);
}

TEST_F(PivraneTest, WhatIsNeverQueued) {
    startServices();
    auto p = transport();
    p->send(Bytes{});
    const std::string too_long = ts::errorText<ferrask::OverflowError>([&] { p->send(Bytes(65536)); });
    EXPECT_NE(too_long.find("65536 bytes"), std::string::npos) << too_long;
    EXPECT_NE(too_long.find("at most 65535 bytes"), std::string::npos) << too_long;
    EXPECT_THROW(p->send(ts::numbered(10), Options{{"total", 2}}), ferrask::ValueError);
    EXPECT_EQ(count("put"), 0u);

    // 65535 bytes fit the length field.
    p->send(Bytes(65535, 0x11));
    ASSERT_TRUE(services_->waitUntil([&] { return services_->sentLists().size() == 1; }, 1s));
    const auto frame = services_->sentLists()[0].at(0);
    EXPECT_EQ(frame.size(), 65535u + 14);
    EXPECT_EQ(frame[12], 0xFF);
    EXPECT_EQ(frame[13], 0xFF);
}

TEST_F(PivraneTest, SendBaseKeepsFramesUntilFlushed) {
    startServices();
    auto p = transport();
    p->send_base(Bytes{1}, false);
    p->send_base(Bytes{2}, false);
    EXPECT_EQ(count("put"), 0u);
    p->send_base(Bytes{3}, true);
    ASSERT_TRUE(services_->waitUntil([&] { return services_->sentLists().size() == 1; }, 1s));
    EXPECT_EQ(services_->sentLists()[0], (std::vector<ts::PvBytes>{{1}, {2}, {3}}));
}

TEST_F(PivraneTest, ThroughTheBoardBase) {
    startServices();
    startBoard(7, 1);
    configureDac();
    fi::Corvath board("dac1", Options{{"logger", logger_}});
    ASSERT_TRUE(board.send(ts::numbered(20)));
    ASSERT_TRUE(board_->waitForCount(1, 1s));
    // The receive is registered before the request goes out, so the reply
    // that comes back at once is caught.
    const auto r = board.recv_send_up(ts::numbered(7), 70, 1, 3.0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(Bytes(r.payloads[0].begin(), r.payloads[0].end()), ts::numbered(70, 1));
    const auto ev = services_->events();
    const auto recv_at = std::find(ev.begin(), ev.end(), "recv");
    const auto put_after = std::find(recv_at, ev.end(), "put");
    EXPECT_NE(put_after, ev.end()) << "the receive must be registered before the frame is queued";
    EXPECT_TRUE(board.contextExit());
}

TEST_F(PivraneTest, SendThenReceiveMissesAnImmediateReply) {
    startServices();
    startBoard(7, 1);
    auto p = transport();
    p->send(ts::numbered(7));
    ASSERT_TRUE(board_->waitForCount(1, 1s));
    std::this_thread::sleep_for(100ms);  // the reply is back before the receive is registered
    EXPECT_FALSE(p->recv_by_type(70, 0.2));
}

TEST_F(PivraneTest, BatchesShortAndEmpty) {
    startServices();
    startBoard(7, 2);
    auto p = transport();
    // The silence allowed before the board's first reply must cover a busy
    // machine, and still end the short list within recv_send's 3 s take.
    const auto r = p->recv_send(ts::numbered(7), 70, 5, 1.5, 1);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(Bytes(r.payloads[1].begin(), r.payloads[1].end()), ts::numbered(70, 2));
    const auto req = services_->recvRequests().back();
    EXPECT_EQ(req.dst, bytesOf(wire().peerEnd().mac));
    EXPECT_EQ(req.type_len, 70);
    EXPECT_EQ(req.batch_size, 5);
    EXPECT_EQ(req.timeout, 1.5);

    // Nothing comes: an empty list, nothing from recv_by_type.
    EXPECT_FALSE(p->recv_by_type(70, 0.2));
    const auto empty = p->recv_batch_by_type(70, 3, 0.2);
    EXPECT_EQ(empty.count, 0);
    EXPECT_TRUE(empty.payloads.empty());
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
    EXPECT_THROW(p->recv_by_type(65536, 0.1), ferrask::OverflowError);
}

// With no time-out, none goes to the service, and the receive waits for as
// long as its payload takes: here longer than any default would allow.
TEST_F(PivraneTest, NoTimeoutWaitsWithoutLimit) {
    startServices();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::jthread board([&] {
        if (!services_->waitUntil([&] { return services_->recvRequests().size() == 1; }, 10s)) return;
        std::this_thread::sleep_for(3500ms);
        wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, 4)));
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = p->recv_by_type(70);
    EXPECT_GE(ts::secondsSince(t0), 3.4);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ts::numbered(70, 4));
    ASSERT_EQ(services_->recvRequests().size(), 1u);
    EXPECT_FALSE(services_->recvRequests()[0].timeout);
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
}

// The time-out bounds the silence before each payload, not the batch: a
// payload every 0.9 s keeps a receive with a 1 s time-out going until the
// batch is full, at the service and on this side, for a batch receive and
// for an armed one waited with 1 s (the wait settles it at the service).
TEST_F(PivraneTest, PayloadsWithinTheTimeoutKeepABatchGoing) {
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "batch receive");
        startServices();
        sink_->clear();
        pacedBatch(armed);
        services_.reset();
    }
}

void PivraneTest::pacedBatch(bool armed) {
    auto p = transport();
    constexpr int kBatch = 6;
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::vector<double> gaps;
    std::jthread board([&] {
        if (!services_->waitUntil([&] { return services_->recvRequests().size() == 1; }, 10s)) return;
        auto last = std::chrono::steady_clock::now();
        for (int i = 1; i <= kBatch; ++i) {
            std::this_thread::sleep_until(last + 900ms);
            const auto now = std::chrono::steady_clock::now();
            gaps.push_back(std::chrono::duration<double>(now - last).count());
            last = now;
            wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(i))));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = armed ? p->arm(70, kBatch)->wait(1.0) : p->recv_batch_by_type(70, kBatch, 1.0);
    const double took = ts::secondsSince(t0);
    board.join();
    for (double g : gaps)
        if (g > 0.97) GTEST_SKIP() << "the machine held a payload back " << g << " s: the 0.1 s margin is gone";
    if (armed) {
        ASSERT_EQ(services_->settled().size(), 2u);
        EXPECT_EQ(services_->settled()[1].timeout, 1.0);
    }
    ASSERT_EQ(r.count, kBatch) << "took " << took << " s";
    for (int i = 0; i < kBatch; ++i)
        EXPECT_EQ(Bytes(r.payloads[i].begin(), r.payloads[i].end()), ts::numbered(70, static_cast<std::uint8_t>(i + 1)));
    EXPECT_GE(took, 0.9 * kBatch - 0.1);
    EXPECT_EQ(services_->recvRequests().size(), 1u);
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
}

// close() from another thread ends a receive that waits without limit;
// later receives fail, and sends still go out (they take the queue
// manager's connection, which stays with the object).
TEST_F(PivraneTest, CloseEndsAWaitWithoutLimit) {
    startServices();
    startBoard(1000, 0);
    auto p = transport();
    std::optional<std::optional<Bytes>> got;
    std::jthread waiter([&] { got = p->recv_by_type(70); });
    ASSERT_TRUE(services_->waitUntil([&] { return services_->recvRequests().size() == 1; }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    p->close();
    waiter.join();
    EXPECT_LT(ts::secondsSince(t0), 5.0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
    EXPECT_THROW(p->recv_by_type(70, 0.1), ferrask::ConnectionError);
    EXPECT_THROW(p->arm(70, 1), ferrask::ConnectionError);
    p->send(ts::numbered(1000));
    EXPECT_TRUE(board_->waitForCount(1, 10s));
}

TEST_F(PivraneTest, RecvSendGivesUpAfterThreeSeconds) {
    ts::PivraneServices::Settings s;
    s.silent = true;
    startServices(s);
    auto p = transport();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = p->recv_send(ts::numbered(7), 70, 1, 10.0, 1);
    const double waited = ts::secondsSince(t0);
    EXPECT_EQ(r.count, 0);
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(sink_->count("Recv packet timeout in 3s, because of "), 1u);
}

// Through a board, the time-out line names the board it waited for.
TEST_F(PivraneTest, ABoardsTimeoutLineNamesTheBoard) {
    ts::PivraneServices::Settings s;
    s.silent = true;
    startServices(s);
    configureDac();
    fi::Corvath board("dac1", Options{{"logger", logger_}});
    EXPECT_EQ(board.recv_send_up(ts::numbered(7), 70, 1, 10.0).count, 0);
    EXPECT_EQ(sink_->count("Recv packet timeout in 3s, because of "), 1u);
    EXPECT_TRUE(sink_->contains("; board \"dac1\" with MAC 02:fe:00:00:00:02"))
        << ::testing::PrintToString(sink_->lines());
}

// A service that never answers: the receive waits as long as its silence
// time-out could keep the batch going (4 x 0.25 s) plus 3 s, then gives up
// and withdraws its request.
TEST_F(PivraneTest, BatchReceiveIsBoundedToo) {
    ts::PivraneServices::Settings s;
    s.silent = true;
    startServices(s);
    auto p = transport();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = p->recv_batch_by_type(70, 4, 0.25);
    const double waited = ts::secondsSince(t0);
    EXPECT_EQ(r.count, 0);
    EXPECT_GE(waited, 3.95);
    EXPECT_LT(waited, 8.0);
    EXPECT_EQ(sink_->count("Recv packet timeout in 4s, because of "), 1u);
    EXPECT_EQ(count("withdraw"), 1u);
}

// A list that comes after its receive gave up holds frames the board sent:
// like a late datagram in a socket, they go to the next receive of the
// type, never to one of another type.
TEST_F(PivraneTest, ALateListGoesToTheNextReceiveOfItsType) {
    ts::PivraneServices::Settings s;
    s.late_by = 3300ms;
    startServices(s);
    startBoard(7, 1);
    auto p = transport();
    // The service answers 3.4 s after the registration, after recv_send gave up.
    EXPECT_EQ(p->recv_send(ts::numbered(7), 70, 1, 0.1, 1).count, 0);
    services_->setLateBy(0ms);
    // The late list arrives while a receive of another type waits: not its.
    EXPECT_EQ(p->recv_batch_by_type(71, 1, 1.0).count, 0);
    ASSERT_TRUE(services_->waitUntil([&] { return services_->delivered() == 2; }, 10s));
    EXPECT_TRUE(sink_->contains("Kept the late list of receive request 1"));
    // The next receive of its type takes it at once.
    const auto r = p->recv_batch_by_type(70, 1, 1.0);
    EXPECT_EQ(r.payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 1)});
    EXPECT_FALSE(sink_->contains("Dropped the late list"));
}

TEST_F(PivraneTest, ConstructionFailuresLeaveNothingOpen) {
    // No services at all.
    EXPECT_THROW(transport(), ferrask::ConnectionError);

    startServices();
    fp::config().services.pivrane_authkey = "not-the-key";
    const std::string message = ts::errorText<ferrask::ConnectionError>([&] { transport(); });
    EXPECT_NE(message.find("refused the key"), std::string::npos) << message;
    EXPECT_EQ(message.find("not-the-key"), std::string::npos) << "the key must not appear in messages";
    EXPECT_EQ(services_->refusedKeys(), 1);

    fp::config().services.pivrane_authkey.reset();
    EXPECT_THROW(transport(), ferrask::ValueError);
    EXPECT_TRUE(services_->waitUntil([&] { return services_->managerSessions() == 0; }, 1s));

    services_.reset();
    fp::config().services.pivrane_authkey = kKey;
    ts::PivraneServices::Settings s;
    s.refuse_login = true;
    startServices(s);
    EXPECT_THROW(transport(), ferrask::ConnectionError);
    EXPECT_TRUE(services_->waitUntil([&] { return services_->managerSessions() == 0; }, 1s));
    EXPECT_EQ(services_->rpcSessions(), 0);
}

TEST_F(PivraneTest, LeavingTheContextClosesTheRpcClient) {
    startServices();
    auto p = transport();
    ASSERT_TRUE(services_->waitUntil([&] { return services_->rpcSessions() == 1; }, 1s));
    EXPECT_TRUE(p->contextExit());
    EXPECT_TRUE(services_->waitUntil([&] { return services_->rpcSessions() == 0; }, 1s));
    EXPECT_THROW(p->recv_by_type(70, 0.1), ferrask::ConnectionError);
    p->close();  // again: nothing more to close
}

TEST_F(PivraneTest, ConcurrentSendsLoseNothing) {
    startServices();
    auto p = transport();
    constexpr int kEach = 100;
    auto sender = [&](std::uint8_t tag) {
        for (int i = 0; i < kEach; ++i) p->send(Bytes{tag, static_cast<std::uint8_t>(i)});
    };
    std::thread a(sender, 1), b(sender, 2);
    a.join();
    b.join();
    ASSERT_TRUE(services_->waitUntil([&] { return services_->sentLists().size() == 2 * kEach; }, 3s));
    for (const auto& list : services_->sentLists()) EXPECT_EQ(list.size(), 1u);
}

// A listening receive waited on in slices keeps listening across the
// service's requests, each of which ends a fixed time after it was made:
// frames that come steadily over several of them arrive each once and in
// order, slices log nothing, and each follow-up asks for what the batch
// still lacks.
TEST_F(PivraneTest, ListeningReceiveWaitedInSlicesListensOn) {
    startServices();
    auto p = transport(Options{{"timeout", 0.5}});
    constexpr std::int64_t kBatch = fi::Transport::kListenBatch;
    constexpr int kFrames = 40;
    auto armed = p->listen(70, 16);
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::jthread board([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_for(50ms);
            wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(i))));
        }
    });
    std::vector<Bytes> got;
    const auto t0 = std::chrono::steady_clock::now();
    while (got.size() < kFrames && ts::secondsSince(t0) < 6.0) {
        const auto b = armed->wait(0.25);
        for (const auto payload : b.payloads) got.emplace_back(payload.begin(), payload.end());
    }
    board.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], ts::numbered(70, static_cast<std::uint8_t>(i))) << i;
    EXPECT_TRUE(sink_->lines().empty()) << ::testing::PrintToString(sink_->lines());

    const auto requests = services_->recvRequests();
    ASSERT_GE(requests.size(), 4u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_LE(requests[i].batch_size, requests[i - 1].batch_size);
        EXPECT_EQ(requests[i].timeout, 0.5);
        EXPECT_EQ(requests[i].method, "listen");
    }
    EXPECT_EQ(requests.front().batch_size, kBatch);
    EXPECT_LT(requests.back().batch_size, kBatch);

    // Nothing more comes: a slice returns empty after its time.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(armed->wait(0.25).count, 0);
    EXPECT_GE(ts::secondsSince(t1), 0.24);
}

// An armed receive is registered before its wait's time-out is known: the
// wait settles it at the service, so a reply later than the member 3 s
// still comes within the wait's 10 s, and a wait with none waits without
// limit (nothing to settle: the receive was registered with none).
TEST_F(PivraneTest, AnArmedReceiveWaitsAsItsWaitSays) {
    struct Case {
        std::optional<double> wait;
        std::chrono::milliseconds reply_after;
    };
    startServices();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::uint8_t n = 0;
    for (const Case c : {Case{10.0, 5000ms}, Case{std::nullopt, 4000ms}}) {
        SCOPED_TRACE(c.wait ? "10 s" : "none");
        ++n;
        auto armed = p->arm(70, 1);
        ASSERT_EQ(services_->recvRequests().size(), n);
        EXPECT_FALSE(services_->recvRequests().back().timeout);
        std::jthread board([&] {
            std::this_thread::sleep_for(c.reply_after);
            wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, n)));
        });
        const auto t0 = std::chrono::steady_clock::now();
        const auto b = armed->wait(c.wait);
        const double took = ts::secondsSince(t0);
        ASSERT_EQ(b.count, 1) << "took " << took << " s";
        EXPECT_EQ(b.payloads.toVector(), std::vector<Bytes>{ts::numbered(70, n)});
        EXPECT_GE(took, std::chrono::duration<double>(c.reply_after).count() - 0.2);
    }
    // The service was asked once whether it takes the call (request 0),
    // then the 10 s wait settled its receive.
    const auto settled = services_->settled();
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[0].id, 0);
    EXPECT_FALSE(settled[0].timeout);
    EXPECT_FALSE(settled[0].gathering);
    EXPECT_EQ(settled[1].id, 1);
    EXPECT_EQ(settled[1].timeout, 10.0);
    EXPECT_TRUE(settled[1].gathering);
    EXPECT_TRUE(services_->withdrawn().empty());
    EXPECT_TRUE(sink_->lines().empty()) << ::testing::PrintToString(sink_->lines());
}

// A service that does not take "settle": armed receives are registered with
// the member time-out, which it applies whatever the wait says; the
// transport says so once.
TEST_F(PivraneTest, AServiceWithoutSettleGetsTheMemberTimeout) {
    ts::PivraneServices::Settings s;
    s.old_service = ts::PivraneOldService::KnowsNoSettle;
    startServices(s);
    auto p = transport(Options{{"timeout", 0.5}});
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto armed = p->arm(70, 1);
    wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, 1)));
    EXPECT_EQ(armed->wait(5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 1)});
    // Nothing comes: the service ends the receive after its 0.5 s.
    auto silent = p->arm(70, 2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(silent->wait(std::nullopt).count, 0);
    const double took = ts::secondsSince(t0);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3.0);
    const auto requests = services_->recvRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.timeout, 0.5);
    EXPECT_TRUE(services_->settled().empty());
    EXPECT_EQ(sink_->count("takes no time-out at the wait"), 1u) << ::testing::PrintToString(sink_->lines());
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
}

// The service may put a receive's list before its answer to "recv" is read,
// and another receive on the same object, waiting on the message queue,
// may take it first: the list is kept for the receive whose registration
// was outstanding, not dropped as late.
TEST_F(PivraneTest, AListThatComesBeforeItsRegistrationIsAnsweredIsKept) {
    startServices();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    // Another thread waits on the queue for a type that never comes.
    auto other = p->arm(71, 1);
    std::jthread waiting([&] { other->wait(30.0); });
    ASSERT_TRUE(services_->waitUntil([&] { return services_->settled().size() == 2; }, 10s));
    services_->holdNextRecvAnswer();
    std::jthread board([&] {
        if (services_->waitUntil([&] { return services_->recvRequests().size() == 2; }, 10s))
            wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, 7)));
    });
    const auto b = p->recv_batch_by_type(70, 1, 2.0);
    other->cancel();
    EXPECT_EQ(b.payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 7)});
    EXPECT_FALSE(sink_->contains("Dropped the late list")) << ::testing::PrintToString(sink_->lines());
}

// idelay with no time-out on an AWG board behind the local services leaves
// the wait to the transport, which sets no limit: a reply after 3.5 s is
// taken.
TEST_F(PivraneTest, IdelayWithoutATimeoutWaitsPastThreeSeconds) {
    startServices();
    startBoard(1000, 0);
    configureAwg();
    fa::belvane awg("awg", Options{{"logger", logger_}});
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::jthread late([&] {
        if (!board_->waitForCount(1, 10s)) return;
        std::this_thread::sleep_for(3500ms);
        Bytes reply(70, 0);
        reply[fp::registry::RB_BUILD] = 0x21;
        wire().peer().send(ts::ethFrame(host, peer, 70, reply));
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = awg.idelay(1);
    const double took = ts::secondsSince(t0);
    ASSERT_TRUE(r) << "took " << took << " s";
    EXPECT_EQ((*r)["BUILD"], 0x21);
    EXPECT_GE(took, 3.4);
    EXPECT_FALSE(services_->recvRequests().at(0).timeout);
}

// An armed batch: a list the service ends short (the wait's time-out passed
// with nothing) is no error, a later wait asks again, with its own
// time-out, for what the batch lacks, and a batch that is complete
// registers nothing more: later waits return at once.
TEST_F(PivraneTest, ArmedBatchAsksAgainUntilComplete) {
    startServices();
    auto p = transport(Options{{"timeout", 0.3}});
    auto armed = p->arm(70, 3);
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(armed->wait(1.0).count, 0);
    EXPECT_GE(ts::secondsSince(first), 0.95);
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
    ASSERT_EQ(services_->recvRequests().size(), 1u);
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::jthread board([&] {
        if (!services_->waitUntil([&] { return services_->recvRequests().size() == 2; }, 10s)) return;
        for (std::uint8_t i = 1; i <= 5; ++i) wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, i)));
    });
    const auto b = armed->wait(3.0);
    ASSERT_EQ(b.count, 3);
    for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(Bytes(b.payloads[i - 1].begin(), b.payloads[i - 1].end()), ts::numbered(70, i));
    board.join();
    const auto requests = services_->recvRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].timeout);
    EXPECT_EQ(requests[1].batch_size, 3);
    EXPECT_EQ(requests[1].timeout, 3.0);
    for (const auto& r : requests) EXPECT_FALSE(r.spare) << "a plain receive asks in four arguments";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(armed->wait(60.0).count, 0);
    EXPECT_LT(ts::secondsSince(t0), 10.0);  // not the minute's time-out
    EXPECT_EQ(services_->recvRequests().size(), 2u);
}

// An extensible receive of 3 that gets 1 to 4 in one burst: the service
// holds 4, which came while the batch was full, and the extension by 1
// resumes the same request and gets it. A later extension gathers what
// comes, under the silence time-out counted from the extension: 2 asked, 1
// came, the list ends short. The held request is withdrawn with the
// receive.
TEST_F(PivraneTest, ExtendedReceiveGetsTheFrameBehindItsFullBatch) {
    startServices();
    auto p = transport(Options{{"timeout", 0.5}});
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto frame = [&](std::uint8_t i) { wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, i))); };
    auto payloads = [](const fi::RecvBatch& b) { return b.payloads.toVector(); };
    {
        auto armed = p->arm_extensible(70, 3);
        for (std::uint8_t i = 1; i <= 4; ++i) frame(i);
        EXPECT_EQ(payloads(armed->wait(5.0)),
                  (std::vector<Bytes>{ts::numbered(70, 1), ts::numbered(70, 2), ts::numbered(70, 3)}));
        // Frame 4 reached the service before the extension.
        ASSERT_TRUE(services_->waitUntil([&] { return services_->framesSeen() >= 4; }, 10s));
        armed->extend(1);
        EXPECT_EQ(payloads(armed->wait(5.0)), std::vector<Bytes>{ts::numbered(70, 4)});

        armed->extend(2);
        std::jthread board([&] {
            if (services_->waitUntil([&] { return services_->extended().size() == 2; }, 10s)) frame(5);
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(payloads(armed->wait(1.0)), std::vector<Bytes>{ts::numbered(70, 5)});
        EXPECT_GE(ts::secondsSince(t0), 0.95);

        const auto requests = services_->recvRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].spare, 3);
        EXPECT_EQ(services_->extended(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 2}}));
        EXPECT_TRUE(services_->withdrawn().empty());
    }
    EXPECT_EQ(services_->withdrawn(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(sink_->lines().empty()) << ::testing::PrintToString(sink_->lines());
}

// While it waits for its extension, a held receive takes only what no
// receive made after it wants: the frames go to the new one.
TEST_F(PivraneTest, AHeldReceiveLeavesFramesToNewerReceives) {
    startServices();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto armed = p->arm_extensible(70, 1);
    wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, 1)));
    ASSERT_EQ(armed->wait(5.0).count, 1);
    auto next = p->arm(70, 2);
    for (std::uint8_t i = 2; i <= 4; ++i) wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, i)));
    EXPECT_EQ(next->wait(5.0).payloads.toVector(), (std::vector<Bytes>{ts::numbered(70, 2), ts::numbered(70, 3)}));
    // The one left over is held for the first receive's extension.
    armed->extend(1);
    EXPECT_EQ(armed->wait(5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 4)});
}

// A service written before holding: whether it ignores the fifth argument
// of "recv" or refuses it, the receive gets its batch, and its extension
// asks afresh (the frame that came meanwhile is lost there, as it always
// was). The transport says so once and asks in four arguments from then on.
TEST_F(PivraneTest, AnOlderServiceIsAskedAfresh) {
    for (const auto old : {ts::PivraneOldService::IgnoresSpare, ts::PivraneOldService::RefusesSpare}) {
        SCOPED_TRACE(static_cast<int>(old));
        ts::PivraneServices::Settings s;
        s.old_service = old;
        startServices(s);
        sink_->clear();
        auto p = transport(Options{{"timeout", 0.5}});
        const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
        auto frame = [&](std::uint8_t i) { wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, i))); };
        {
            auto armed = p->arm_extensible(70, 3);
            for (std::uint8_t i = 1; i <= 4; ++i) frame(i);
            EXPECT_EQ(armed->wait(5.0).count, 3);
            ASSERT_TRUE(services_->waitUntil([&] { return services_->framesSeen() >= 4; }, 10s));
            armed->extend(1);
            std::jthread board([&] {
                if (services_->waitUntil([&] { return services_->recvRequests().size() == 2; }, 10s)) frame(5);
            });
            EXPECT_EQ(armed->wait(5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 5)});
        }
        auto again = p->arm_extensible(70, 1);
        frame(6);
        EXPECT_EQ(again->wait(5.0).count, 1);
        const auto requests = services_->recvRequests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].spare, old == ts::PivraneOldService::IgnoresSpare ? std::optional<std::int64_t>(3)
                                                                                  : std::nullopt);
        EXPECT_EQ(requests[1].batch_size, 1);
        EXPECT_FALSE(requests[1].spare);
        EXPECT_FALSE(requests[2].spare);
        EXPECT_EQ(sink_->count("holds no frames between receives"), 1u) << ::testing::PrintToString(sink_->lines());
        EXPECT_FALSE(sink_->contains("Recv packet timeout"));
        again.reset();
        p.reset();
        services_.reset();
    }
}

// An endless member time-out: the service hears it, and slices still end on
// time while the receive is renewed at the latest.
TEST_F(PivraneTest, SlicesOfAnEndlessRequestEndOnTime) {
    startServices();
    auto p = transport(Options{{"timeout", std::numeric_limits<double>::infinity()}});
    auto armed = p->listen(70, 2);
    for (int slice = 0; slice < 3; ++slice) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(armed->wait(0.1).count, 0);
        const double took = ts::secondsSince(t0);
        EXPECT_GE(took, 0.09);
        EXPECT_LT(took, 0.6);
    }
    EXPECT_EQ(services_->recvRequests().size(), 1u);
    EXPECT_TRUE(sink_->lines().empty()) << ::testing::PrintToString(sink_->lines());
}

// A response that reaches the client in pieces is one response: split after
// every byte in turn and a byte at a time, each receive gets its list, and
// the client stays usable for the next.
TEST_F(PivraneTest, RpcResponsesInPiecesAreWaitedFor) {
    startServices();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    // [1, msgid, nil, request id] takes 4 bytes and the two ids; 8 covers
    // every split point of these responses.
    for (int split : {1, 2, 3, 4, 5, 6, 7, -1}) {
        SCOPED_TRACE(split);
        services_->setRpcSplit(split);
        auto armed = p->arm(70, 1);
        wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(split + 2))));
        const auto b = armed->wait(3.0);
        ASSERT_EQ(b.count, 1);
        EXPECT_EQ(Bytes(b.payloads[0].begin(), b.payloads[0].end()), ts::numbered(70, static_cast<std::uint8_t>(split + 2)));
    }
    EXPECT_EQ(services_->rpcConnections(), 1);
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
}

// A message-RPC connection that breaks fails the call it breaks, and the
// next call opens a new one.
TEST_F(PivraneTest, ABrokenRpcConnectionIsOpenedAgain) {
    startServices();
    auto p = transport();
    services_->dropNextRpc();
    const std::string why = ts::errorText<ferrask::ConnectionError>([&] { p->recv_batch_by_type(70, 1, 0.1); });
    EXPECT_NE(why.find("message-RPC service"), std::string::npos) << why;
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto armed = p->arm(70, 1);
    wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, 9)));
    EXPECT_EQ(armed->wait(3.0).count, 1);
    EXPECT_EQ(services_->rpcConnections(), 2);
}

// A relay between the transport and the queue manager passes the keyed
// handshake through as it is and then tampers with one message of a send.
// Rewritten and replayed messages fail their check at once; the manager's
// calls wait for each answer, so a dropped or held-back message shows as a
// call without an answer. Either way the call fails with a ConnectionError
// that says what happened, no frame is put twice or altered, and the next
// send opens a new session.
TEST_F(PivraneTest, TamperedQueueManagerMessagesEndTheSession) {
    using Relay = ts::MessageRelay;
    struct Case {
        const char* name;
        Relay::Tamper tamper;
        Relay::Direction direction;
        std::vector<const char*> error;  // one of these in the failing send's error
    };
    const std::vector<Case> cases{
        {"rewritten reply", Relay::Tamper::Rewrite, Relay::Direction::ToClient, {"failed its check"}},
        {"replayed reply", Relay::Tamper::Replay, Relay::Direction::ToClient, {"failed its check"}},
        {"dropped reply", Relay::Tamper::Drop, Relay::Direction::ToClient, {"did not answer in time"}},
        {"rewritten request", Relay::Tamper::Rewrite, Relay::Direction::ToService, {"failed its check", "closed the connection"}},
        {"replayed request", Relay::Tamper::Replay, Relay::Direction::ToService, {"failed its check", "closed the connection"}},
        {"held-back request", Relay::Tamper::Reorder, Relay::Direction::ToService, {"did not answer in time"}},
    };
    startServices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay({.service_port = ts::PivraneServices::Settings{}.manager_port});
        fp::config().services.pivrane_manager_port = relay.port();
        auto p = transport();
        const auto before = services_->sentLists().size();
        const auto sessions = services_->managerConnections();
        const Bytes payload = ts::numbered(30);
        relay.arm(c.tamper, c.direction);
        // The send that meets the tampering, or the one after it (a replay
        // is seen by the next message).
        std::string error;
        for (int i = 0; i < 2 && error.empty(); ++i) {
            try {
                p->send(payload);
            } catch (const ferrask::ConnectionError& e) {
                error = e.what();
            }
        }
        EXPECT_TRUE(relay.done());
        bool says = false;
        for (const char* e : c.error) says = says || error.find(e) != std::string::npos;
        EXPECT_TRUE(says) << error;
        EXPECT_EQ(error.find(kKey), std::string::npos) << "the key must not appear in messages";
        // Whatever was put went once and unchanged.
        const auto frame = ts::ethFrame(wire().peerEnd().mac, wire().hostEnd().mac, 30, payload);
        auto lists = services_->sentLists();
        for (std::size_t i = before; i < lists.size(); ++i) EXPECT_EQ(lists[i], std::vector<ts::PvBytes>{frame});
        // The next send opens a new session and goes through: every put the
        // manager took reaches the send queue's mover.
        p->send(payload);
        const auto puts = count("put");
        EXPECT_TRUE(services_->waitUntil([&] { return services_->sentLists().size() == puts; }, 5s));
        EXPECT_GE(services_->managerConnections(), sessions + 1);
        p.reset();
        fp::config().services.pivrane_manager_port.reset();
    }
}

// A readback whose reply is lost ends at its own time-out, which the
// service applies (and then forgets the receive), so the replies to the
// next readbacks reach them and are not taken by the receive that ended.
TEST_F(PivraneTest, ReadbacksAfterALostReplyGetTheirOwn) {
    startServices();
    startReadbackBoard({1});
    configureAwg();
    fa::belvane board("awg", Options{{"logger", logger_}});
    ASSERT_EQ(board.transport_kind(), "pivrane");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(board.readback(0, 0.5));
    EXPECT_GE(ts::secondsSince(t0), 0.45);
    for (int i = 2; i <= 6; ++i) {
        const auto reply = board.readback(0, 2.0);
        ASSERT_TRUE(reply) << "readback " << i;
        EXPECT_EQ(*reply, ts::numbered(70, static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(services_->settled().at(1).timeout, 0.5);
    EXPECT_FALSE(sink_->contains("Dropped the late list"));
}

// The driver's open with three tries succeeds when the second is answered.
TEST_F(PivraneTest, OpenSucceedsWhenTheSecondTryIsAnswered) {
    startServices();
    startReadbackBoard({1});
    configureAwg();
    ferrask::drivers::Tessmor awg("awg", Options{});
    EXPECT_NO_THROW(awg.open(true, 3));
    ASSERT_TRUE(board_->waitForCount(2, 10s));
}

// A receive that fails because the queue manager ended the session
// withdraws its request too: the next exchange gets its own reply.
TEST_F(PivraneTest, AReceiveTheQueueManagerEndedLeavesNoRegistration) {
    using Relay = ts::MessageRelay;
    startServices();
    startBoard(7, 1);
    Relay relay({.service_port = ts::PivraneServices::Settings{}.manager_port});
    fp::config().services.pivrane_manager_port = relay.port();
    auto p = transport();
    // The next message to the manager is the take of this receive; its tag
    // fails, and the manager ends the session.
    relay.arm(Relay::Tamper::Rewrite, Relay::Direction::ToService);
    const std::string why = ts::errorText<ferrask::ConnectionError>([&] { p->recv_batch_by_type(70, 1, 2.0); });
    EXPECT_TRUE(relay.done());
    EXPECT_NE(why.find("queue manager"), std::string::npos) << why;
    auto armed = p->arm(70, 1);
    p->send(ts::numbered(7));
    const auto b = armed->wait(3.0);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(Bytes(b.payloads[0].begin(), b.payloads[0].end()), ts::numbered(70, 1));
    EXPECT_EQ(services_->withdrawn(), std::vector<std::int64_t>{1});
}

// The service's error says what it says, whatever its MessagePack type.
TEST_F(PivraneTest, AServiceErrorKeepsItsText) {
    startServices();
    auto p = transport();
    const std::vector<std::pair<Bytes, std::string>> cases{
        {{0xa4, 'b', 'u', 's', 'y'}, "message-RPC recv failed: busy"},
        {{0x92, 0xa4, 'b', 'u', 's', 'y', 0x03}, "message-RPC recv failed: [\"busy\",3]"},
        {{0x81, 0xa4, 'k', 'i', 'n', 'd', 0xa4, 'B', 'u', 's', 'y'}, "message-RPC recv failed: {\"kind\":\"Busy\"}"},
        {{0x07}, "message-RPC recv failed: 7"},
    };
    for (const auto& [value, text] : cases) {
        services_->failNextRpcWith(value);
        EXPECT_EQ(ts::errorText<ferrask::ConnectionError>([&] { p->recv_batch_by_type(70, 1, 0.1); }), text);
    }
    EXPECT_TRUE(services_->recvRequests().empty());
}

// The extent of a MessagePack object, for each kind of head: the whole
// encoding when it is all there, nothing for every shorter beginning, and
// only the first object when more follows.
TEST(PivraneExtent, EveryKindOfHead) {
    auto hex = [](std::initializer_list<int> b) {
        Bytes out;
        for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
        return out;
    };
    const Bytes str8 = [] {
        Bytes b{0xd9, 40};
        b.resize(42, 'a');
        return b;
    }();
    const Bytes bin16 = [] {
        Bytes b{0xc5, 0x01, 0x00};
        b.resize(3 + 256, 7);
        return b;
    }();
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"fixint", hex({0x05})},
        {"negative fixint", hex({0xff})},
        {"nil", hex({0xc0})},
        {"uint64", hex({0xcf, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"int16", hex({0xd1, 0x80, 0x00})},
        {"float64", hex({0xcb, 0x40, 0x08, 0, 0, 0, 0, 0, 0})},
        {"fixstr", hex({0xa3, 'a', 'b', 'c'})},
        {"str8", str8},
        {"bin16", bin16},
        {"fixext4", hex({0xd6, 0x02, 1, 2, 3, 4})},
        {"ext8", hex({0xc7, 0x03, 0x05, 1, 2, 3})},
        {"fixarray", hex({0x94, 0x01, 0x02, 0xc0, 0x03})},
        {"array16 of maps", hex({0xdc, 0x00, 0x02, 0x81, 0x01, 0x02, 0x80})},
        {"map32", hex({0xdf, 0, 0, 0, 1, 0xa1, 'k', 0x92, 0xc3, 0xc2})},
    };
    for (const auto& [name, enc] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fi::messagePackExtent(enc), enc.size());
        for (std::size_t k = 0; k < enc.size(); ++k) EXPECT_EQ(fi::messagePackExtent(std::span(enc).first(k)), std::nullopt) << k;
        Bytes more = enc;
        more.push_back(0x01);
        EXPECT_EQ(fi::messagePackExtent(more), enc.size());
    }
    EXPECT_THROW(fi::messagePackExtent(hex({0x92, 0xc1, 0x00})), ferrask::ValueError);
}
