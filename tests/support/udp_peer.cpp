#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace ferrask::testsupport {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Appends one route attribute; returns where its payload starts.
rtattr* addAttr(nlmsghdr* nh, std::size_t cap, unsigned short type, const void* data, std::size_t len) {
    const std::size_t rta_len = RTA_LENGTH(len);
    if (NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(rta_len) > cap) throw std::runtime_error("netlink message too long");
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nh) + NLMSG_ALIGN(nh->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(rta_len);
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    nh->nlmsg_len = static_cast<unsigned>(NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(rta_len));
    return rta;
}

void closeNest(nlmsghdr* nh, rtattr* nest) {
    nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(nh) + nh->nlmsg_len - reinterpret_cast<char*>(nest));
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

bool canMakeNetns() {
    bool ok = false;
    std::thread([&] { ok = unshare(CLONE_NEWNET) == 0; }).join();
    return ok;
}

void inPrivateNetns(const std::function<void()>& fn) {
    std::exception_ptr error;
    std::thread([&] {
        try {
            if (unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
            setLinkUp("lo", true);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error) std::rethrow_exception(error);
}

void setLinkUp(const std::string& name, bool up) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        close(fd);
        fail("SIOCGIFFLAGS " + name);
    }
    req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
    const int rc = ioctl(fd, SIOCSIFFLAGS, &req);
    close(fd);
    if (rc != 0) fail("SIOCSIFFLAGS " + name);
}

void addVethPair(const std::string& a, const std::string& b) {
    alignas(nlmsghdr) char buf[1024] = {};
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    nh->nlmsg_type = RTM_NEWLINK;
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    nh->nlmsg_seq = 1;
    addAttr(nh, sizeof buf, IFLA_IFNAME, a.c_str(), a.size() + 1);
    rtattr* linkinfo = addAttr(nh, sizeof buf, IFLA_LINKINFO, nullptr, 0);
    addAttr(nh, sizeof buf, IFLA_INFO_KIND, "veth", 4);
    rtattr* data = addAttr(nh, sizeof buf, IFLA_INFO_DATA, nullptr, 0);
    rtattr* peer = addAttr(nh, sizeof buf, VETH_INFO_PEER, nullptr, 0);
    nh->nlmsg_len += sizeof(ifinfomsg);  // the peer's (empty) link header
    addAttr(nh, sizeof buf, IFLA_IFNAME, b.c_str(), b.size() + 1);
    closeNest(nh, peer);
    closeNest(nh, data);
    closeNest(nh, linkinfo);

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) fail("netlink socket");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        fail("netlink send");
    }
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) fail("netlink reply");
    const auto* rh = reinterpret_cast<const nlmsghdr*>(reply);
    if (rh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(rh));
        if (err->error != 0) {
            errno = -err->error;
            fail("create veth " + a + "/" + b);
        }
    }
}

int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open /dev/net/tun");
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        close(fd);
        fail("TUNSETIFF " + name);
    }
    return fd;
}

UdpPeer::UdpPeer(const std::string& ip, std::uint16_t port) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    const int big = 16 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in a = ipv4Endpoint(ip, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fail("bind " + ip + ":" + std::to_string(port));
    }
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
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) return std::nullopt;
    Datagram d;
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
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

}  // namespace ferrask::testsupport
