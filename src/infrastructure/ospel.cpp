/*
 * Answers which network interfaces exist, what their MACs are and which of them are usable, on
 * Linux and Windows. Queries take an OspelSystem, a set of four calls (system name, interface
 * table, program run, link state); host() supplies the ones for this machine. The Linux path
 * filters the interface table by link state. The Windows path runs getmac, decodes and splits its
 * output, and matches its MACs against the interface table. Branches compare the system name with
 * lower-case text, so a replacement OspelSystem must return it in lower case.
 */
#include <ferrask/infrastructure/ospel.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

// POSIX leaves this declaration to the program; hostRun passes it on so the child gets the same
// environment.
extern char** environ;

namespace ferrask::infrastructure {

namespace {


// ---- this machine

std::string hostOsName() {
    // sysname "Linux" becomes "linux", the form the comparisons below expect. A failed uname()
    // gives an empty name, which matches no system.
    utsname u{};
    if (uname(&u) != 0) return {};
    std::string name = u.sysname;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

std::string linkText(const sockaddr_ll* ll) {
    // sll_addr has room for 8 bytes, but sll_halen can state more (InfiniBand addresses have 20),
    // so the cap keeps the span inside the array.
    return codecs::MacFromBytes(std::span<const std::uint8_t>(ll->sll_addr, std::min<std::size_t>(ll->sll_halen, 8)));
}

// getifaddrs() lists one entry per address, so an interface can occur several times. Entries are
// merged by name in order of first appearance, and that order later decides which device counts as
// the first available one.
InterfaceTable hostInterfaces() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) {
        throw SystemError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);
    InterfaceTable table;
    for (const ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto it = std::find_if(table.begin(), table.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
        if (it == table.end()) {
            table.push_back(NetInterface{a->ifa_name, {}});
            // push_back may have moved the table, so the old iterator cannot be used again.
            it = table.end() - 1;
        }
        // An interface without an address stays in the table with an empty list, so it is still
        // found by name.
        if (!a->ifa_addr) continue;
        AddressRecord rec;
        char buf[INET6_ADDRSTRLEN] = {};
        switch (a->ifa_addr->sa_family) {
            case AF_PACKET:
                rec.family = AddressFamily::Link;
                rec.address = linkText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
                break;
            case AF_INET:
                rec.family = AddressFamily::IPv4;
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
                rec.address = buf;
                break;
            case AF_INET6:
                rec.family = AddressFamily::IPv6;
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
                rec.address = buf;
                break;
            default:
                // Continues the for loop, not just the switch, so a record of another family is
                // never stored.
                continue;
        }
        it->addresses.push_back(std::move(rec));
    }
    return table;
}

// Runs a program and collects its standard output; standard error is not redirected. posix_spawn()
// does no PATH search, so the program must be given as a path. If the pipe or the spawn fails,
// started stays at its default and the caller has to test it before reading the rest.
ProcessOutput hostRun(const std::string& program, const std::vector<std::string>& args) {
    ProcessOutput result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit O_CLOEXEC, so it survives the exec while
    // both original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_store is complete: a later insertion could move the
    // strings and leave them dangling.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before the loop below, or read() would never report
    // end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    result.started = true;
    char buf[4096];
    // Reads up to end of file before waiting for the child. Waiting first could hang, because a
    // child with more output than the pipe holds blocks until someone reads it.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for a child that did not exit by itself, such as one ended by a signal.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool hostLinkDetected(const std::string& name) {
    // Names of at most IFNAMSIZ - 1 characters pass, so the zeroed ifr_name keeps its terminating
    // null after the memcpy.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ethtool_value value{};
    value.cmd = ETHTOOL_GLINK;
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    // The ioctl writes its answer through this pointer, so value must live until the call has
    // returned.
    req.ifr_data = reinterpret_cast<char*>(&value);
    // ethtool prints no "Link detected" line when the driver cannot say: that
    // reads as no link, and so does a name that is no interface.
    const bool ok = ioctl(fd, SIOCETHTOOL, &req) == 0;
    close(fd);
    return ok && value.data != 0;
}

// ---- text helpers

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the text, and keeps s[i + k] in range below.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> convertToUtf8(const std::string& raw, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // No UTF-8 character takes more than 4 bytes, so four per input byte leave room for the whole
    // result. The unused tail is cut off after the conversion.
    std::string out(raw.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(raw.data());
    std::size_t in_left = raw.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// getmac writes in the console's code page: UTF-8, or GBK/GB2312 on Chinese
// systems.
std::optional<std::string> decodeCommandOutput(const std::string& raw) {
    // UTF-8 is tested first because its strict form rarely fits GBK text by chance. The GBK bytes
    // D6 D0, for example, fail: D6 announces a two-byte sequence, but D0 is no continuation byte.
    if (validUtf8(raw)) return raw;
    if (auto s = convertToUtf8(raw, "GBK")) return s;
    return convertToUtf8(raw, "GB2312");
}

// Ends a line at LF, CR or CRLF, the pair counting once. "a\r\n\nb" gives "a", "" and "b"; a line
// end at the very end of the text adds no empty line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string strip(std::string_view s) {
    // isspace() is undefined for negative values, which bytes of multi-byte characters would be
    // where char is signed.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The transport name at the end of a getmac line, as the capture library
// names the adapter.
std::string captureDeviceOf(const std::string& stripped_line) {
    // Expects a stripped line: a trailing blank would make the last word empty.
    const auto pos = stripped_line.rfind(' ');
    std::string word = pos == std::string::npos ? stripped_line : stripped_line.substr(pos + 1);
    // Each search resumes behind the three letters just written. "\Device\Tcpip_{X}" becomes
    // "\Device\NPF_{X}".
    for (std::size_t at = word.find("Tcpip"); at != std::string::npos; at = word.find("Tcpip", at + 3)) {
        word.replace(at, 5, "NPF");
    }
    return word;
}

// getmac's lines that name a transport device, stripped. Only Windows has
// getmac; elsewhere there is nothing to run.
std::vector<std::string> getmacDeviceLines(const OspelSystem& sys) {
    std::vector<std::string> kept;
    if (sys.os_name() != "windows") return kept;
    const ProcessOutput out = sys.run(kGetmacPath, {});
    // Here a failed start or undecodable output just means no devices, whereas get_device_name()
    // throws when getmac cannot start or reports failure.
    if (!out.started) return kept;
    const auto text = decodeCommandOutput(out.out);
    if (!text) return kept;
    for (const auto& line : splitLines(*text)) {
        // A line without "Device" is dropped whole, so its MAC does not reach usableWin32()
        // either.
        if (line.find("Device") != std::string::npos) kept.push_back(strip(line));
    }
    return kept;
}

std::optional<char> macSeparator(const std::string& os) {
    if (os == "windows") return '-';
    if (os == "linux" || os == "darwin") return ':';
    return std::nullopt;
}

std::optional<std::string> macTextOf(const NetInterface& iface, const std::string& os) {
    const auto sep = macSeparator(os);
    if (!sep) return std::nullopt;
    for (const auto& rec : iface.addresses) {
        // Our own Linux table is exact about families; an IPv6 text can be
        // 17 characters with colons, so only link-layer records qualify there.
        if (os == "linux" && rec.family != AddressFamily::Link) continue;
        // Six pairs of hex digits and five separators make 17 characters. Outside Linux this shape
        // is the only test, and the first record that fits wins.
        if (rec.address.size() == 17 && rec.address.find(*sep) != std::string::npos) return rec.address;
    }
    return std::nullopt;
}

std::vector<std::string> usableWin32(const OspelSystem& sys, bool first_only) {
    std::vector<std::string> macs;
    // The lines are stripped, so the text before the first blank is the MAC column.
    for (const auto& line : getmacDeviceLines(sys)) macs.push_back(line.substr(0, line.find(' ')));
    std::vector<std::string> names;
    if (macs.empty()) return names;
    const std::string os = sys.os_name();
    for (const auto& iface : sys.interfaces()) {
        const auto mac = macTextOf(iface, os);
        // The comparison is exact, including separators and letter case. Results follow the order
        // of the interface table, not getmac's.
        if (!mac || std::find(macs.begin(), macs.end(), *mac) == macs.end()) continue;
        names.push_back(iface.name);
        if (first_only) break;
    }
    return names;
}

std::vector<std::string> usableLinux(const OspelSystem& sys, bool first_only) {
    std::vector<std::string> names;
    for (const auto& name : search_linux_devices(sys)) {
        if (name == "lo") continue;
        // Asked one name at a time, so with first_only the search ends at the first interface with
        // a link.
        if (!sys.link_detected(name)) continue;
        names.push_back(name);
        if (first_only) break;
    }
    return names;
}

std::optional<std::string> firstOf(std::vector<std::string> names) {
    if (names.empty()) return std::nullopt;
    return std::move(names.front());
}

}  // namespace

const OspelSystem& OspelSystem::host() {
    static const OspelSystem sys{hostOsName, hostInterfaces, hostRun, hostLinkDetected};
    return sys;
}

std::optional<std::string> QueryMAC(std::string_view ospel, const OspelSystem& sys) {
    const std::string os = sys.os_name();
    for (const auto& iface : sys.interfaces()) {
        // The first interface of that name settles the answer, even when it has no MAC and the
        // result is empty.
        if (iface.name == ospel) return macTextOf(iface, os);
    }
    return std::nullopt;
}

std::optional<std::string> get_device_name(std::string_view mac, const OspelSystem& sys) {
    if (sys.os_name() != "windows") return std::nullopt;
    const ProcessOutput out = sys.run(kGetmacPath, {});
    if (!out.started) throw SystemError(fmt::format("无法运行 {}", kGetmacPath));
    if (out.exit_status != 0) {
        throw SystemError(fmt::format("Command '{}' returned non-zero exit status {}.", kGetmacPath, out.exit_status));
    }
    const auto text = decodeCommandOutput(out.out);
    if (!text) return std::nullopt;
    for (const auto& line : splitLines(*text)) {
        // The MAC is searched for as plain text anywhere in the line, so it must be written as
        // getmac writes it, dashes and letter case included.
        if (line.find(mac) != std::string::npos) return captureDeviceOf(strip(line));
    }
    return std::nullopt;
}

std::vector<std::string> search_linux_devices(const OspelSystem& sys) {
    std::vector<std::string> names;
    // Takes every interface, loopback and those without a link included; usableLinux() does the
    // filtering.
    for (const auto& iface : sys.interfaces()) names.push_back(iface.name);
    return names;
}

std::vector<std::string> search_windows_devices(std::ostream& out, const OspelSystem& sys) {
    std::vector<std::string> devices;
    for (const auto& line : getmacDeviceLines(sys)) devices.push_back(captureDeviceOf(line));
    out << '[';
    // Two devices A and B print as ['A', 'B'], and none as [].
    for (std::size_t i = 0; i < devices.size(); ++i) out << (i ? ", '" : "'") << devices[i] << '\'';
    out << "]\n";
    return devices;
}

std::optional<std::string> get_available_device_win32(const OspelSystem& sys) {
    return firstOf(usableWin32(sys, true));
}

std::vector<std::string> get_all_available_devices_win32(const OspelSystem& sys) { return usableWin32(sys, false); }

std::optional<std::string> get_available_device_linux(const OspelSystem& sys) {
    return firstOf(usableLinux(sys, true));
}

std::vector<std::string> get_all_available_devices_linux(const OspelSystem& sys) { return usableLinux(sys, false); }

std::vector<std::string> search_all_devices(std::ostream& out, const OspelSystem& sys) {
    const std::string os = sys.os_name();
    if (os == "windows") return search_windows_devices(out, sys);
    if (os == "linux") return search_linux_devices(sys);
    // An unknown system is an error here, while the two get_ functions below return nothing for
    // it. Only the Windows branch writes to out.
    throw SystemError("未知系统类型");
}

std::optional<std::string> get_available_device(const OspelSystem& sys) {
    const std::string os = sys.os_name();
    if (os == "windows") return get_available_device_win32(sys);
    if (os == "linux") return get_available_device_linux(sys);
    return std::nullopt;
}

std::optional<std::vector<std::string>> get_all_available_devices(const OspelSystem& sys) {
    const std::string os = sys.os_name();
    if (os == "windows") return get_all_available_devices_win32(sys);
    if (os == "linux") return get_all_available_devices_linux(sys);
    return std::nullopt;
}

}  // namespace ferrask::infrastructure
