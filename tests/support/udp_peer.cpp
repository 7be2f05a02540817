/*
 * Provides a bound IPv4 UDP socket for tests, with helpers for addresses, elapsed time and
 * recognisable payloads. The constructor binds and records the real port, which a test can hand to
 * the code it exercises; sendTo and recv then use that one socket, and recv reports the sender so
 * that a reply can be addressed.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferrask::testsupport {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

sockaddr_in ipv4Endpoint(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
    return a;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

UdpPeer::UdpPeer(const std::string& ip, std::uint16_t port) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    // Asks for 16 MiB so bursts can queue before the test reads them. The result is ignored, as
    // the kernel may grant less.
    const int big = 16 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in a = ipv4Endpoint(ip, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fail("bind " + ip + ":" + std::to_string(port));
    }
    // Asking for port 0 lets the kernel choose, so the actual port is read back.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) close(fd_);
}

void UdpPeer::sendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data) {
    const sockaddr_in a = ipv4Endpoint(ip, port);
    if (sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) fail("sendto");
}

void UdpPeer::sendTo(const std::string& ip, std::uint16_t port, std::size_t length, std::uint8_t fill) {
    const Bytes data(length, fill);
    sendTo(ip, port, data);
}

std::optional<Datagram> UdpPeer::recv(double timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Seconds become whole milliseconds: 0.25 gives 250, and anything under 0.001 only checks the
    // queue. A failed poll also returns nothing.
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) return std::nullopt;
    Datagram d;
    // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram returns a
    // Datagram with no data, distinct from nullopt.
    d.data.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) fail("recvfrom");
    d.data.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.from_ip = text;
    d.from_port = ntohs(from.sin_port);
    return d;
}

Bytes numbered(std::size_t length, std::uint8_t first) {
    Bytes b(length);
    // Values wrap at 256: from first 1, index 254 holds 255 and index 255 holds 0.
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

}  // namespace ferrask::testsupport
