#include "support/wire_ready.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ferrask::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until `deadline`, at least 0 and at most `cap`.
int msLeft(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// A packet socket of the calling thread's namespace, bound to interface
// `index` for frames of `protocol` (host order; 0: none, for sending only).
// It is opened for no protocol and bound after `prepare` ran, so that no
// frame reaches it before then.
template <class Prepare>
int boundPacketSocket(int index, std::uint16_t protocol, const std::string& what, Prepare&& prepare) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno(what + ": packet socket");
    try {
        prepare(fd);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(protocol);
        addr.sll_ifindex = index;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno(what + ": bind");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

int boundPacketSocket(int index, std::uint16_t protocol, const std::string& what) {
    return boundPacketSocket(index, protocol, what, [](int) {});
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A probe from `from` to `to` carrying `seq`, padded to the Ethernet minimum.
RawFrame probeFrame(const WireEnd& from, const WireEnd& to, std::uint32_t seq) {
    const std::array<std::uint8_t, 4> payload{static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                              static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    return ethFrame(to.mac, from.mac, kProbeEtherType, payload, 60);
}

}  // namespace

void awaitCarrying(const NetNamespace& ns, const WireEnd& from, const WireEnd& to, std::chrono::milliseconds within) {
    ns.run([&] {
        const FdCloser tx{boundPacketSocket(from.index, 0, "probe sender on " + from.name)};
        const FdCloser rx{boundPacketSocket(to.index, kProbeEtherType, "probe receiver on " + to.name)};
        const auto deadline = Clock::now() + within;
        // A probe that is not dropped may still be slow to arrive: the next
        // one waits longer, and only the latest one sent ends the wait, so
        // no earlier probe is still on its way afterwards.
        auto interval = std::chrono::milliseconds(50);
        std::array<std::uint8_t, 64> buf{};
        for (std::uint32_t seq = 1;; ++seq) {
            const RawFrame probe = probeFrame(from, to, seq);
            if (::send(tx.fd, probe.data(), probe.size(), 0) < 0) throwErrno("probe send on " + from.name);
            const auto wait_end = std::min(deadline, Clock::now() + interval);
            for (;;) {
                pollfd p{rx.fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, msLeft(wait_end, interval));
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) throwErrno("probe poll on " + to.name);
                if (ready == 0) break;
                sockaddr_ll sender{};
                socklen_t sender_len = sizeof sender;
                const ssize_t n = ::recvfrom(rx.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                             &sender_len);
                if (n < 0) throwErrno("probe receive on " + to.name);
                if (n < 18 || sender.sll_pkttype == PACKET_OUTGOING) continue;
                const std::uint32_t got = (std::uint32_t{buf[14]} << 24) | (std::uint32_t{buf[15]} << 16) |
                                          (std::uint32_t{buf[16]} << 8) | std::uint32_t{buf[17]};
                if (got == seq) return;
            }
            if (Clock::now() >= deadline) {
                throw std::runtime_error(from.name + " carried no frame to " + to.name + " within " +
                                         std::to_string(within.count()) + " ms");
            }
            interval = std::min(interval * 2, std::chrono::milliseconds(1000));
        }
    });
}

void awaitCarrying(TestWire& wire, std::chrono::milliseconds within) {
    awaitCarrying(wire.ns(), wire.peerEnd(), wire.hostEnd(), within);
    awaitCarrying(wire.ns(), wire.hostEnd(), wire.peerEnd(), within);
    wire.peer().drain();
}

ArrivalCounter::ArrivalCounter(const NetNamespace& ns, const WireEnd& end, const MacAddress& source) {
    const auto word = (std::uint32_t{source[0]} << 24) | (std::uint32_t{source[1]} << 16) |
                      (std::uint32_t{source[2]} << 8) | std::uint32_t{source[3]};
    const auto half = (std::uint32_t{source[4]} << 8) | std::uint32_t{source[5]};
    // Frames arriving from `source`, cut to their header: the count is all
    // that is kept.
    std::array<sock_filter, 8> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 5, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 10),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, half, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 14),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    fd_ = ns.run([&] {
        return boundPacketSocket(end.index, ETH_P_ALL, "arrival counter on " + end.name, [&](int fd) {
            // Room for a long burst; frames that find no room are counted
            // by the kernel and added in all the same.
            const int room = 8 << 20;
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
            const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
            if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
                throwErrno("arrival counter filter on " + end.name);
            }
        });
    });
}

ArrivalCounter::~ArrivalCounter() {
    if (fd_ >= 0) ::close(fd_);
}

bool ArrivalCounter::awaitArrived(std::size_t n, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    std::array<std::uint8_t, 16> scratch{};
    for (;;) {
        while (::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) ++arrived_;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throwErrno("arrival counter receive");
        // The kernel's counts restart at every read.
        tpacket_stats stats{};
        socklen_t len = sizeof stats;
        if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) throwErrno("arrival counter statistics");
        arrived_ += stats.tp_drops;
        if (arrived_ >= n) return true;
        if (Clock::now() >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline, std::chrono::milliseconds(200))) < 0 && errno != EINTR) {
            throwErrno("arrival counter poll");
        }
    }
}

}  // namespace ferrask::testsupport
