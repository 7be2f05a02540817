#pragma once
// Where a board's traffic goes, decided from the configuration alone.
//
// resolveEndpoint() is the board base's transport choice as a pure function:
// given the board name, a configuration and the board's options it returns
// one typed endpoint that says which transport to build and with what. It
// opens nothing, so the rules can be checked as a table; makeTransport()
// (transport_factory.hpp) then builds the transport for the endpoint.
//
//   version "v9"            -> UdpEndpoint, whatever the kind; board MAC kept
//   kind "krenwith"         -> UdpEndpoint
//   kind "pivrane"          -> LocalServiceEndpoint (frames through the local
//                              queue and RPC services)
//   any other kind, or none -> CaptureEndpoint (raw Ethernet through packet
//                              capture)
//
// DatagramCaptureEndpoint is never chosen here: the ADC board builds one
// beside its board transport on version "v9" for its bulk results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// UDP datagrams to (ip, 10000) from a socket bound to (local_ip, port).
struct UdpEndpoint {
    std::string board;  // the board's name, for messages
    std::string ip;
    std::int64_t port = 0;
    std::string local_ip;
    // Set on version "v9" only, where the board is still known by its MAC
    // (text as configured) and the interface name serves the ADC bulk path.
    std::optional<std::string> board_mac;
    std::optional<std::string> ospel;
    // The board's options that the socket itself reads ("receive_buffer").
    Options options;
};

// Raw Ethernet frames to the board MAC `dst` on interface `ospel`, received
// through a packet-capture handle. `options` are the board's own plus
// "host_mac" (the board MAC text); the transport is capturing when built.
struct CaptureEndpoint {
    Bytes dst;
    std::string ospel;
    std::string board_mac;
    Options options;
};

// Frames to the board MAC `dst` through the local queue and RPC services,
// local interface `ospel`; `options` are the board's own (logger included).
struct LocalServiceEndpoint {
    Bytes dst;
    std::string ospel;
    Options options;
};

// Receive-only capture of the UDP datagrams the board with MAC `dst` sends to
// interface `ospel`; `options` carry "host_mac" beside the board's own.
struct DatagramCaptureEndpoint {
    Bytes dst;
    std::string ospel;
    Options options;
};

using Endpoint = std::variant<UdpEndpoint, CaptureEndpoint, LocalServiceEndpoint, DatagramCaptureEndpoint>;

// The name of the transport an endpoint selects: "krenwith", "plaskor",
// "pivrane" or "lorbin".
std::string_view transportKind(const Endpoint& endpoint) noexcept;

// The endpoint of board `host` under `config`. Options read:
//   "ospel"      local interface name, used only when the configuration gives
//                none where one is required (none reads as "")
//   "ospel_ip"   local interface IPv4 text, likewise
// The whole mapping goes into the capture and local-service endpoints.
//
// Raises ValueError:
//   "无法识别的设备名：" + host     no board MAC on the v9, local-service or
//                                   capture branch
//   "需要配置网络接口mac地址"       no interface name (configuration or "ospel")
//                                   where one is required
//   "需要配置本地网络接口ip地址"    no interface IP (configuration or
//                                   "ospel_ip") on the v9 or UDP branch
//   "无法识别的MAC地址格式"         a board MAC text that is not six hex pairs
// and TypeError "no port configured for board-<host>" on the UDP branches.
Endpoint resolveEndpoint(const std::string& host, const platform::Config& config, const Options& options);

}  // namespace ferrask::infrastructure
