/*
 * Checks how MAC text is parsed, how adapters are matched to their MACs, and how usable network
 * devices are found. Most tests fill a fake system with an OS name, an interface table, getmac
 * output and link states, pass it to the function under test, then compare both the result and the
 * logs of commands and probes. That way Windows and Linux behaviour can be checked on one machine.
 * The closing tests use the real host system instead, with virtual interfaces or real programs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/infrastructure/ospel.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"

namespace fi = ferrask::infrastructure;
namespace fc = ferrask::codecs;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fi::AddressFamily;

namespace {

// A system of our own making: a name, a table, getmac's output and the
// links that are up. It records every command and link probe.
struct FakeSystem {
    std::string os = "linux";
    fi::InterfaceTable table;
    // Started, exit status 0, no output: by default getmac succeeds and lists nothing.
    fi::ProcessOutput getmac{true, 0, ""};
    std::map<std::string, bool> links;
    std::vector<std::string> ran;
    std::vector<std::string> probed;

    // The callbacks capture this and read the fields when called, so the result must not outlive
    // the FakeSystem, and a test may change os or table between calls.
    fi::OspelSystem sys() {
        return fi::OspelSystem{
            [this] { return os; },
            [this] { return table; },
            [this](const std::string& program, const std::vector<std::string>& args) {
                // Joined with single spaces, so a run without arguments is logged as the bare
                // path, which tests compare with kGetmacPath.
                std::string line = program;
                for (const auto& a : args) line += " " + a;
                ran.push_back(line);
                return program == fi::kGetmacPath ? getmac : fi::ProcessOutput{};
            },
            [this](const std::string& name) {
                // Logged before the lookup, so probes of names missing from links are seen too.
                probed.push_back(name);
                // The count check keeps operator[] from inserting a missing name; such a name
                // simply has no link.
                return links.count(name) ? links[name] : false;
            },
        };
    }
};

fi::NetInterface iface(std::string name, std::vector<fi::AddressRecord> recs) { return {std::move(name), std::move(recs)}; }

// getmac as a Windows console writes it.
const char* kGetmac =
    "\r\n"
    "Physical Address    Transport Name\r\n"
    "=================== ==========================================================\r\n"
    "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{1111-AAAA}\r\n"
    "00-1A-2B-3C-4D-5F   Media disconnected\r\n"
    "10-20-30-40-50-60   \\Device\\Tcpip_{2222-BBBB}\r\n";

}  // namespace

TEST(Mac2Byte, AcceptsSixTwoDigitGroupsWithEitherSeparator) {
    const Bytes want{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(fc::Mac2Byte("00:1a:2B:3c:4D:5e"), want);
    EXPECT_EQ(fc::Mac2Byte("00-1a-2B-3c-4D-5e"), want);
    EXPECT_EQ(fc::Mac2Byte("ff:ff:ff:ff:ff:ff"), Bytes(6, 0xff));
}

TEST(Mac2Byte, RefusesEverythingElse) {
    // Several entries are 17 characters long, such as "0:1a:2b:3c:4d:5e0" and "000:1a:2b:3c:4d:5",
    // so checking the total length is not enough: each group needs exactly two hex digits and the
    // separator may not change midway.
    for (const char* text : {"001a2b3c4d5e", "", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "a:b:c:d",
                             "0:1a:2b:3c:4d:5e0", "00:1a-2b:3c:4d:5e", "00:1a:2b:3c:4d:5g", "00:1a:2b:3c:4d: 5",
                             " 00:1a:2b:3c:4d:5e", "00::1a:2b:3c:4d:5e", "000:1a:2b:3c:4d:5"}) {
        EXPECT_EQ(ts::errorText([&] { fc::Mac2Byte(text); }), "无法识别的MAC地址格式") << text;
    }
}

TEST(QueryMAC, LinuxTakesOnlyTheLinkLayerRecord) {
    FakeSystem f;
    // The IPv6 decoy stands before the link record, so a search going by length and colons would
    // return it first.
    f.table = {iface("eth0", {{AddressFamily::IPv4, "192.168.1.2"},
                              {AddressFamily::IPv6, "fe80::aaaa:bbbb:1"},  // 17 characters with ":"
                              {AddressFamily::Link, "00:1a:2b:3c:4d:5e"}}),
               iface("eth1", {{AddressFamily::Link, "00:1a:2b:3c:4d:5f"}})};
    EXPECT_EQ(fi::QueryMAC("eth0", f.sys()), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(fi::QueryMAC("eth1", f.sys()), "00:1a:2b:3c:4d:5f");
    // Interface names match by exact case.
    EXPECT_EQ(fi::QueryMAC("ETH0", f.sys()), std::nullopt);
    EXPECT_EQ(fi::QueryMAC("eth2", f.sys()), std::nullopt);
}

TEST(QueryMAC, SeparatorFollowsTheSystem) {
    FakeSystem f;
    // One adapter carries both spellings, so the OS name alone decides: "windows" skips the colon
    // record and takes the dashed one, "linux" and "darwin" take the colon one, and "freebsd" gets
    // nothing.
    f.table = {iface("以太网 1", {{AddressFamily::Link, "00:1A:2B:3C:4D:5E"}, {AddressFamily::Link, "00-1A-2B-3C-4D-5E"}}),
               iface("tun0", {{AddressFamily::Link, ""}, {AddressFamily::IPv4, "10.8.0.1"}})};
    struct Case {
        const char* os;
        std::optional<std::string> want;
    };
    for (const Case& c : {Case{"windows", "00-1A-2B-3C-4D-5E"}, Case{"linux", "00:1A:2B:3C:4D:5E"},
                          Case{"darwin", "00:1A:2B:3C:4D:5E"}, Case{"freebsd", std::nullopt}}) {
        f.os = c.os;
        EXPECT_EQ(fi::QueryMAC("以太网 1", f.sys()), c.want) << c.os;
        // An empty link record counts as no MAC and does not come back as an empty string.
        EXPECT_EQ(fi::QueryMAC("tun0", f.sys()), std::nullopt) << c.os;
    }
}

TEST(QueryMAC, HostLoopbackAndMissingInterface) {
    // All zeros is still a well-formed MAC, so it is returned, unlike the empty record of tun0
    // above.
    EXPECT_EQ(fi::QueryMAC("lo"), "00:00:00:00:00:00");
    EXPECT_EQ(fi::QueryMAC("no-such-if0"), std::nullopt);
}

TEST(GetDeviceName, FindsTheTransportOfTheLineHoldingTheMac) {
    FakeSystem f;
    f.os = "windows";
    f.getmac.out = kGetmac;
    // The transport name comes back with "Tcpip_" turned into "NPF_"; the part in braces is kept.
    EXPECT_EQ(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), "\\Device\\NPF_{1111-AAAA}");
    // This line holds no device path, and the result is its last word: "Media disconnected" gives
    // "disconnected".
    EXPECT_EQ(fi::get_device_name("00-1A-2B-3C-4D-5F", f.sys()), "disconnected");
    EXPECT_EQ(fi::get_device_name("AA-BB-CC-DD-EE-FF", f.sys()), std::nullopt);
    ASSERT_FALSE(f.ran.empty());
    EXPECT_EQ(f.ran.front(), fi::kGetmacPath);  // full path, no arguments
}

TEST(GetDeviceName, ReadsGbkOutput) {
    FakeSystem f;
    f.os = "windows";
    // "物理地址" in GBK, then an adapter line: not UTF-8.
    f.getmac.out = "\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7\r\n00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{X}\r\n";
    // The undecodable heading must not stop the search from reaching the plain ASCII adapter line
    // below it.
    EXPECT_EQ(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), "\\Device\\NPF_{X}");
    f.getmac.out = "\xFF\xFF\xFF";  // neither UTF-8 nor GBK
    EXPECT_EQ(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), std::nullopt);
}

TEST(GetDeviceName, FailingGetmacRaisesAndOtherSystemsNeverRunIt) {
    FakeSystem f;
    f.os = "windows";
    // The output does list the MAC, yet exit status 1 still raises: a failed run's text is not
    // used.
    f.getmac = {true, 1, kGetmac};
    EXPECT_THROW(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), ferrask::SystemError);
    f.getmac = {false, -1, ""};
    EXPECT_THROW(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), ferrask::SystemError);
    // Drops the runs logged by the failing calls above, so the final check covers only the other
    // systems.
    f.ran.clear();
    for (const char* os : {"linux", "darwin"}) {
        f.os = os;
        EXPECT_EQ(fi::get_device_name("00-1A-2B-3C-4D-5E", f.sys()), std::nullopt);
    }
    EXPECT_TRUE(f.ran.empty());
}

TEST(Discovery, UnknownSystems) {
    FakeSystem f;
    f.table = {iface("en0", {{AddressFamily::Link, "00:1a:2b:3c:4d:5e"}})};
    // With en0 up, an empty answer below can only come from the OS name.
    f.links["en0"] = true;
    for (const char* os : {"darwin", "freebsd"}) {
        f.os = os;
        std::ostringstream out;
        EXPECT_EQ(ts::errorText([&] { fi::search_all_devices(out, f.sys()); }), "未知系统类型");
        EXPECT_EQ(fi::get_available_device(f.sys()), std::nullopt);
        EXPECT_EQ(fi::get_all_available_devices(f.sys()), std::nullopt);
        // Unlike the calls above, this one ignores the OS name and just lists the table.
        EXPECT_EQ(fi::search_linux_devices(f.sys()), std::vector<std::string>{"en0"});
    }
    EXPECT_TRUE(f.ran.empty());
    EXPECT_TRUE(f.probed.empty());
}

TEST(Discovery, WindowsUsesGetmacDeviceLinesAndTheTableOrder) {
    FakeSystem f;
    f.os = "windows";
    f.getmac.out = kGetmac;
    f.table = {iface("WLAN", {{AddressFamily::Link, "00-1A-2B-3C-4D-5F"}}),  // getmac line without "Device"
               iface("以太网 2", {{AddressFamily::IPv4, "10.0.0.2"}, {AddressFamily::Link, "10-20-30-40-50-60"}}),
               iface("Loopback", {{AddressFamily::IPv4, "127.0.0.1"}}),
               iface("以太网 1", {{AddressFamily::Link, "00:1A:2B:3C:4D:5E"}}),  // ":" is no Windows MAC text
               iface("Team", {{AddressFamily::Link, "10-20-30-40-50-60"}})};
    std::ostringstream out;
    const std::vector<std::string> devices{"\\Device\\NPF_{1111-AAAA}", "\\Device\\NPF_{2222-BBBB}"};
    EXPECT_EQ(fi::search_all_devices(out, f.sys()), devices);
    // Single backslashes are printed; only the C++ literal doubles them.
    EXPECT_EQ(out.str(), "['\\Device\\NPF_{1111-AAAA}', '\\Device\\NPF_{2222-BBBB}']\n");
    // WLAN is first in the table but its getmac line names no device, so the next interface with a
    // matching dashed MAC wins.
    EXPECT_EQ(fi::get_available_device(f.sys()), "以太网 2");
    // Team shares its MAC with "以太网 2"; both are listed, since each interface is matched on its
    // own.
    EXPECT_EQ(fi::get_all_available_devices(f.sys()), (std::vector<std::string>{"以太网 2", "Team"}));
    EXPECT_TRUE(f.probed.empty());
    for (const auto& cmd : f.ran) EXPECT_EQ(cmd, fi::kGetmacPath);
}

TEST(Discovery, WindowsWorkersOnLinuxFindNothingAndRunNothing) {
    FakeSystem f;
    f.getmac.out = kGetmac;
    f.table = {iface("eth0", {{AddressFamily::Link, "00:1a:2b:3c:4d:5e"}})};
    std::ostringstream out;
    // os is still "linux" here, so the Windows functions give up before running getmac, though its
    // output is ready.
    EXPECT_TRUE(fi::search_windows_devices(out, f.sys()).empty());
    EXPECT_EQ(out.str(), "[]\n");
    EXPECT_EQ(fi::get_available_device_win32(f.sys()), std::nullopt);
    EXPECT_TRUE(fi::get_all_available_devices_win32(f.sys()).empty());
    EXPECT_TRUE(f.ran.empty());
}

TEST(Discovery, LinuxTestsEveryNameButLo) {
    FakeSystem f;
    // "lo0" shows that only the exact name "lo" is passed over, not a prefix. Empty record lists
    // show that no address is needed.
    f.table = {iface("lo", {}), iface("eno1", {}), iface("lo0", {}), iface("enp1s0f0", {})};
    f.links = {{"lo", true}, {"eno1", false}, {"lo0", true}, {"enp1s0f0", true}};
    std::ostringstream out;
    EXPECT_EQ(fi::search_all_devices(out, f.sys()), (std::vector<std::string>{"lo", "eno1", "lo0", "enp1s0f0"}));
    EXPECT_EQ(fi::get_all_available_devices(f.sys()), (std::vector<std::string>{"lo0", "enp1s0f0"}));
    EXPECT_EQ(f.probed, (std::vector<std::string>{"eno1", "lo0", "enp1s0f0"}));
    f.probed.clear();
    EXPECT_EQ(fi::get_available_device(f.sys()), "lo0");
    EXPECT_EQ(f.probed, (std::vector<std::string>{"eno1", "lo0"}));  // stops at the first
    f.links.clear();
    EXPECT_EQ(fi::get_available_device(f.sys()), std::nullopt);
    // Nothing up gives an empty list, while nullopt is the answer for an unknown system.
    EXPECT_EQ(fi::get_all_available_devices(f.sys()), std::vector<std::string>{});
    EXPECT_TRUE(f.ran.empty());
}

// ---- this machine, inside a namespace of the test's own

using OspelHost = ts::NetworkTest;

TEST_F(OspelHost, LinkDetectionOnAVethPair) {
    ts::addVethPair("fkv0", "fkv1");
    const auto& sys = fi::OspelSystem::host();
    EXPECT_FALSE(sys.link_detected("fkv0"));
    EXPECT_EQ(fi::get_available_device(), std::nullopt);
    EXPECT_EQ(fi::get_all_available_devices(), std::vector<std::string>{});

    // A veth end has carrier only while both ends are up, so both are raised before either is
    // checked.
    ts::setLinkUp("fkv0", true);
    ts::setLinkUp("fkv1", true);
    EXPECT_TRUE(sys.link_detected("fkv0"));
    EXPECT_TRUE(sys.link_detected("fkv1"));
    EXPECT_TRUE(sys.link_detected("lo"));  // as ethtool says; the discovery passes over it by name
    EXPECT_FALSE(sys.link_detected("nosuchif"));
    auto names = fi::get_all_available_devices();
    ASSERT_TRUE(names);
    // Sorted because the order of the host's interfaces is not part of what is tested.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"fkv0", "fkv1"}));

    ts::setLinkUp("fkv1", false);  // the peer end down: no carrier on fkv0
    EXPECT_FALSE(sys.link_detected("fkv0"));
    EXPECT_EQ(fi::get_all_available_devices(), std::vector<std::string>{});

    std::ostringstream out;
    auto all = fi::search_all_devices(out);
    std::sort(all.begin(), all.end());
    // The full search ignores link state: fkv1 is down and lo is included.
    EXPECT_EQ(all, (std::vector<std::string>{"fkv0", "fkv1", "lo"}));

    const auto mac = fi::QueryMAC("fkv0");
    ASSERT_TRUE(mac);
    // Six two-digit groups and five separators make 17 characters.
    EXPECT_EQ(mac->size(), 17u);
    EXPECT_EQ(fc::Mac2Byte(*mac).size(), 6u);
}

TEST_F(OspelHost, InterfaceWithoutHardwareAddressHasNoMac) {
    // The descriptor stays open during the queries because a non-persistent tun interface
    // disappears once it is closed.
    const int fd = ts::openTun("fktun0");
    EXPECT_EQ(fi::QueryMAC("fktun0"), std::nullopt);
    EXPECT_EQ(fi::QueryMAC("lo"), "00:00:00:00:00:00");
    close(fd);
}

TEST(OspelRunner, RunsAProgramWithoutAShell) {
    const auto& run = fi::OspelSystem::host().run;
    // A shell would end the command at the semicolon and expand $HOME.
    const auto echo = run("/bin/echo", {"a b;", "$HOME"});
    EXPECT_TRUE(echo.started);
    EXPECT_EQ(echo.exit_status, 0);
    EXPECT_EQ(echo.out, "a b; $HOME\n");  // arguments reach it untouched
    // A non-zero exit is reported in the result, not thrown.
    EXPECT_EQ(run("/bin/false", {}).exit_status, 1);
    // A program that cannot be started is also reported through the result; this expects a host
    // without getmac at that path.
    EXPECT_FALSE(run(fi::kGetmacPath, {}).started);
}
