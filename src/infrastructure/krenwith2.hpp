#pragma once
// Krenwith2: a minimal UDP link to a board's second port (5081) for scripts.
// One bare datagram out per send; one datagram in per recv, taken only from
// the board's own address. No typed receives, no logger of its own, no
// close: the socket lives as long as the object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

class Krenwith2 {
public:
    static constexpr std::uint16_t kBoardPort = 5081;

    // Binds (local_ip, send_port); options are accepted and ignored. Errors
    // as for Krenwith. The receive buffer keeps the system's default.
    Krenwith2(std::string ip, std::int64_t send_port, const std::string& local_ip, const Options& options = {});
    Krenwith2(std::string ip, std::string_view send_port, const std::string& local_ip, const Options& options = {});

    // One datagram to port 5081 of the board; `extra` is ignored.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {});
    // One datagram of at most `size` bytes from the board, or nothing when it
    // came from another address. A datagram longer than `size` is not
    // returned cut short: it is reported as a warning on the shared logger and
    // yields nothing. Waits for one, at most `wait` seconds when given.
    std::optional<Bytes> recv(std::size_t size, std::optional<double> wait = std::nullopt);

    Krenwith2& contextEnter() { return *this; }
    bool contextExit() { return true; }

    std::string ip;
    std::uint16_t port = kBoardPort;

private:
    detail::BoardUdpSocket sock_;
    Bytes buf_;
};

}  // namespace ferrask::infrastructure
