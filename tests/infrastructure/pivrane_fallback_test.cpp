// The local-service transport with message-RPC services that take less
// than the client may ask: services that know only "recv" with four
// arguments (refusing every other call by an error answer or by closing the
// connection, keeping or dropping the registrations of a connection that
// closes), and the registrations that nobody will take when an answer is
// lost or a client dies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "pivrane_fixture.hpp"

namespace {

struct OlderService {
    const char* name;
    ts::PivraneRefusal refusal;
    bool drops_on_close;
};

// One written from the protocol page before any call beyond "recv" and
// before the rule that a closing connection drops its registrations, in
// both refusal styles; and a newer one that refuses every call beyond
// "recv" with an error.
const OlderService kOlderServices[] = {
    {"ErrorAnswer", ts::PivraneRefusal::ErrorAnswer, false},
    {"ClosedConnection", ts::PivraneRefusal::CloseConnection, false},
    {"ErrorAnswerDropsOnClose", ts::PivraneRefusal::ErrorAnswer, true},
};

// What the client notes, once each, when the service refuses a call.
const char* const kRefusalNotes[] = {
    "takes no time-out at the wait",
    "holds no frames between receives",
    "takes no open-ended receive",
    "takes no withdrawal",
};

class PivraneRecvOnly : public PivraneTest, public ::testing::WithParamInterface<OlderService> {
protected:
    void startOlderServices() {
        ts::PivraneServices::Settings s;
        s.old_service = ts::PivraneOldService::PartCallsOnly;
        s.refusal = GetParam().refusal;
        s.drops_on_close = GetParam().drops_on_close;
        startServices(s);
    }
    // Each call the service does not take was asked for once, and each
    // refusal noted once at info level; nothing was logged as a failure
    // to withdraw.
    void expectEachRefusalOnce() {
        for (const auto& e : services_->events()) {
            if (e.rfind("refused ", 0) == 0) {
                EXPECT_EQ(count(e), 1u) << e;
            }
        }
        for (const char* note : kRefusalNotes) EXPECT_LE(sink_->count(note), 1u) << note;
        for (const auto& line : sink_->lines()) {
            EXPECT_EQ(line.find("Could not withdraw"), std::string::npos) << line;
            EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
        }
    }
};

std::string olderServiceName(const ::testing::TestParamInfo<OlderService>& info) { return info.param.name; }

// A bare message-RPC client: one request written, its response read.
class BareRpcClient {
public:
    explicit BareRpcClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A response that never comes fails the call rather than the run.
        const timeval bound{10, 0};
        if (connected_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~BareRpcClient() { close(); }
    bool connected() const { return connected_; }
    // The response to `request`, or nothing when it did not come whole.
    std::optional<fi::RpcResponse> call(const Bytes& request) {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return std::nullopt;
        Bytes got;
        std::uint8_t buf[256];
        for (int i = 0; i < 100; ++i) {
            if (auto r = fi::decodeRpcResponse(got)) return r;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            got.insert(got.end(), buf, buf + n);
        }
        return std::nullopt;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

// A readback whose reply is lost gives up; its registration may stay at the
// service and take the next reply. That reply still reaches the readback
// that asked for it, and so on: each of the next five gets its own.
TEST_P(PivraneRecvOnly, ReadbacksAfterALostReplyGetTheirOwn) {
    startOlderServices();
    startReadbackBoard({1});
    configureAwg();
    fa::belvane board("awg", Options{{"logger", logger_}});
    EXPECT_FALSE(board.readback(0, 0.5));
    for (int i = 2; i <= 6; ++i) {
        const auto reply = board.readback(0, 2.0);
        ASSERT_TRUE(reply) << "readback " << i;
        EXPECT_EQ(*reply, ts::numbered(70, static_cast<std::uint8_t>(i))) << "readback " << i;
    }
    for (const auto& r : services_->recvRequests()) {
        EXPECT_EQ(r.method, "recv");
        EXPECT_FALSE(r.spare);
    }
    expectEachRefusalOnce();
    EXPECT_EQ(sink_->count("takes no time-out at the wait"), 1u);
    EXPECT_EQ(sink_->count("takes no withdrawal"), 1u);
}

// An exchange, a batch receive and an armed receive each get what the board
// sends, and an extended receive asks afresh for what it lacks.
TEST_P(PivraneRecvOnly, ReceivesOfEveryKind) {
    startOlderServices();
    startBoard(7, 2);
    auto p = transport(Options{{"timeout", 1.0}});
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto frame = [&](std::uint8_t i) { wire().peer().send(ts::ethFrame(host, peer, 70, ts::numbered(70, i))); };

    const auto exchanged = p->recv_send(ts::numbered(7), 70, 5, 1.5, 1);
    EXPECT_EQ(exchanged.payloads.toVector(), (std::vector<Bytes>{ts::numbered(70, 1), ts::numbered(70, 2)}));

    std::jthread late([&] {
        if (services_->waitUntil([&] { return services_->recvRequests().size() == 2; }, 10s)) frame(3);
    });
    EXPECT_EQ(p->recv_batch_by_type(70, 1, 5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 3)});
    late.join();

    auto armed = p->arm(70, 1);
    frame(4);
    EXPECT_EQ(armed->wait(5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 4)});
    armed.reset();

    auto extensible = p->arm_extensible(70, 2);
    frame(5);
    frame(6);
    EXPECT_EQ(extensible->wait(5.0).count, 2);
    extensible->extend(1);
    const auto asked = services_->recvRequests().size();
    std::jthread board([&] {
        if (services_->waitUntil([&] { return services_->recvRequests().size() > asked; }, 10s)) frame(7);
    });
    EXPECT_EQ(extensible->wait(5.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 7)});
    board.join();
    extensible.reset();

    for (const auto& r : services_->recvRequests()) EXPECT_EQ(r.method, "recv");
    expectEachRefusalOnce();
    EXPECT_FALSE(sink_->contains("Recv packet timeout"));
}

// The overflow watch's open-ended receive, waited on in slices: with no
// "listen" at the service it asks with a "recv" of one report at a time,
// and every report comes, once and in order.
TEST_P(PivraneRecvOnly, AListeningReceiveHearsEveryReport) {
    startOlderServices();
    auto p = transport(Options{{"timeout", 0.5}});
    constexpr int kReports = 12;
    auto armed = p->listen(50, 16);
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    std::jthread board([&] {
        for (int i = 0; i < kReports; ++i) {
            std::this_thread::sleep_for(250ms);
            wire().peer().send(ts::ethFrame(host, peer, 50, ts::numbered(50, static_cast<std::uint8_t>(i))));
        }
    });
    std::vector<Bytes> got;
    const auto t0 = std::chrono::steady_clock::now();
    while (got.size() < kReports && ts::secondsSince(t0) < 30.0) {
        const auto b = armed->wait(0.25);
        for (const auto payload : b.payloads) got.emplace_back(payload.begin(), payload.end());
    }
    board.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kReports));
    for (int i = 0; i < kReports; ++i) EXPECT_EQ(got[i], ts::numbered(50, static_cast<std::uint8_t>(i))) << i;
    for (const auto& r : services_->recvRequests()) {
        EXPECT_EQ(r.method, "recv");
        EXPECT_EQ(r.batch_size, 1);
        EXPECT_FALSE(r.timeout);
    }
    armed.reset();
    expectEachRefusalOnce();
    EXPECT_EQ(sink_->count("takes no open-ended receive"), 1u);
}

INSTANTIATE_TEST_SUITE_P(OlderServices, PivraneRecvOnly, ::testing::ValuesIn(kOlderServices), olderServiceName);

// The answer to a registration is lost: the call fails after the service's
// time to answer, and closes its connection, which takes the registration
// with it at the service. The next receives get their own replies, and a
// receive registered meanwhile by another thread keeps its registration.
TEST_F(PivraneTest, ALostAnswerToARegistrationCostsThatReceiveOnly) {
    startServices();
    startSequenceBoard();
    auto p = transport();
    const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
    auto other = p->arm(71, 1);
    std::optional<fi::RecvBatch> others;
    std::jthread waiting([&] { others = other->wait(60.0); });
    ASSERT_TRUE(services_->waitUntil([&] { return services_->settled().size() == 2; }, 10s));
    services_->loseNextRecvAnswer();
    const std::string why = ts::errorText<ferrask::ConnectionError>([&] { p->arm(70, 1); });
    EXPECT_NE(why.find("did not answer in time"), std::string::npos) << why;
    ASSERT_TRUE(services_->waitUntil([&] { return !services_->droppedOnClose().empty(); }, 10s));
    for (std::uint8_t i = 1; i <= 5; ++i) {
        auto armed = p->arm(70, 1);
        p->send(ts::numbered(7));
        EXPECT_EQ(armed->wait(3.0).payloads.toVector(), std::vector<Bytes>{ts::numbered(70, i)}) << "receive " << int(i);
    }
    const auto requests = services_->recvRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(services_->droppedOnClose(), std::vector<std::int64_t>{requests[1].id});
    wire().peer().send(ts::ethFrame(host, peer, 71, ts::numbered(71, 9)));
    waiting.join();
    ASSERT_TRUE(others);
    EXPECT_EQ(others->payloads.toVector(), std::vector<Bytes>{ts::numbered(71, 9)});
}

// A client registers a receive with no time-out and dies before it waits:
// its connection closes, and the service drops the registration, so it
// takes nothing meant for the next client.
TEST_F(PivraneTest, TheRegistrationOfAClientThatDiedTakesNothing) {
    startServices();
    startSequenceBoard();
    {
        BareRpcClient dead(ts::PivraneServices::Settings{}.rpc_port);
        ASSERT_TRUE(dead.connected());
        const auto answer = dead.call(fi::encodeRecvRequest(1, bytesOf(wire().peerEnd().mac), 70, 1, std::nullopt));
        ASSERT_TRUE(answer && answer->result);
    }
    ASSERT_TRUE(services_->waitUntil([&] { return services_->droppedOnClose().size() == 1; }, 10s));
    auto p = transport();
    const auto r = p->recv_send(ts::numbered(7), 70, 1, 3.0, 1);
    EXPECT_EQ(r.payloads.toVector(), std::vector<Bytes>{ts::numbered(70, 1)});
}

// A service that withdraws but settles nothing applies the transport's
// 3 s to every armed receive: a readback whose reply is lost gives up
// sooner, and its withdrawal keeps its registration from taking the next
// reply, which goes to the registration of the readback that asked for it.
TEST_F(PivraneTest, AWithdrawnReadbackTakesNoLaterReply) {
    ts::PivraneServices::Settings s;
    s.old_service = ts::PivraneOldService::KnowsNoSettle;
    startServices(s);
    startReadbackBoard({1});
    configureAwg();
    fa::belvane board("awg", Options{{"logger", logger_}});
    EXPECT_FALSE(board.readback(0, 0.5));
    for (int i = 2; i <= 4; ++i) {
        const auto reply = board.readback(0, 2.0);
        ASSERT_TRUE(reply) << "readback " << i;
        EXPECT_EQ(*reply, ts::numbered(70, static_cast<std::uint8_t>(i)));
    }
    const auto requests = services_->recvRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(services_->withdrawn(), std::vector<std::int64_t>{requests[0].id});
    for (const auto& [id, payloads] : services_->deliveredItems()) {
        EXPECT_NE(id, requests[0].id) << "the withdrawn receive was given a list";
        for (std::size_t k = 1; k < requests.size(); ++k)
            if (id == requests[k].id) {
                EXPECT_EQ(payloads, std::vector<ts::PvBytes>{ts::numbered(70, static_cast<std::uint8_t>(k + 1))});
            }
    }
}
