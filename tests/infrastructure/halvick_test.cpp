/*
 * Checks what the Halvick base class does for a transport built on it: taking the interface's MAC,
 * reading the timeout and logger options, and routing open and close. The tests construct Probe, a
 * stub with empty send and receives, and read the base's public fields. Loggers are shared by name
 * across the process, so tests that look at a logger's state first build a name of their own.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include <ferrask/infrastructure/halvick.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;

namespace {

// The smallest complete frame transport: it counts what the base reaches.
class Probe : public fi::Halvick {
public:
    Probe(std::string ospel, const Options& options, const std::string& name,
          const fi::OspelSystem& sys = fi::OspelSystem::host())
        : Halvick(Bytes{1, 2, 3, 4, 5, 6}, std::move(ospel), options, name, sys) {}
    void send(std::span<const std::uint8_t>, const Options&) override {}
    std::optional<Bytes> recv_by_type(std::int64_t, std::optional<double>) override { return std::nullopt; }
    fi::RecvBatch recv_batch_by_type(std::int64_t, std::int64_t, std::optional<double>) override { return {}; }
    // Counts each call, so a test can tell whether the base's close() was routed to this override.
    bool contextExit() override {
        ++exits;
        return true;
    }
    int exits = 0;
};

// Forgot its receives: it must stay abstract.
class Forgetful : public fi::Halvick {
public:
    using Halvick::Halvick;
    void send(std::span<const std::uint8_t>, const Options&) override {}
};

static_assert(std::is_abstract_v<fi::Halvick>);
static_assert(std::is_abstract_v<Forgetful>);
static_assert(!std::is_abstract_v<Probe>);
static_assert(std::is_base_of_v<fi::Transport, fi::Halvick>);

// Must be called inside a running test, because current_test_info() is null outside one. In the
// first test, "Probe" becomes "Probe_TakesTheInterfaceMacAndDefaults".
std::string uniqueName(const char* base) {
    return std::string(base) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace

TEST(Halvick, TakesTheInterfaceMacAndDefaults) {
    const auto name = uniqueName("Probe");
    Probe p("lo", {}, name);
    EXPECT_EQ(p.dst, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p.ospel, "lo");
    // The loopback interface has a hardware address of six zero bytes.
    EXPECT_EQ(p.src, Bytes(6, 0));
    EXPECT_FALSE(p.transparency());
    EXPECT_EQ(p.timeout, 3.0);
    ASSERT_TRUE(p.logger);
    EXPECT_EQ(p.logger->name(), name);
    EXPECT_EQ(p.logger->level(), ferrask::platform::levels::info);
    // Looking the name up again must give the same object, not a second logger with equal
    // settings.
    EXPECT_EQ(p.logger, ferrask::platform::getLogger(name).second);
}

TEST(Halvick, TimeoutOption) {
    EXPECT_EQ(Probe("lo", {{"timeout", 0.5}}, "Probe").timeout, 0.5);
    EXPECT_EQ(Probe("lo", {{"timeout", std::int64_t{2}}}, "Probe").timeout, 2.0);
    // Present but none means no time limit, not the default.
    EXPECT_EQ(Probe("lo", {{"timeout", std::monostate{}}}, "Probe").timeout, std::nullopt);
    // A numeric string is refused, not parsed.
    EXPECT_THROW(Probe("lo", {{"timeout", std::string("1")}}, "Probe"), ferrask::TypeError);
}

TEST(Halvick, LoggerOption) {
    auto mine = std::make_shared<ferrask::platform::Logger>("mine", ferrask::platform::levels::error);
    EXPECT_EQ(Probe("lo", {{"logger", mine}, {"log_level", "DEBUG"}}, uniqueName("A")).logger, mine);
    const auto name = uniqueName("B");
    // An empty logger option counts as no logger, so one is made under the name and log_level
    // applies to it. For timeout, by contrast, an empty value has a meaning of its own.
    Probe p("lo", {{"logger", std::monostate{}}, {"log_level", "DEBUG"}}, name);
    EXPECT_EQ(p.logger->name(), name);
    EXPECT_EQ(p.logger->level(), ferrask::platform::levels::debug);
}

TEST(Halvick, InterfaceWithoutMacFailsBeforeAnyLogger) {
    fi::OspelSystem sys = fi::OspelSystem::host();
    // Replaces only the interface lookup. The loop then tries a listed interface and one absent
    // from the table, and both must end in the same error.
    sys.interfaces = [] {
        return fi::InterfaceTable{{"tun0", {{fi::AddressFamily::Link, ""}, {fi::AddressFamily::IPv4, "10.8.0.1"}}}};
    };
    for (const char* ifname : {"tun0", "no-such-if0"}) {
        const auto name = uniqueName(ifname);
        ts::expectError<ferrask::ValueError>([&] { Probe p(ifname, {}, name, sys); }, "网络设备状态异常");
        // The first member is true when this very call created the logger, which proves that the
        // failed constructor had not.
        EXPECT_TRUE(ferrask::platform::getLogger(name).first) << "logger made for " << ifname;
    }
}

TEST(Halvick, OpenAndCloseReachTheTransportsContext) {
    Probe p("lo", {}, "Probe");
    p.open();
    EXPECT_EQ(p.exits, 0);
    p.close();
    fi::Transport& t = p;
    // Closing again through the base reference calls the override a second time: close() does not
    // remember that it already ran.
    t.close();
    EXPECT_EQ(p.exits, 2);
    EXPECT_TRUE(t.contextExit());
    EXPECT_EQ(&p.contextEnter(), &p);
}

#include <unistd.h>

#include "support/gtest/network_test.hpp"

using HalvickHost = ts::NetworkTest;

TEST_F(HalvickHost, RealInterfaceWithoutMac) {
    // The descriptor stays open until the check is done, since a tun interface that is not
    // persistent disappears with it. Such an interface carries IP packets and has no MAC.
    const int fd = ts::openTun("fktun1");
    ts::expectError<ferrask::ValueError>([&] { Probe p("fktun1", {}, "Probe"); }, "网络设备状态异常");
    close(fd);
}
