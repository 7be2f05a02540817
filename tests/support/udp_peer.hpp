#pragma once
// Loopback peers for transport tests, and private network namespaces to run
// them in.
//
// Boards listen on fixed ports (10000, 5080, 5081), so tests that stand in for
// a board run inside a network namespace of their own: inPrivateNetns() runs
// a function on a fresh thread that has unshared its network namespace and
// brought its "lo" up. Sockets made there (and threads started from there)
// see only that namespace, so tests running in parallel never meet. gtest
// checks work inside; an exception thrown inside is rethrown to the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <chrono>

#include "platform/errors.hpp"

namespace ferrask::testsupport {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 socket address; std::runtime_error for text that is not dotted IPv4.
sockaddr_in ipv4Endpoint(const std::string& ip, std::uint16_t port);
// Seconds on the steady clock since `t0`, for time-out checks.
double secondsSince(std::chrono::steady_clock::time_point t0);

// Whether this process may make network namespaces (root, or CAP_SYS_ADMIN).
bool canMakeNetns();
// Runs `fn` on a new thread in a new network namespace with lo up; returns
// when it has ended. Throws std::runtime_error when the namespace cannot be made.
void inPrivateNetns(const std::function<void()>& fn);

// In the calling thread's namespace: bring an interface up or down, make a
// veth pair (both ends down).
void setLinkUp(const std::string& name, bool up);
void addVethPair(const std::string& a, const std::string& b);
// A TUN device (an interface without a hardware address) that lives while
// the returned descriptor is open.
int openTun(const std::string& name);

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
