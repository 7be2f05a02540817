#pragma once
// Local network hardware: the MAC address of a named interface, MAC text to
// bytes, and the discovery of local interfaces a board can be reached through.
//
// Everything that asks the operating system goes through an OspelSystem: the
// lower-cased system name, the interface address table, a process runner and a
// link probe. OspelSystem::host() is this machine; tests hand in their own to
// walk the Windows and Darwin branches on Linux. No function keeps state:
// every call reads the table (and runs its command) anew.
//
// On Linux nothing here starts a process: the interface table comes from
// getifaddrs() and the link test is the ETHTOOL_GLINK ioctl, whose answer is
// the one `ethtool IFACE` prints as "Link detected: yes/no". Only the Windows
// branch runs a command: getmac, by its full system path, without a shell.

#include <functional>
#include <iosfwd>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

enum class AddressFamily { Link, IPv4, IPv6, Other };

// One address of an interface, as the interface address table writes it:
// a MAC as "aa:bb:cc:dd:ee:ff" (Linux, Darwin) or "AA-BB-CC-DD-EE-FF"
// (Windows), IPv4 and IPv6 in their usual text forms.
struct AddressRecord {
    AddressFamily family = AddressFamily::Other;
    std::string address;
};

struct NetInterface {
    std::string name;
    std::vector<AddressRecord> addresses;  // in the table's order
};

// Interfaces in the operating system's order.
using InterfaceTable = std::vector<NetInterface>;

// What a finished command left behind. `started` false: it could not be run.
struct ProcessOutput {
    bool started = false;
    int exit_status = -1;
    std::string out;  // standard output, raw bytes
};

struct OspelSystem {
    // "linux", "windows", "darwin", … (lower case).
    std::function<std::string()> os_name;
    std::function<InterfaceTable()> interfaces;
    // Runs `program` (a full path) with `args`, no shell, and waits for it.
    std::function<ProcessOutput(const std::string& program, const std::vector<std::string>& args)> run;
    // Whether the named interface reports a detected link.
    std::function<bool(const std::string& name)> link_detected;

    // This machine: uname(), getifaddrs(), posix_spawn(), ETHTOOL_GLINK.
    static const OspelSystem& host();
};

// Where getmac lives on Windows; the Windows branch runs nothing else.
inline constexpr const char* kGetmacPath = R"(C:\Windows\System32\getmac.exe)";

// MAC text of the interface named `ospel` (exact, case-sensitive name), as the
// table writes it, or nothing when no such interface or it has no MAC. On
// Linux only link-layer records count; elsewhere the first address text of
// MAC shape (17 characters holding the system's separator) does. On a system
// other than Windows, Linux or Darwin there is no MAC shape: nothing.
std::optional<std::string> QueryMAC(std::string_view ospel, const OspelSystem& sys = OspelSystem::host());

// Mac2Byte, the strict MAC text parser, comes with mac.hpp.

// Windows: the packet-capture device name of the adapter whose getmac line
// holds `mac` ("\Device\Tcpip_{…}" becomes "\Device\NPF_{…}"), or nothing
// when no line holds it. getmac's output is read as UTF-8, else GBK, else
// GB2312; nothing when none decodes it. A getmac that cannot be run or fails
// raises SystemError. On any other system getmac is never looked up: nothing.
std::optional<std::string> get_device_name(std::string_view mac, const OspelSystem& sys = OspelSystem::host());

// ---- Interface discovery (for user scripts; nothing in the library calls it).

// Every name of the interface table, "lo" included, on any system.
std::vector<std::string> search_linux_devices(const OspelSystem& sys = OspelSystem::host());
// Capture device names of getmac's lines that hold "Device", in getmac's order;
// the list is also printed to `out`. Empty (and printed) where getmac is absent.
std::vector<std::string> search_windows_devices(std::ostream& out = std::cout,
                                                const OspelSystem& sys = OspelSystem::host());
// Interfaces whose MAC text getmac lists on a "Device" line, in table order.
std::optional<std::string> get_available_device_win32(const OspelSystem& sys = OspelSystem::host());
std::vector<std::string> get_all_available_devices_win32(const OspelSystem& sys = OspelSystem::host());
// Interfaces other than "lo" with a detected link, in table order.
std::optional<std::string> get_available_device_linux(const OspelSystem& sys = OspelSystem::host());
std::vector<std::string> get_all_available_devices_linux(const OspelSystem& sys = OspelSystem::host());

// Dispatch on the system name: "windows" and "linux" reach the workers above.
// Elsewhere search_all_devices raises SystemError "未知系统类型" and the other
// two return nothing (not an empty list).
std::vector<std::string> search_all_devices(std::ostream& out = std::cout,
                                            const OspelSystem& sys = OspelSystem::host());
std::optional<std::string> get_available_device(const OspelSystem& sys = OspelSystem::host());
std::optional<std::vector<std::string>> get_all_available_devices(const OspelSystem& sys = OspelSystem::host());

}  // namespace ferrask::infrastructure
