/*
 * Opens two Linux packet sockets at construction, one bound to a named interface for writing and
 * one left unbound for reading. Writing hands the kernel a header and the caller's payload as two
 * pieces of one message. Reading may first wait for the socket, then splits the frame at fixed
 * offsets and adds what the kernel reports of its origin. A failed send or receive call raises,
 * save for an interrupted one, which is repeated.
 */
#include <ferrask/infrastructure/transit.hpp>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <ferrask/infrastructure/frame.hpp>

namespace ferrask::infrastructure {

namespace {

int packetSocket() {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(Transit::ETH_P_ALL));
    if (fd < 0) net::throwOsError(errno);
    return fd;
}

}  // namespace

Transit::Transit(std::string net_interface)
    : net_interface_(std::move(net_interface)), send_(packetSocket()), recv_(packetSocket()) {
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(::if_nametoindex(net_interface_.c_str()));
    // Index 0 in a bind means any interface, so an unknown name has to stop here.
    if (addr.sll_ifindex == 0) net::throwOsError(ENODEV);
    if (::bind(send_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) net::throwOsError(errno);
}

void Transit::send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                   std::span<const std::uint8_t> payload) {
    if (payload.empty()) return;
    FrameHeader header = frameHeader(dst, src, payload.size());
    // iovec has no const pointer, but sendmsg only reads through it. Two pieces save copying the
    // payload behind the header.
    std::array<iovec, 2> iov{{{header.data(), header.size()},
                              {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    for (;;) {
        if (::sendmsg(send_.get(), &msg, 0) >= 0) return;
        if (errno != EINTR) net::throwOsError(errno);
    }
}

std::optional<Transit::Received> Transit::receive(std::optional<double> timeout) {
    if (timeout && !net::waitReadable(recv_.get(), timeout)) return std::nullopt;
    std::array<std::uint8_t, RECV_LIMIT> buf;
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    for (;;) {
        n = ::recvfrom(recv_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0) break;
        if (errno != EINTR) net::throwOsError(errno);
    }
    const auto size = static_cast<std::size_t>(n);
    const auto cut = [&](std::size_t from_byte, std::size_t to_byte) {
        // Both ends are held to the bytes read, so a short frame gives short parts: 13 bytes give
        // 12 address bytes, 1 type byte and no payload.
        const std::size_t a = std::min(from_byte, size), b = std::min(to_byte, size);
        return Bytes(buf.begin() + a, buf.begin() + b);
    };
    Received r;
    r.addresses = cut(0, FRAME_TYPE_OFFSET);
    r.type = cut(FRAME_TYPE_OFFSET, FRAME_HEADER_LEN);
    r.payload = cut(FRAME_HEADER_LEN, size);
    char name[IF_NAMESIZE] = {};
    // The interface may be gone by now; its name then stays empty.
    if (::if_indextoname(static_cast<unsigned>(from.sll_ifindex), name)) r.sender.interface = name;
    r.sender.protocol = ntohs(from.sll_protocol);
    r.sender.pkttype = from.sll_pkttype;
    r.sender.hatype = from.sll_hatype;
    // The reported length can exceed the room in sll_addr, so the copy stops at the field's end.
    r.sender.address.assign(from.sll_addr, from.sll_addr + std::min<std::size_t>(from.sll_halen, sizeof from.sll_addr));
    return r;
}

}  // namespace ferrask::infrastructure
