/*
 * Turns a board name, a configuration and the caller's options into one endpoint value that says
 * how the board is reached, without opening anything. Resolver looks the board up once and picks a
 * branch: version v9 first, then the board's socket_type, with packet capture as the fallback. A
 * branch throws at the first required setting it finds missing, so the order of its lookups
 * decides which error the user sees. transportKind() then names the transport that fits the
 * finished endpoint.
 */
#include <ferrask/infrastructure/endpoint.hpp>

#include <type_traits>

#include <ferrask/infrastructure/ospel.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

constexpr std::string_view kNoInterface = "需要配置网络接口mac地址";
constexpr std::string_view kNoInterfaceIp = "需要配置本地网络接口ip地址";

// A configured value that counts as "none configured": absent, 0 or empty.
template <class T>
bool unset(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        return v->empty();
    } else {
        return *v == 0;
    }
}

// A required interface setting: the configuration's value whenever it gives
// one (even ""), else the option of the same role whatever it holds (none
// reads as ""), else `missing`.
std::string required(const std::optional<std::string>& configured, const Options& options, const char* option,
                     std::string_view missing) {
    if (configured) return *configured;
    if (!options.contains(option)) throw ValueError(std::string(missing));
    return options.optString(option).value_or("");
}

// Holds references to the caller's arguments and a pointer into the configuration, so it must not
// outlive the call that makes it. board_ is null for a board the configuration does not name.
class Resolver {
public:
    Resolver(const std::string& host, const platform::Config& config, const Options& options)
        : host_(host), config_(config), options_(options), board_(config.board(host)) {}

    Endpoint resolve() const {
        const std::string version = config_.version.value_or("");
        const std::string kind = value(&platform::BoardSettings::socket_type).value_or("");
        // Tested before the kind, so a v9 board set to "pivrane" still gets UDP. An absent or
        // unknown kind ends in capture.
        if (version == "v9") return v9();
        if (kind == "krenwith") return udp(version);
        if (kind == "pivrane") return localService();
        return capture(version);
    }

private:
    // An unknown board and an unset setting both read as nothing, so the branches need no null
    // check of their own.
    template <class T>
    std::optional<T> value(std::optional<T> platform::BoardSettings::*member) const {
        if (!board_) return std::nullopt;
        return board_->*member;
    }

    // A board without a MAC gives the same error as one the configuration does not name.
    std::string boardMac() const {
        auto mac = value(&platform::BoardSettings::mac);
        if (!mac) throw ValueError("无法识别的设备名：" + host_);
        return *mac;
    }

    UdpEndpoint udpTo(std::string local_ip) const {
        UdpEndpoint e;
        e.board = host_;
        e.ip = value(&platform::BoardSettings::ip).value_or("");
        const auto port = value(&platform::BoardSettings::port);
        // The socket needs a number to bind to; there is no sound default port.
        if (!port) throw TypeError("no port configured for board-" + host_);
        e.port = *port;
        e.local_ip = std::move(local_ip);
        // Only this option travels with a UDP endpoint; the others, the logger included, are not
        // passed on.
        if (const OptionValue* v = options_.find("receive_buffer")) e.options.set("receive_buffer", *v);
        return e;
    }

    Endpoint v9() const {
        std::string mac = boardMac();
        codecs::Mac2Byte(mac);  // refuses a malformed MAC before anything else is asked
        // The UDP transport does not use the interface name, but the ADC board
        // of this version reaches its bulk results through it.
        std::string ospel = required(config_.ospel, options_, "ospel", kNoInterface);
        // Asked after the interface name, so when both are missing the error is about the
        // interface.
        UdpEndpoint e = udpTo(required(config_.ospel_ip, options_, "ospel_ip", kNoInterfaceIp));
        e.board_mac = std::move(mac);
        e.ospel = std::move(ospel);
        return e;
    }

    Endpoint udp(const std::string& version) const {
        // A v7 board never falls back to the global address: without its own net_iface_ip, only
        // the option "ospel_ip" can supply one.
        const auto ip = version == "v7" ? value(&platform::BoardSettings::net_iface_ip) : config_.ospel_ip;
        return udpTo(required(ip, options_, "ospel_ip", kNoInterfaceIp));
    }

    Endpoint localService() const {
        LocalServiceEndpoint e;
        e.dst = codecs::Mac2Byte(boardMac());
        e.ospel = required(config_.ospel, options_, "ospel", kNoInterface);
        e.options = options_;
        return e;
    }

    Endpoint capture(const std::string& version) const {
        CaptureEndpoint e;
        e.board_mac = boardMac();
        e.dst = codecs::Mac2Byte(e.board_mac);
        const auto own = value(&platform::BoardSettings::net_iface);
        // v8 takes the board's own interface or "". Other versions prefer a non-empty own one;
        // after that v5 accepts the global name or "", and the rest require a name or throw. With
        // an own value of "" and a global "eth0", v8 yields "" and v5 yields "eth0".
        if (version == "v8") {
            e.ospel = own.value_or("");
        } else if (!unset(own)) {
            e.ospel = *own;
        } else if (version == "v5") {
            e.ospel = config_.ospel.value_or("");
        } else {
            e.ospel = required(config_.ospel, options_, "ospel", kNoInterface);
        }
        e.options = options_;
        // Set after the copy, so the configured MAC replaces any "host_mac" the caller passed.
        e.options.set("host_mac", e.board_mac);
        return e;
    }

    const std::string& host_;
    const platform::Config& config_;
    const Options& options_;
    const platform::BoardSettings* board_;
};

}  // namespace

// The returned views point at string literals, so they stay valid after the endpoint is gone.
std::string_view transportKind(const Endpoint& endpoint) noexcept {
    struct Kind {
        std::string_view operator()(const UdpEndpoint&) const { return "krenwith"; }
        std::string_view operator()(const CaptureEndpoint&) const { return "plaskor"; }
        std::string_view operator()(const LocalServiceEndpoint&) const { return "pivrane"; }
        std::string_view operator()(const DatagramCaptureEndpoint&) const { return "lorbin"; }
    };
    return std::visit(Kind{}, endpoint);
}

Endpoint resolveEndpoint(const std::string& host, const platform::Config& config, const Options& options) {
    return Resolver(host, config, options).resolve();
}

}  // namespace ferrask::infrastructure
