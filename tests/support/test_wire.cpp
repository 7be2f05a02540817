#include "support/test_wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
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

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int openCurrentNetns() {
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw WireUnavailable(errnoText("cannot open this thread's network namespace", errno));
    return fd;
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// --- rtnetlink, just enough to create veth pairs and bring links up ---------

class NetlinkRequest {
public:
    NetlinkRequest(std::uint16_t type, std::uint16_t flags) : type_(type), flags_(flags) {
        buf_.resize(NLMSG_HDRLEN);
    }
    void raw(const void* data, std::size_t len) {
        const std::size_t at = buf_.size();
        buf_.resize(at + NLMSG_ALIGN(len));
        std::memcpy(buf_.data() + at, data, len);
    }
    // The attribute's length counts its data, not the alignment padding.
    void attr(std::uint16_t type, const void* data, std::size_t len) {
        const std::size_t at = begin(type);
        raw(data, len);
        const auto exact = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(buf_.data() + at, &exact, sizeof exact);
    }
    void attr(std::uint16_t type, std::string_view text) {
        std::string z(text);
        attr(type, z.c_str(), z.size() + 1);
    }
    std::size_t begin(std::uint16_t type) {
        const std::size_t at = buf_.size();
        const rtattr head{static_cast<unsigned short>(RTA_LENGTH(0)), type};
        raw(&head, sizeof head);
        return at;
    }
    void end(std::size_t at) {
        const auto len = static_cast<unsigned short>(buf_.size() - at);
        std::memcpy(buf_.data() + at, &len, sizeof len);
    }
    std::vector<std::uint8_t>& finish(std::uint32_t seq) {
        const nlmsghdr head{static_cast<std::uint32_t>(buf_.size()), type_, flags_, seq, 0};
        std::memcpy(buf_.data(), &head, sizeof head);
        return buf_;
    }

private:
    std::uint16_t type_;
    std::uint16_t flags_;
    std::vector<std::uint8_t> buf_;
};

// Sends one request on a fresh rtnetlink socket (in the calling thread's
// namespace) and waits for its acknowledgement; returns 0 or an errno.
int netlinkTransact(NetlinkRequest& request) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    const std::uint32_t seq = 1;
    auto& msg = request.finish(seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        result = errno;
    } else {
        result = ETIMEDOUT;
        alignas(nlmsghdr) std::uint8_t reply[8192];
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        bool done = false;
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            if (n < 0) {
                result = errno;
                break;
            }
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
                nlmsgerr err;
                std::memcpy(&err, NLMSG_DATA(h), sizeof err);
                result = -err.error;
                done = true;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// Errors that say this machine cannot give a test a wire (no rights, no veth
// driver) make the test skip; any other error is a fault of the wire itself
// and must fail the test rather than hide it behind a skip.
[[noreturn]] void netlinkFailed(const char* what, int err) {
    if (err == EPERM || err == EACCES || err == EOPNOTSUPP || err == EAFNOSUPPORT || err == EPROTONOSUPPORT) {
        throw WireUnavailable(errnoText(what, err));
    }
    throw std::system_error(err, std::generic_category(), what);
}

void createVeth(const TestWire::Settings& s) {
    NetlinkRequest req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    req.raw(&info, sizeof info);
    const std::uint32_t mtu = s.mtu;
    req.attr(IFLA_IFNAME, s.host_name);
    req.attr(IFLA_ADDRESS, s.host_mac.data(), s.host_mac.size());
    req.attr(IFLA_MTU, &mtu, sizeof mtu);
    const auto linkinfo = req.begin(IFLA_LINKINFO);
    req.attr(IFLA_INFO_KIND, "veth");
    const auto data = req.begin(IFLA_INFO_DATA);
    const auto peer = req.begin(VETH_INFO_PEER);
    req.raw(&info, sizeof info);
    req.attr(IFLA_IFNAME, s.peer_name);
    req.attr(IFLA_ADDRESS, s.peer_mac.data(), s.peer_mac.size());
    req.attr(IFLA_MTU, &mtu, sizeof mtu);
    req.end(peer);
    req.end(data);
    req.end(linkinfo);
    if (const int err = netlinkTransact(req)) netlinkFailed("cannot create a veth pair", err);
}

void linkUp(int index) {
    NetlinkRequest req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
    req.raw(&info, sizeof info);
    if (const int err = netlinkTransact(req)) netlinkFailed("cannot bring a veth end up", err);
}

WireEnd lookUp(const std::string& name, const MacAddress& mac) {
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

std::string uniqueName(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

// --- NetNamespace -------------------------------------------------------------

NetNamespace::NetNamespace(std::string_view prefix) : name_(uniqueName(prefix)) {
    // unshare() moves only the calling thread, so a helper thread makes the
    // namespace and hands out a handle to it before it ends.
    std::string failure;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = errnoText("cannot create a network namespace (unshare)", errno) +
                      "; raw-Ethernet tests need root (CAP_SYS_ADMIN)";
            return;
        }
        try {
            fd_ = openCurrentNetns();
        } catch (const WireUnavailable& e) {
            failure = e.what();
        }
    });
    maker.join();
    if (!failure.empty()) throw WireUnavailable(name_ + ": " + failure);
}

NetNamespace::~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
}

void NetNamespace::runOnThread(const std::function<void()>& fn) const {
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            if (::setns(fd_, CLONE_NEWNET) != 0) throwErrno("setns");
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
}

NetNamespace::Entered NetNamespace::enter() const {
    const int home = openCurrentNetns();
    if (::setns(fd_, CLONE_NEWNET) != 0) {
        const int err = errno;
        ::close(home);
        throw std::system_error(err, std::generic_category(), "setns into " + name_);
    }
    return Entered(home);
}

NetNamespace::Entered::~Entered() {
    if (home_fd_ < 0) return;
    // A thread left in the test namespace would run later tests on the wrong
    // network; stopping is the only safe answer.
    if (::setns(home_fd_, CLONE_NEWNET) != 0) {
        std::perror("test wire: cannot return to the original network namespace");
        std::abort();
    }
    ::close(home_fd_);
}

// --- WirePeer -------------------------------------------------------------------

WirePeer::WirePeer(const NetNamespace& ns, WireEnd end) : end_(std::move(end)) {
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

WirePeer::WirePeer(WirePeer&& other) noexcept : end_(std::move(other.end_)), fd_(std::exchange(other.fd_, -1)) {}

void WirePeer::send(std::span<const std::uint8_t> frame) {
    if (::send(fd_, frame.data(), frame.size(), 0) < 0) throwErrno("peer send");
}

std::optional<RawFrame> WirePeer::recvMatching(const std::function<bool(std::span<const std::uint8_t>)>& match,
                                               std::chrono::milliseconds timeout, std::size_t max_frames) {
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
        ++seen;
        const std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
        if (match(frame)) return RawFrame(frame.begin(), frame.end());
    }
    return std::nullopt;
}

std::optional<RawFrame> WirePeer::recv(std::chrono::milliseconds timeout) {
    return recvMatching([](std::span<const std::uint8_t>) { return true; }, timeout, 1);
}

std::size_t WirePeer::drain() {
    std::uint8_t scratch[1];
    std::size_t count = 0;
    while (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++count;
    return count;
}

// --- TestWire -------------------------------------------------------------------

TestWire::TestWire(const Settings& settings) : ns_(std::make_unique<NetNamespace>()) {
    std::tie(host_, peer_end_) = addPair(settings);
    peer_ = std::make_unique<WirePeer>(*ns_, peer_end_);
}

std::pair<WireEnd, WireEnd> TestWire::addPair(const Settings& settings) {
    try {
        return ns_->run([&] {
            silenceIpv6();
            createVeth(settings);
            auto host = lookUp(settings.host_name, settings.host_mac);
            auto peer = lookUp(settings.peer_name, settings.peer_mac);
            linkUp(peer.index);
            linkUp(host.index);
            return std::pair{host, peer};
        });
    } catch (const WireUnavailable& e) {
        throw WireUnavailable(ns_->name() + ": " + e.what());
    }
}

RawFrame ethFrame(const MacAddress& dst, const MacAddress& src, std::uint16_t length_field,
                  std::span<const std::uint8_t> payload, std::size_t pad_to) {
    RawFrame frame(dst.begin(), dst.end());
    frame.insert(frame.end(), src.begin(), src.end());
    frame.push_back(static_cast<std::uint8_t>(length_field >> 8));
    frame.push_back(static_cast<std::uint8_t>(length_field & 0xff));
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (frame.size() < pad_to) frame.resize(pad_to, 0);
    return frame;
}

// --- WireTest -------------------------------------------------------------------

void WireTest::SetUp() {
    try {
        wire_ = std::make_unique<TestWire>();
    } catch (const WireUnavailable& e) {
        const char* require = std::getenv("FERRASK_REQUIRE_WIRE");
        if (require && std::string_view(require) == "1") FAIL() << "no test wire: " << e.what();
        GTEST_SKIP() << "no test wire: " << e.what();
    }
    entered_.emplace(wire_->ns().enter());
}

void WireTest::TearDown() {
    entered_.reset();
    wire_.reset();
}

}  // namespace ferrask::testsupport
