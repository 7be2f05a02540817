// Boards of one process that would share a local address and port: the
// kernel lets both UDP sockets bind (they set SO_REUSEADDR) and hands every
// reply to the last one, so one board would answer for the other.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;

namespace {

class LocalPort : public ts::NetworkTest {
protected:
    void TearDown() override {
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
    // A UDP board "name" whose socket binds (local_ip, port).
    static void configure(const std::string& name, const std::string& board_ip, const std::string& local_ip,
                          std::int64_t port) {
        auto& cfg = fp::config();
        cfg.version = "v7";  // each board names its own local address
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = board_ip;
        s.net_iface_ip = local_ip;
        s.port = port;
        cfg.boards[name] = s;
    }
    static std::unique_ptr<fi::Corvath> build(const std::string& name) {
        return std::make_unique<fi::Corvath>(name, Options{});
    }
};

TEST_F(LocalPort, ASecondBoardOnTheSameAddressAndPortIsRefused) {
    struct Case {
        const char* second_local;
        std::int64_t second_port;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 5080, true},
        {"0.0.0.0", 5080, true},  // the wildcard takes the first's datagrams too
        {"127.0.0.1", 5081, false},
        {"127.0.0.5", 5080, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.second_local) + ":" + std::to_string(c.second_port));
        configure("awg1", "127.0.0.2", "127.0.0.1", 5080);
        configure("awg2", "127.0.0.3", c.second_local, c.second_port);
        auto first = build("awg1");
        if (c.refused) {
            ts::expectError<ferrask::ValueError>(
                [&] { build("awg2"); },
                "local address " + std::string(c.second_local) + " port 5080 of \"awg2\" is already bound by " +
                    "\"awg1\" in this process; give each board a \"port\" of its own");
        } else {
            EXPECT_NO_THROW(build("awg2"));
        }
        // Closing the first frees its address for the second.
        first->close();
        EXPECT_NO_THROW(build("awg2"));
        first.reset();
    }
}

// A second socket for the same board (the same board address and port, by
// its name or another) binds beside the first: a driver rebuilt while the
// earlier one lives. The claim stays until the last of them is gone.
TEST_F(LocalPort, ASecondSocketForTheSameBoardIsBuilt) {
    configure("awg1", "127.0.0.2", "127.0.0.1", 5080);
    configure("awg1-again", "127.0.0.2", "127.0.0.1", 5080);
    configure("awg2", "127.0.0.3", "127.0.0.1", 5080);
    auto first = build("awg1");
    std::unique_ptr<fi::Corvath> second, third;
    EXPECT_NO_THROW(second = build("awg1"));
    EXPECT_NO_THROW(third = build("awg1-again"));
    first.reset();
    second.reset();
    EXPECT_THROW(build("awg2"), ferrask::ValueError);
    third.reset();
    EXPECT_NO_THROW(build("awg2"));
}

}  // namespace
