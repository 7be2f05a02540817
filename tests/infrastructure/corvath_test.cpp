// Board base: construction, transport selection and the board-side I/O rules,
// against a recording transport (no sockets). The wire is in corvath_udp_test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/recording_transport.hpp"
#include "support/udp_peer.hpp"

namespace fi = ferrask::infrastructure;
namespace fc = ferrask::codecs;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using ferrask::Options;
using ferrask::testsupport::RecordingFactory;
using ferrask::testsupport::RecordingRecvSendTransport;
using ferrask::testsupport::RecordingTransport;

namespace {

// Builds Corvath boards from the process-wide configuration and looks at the transport they ask
// for, the attributes they end up with and the way their calls reach that transport. Tests fill in
// the configuration first, because the constructor reads it, and then pass a RecordingFactory:
// rec.calls keeps the requests made to it and rec.last points at the latest transport. Two tables
// drive the selection and rate checks, while the logging and I/O tests share fixtures that
// register their boards. One case passes no factory, to reach the real RPC transport.
constexpr const char* kMac = "00:0a:35:01:02:03";
const Bytes kMacBytes{0x00, 0x0a, 0x35, 0x01, 0x02, 0x03};

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Boards and defaults written by one test would be seen by the next, so the whole configuration is
// put back to its initial state.
class CorvathTest : public ::testing::Test {
protected:
    void TearDown() override { fp::config() = fp::Config{}; }
};

// ---- transport selection and the required interface values

struct SelectionCase {
    const char* name = "";
    // The configuration and the options (unset: absent).
    std::optional<std::string> version = {};
    fp::BoardSettings board = {};
    std::optional<std::string> default_ospel = {};
    std::optional<std::string> default_ospel_ip = {};
    Options options = {};
    // Expected: an error message, or the transport and attributes.
    std::string error = {};
    std::string kind = {};
    std::string ip = {};  // krenwith: board IP, local IP
    std::string local_ip = {};
    // For this field and the two after it, unset means that the getter must raise AttributeError.
    // An empty string is different: the attribute exists and is empty.
    std::optional<std::string> ospel = {};
    std::optional<std::string> ospel_ip = {};
    std::optional<std::string> host_mac = {};
    // Names the case in test output instead of a byte dump.
    friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

// The IP and port are filled in for every kind, so a case fails only over the value it leaves out.
// A board without a MAC needs an explicit std::nullopt, since leaving the argument out gives kMac.
fp::BoardSettings board(std::optional<std::string> kind, std::optional<std::string> mac = kMac,
                        std::optional<std::string> net_iface = std::nullopt,
                        std::optional<std::string> net_iface_ip = std::nullopt) {
    fp::BoardSettings b;
    b.socket_type = std::move(kind);
    b.mac = std::move(mac);
    b.ip = "192.0.2.10";
    b.port = 5080;
    b.net_iface = std::move(net_iface);
    b.net_iface_ip = std::move(net_iface_ip);
    return b;
}

// The option is present but holds no value. That counts as an answer: the interface name becomes
// empty, where a missing option would raise the error about the interface.
const Options kNoneOspel{{"ospel", std::monostate{}}};

// Each case's name is also its board name, so it appears inside the unknown-board messages and has
// to be changed there too. The rows also fix who wins: on v9 a configured cfg0 beats the option
// opt0, and an interface IP configured as empty still beats the option 192.0.2.9. On v5 capture
// boards the option is not used at all, so opt0 leaves the name empty.
const std::vector<SelectionCase> kSelection = {
    // v9: UDP whatever the kind, board MAC kept, interface name required.
    {.name = "v9_overrides_kind", .version = "v9", .board = board("pivrane"), .default_ospel = "eth9",
     .default_ospel_ip = "192.0.2.1", .kind = "krenwith", .ip = "192.0.2.10", .local_ip = "192.0.2.1", .ospel = "eth9",
     .ospel_ip = "192.0.2.1", .host_mac = kMac},
    {.name = "v9_unknown_board", .version = "v9", .board = board("krenwith", std::nullopt), .default_ospel = "eth9",
     .default_ospel_ip = "192.0.2.1", .error = "无法识别的设备名：v9_unknown_board"},
    {.name = "v9_bad_mac", .version = "v9", .board = board("krenwith", "000a35010203"), .default_ospel = "eth9",
     .default_ospel_ip = "192.0.2.1", .error = "无法识别的MAC地址格式"},
    {.name = "v9_needs_iface_name", .version = "v9", .board = board("krenwith"), .default_ospel_ip = "192.0.2.1",
     .error = "需要配置网络接口mac地址"},
    {.name = "v9_iface_name_option", .version = "v9", .board = board("krenwith"), .default_ospel_ip = "192.0.2.1",
     .options = {{"ospel", "opt0"}}, .kind = "krenwith", .ip = "192.0.2.10", .local_ip = "192.0.2.1", .ospel = "opt0",
     .ospel_ip = "192.0.2.1", .host_mac = kMac},
    {.name = "v9_iface_name_option_none", .version = "v9", .board = board("krenwith"), .default_ospel_ip = "192.0.2.1",
     .options = kNoneOspel, .kind = "krenwith", .ip = "192.0.2.10", .local_ip = "192.0.2.1", .ospel = "",
     .ospel_ip = "192.0.2.1", .host_mac = kMac},
    {.name = "v9_config_wins_over_option", .version = "v9", .board = board("krenwith"), .default_ospel = "cfg0",
     .default_ospel_ip = "192.0.2.1", .options = {{"ospel", "opt0"}}, .kind = "krenwith", .ip = "192.0.2.10",
     .local_ip = "192.0.2.1", .ospel = "cfg0", .ospel_ip = "192.0.2.1", .host_mac = kMac},
    {.name = "v9_needs_iface_ip", .version = "v9", .board = board("krenwith"), .default_ospel = "eth9",
     .error = "需要配置本地网络接口ip地址"},
    {.name = "v9_iface_ip_option", .version = "v9", .board = board("krenwith"), .default_ospel = "eth9",
     .options = {{"ospel_ip", "192.0.2.7"}}, .kind = "krenwith", .ip = "192.0.2.10", .local_ip = "192.0.2.7",
     .ospel = "eth9", .ospel_ip = "192.0.2.7", .host_mac = kMac},

    // UDP kind: no MAC asked for; default interface IP except on v7.
    {.name = "udp_default_ip", .version = "v4", .board = board("krenwith", std::nullopt, "eth7", "192.0.2.77"),
     .default_ospel = "eth1", .default_ospel_ip = "192.0.2.1", .kind = "krenwith", .ip = "192.0.2.10",
     .local_ip = "192.0.2.1", .ospel_ip = "192.0.2.1"},
    {.name = "udp_v7_own_ip", .version = "v7", .board = board("krenwith", kMac, "eth7", "192.0.2.77"),
     .default_ospel = "eth1", .default_ospel_ip = "192.0.2.1", .kind = "krenwith", .ip = "192.0.2.10",
     .local_ip = "192.0.2.77", .ospel_ip = "192.0.2.77"},
    {.name = "udp_v7_needs_own_ip", .version = "v7", .board = board("krenwith"), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .error = "需要配置本地网络接口ip地址"},
    {.name = "udp_ip_option", .version = "v4", .board = board("krenwith"), .options = {{"ospel_ip", "192.0.2.9"}},
     .kind = "krenwith", .ip = "192.0.2.10", .local_ip = "192.0.2.9", .ospel_ip = "192.0.2.9"},
    {.name = "udp_empty_config_ip_wins", .version = "v4", .board = board("krenwith"), .default_ospel_ip = "",
     .options = {{"ospel_ip", "192.0.2.9"}}, .kind = "krenwith", .ip = "192.0.2.10", .ospel_ip = ""},
    {.name = "udp_needs_ip", .version = "v4", .board = board("krenwith"), .default_ospel = "eth1",
     .error = "需要配置本地网络接口ip地址"},

    // RPC kind: board MAC as destination, default interface only.
    {.name = "rpc", .version = "v4", .board = board("pivrane", kMac, "eth7"), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "pivrane", .ospel = "eth1"},
    {.name = "rpc_unknown_board", .version = "v4", .board = board("pivrane", std::nullopt), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .error = "无法识别的设备名：rpc_unknown_board"},
    {.name = "rpc_needs_iface_name", .version = "v4", .board = board("pivrane", kMac, "eth7"),
     .default_ospel_ip = "192.0.2.1", .error = "需要配置网络接口mac地址"},
    {.name = "rpc_iface_option_none", .version = "v4", .board = board("pivrane"), .options = kNoneOspel,
     .kind = "pivrane", .ospel = ""},

    // Capture: every other kind; the board's own interface first.
    {.name = "capture_no_kind", .version = "v4", .board = board(std::nullopt, kMac, "eth7"), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "plaskor", .ospel = "eth7", .host_mac = kMac},
    {.name = "capture_empty_kind", .version = "v4", .board = board("", kMac, "eth7"), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "plaskor", .ospel = "eth7", .host_mac = kMac},
    {.name = "capture_other_kind", .version = "v4", .board = board("Krenwith", kMac, "eth7"), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "plaskor", .ospel = "eth7", .host_mac = kMac},
    {.name = "capture_default_iface", .version = "v4", .board = board("stirra", kMac, ""), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "plaskor", .ospel = "eth1", .host_mac = kMac},
    {.name = "capture_iface_option", .version = "v4", .board = board(std::nullopt), .options = {{"ospel", "opt0"}},
     .kind = "plaskor", .ospel = "opt0", .host_mac = kMac},
    {.name = "capture_needs_iface", .version = "v4", .board = board(std::nullopt), .default_ospel_ip = "192.0.2.1",
     .error = "需要配置网络接口mac地址"},
    {.name = "capture_unknown_board", .version = "v4", .board = board(std::nullopt, std::nullopt, "eth7"),
     .default_ospel = "eth1", .default_ospel_ip = "192.0.2.1", .error = "无法识别的设备名：capture_unknown_board"},
    {.name = "capture_v8_own_iface_only", .version = "v8", .board = board(std::nullopt), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .options = {{"ospel", "opt0"}}, .kind = "plaskor", .ospel = "", .host_mac = kMac},
    {.name = "capture_v5_default_iface", .version = "v5", .board = board(std::nullopt), .default_ospel = "eth1",
     .default_ospel_ip = "192.0.2.1", .kind = "plaskor", .ospel = "eth1", .host_mac = kMac},
    {.name = "capture_v5_never_reads_option", .version = "v5", .board = board(std::nullopt),
     .options = {{"ospel", "opt0"}}, .kind = "plaskor", .ospel = "", .host_mac = kMac},
};

class Selection : public CorvathTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, ChoosesTheTransportOrFails) {
    const auto& c = GetParam();
    const std::string host = c.name;
    auto& cfg = fp::config();
    cfg.version = c.version;
    cfg.ospel = c.default_ospel;
    cfg.ospel_ip = c.default_ospel_ip;
    cfg.boards[host] = c.board;
    RecordingFactory rec;

    if (!c.error.empty()) {
        EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ValueError>([&] { fi::Corvath b(host, c.options, rec.factory()); }), c.error);
        // The refusal has to come before the factory is asked for anything, so a bad configuration
        // opens no socket.
        EXPECT_TRUE(rec.calls.empty());
        return;
    }
    fi::Corvath b(host, c.options, rec.factory());
    // Must stop the test on failure, because the next line indexes the first call.
    ASSERT_EQ(rec.calls.size(), 1u);
    const auto& call = rec.calls[0];
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(b.transport_kind(), c.kind);
    // The configured kind is kept as written even when another transport is chosen:
    // v9_overrides_kind reports pivrane here and krenwith as its transport.
    EXPECT_EQ(b.socket_type(), c.board.socket_type.value_or(""));
    // Compares addresses, so the board must hold the very object that the factory made.
    EXPECT_EQ(&b.get_sock(), rec.last);

    if (c.kind == "krenwith") {
        EXPECT_EQ(call.ip, c.ip);
        EXPECT_EQ(call.port, 5080);
        EXPECT_EQ(call.local_ip, c.local_ip);
        // The destination is text for a UDP board and raw MAC bytes for the other kinds, so the
        // variant's alternative is checked along with its value.
        EXPECT_EQ(b.dst(), (std::variant<std::string, Bytes>(c.ip)));
        EXPECT_EQ(b.port(), 5080);
    } else {
        EXPECT_EQ(call.dst, kMacBytes);
        // Dereferenced without a test, so every row that expects a transport other than krenwith
        // has to set ospel, if only to an empty string.
        EXPECT_EQ(call.ospel, *c.ospel);
        EXPECT_EQ(b.dst(), (std::variant<std::string, Bytes>(kMacBytes)));
        EXPECT_EQ(call.options.getLogger(), b.logger());
        // Only the capture transport is handed the board's MAC as an option. The RPC transport
        // gets it as the destination alone.
        EXPECT_EQ(call.options.optString("host_mac"),
                  c.kind == "plaskor" ? std::optional<std::string>(kMac) : std::nullopt);
        EXPECT_THROW(b.port(), ferrask::AttributeError);
    }

    // Takes the getter as a callable so that it runs inside the expectation, where a missing
    // attribute can be caught.
    auto check = [](auto get, const auto& expected) {
        if (expected) {
            EXPECT_EQ(get(), *expected);
        } else {
            EXPECT_THROW(get(), ferrask::AttributeError);
        }
    };
    check([&] { return b.ospel(); }, c.ospel);
    check([&] { return b.ospel_ip(); }, c.ospel_ip);
    check([&] { return b.host_mac(); }, c.host_mac);
    // An unset version compares unequal to v9, so rows without one expect the attribute to be
    // missing.
    const bool v9 = c.version == "v9";
    check([&] { return b.src_mac_v9(); }, v9 ? std::optional<Bytes>(kMacBytes) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Corvath, Selection, ::testing::ValuesIn(kSelection),
                         [](const auto& info) { return std::string(info.param.name); });

// With no version set, a UDP board keeps no MAC, so the getter raises. The text has the form of
// Python's own AttributeError message, with the class name and the attribute in quotes.
TEST_F(CorvathTest, MissingAttributeNamesIt) {
    fp::config().ospel_ip = "192.0.2.1";
    fp::config().boards["udp"] = board("krenwith");
    RecordingFactory rec;
    fi::Corvath b("udp", {}, rec.factory());
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::AttributeError>([&] { b.host_mac(); }), "'Corvath' object has no attribute 'host_mac'");
}

TEST_F(CorvathTest, UdpBoardWithoutPortFailsBeforeAnySocket) {
    fp::config().ospel_ip = "192.0.2.1";
    auto b = board("krenwith");
    // Of the three values a UDP board takes from its settings here, only the port is removed, so
    // the TypeError can come from nothing else.
    b.port.reset();
    fp::config().boards["noport"] = b;
    RecordingFactory rec;
    EXPECT_THROW(fi::Corvath("noport", {}, rec.factory()), ferrask::TypeError);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(CorvathTest, FactoryThatBuildsNothingFailsConstruction) {
    fp::config().ospel = "eth1";
    fp::config().ospel_ip = "192.0.2.1";
    fp::config().boards["udp"] = board("krenwith");
    fp::config().boards["cap"] = board(std::nullopt);
    RecordingFactory rec;
    rec.build_nothing = true;
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ValueError>([&] { fi::Corvath b("udp", {}, rec.factory()); }),
              "transport factory built no krenwith transport");
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ValueError>([&] { fi::Corvath b("cap", {}, rec.factory()); }),
              "transport factory built no plaskor transport");
    // Both constructions did reach the factory, so the error is raised on its empty result and not
    // by an earlier check.
    EXPECT_EQ(rec.calls.size(), 2u);
}

// No factory is passed, so the real transport is built. The configuration has an interface and a
// MAC but no key, which leaves the key as the value that is missing.
TEST_F(CorvathTest, RpcBranchBuildsPivraneWhichNeedsItsKey) {
    fp::config().ospel = "lo";
    fp::config().boards["rpc"] = board("pivrane");
    EXPECT_THROW(fi::Corvath("rpc"), ferrask::ValueError);
}

// ---- channel count, sample rate, clock, delay

struct RateCase {
    const char* name;
    std::optional<std::string> version;
    std::optional<std::int64_t> channels;
    std::optional<double> samplerate;
    std::optional<double> delay;
    std::int64_t n_channels;
    double srate;
    // Samples per clock divided by the rate: 32 samples on v5, as in 32 / 4e9 = 8e-9, and 8
    // samples otherwise, as in 8 / 2e9 = 4e-9.
    double clock;
    double expected_delay;
    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

// A channel count or sample rate of zero is treated like an absent one and gives the default for
// the version. A delay is passed through as it is, including a negative one. A board without a
// version follows the same defaults as v4.
const std::vector<RateCase> kRates = {
    {"rfsoc_defaults", "v5", std::nullopt, std::nullopt, std::nullopt, 8, 6.08e9, 32 / 6.08e9, 0},
    {"rfsoc_zero_is_unset", "v5", 0, 0.0, 0.0, 8, 6.08e9, 32 / 6.08e9, 0},
    {"rfsoc_configured_rate", "v5", 2, 4e9, 3.0, 2, 4e9, 8e-9, 3},
    {"legacy_defaults", "v4", std::nullopt, std::nullopt, std::nullopt, 4, 2e9, 4e-9, 0},
    {"no_version_is_legacy", std::nullopt, 0, 0.0, 7.5, 4, 2e9, 4e-9, 7.5},
    {"legacy_configured", "v9", 16, 1e9, -2.0, 16, 1e9, 8e-9, -2},
};

class Rates : public CorvathTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Rates, DefaultsAndClock) {
    const auto& c = GetParam();
    auto& cfg = fp::config();
    cfg.version = c.version;
    // The v9 row cannot be built without an interface name, although the other rows would do with
    // the IP alone.
    cfg.ospel = "eth1";
    cfg.ospel_ip = "192.0.2.1";
    auto b = board("krenwith");
    b.channels = c.channels;
    b.samplerate = c.samplerate;
    b.delay = c.delay;
    cfg.boards[c.name] = b;
    RecordingFactory rec;
    fi::Corvath brd(c.name, {}, rec.factory());
    EXPECT_EQ(brd.version(), c.version.value_or(""));
    EXPECT_EQ(brd.n_channels(), c.n_channels);
    EXPECT_DOUBLE_EQ(brd.srate(), c.srate);
    // The expected value and the board's own division may differ in the last bits, so this allows
    // for rounding. The delay is not computed and is compared exactly.
    EXPECT_DOUBLE_EQ(brd.clock(), c.clock);
    EXPECT_EQ(brd.delay(), c.expected_delay);
}

INSTANTIATE_TEST_SUITE_P(Corvath, Rates, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the board logger

class Logging : public CorvathTest {
protected:
    void SetUp() override {
        // Loggers are found again by name, so each test needs a name of its own. With a shared
        // name, a logger made by one test would turn up in the next as one that already exists.
        host = "log_" + testName();
        fp::config().ospel = "eth1";
        fp::config().boards[host] = board("pivrane");
    }
    std::string host;
    RecordingFactory rec;
};

TEST_F(Logging, MakesTheLoggerAndHandsItOn) {
    // A logger option that holds no value is the same as none given: the board makes its own
    // logger, at level error, under the host name. The transport then receives that same object.
    fi::Corvath b(host, {{"logger", std::monostate{}}}, rec.factory());
    ASSERT_TRUE(b.logger());
    EXPECT_EQ(b.logger()->name(), host);
    EXPECT_EQ(b.logger()->level(), fp::levels::error);
    EXPECT_EQ(b.logger(), fp::getLogger(host).second);
    EXPECT_EQ(rec.calls.at(0).options.getLogger(), b.logger());
}

TEST_F(Logging, LevelOptionAppliesToAMadeLogger) {
    fi::Corvath b(host, {{"log_level", "info"}}, rec.factory());
    EXPECT_EQ(b.logger()->level(), fp::levels::info);
}

TEST_F(Logging, GivenLoggerIsUsedWithoutTheLogHandlerModule) {
    auto given = std::make_shared<fp::Logger>("driver", fp::levels::warning);
    // The level name would raise if it were looked up, as BadLevelNameFails shows. A given logger
    // keeps its own level, so the option is never examined.
    fi::Corvath b(host, {{"logger", given}, {"log_level", "no such level"}}, rec.factory());
    EXPECT_EQ(b.logger(), given);
    // Nothing was registered under the board name.
    EXPECT_TRUE(fp::getLogger(host).first);
}

TEST_F(Logging, ExistingEquippedLoggerIsNotedAndUsed) {
    // The level has to let warnings through, because the note about the existing logger is a
    // warning and the sink is what shows it.
    auto existing = fp::getLogger(host, "DEBUG").second;
    auto sink = std::make_shared<fp::CaptureSink>();
    existing->addHandler(sink);
    fi::Corvath b(host, {}, rec.factory());
    EXPECT_EQ(b.logger(), existing);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARNING Logger for " + host + " already exists"});
}

TEST_F(Logging, ExistingBareLoggerFails) {
    auto existing = fp::getLogger(host).second;
    // Leaves a logger that is registered but has nowhere to write. Where the equipped logger in
    // the test above is taken over with a warning, this one makes construction fail before the
    // factory is called.
    for (const auto& h : existing->handlers()) existing->removeHandler(h);
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ValueError>([&] { fi::Corvath b(host, {}, rec.factory()); }),
              "Problem creating logger for " + host);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Logging, BadLevelNameFails) {
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ValueError>([&] { fi::Corvath b(host, {{"log_level", "loud"}}, rec.factory()); }),
              "Invalid Log Level: loud");
}

// ---- board-side I/O rules

class BoardIo : public CorvathTest {
protected:
    // Registers one board of each kind, so a test picks its transport by host name alone. The
    // interface name serves the RPC board and the interface IP the UDP board.
    void SetUp() override {
        fp::config().ospel = "eth1";
        fp::config().boards["rpc"] = board("pivrane");
        fp::config().ospel_ip = "192.0.2.1";
        fp::config().boards["udp"] = board("krenwith");
        logger->addHandler(sink);
    }
    // The board takes the fixture's logger, so its messages land in sink. After each call rec.last
    // is the transport of the newest board, so a test that makes two must take what it needs from
    // the first before making the second.
    std::unique_ptr<fi::Corvath> make(const char* host) {
        return std::make_unique<fi::Corvath>(host, Options{{"logger", logger}}, rec.factory());
    }
    std::shared_ptr<fp::Logger> logger = std::make_shared<fp::Logger>("board", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    RecordingFactory rec;
};

TEST_F(BoardIo, SendForwardsPayloadAndExtras) {
    auto b = make("udp");
    const Bytes payload{1, 2, 3};
    EXPECT_TRUE(b->send(payload, {{"timeout", 1}}));
    // An empty payload is still a send: it reaches the transport and counts among the three
    // recorded.
    EXPECT_TRUE(b->send(Bytes{}));
    b->blindsend(payload);
    const auto& sent = rec.last->sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, payload);
    EXPECT_EQ(sent[0].extra.getInt("timeout", 0), 1);
    EXPECT_TRUE(sent[1].payload.empty());
    EXPECT_EQ(sent[2].extra.size(), 0u);
}

// The two sends differ only in failure: send logs the reason and returns false, while blindsend
// lets the exception out and logs nothing, which is why the line count stays at 1. The connection
// test reports the failure as false too.
TEST_F(BoardIo, FailedSendIsLoggedAndReportedButBlindSendRaises) {
    auto b = make("udp");
    rec.last->send_error = "boom";
    EXPECT_FALSE(b->send(Bytes{1}));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"ERROR Send packet to board-udp failed, because of boom"});
    EXPECT_EQ(ferrask::testsupport::errorText<ferrask::ConnectionError>([&] { b->blindsend(Bytes{1}); }), "boom");
    EXPECT_EQ(sink->lines().size(), 1u);
    EXPECT_FALSE(b->test());
}

TEST_F(BoardIo, TestSaysHello) {
    auto b = make("udp");
    EXPECT_TRUE(b->test());
    ASSERT_EQ(rec.last->sent.size(), 1u);
    EXPECT_EQ(std::string(rec.last->sent[0].payload.begin(), rec.last->sent[0].payload.end()), "hello, world!");
}

TEST_F(BoardIo, ReceivesPassTypeAndTimeOut) {
    auto b = make("udp");
    auto* t = rec.last;
    // The type asked for is the payload's length. A request for 70 passes over the 5-byte reply
    // and takes the first of 70 bytes, which leaves two for the batch of five further down.
    t->replies = {Bytes(5, 1), Bytes(70, 2), Bytes(70, 3), Bytes(70, 4)};
    EXPECT_EQ(b->recv(70), Bytes(70, 2));
    EXPECT_EQ(b->recv(9, std::nullopt), std::nullopt);
    const auto batch = b->recv_batch(70, 5, 0.25);
    EXPECT_EQ(batch.count, 2);
    EXPECT_EQ(batch.payloads, (std::vector<Bytes>{Bytes(70, 3), Bytes(70, 4)}));
    ASSERT_EQ(t->recv_calls.size(), 3u);
    // A time-out that is left out becomes 3 seconds, while an explicit std::nullopt is handed on
    // unchanged. The two must not be merged, or a caller could no longer ask for a wait without a
    // limit.
    EXPECT_EQ(t->recv_calls[0].timeout, 3.0);
    EXPECT_EQ(t->recv_calls[1].timeout, std::nullopt);
    EXPECT_EQ(t->recv_calls[2].batch_size, 5);
    EXPECT_EQ(t->recv_calls[2].timeout, 0.25);
}

TEST_F(BoardIo, ExchangeSendsThenWaitsForOneReply) {
    auto b = make("udp");
    auto* t = rec.last;
    t->replies = {Bytes(72, 5)};
    EXPECT_EQ(b->exchange(Bytes{1, 2}, 72, 0.5), Bytes(72, 5));
    EXPECT_EQ(b->exchange(Bytes{3}, 72, std::nullopt), std::nullopt);
    ASSERT_EQ(t->sent.size(), 2u);
    EXPECT_EQ(t->sent[1].payload, Bytes{3});
    ASSERT_EQ(t->recv_calls.size(), 2u);
    // One reply is asked for as a batch of one, with the caller's time-out passed along.
    EXPECT_EQ(t->recv_calls[0].batch_size, 1);
    EXPECT_EQ(t->recv_calls[0].timeout, 0.5);
    EXPECT_EQ(t->recv_calls[1].timeout, std::nullopt);
    // A send that fails raises and waits for nothing.
    t->send_error = "down";
    EXPECT_THROW(b->exchange(Bytes{4}, 72), ferrask::ConnectionError);
    EXPECT_EQ(t->recv_calls.size(), 2u);
}

TEST_F(BoardIo, DefaultArmWaitsThroughTheBatchReceive) {
    auto b = make("udp");
    auto* t = rec.last;
    t->replies = {Bytes(70, 1), Bytes(70, 2), Bytes(70, 3)};
    auto armed = b->arm(70, 2);
    EXPECT_TRUE(t->recv_calls.empty());  // the socket queues: nothing read yet
    // Takes two of the three queued replies. The receive runs only now, at the wait, and not when
    // the batch was armed.
    EXPECT_EQ(armed->wait(0.2).payloads, (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2)}));
    EXPECT_EQ(armed->wait(0.2).count, 0);  // the batch is complete
    auto cancelled = b->arm(70, 1);
    cancelled->cancel();
    EXPECT_EQ(cancelled->wait(0.2).count, 0);
    EXPECT_EQ(b->arm(70, 0)->wait(0.2).count, 0);
    // Of the four waits only the first reached the transport. A completed batch, a cancelled one
    // and one armed for zero payloads return empty at once, so the third reply is still queued.
    EXPECT_EQ(t->recv_calls.size(), 1u);
    EXPECT_EQ(t->replies.size(), 1u);
}

TEST_F(BoardIo, BatchWhoseCountDisagreesIsRefused) {
    auto b = make("udp");
    // One payload with a count of 3. Callers rely on the count matching the list, so the board
    // raises instead of passing the batch on.
    rec.last->batch_override = fi::RecvBatch{{Bytes(70)}, 3};
    EXPECT_THROW(b->recv_batch(70, 3), ferrask::ValueError);
}

TEST_F(BoardIo, RecvSendUpNeedsTheRpcTransport) {
    auto udp = make("udp");
    EXPECT_THROW(udp->recv_send_up(Bytes{1}, 70, 1), ferrask::AttributeError);
    // The refusal comes before the payload goes out, so a caller can turn to another way of
    // sending without sending twice.
    EXPECT_TRUE(rec.last->sent.empty());

    auto rpc = make("rpc");
    // The factory makes this richer transport for the RPC kind, and only it records the combined
    // calls. The cast is checked first because the lines below go through the pointer.
    auto* t = dynamic_cast<RecordingRecvSendTransport*>(rec.last);
    ASSERT_NE(t, nullptr);
    t->replies = {Bytes(70, 9)};
    const auto r = rpc->recv_send_up(Bytes{4, 5}, 70, 2, std::nullopt, 3);
    EXPECT_EQ(r.count, 1);
    ASSERT_EQ(t->recv_send_calls.size(), 1u);
    const auto& c = t->recv_send_calls[0];
    EXPECT_EQ(c.payload, (Bytes{4, 5}));
    EXPECT_EQ(c.type_len, 70);
    EXPECT_EQ(c.batch_size, 2);
    EXPECT_EQ(c.timeout, std::nullopt);
    EXPECT_EQ(c.total, 3);
    // Leaves out the time-out and the total, which are then recorded as 3.0 and 1. No reply is
    // left, so the result is an empty batch and not an error.
    EXPECT_EQ(rpc->recv_send_up(Bytes{4}, 70, 1).count, 0);
    EXPECT_EQ(t->recv_send_calls[1].timeout, 3.0);
    EXPECT_EQ(t->recv_send_calls[1].total, 1);
}

TEST_F(BoardIo, CloseOnceWhetherExplicitOrByDestruction) {
    // The callbacks below hold a reference to this counter and the second one runs from the
    // board's destructor, so it has to outlive both inner scopes.
    int closes = 0;
    {
        auto b = make("udp");
        rec.last->on_close = [&] { ++closes; };
        b->open();
        b->open();
        EXPECT_EQ(closes, 0);
        b->close();
        b->close();
        EXPECT_TRUE(b->closed());
    }
    // Two explicit closes and then the destructor still make a single close on the transport.
    EXPECT_EQ(closes, 1);
    {
        auto b = make("udp");
        rec.last->on_close = [&] { ++closes; };
    }
    EXPECT_EQ(closes, 2);
}

TEST_F(BoardIo, CloseErrorReachesTheCallerOnlyOnce) {
    auto b = make("udp");
    rec.last->close_error = "stuck";
    EXPECT_THROW(b->close(), ferrask::ConnectionError);
    // The board counts as closed even though the transport raised, so a second close does nothing
    // and does not try again.
    EXPECT_NO_THROW(b->close());
    EXPECT_EQ(rec.last->closes, 1);
}

TEST_F(BoardIo, DestructorSwallowsACloseError) {
    auto b = make("udp");
    rec.last->close_error = "stuck";
    // A destructor is noexcept unless declared otherwise, so an error that got out would end the
    // whole test program and not just fail this case.
    EXPECT_NO_THROW(b.reset());
}

TEST_F(BoardIo, ContextExitIsTheTransports) {
    auto b = make("udp");
    EXPECT_EQ(&b->contextEnter(), b.get());
    EXPECT_TRUE(b->contextExit());
    EXPECT_EQ(rec.last->exits, 1);
    // Leaving the context calls the transport's own exit and does not close it, so the board can
    // still be used afterwards.
    EXPECT_EQ(rec.last->closes, 0);
}

TEST_F(BoardIo, GetSockIsTheTransportItself) {
    auto b = make("rpc");
    // A setting made through the returned reference must show on the recorded transport, which it
    // would not if get_sock gave a copy or a wrapper with its own state.
    b->get_sock().forwardThrough(fc::MacAddress{1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(rec.last->transparency());
}

}  // namespace
