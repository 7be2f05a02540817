// A relay between the board-host client and the service passes the keyed
// handshake through as it is and then rewrites, replays, drops or reorders
// one message in either direction: the connection ends with an error that
// says so, and no call returns what the relay made of a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/dravik.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/board_host_service.hpp"
#include "support/gtest/network_test.hpp"
#include "support/message_relay.hpp"

namespace fd = ferrask::drivers;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using Relay = ts::MessageRelay;

namespace {

constexpr const char* kKey = "relay-test-key";
constexpr std::int64_t kTrue = 123456;

class DravikRelay : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fp::config() = fp::Config{};
        fp::config().services.dravik_authkey = kKey;
        // Nothing here waits for a time-out; the bound only keeps a fault
        // from hanging the test.
        fp::config().services.dravik_timeout = 20.0;
    }
    void TearDown() override {
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
};

// What the calls of one case ended with.
struct Outcome {
    std::mutex mu;
    std::vector<fd::Value> values;
    std::vector<std::string> errors;
};

}  // namespace

TEST_F(DravikRelay, TamperedMessagesEndTheConnection) {
    struct Case {
        const char* name;
        Relay::Tamper tamper;
        Relay::Direction direction;
    };
    const std::vector<Case> cases{
        {"rewritten reply", Relay::Tamper::Rewrite, Relay::Direction::ToClient},
        {"replayed reply", Relay::Tamper::Replay, Relay::Direction::ToClient},
        {"dropped reply", Relay::Tamper::Drop, Relay::Direction::ToClient},
        {"reordered replies", Relay::Tamper::Reorder, Relay::Direction::ToClient},
        {"rewritten request", Relay::Tamper::Rewrite, Relay::Direction::ToService},
        {"replayed request", Relay::Tamper::Replay, Relay::Direction::ToService},
        {"dropped request", Relay::Tamper::Drop, Relay::Direction::ToService},
        {"reordered requests", Relay::Tamper::Reorder, Relay::Direction::ToService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::BoardHostService::Settings s;
        s.key = kKey;
        s.script = [](const ts::HostRequest&) { return ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(kTrue); }); };
        ts::BoardHostService service(s);
        Relay relay({.service_port = service.port()});
        fd::Dravik d("127.0.0.1", static_cast<std::int64_t>(relay.port()));
        ASSERT_EQ(d.readback(), fd::Value(kTrue));

        relay.arm(c.tamper, c.direction);
        // Two calls at once, so that a dropped or held-back message has one
        // behind it.
        Outcome out;
        auto call = [&] {
            try {
                auto v = d.readback();
                std::lock_guard lk(out.mu);
                out.values.push_back(v);
            } catch (const ferrask::ConnectionError& e) {
                std::lock_guard lk(out.mu);
                out.errors.push_back(e.what());
            }
        };
        std::thread a(call), b(call);
        a.join();
        b.join();
        EXPECT_TRUE(relay.done());
        for (const auto& v : out.values) EXPECT_EQ(v, fd::Value(kTrue));
        ASSERT_FALSE(out.errors.empty());
        for (const auto& e : out.errors) {
            // The other call may be writing its request as the connection
            // goes: it hears that the connection broke.
            const bool says = e.find("failed its check") != std::string::npos ||
                              e.find("closed the connection") != std::string::npos ||
                              e.find("[Errno 32] Broken pipe") != std::string::npos ||
                              e.find("[Errno 104] Connection reset by peer") != std::string::npos;
            EXPECT_TRUE(says) << e;
            EXPECT_EQ(e.find(kKey), std::string::npos) << "the key must not appear in messages";
        }
        if (c.direction == Relay::Direction::ToService) {
            EXPECT_EQ(service.refusedMessages(), 1);
        }
        // The connection stays closed.
        EXPECT_THROW(d.readback(), ferrask::ConnectionError);
        EXPECT_EQ(service.connections(), 1);
    }
}
