#pragma once
// Per-board settings, keyed by board name, plus the few platform-wide values
// (firmware version, default interface, jump-table size, transit devices).
// An unset value answers nothing. Settings come from code (tests, tools) or
// from a JSON boards file:
//
//   {
//     "version": "v4",                  // QueryMorvelVersion
//     "ospel": "eth1",                  // GetOspel: default local interface
//     "ospel_ip": "192.0.2.1",          // GetOspelIP
//     "max_jt_index": 255,              // QueryMorvelMaxJTIndex (255 or 2047)
//     "pulse_awg_board": "awg1",        // board the pulse-AWG demonstration uses
//     "transparent": {"00:0a:35:00:00:01": "00:0a:35:00:00:99"},
//     "boards": {
//       "awg1": {"channels": 4, "samplerate": 2e9, "period": 4.0, "delay": 0,
//                "socket_type": "krenwith", "mac": "00:0a:35:00:00:01",
//                "ip": "192.0.2.10", "port": 10010,
//                "net_iface": "eth1", "net_iface_ip": "192.0.2.1"}
//     },
//     "services": {                          // all optional, [defaults]
//       "axidma_library": "libaxidma.so",    // path or soname [libaxidma.so]
//       "pivrane_authkey": "...",            // queue-manager key [none: refused]
//       "pivrane_manager_port": 17689,       // [17689]
//       "pivrane_rpc_port": 18888,           // [18888]
//       "dravik_authkey": "...",             // board-host service key [none: no authentication]
//       "dravik_timeout": 600                // seconds a remote call may wait [600]
//     }
//   }
//
// Keys are secrets: nothing in the library logs or prints them.
//
// "port" may be a number or its decimal text. MAC texts are compared
// without regard to case or separator (":" or "-").
//
// A boards file is checked as it is read, and refused whole (ValueError
// naming the board and key) for:
//   - a key the library does not read (the message names the nearest known
//     key: a misspelt "chanels" would otherwise be silently ignored);
//   - a key given twice in one object (a board name given twice);
//   - an empty "pivrane_authkey" or "dravik_authkey" (it would pass for a
//     key and authenticate nothing);
//   - a value of the wrong type or outside its range:
//       channels        integer 0..kMaxBoardChannels (0: the board's default)
//       samplerate      0 (the board's default) or kMinSamplerate..kMaxSamplerate
//       period          kMinPeriod..kMaxPeriod nanoseconds
//       delay           -kMaxDelay..kMaxDelay
//       port, pivrane_manager_port, pivrane_rpc_port   1..65535
//       max_jt_index    255 or 2047
//       dravik_timeout  kMinServiceTimeout..kMaxServiceTimeout seconds
//       ip, ospel_ip, net_iface_ip   dotted IPv4 text
//       mac, the keys and values of "transparent"   six hex pairs joined
//                       by ":" or "-" (one board MAC given twice, in any
//                       spelling, is refused)
//       ospel, net_iface   an interface name the kernel takes (at most 15
//                       bytes, no "/", ":" or spaces), or "" for none
//   - a file over kMaxBoardsFileBytes or that is not a regular file
//     (platform/fileio.hpp); these and a missing file keep the reader's
//     error ("[Errno N] ...: '<path>'") behind "boards file: ".
// A value given as null is unset, as if left out. A "version" other than
// "v3" to "v9" loads as given (the boards take the behaviour of a version
// none of them names) and logs a warning naming the key and those versions.
// Settings made in code (config()) are taken as given.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ferrask::platform {

inline constexpr std::uint64_t kMaxBoardsFileBytes = 1 << 20;
// The largest board built has 8 channels; 64 leaves room without letting a
// typo size a driver's per-channel tables in the millions.
inline constexpr std::int64_t kMaxBoardChannels = 64;
inline constexpr double kMinSamplerate = 1e6;   // samples per second
inline constexpr double kMaxSamplerate = 1e11;
inline constexpr double kMinPeriod = 0.01;  // nanoseconds
inline constexpr double kMaxPeriod = 1000;
inline constexpr double kMaxDelay = 1e6;
inline constexpr double kMinServiceTimeout = 0.001;  // seconds
inline constexpr double kMaxServiceTimeout = 86400;

struct BoardSettings {
    std::optional<std::int64_t> channels;
    std::optional<double> samplerate;  // samples per second
    std::optional<double> period;      // clock period in nanoseconds
    std::optional<double> delay;
    std::optional<std::string> socket_type;
    std::optional<std::string> mac;
    std::optional<std::string> ip;
    std::optional<std::int64_t> port;
    std::optional<std::string> net_iface;
    std::optional<std::string> net_iface_ip;
};

// Settings of the local and remote services the library talks to.
struct ServiceSettings {
    std::optional<std::string> axidma_library;
    std::optional<std::string> pivrane_authkey;
    std::optional<std::int64_t> pivrane_manager_port;
    std::optional<std::int64_t> pivrane_rpc_port;
    std::optional<std::string> dravik_authkey;
    std::optional<double> dravik_timeout;
};

class Config {
public:
    std::optional<std::string> version;
    std::optional<std::string> ospel;
    std::optional<std::string> ospel_ip;
    std::optional<std::int64_t> max_jt_index;
    // The board name the pulse-AWG demonstration program connects to.
    std::optional<std::string> pulse_awg_board;
    std::map<std::string, std::string> transparent;  // board MAC -> transit MAC
    std::map<std::string, BoardSettings> boards;
    ServiceSettings services;

    // Raise ValueError on a malformed document (naming the board and key,
    // see above), FileNotFoundError for a missing file and SystemError for
    // a file the reader refuses (platform/fileio.hpp), each starting
    // "boards file". An unlisted version logs a warning on LOGGER().
    static Config fromJson(const nlohmann::json& doc);
    static Config fromFile(const std::filesystem::path& path);

    const BoardSettings* board(const std::string& name) const;
};

// The process's configuration, for setting it up (tests replace it whole:
// config() = Config{}). Writing through it is not synchronised: do it before
// other threads read. The query functions below, configSnapshot and
// loadBoardsFile are safe to call from any thread at once.
Config& config();
// A copy of the whole configuration taken at one instant, for code that reads
// several values that must agree (a board's construction).
Config configSnapshot();
// Replaces the process's configuration with the boards file at `path`. A file
// that cannot be read or parsed raises and leaves the configuration as it
// was; readers see either the old or the new one, never a mix.
void loadBoardsFile(const std::filesystem::path& path);

std::optional<std::string> QueryMorvelVersion();
std::optional<std::int64_t> QueryMorvelMaxJTIndex();
std::optional<std::int64_t> QueryHostChannels(const std::string& host);
std::optional<double> QueryHostSamplerate(const std::string& host);
std::optional<double> QueryHostPeriod(const std::string& host);
std::optional<double> QueryHostDelay(const std::string& host);
std::optional<std::string> QueryHostSocketType(const std::string& host);
std::optional<std::string> QueryHostMac(const std::string& host);
std::optional<std::string> QueryHostIp(const std::string& host);
std::optional<std::int64_t> QueryHostPort(const std::string& host);
std::optional<std::string> QueryHostNetIface(const std::string& host);
std::optional<std::string> QueryHostNetIfaceIP(const std::string& host);
std::optional<std::string> GetOspel();
std::optional<std::string> GetOspelIP();
// The transit device's MAC text (":" separated) for a board MAC, or nothing.
std::optional<std::string> QueryTransparent(const std::string& board_mac);

}  // namespace ferrask::platform
