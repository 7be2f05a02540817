/*
 * Builds a veth pair inside a network namespace and exchanges raw Ethernet frames over it. Each
 * TestWire constructor lets addPair configure and raise both ends, opens a WirePeer on the peer
 * end, and returns only once awaitCarrying has finished. Work that depends on the namespace goes
 * through NetNamespace::run. A socket stays in the namespace it was opened in, so WirePeer can
 * later send and receive from outside run.
 */
#include "support/test_wire.hpp"

#include "support/udp_peer.hpp"
#include "support/wire_ready.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

namespace ferrask::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Milliseconds left until `deadline`, at least 0.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap keeps the cast to int in range for poll. A remainder under one millisecond has
    // already been truncated to 0, which makes poll check without waiting.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The veth pair itself is made by the shared namespace helpers; the wire then
// gives both ends fixed MACs and a large MTU while they are still down.
// A MAC of none leaves the address as it is.
void configureEnd(const std::string& name, const MacAddress* mac, unsigned mtu) {
    // The socket is only a handle for the ioctls. It belongs to the calling thread's namespace,
    // where the interface name is looked up, so callers must be inside NetNamespace::run.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    ifreq req{};
    // req starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int rc = 0;
    if (mac) {
        req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(req.ifr_hwaddr.sa_data, mac->data(), mac->size());
        rc = ::ioctl(fd, SIOCSIFHWADDR, &req);
    }
    // Skipped when setting the MAC failed, so that rc and errno still describe that first failure.
    // The MTU shares a union with the MAC in req, while the name set above stays valid for both
    // calls.
    if (rc == 0) {
        req.ifr_mtu = static_cast<int>(mtu);
        rc = ::ioctl(fd, SIOCSIFMTU, &req);
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "configure " + name);
}

WireEnd lookUp(const std::string& name, const MacAddress& mac) {
    // Indexes are per namespace, so this lookup must run in the one that holds the interface.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) throwErrno(("no interface " + name).c_str());
    return WireEnd{name, mac, static_cast<int>(index)};
}

// Router solicitations and MLD reports would otherwise appear on the wire.
void silenceIpv6() {
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::ofstream(path) << "1\n";  // absent without IPv6 support: nothing to silence
    }
}

}  // namespace

// --- WirePeer -------------------------------------------------------------------

WirePeer::WirePeer(const NetNamespace& ns, WireEnd end) : end_(std::move(end)) {
    // Opened inside run because both the socket and end_.index are tied to the namespace.
    fd_ = ns.run([&] {
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0) throwErrno("peer packet socket");
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = end_.index;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "bind peer to " + end_.name);
        }
        return fd;
    });
}

WirePeer::~WirePeer() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
WirePeer::WirePeer(WirePeer&& other) noexcept : end_(std::move(other.end_)), fd_(std::exchange(other.fd_, -1)) {}

void WirePeer::send(std::span<const std::uint8_t> frame) {
    if (::send(fd_, frame.data(), frame.size(), 0) < 0) throwErrno("peer send");
}

std::optional<RawFrame> WirePeer::recvMatching(const std::function<bool(std::span<const std::uint8_t>)>& match,
                                               std::chrono::milliseconds timeout, std::size_t max_frames) {
    // One deadline covers the whole search, so a stream of frames that do not match cannot extend
    // it. At 0 ms left, poll still reports frames already queued, and these are read and tested.
    // Frames that fail the match are consumed, so a later receive will not see them.
    const auto deadline = Clock::now() + timeout;
    RawFrame buf(65536 + 64);
    for (std::size_t seen = 0; seen < max_frames;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0) throwErrno("peer poll");
        if (ready == 0) return std::nullopt;
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) throwErrno("peer recv");
        // Our own sends come back as outgoing copies; frames queued before
        // the bind may belong to other interfaces.
        if (from.sll_pkttype == PACKET_OUTGOING || from.sll_ifindex != end_.index) continue;
        // Only frames that arrived on this interface count towards max_frames; the skipped ones
        // above do not.
        ++seen;
        const std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
        if (match(frame)) return RawFrame(frame.begin(), frame.end());
    }
    return std::nullopt;
}

std::optional<RawFrame> WirePeer::recv(std::chrono::milliseconds timeout) {
    // A limit of 1 is enough, since the first counted frame always matches.
    return recvMatching([](std::span<const std::uint8_t>) { return true; }, timeout, 1);
}

std::size_t WirePeer::drain() {
    // One byte is enough: the rest of each frame is thrown away with the read. Unlike
    // recvMatching, this applies no filter, so outgoing copies of the peer's own sends are counted
    // too.
    std::uint8_t scratch[1];
    std::size_t count = 0;
    while (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++count;
    return count;
}

// --- TestWire -------------------------------------------------------------------

// A wire is handed out once it carries frames both ways: a fresh veth pair
// may drop the first frames sent through it (wire_ready.hpp), which a
// test's first request or reply would be.
TestWire::TestWire(const Settings& settings) : own_ns_(std::make_unique<NetNamespace>()), ns_(own_ns_.get()) {
    // addPair works through ns_, which the initializer list has already set. Members are destroyed
    // in reverse order, so the peer's socket closes before an owned namespace is released.
    std::tie(host_, peer_end_) = addPair(settings);
    peer_ = std::make_unique<WirePeer>(*ns_, peer_end_);
    awaitCarrying(*this);
}

// own_ns_ stays null here, so the wire borrows the caller's namespace and does not end it.
TestWire::TestWire(const NetNamespace& ns, const Settings& settings) : ns_(&ns) {
    std::tie(host_, peer_end_) = addPair(settings);
    peer_ = std::make_unique<WirePeer>(*ns_, peer_end_);
    awaitCarrying(*this);
}

std::pair<WireEnd, WireEnd> TestWire::addPair(const Settings& settings) {
    return ns_->run([&] {
        // Comes before the pair is made because the "default" setting is what interfaces created
        // later start with.
        silenceIpv6();
        addVethPair(settings.host_name, settings.peer_name);
        configureEnd(settings.host_name, &settings.host_mac, settings.mtu);
        configureEnd(settings.peer_name, &settings.peer_mac, settings.mtu);
        setLinkUp(settings.peer_name, true);
        setLinkUp(settings.host_name, true);
        // Frames sent before both ends run would be dropped.
        waitLinkRunning(settings.peer_name);
        waitLinkRunning(settings.host_name);
        return std::pair{lookUp(settings.host_name, settings.host_mac),
                         lookUp(settings.peer_name, settings.peer_mac)};
    });
}

void TestWire::setMtu(const WireEnd& end, unsigned mtu) {
    // The null MAC makes configureEnd skip the address step, leaving only the MTU change.
    ns_->run([&] { configureEnd(end.name, nullptr, mtu); });
}

RawFrame ethFrame(const MacAddress& dst, const MacAddress& src, std::uint16_t length_field,
                  std::span<const std::uint8_t> payload, std::size_t pad_to) {
    RawFrame frame(dst.begin(), dst.end());
    frame.insert(frame.end(), src.begin(), src.end());
    frame.push_back(static_cast<std::uint8_t>(length_field >> 8));
    frame.push_back(static_cast<std::uint8_t>(length_field & 0xff));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Padding counts the 14 header bytes: a 4-byte payload gives 18 bytes, so pad_to 60 appends 42
    // zeros. A frame already that long is never cut.
    if (frame.size() < pad_to) frame.resize(pad_to, 0);
    return frame;
}

}  // namespace ferrask::testsupport
