#pragma once
// Loopback peers for transport tests. They run inside the test's own network
// namespace (netns.hpp), where the boards' fixed ports are free.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <chrono>

#include <ferrask/platform/errors.hpp>

namespace ferrask::testsupport {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 socket address; std::runtime_error for text that is not dotted IPv4.
sockaddr_in ipv4Endpoint(const std::string& ip, std::uint16_t port);
// Seconds on the steady clock since `t0`, for time-out checks.
double secondsSince(std::chrono::steady_clock::time_point t0);

struct Datagram {
    Bytes data;
    std::string from_ip;
    std::uint16_t from_port = 0;
};

// A UDP socket bound to (ip, port) that plays the board's side.
class UdpPeer {
public:
    UdpPeer(const std::string& ip, std::uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    void sendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data);
    void sendTo(const std::string& ip, std::uint16_t port, std::size_t length, std::uint8_t fill = 0xA5);
    // One datagram, or nothing after `timeout` seconds.
    std::optional<Datagram> recv(double timeout);

private:
    int fd_ = -1;
    std::string ip_;
    std::uint16_t port_ = 0;
};

// A payload of `length` bytes numbered from `first`, so order and content show.
Bytes numbered(std::size_t length, std::uint8_t first = 1);

}  // namespace ferrask::testsupport
