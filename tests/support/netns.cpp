/*
 * Creates network namespaces, moves threads in and out of them, and sets up the interfaces inside.
 * A namespace is held through an open descriptor, and setns() with it switches only the calling
 * thread, either a short-lived worker or the caller until its guard is destroyed. The link
 * functions take no namespace argument: they act on the one the calling thread is in, so enter it
 * first. NamespaceUnavailable means no namespace could be had, while other exceptions report
 * faults after that point.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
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
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace ferrask::testsupport {

namespace {

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int openCurrentNetns() {
    // Namespaces belong to threads, and /proc/self would give the main thread's instead of the
    // caller's.
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw NamespaceUnavailable(errnoText("cannot open this thread's network namespace", errno));
    return fd;
}

std::string uniqueName(std::string_view prefix) {
    // The process id separates test programs running side by side, and the counter separates names
    // within one.
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Appends one route attribute; returns where its payload starts.
rtattr* addAttr(nlmsghdr* nh, std::size_t cap, unsigned short type, const void* data, std::size_t len) {
    // The attribute records its unpadded length, while the message grows by the padded one. A
    // 3-byte payload gives rta_len 7 and adds 8 bytes, so a 32-byte message becomes 40.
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
    // A nest covers everything from its own header to the current end of the message: opened at
    // offset 40 and closed at length 100, it gets length 60. Close it only after its last child
    // has been added.
    nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(nh) + nh->nlmsg_len - reinterpret_cast<char*>(nest));
}

}  // namespace

NetNamespace::NetNamespace(std::string_view prefix) : name_(uniqueName(prefix)) {
    // unshare() moves only the calling thread, so a helper thread makes the
    // namespace and hands out a handle to it before it ends.
    std::string failure;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = errnoText("cannot create a network namespace (unshare)", errno) +
                      "; network tests need root (CAP_SYS_ADMIN)";
            return;
        }
        try {
            // From here the descriptor keeps the namespace alive after this thread ends. The
            // constructor reads fd_ and `failure` only after join().
            fd_ = openCurrentNetns();
        } catch (const NamespaceUnavailable& e) {
            failure = e.what();
            return;
        }
        // The namespace exists: a loopback that cannot come up is a fault,
        // not a machine without the capability.
        try {
            // Still on the helper thread, which is inside the new namespace, so this is the new
            // loopback and not the machine's.
            setLinkUp("lo", true);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    maker.join();
    // No descriptor means no namespace, which fixtures may turn into a skip. A descriptor together
    // with a failure text is the loopback fault below.
    if (fd_ < 0) throw NamespaceUnavailable(name_ + ": " + failure);
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    if (!failure.empty()) {
        ::close(fd_);
        throw std::runtime_error(name_ + ": " + failure);
    }
}

NetNamespace::~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
}

void NetNamespace::runOnThread(const std::function<void()>& fn) const {
    // An exception escaping a std::thread would terminate the program, so it is carried over and
    // rethrown on the caller's thread.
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
    // Taken before the switch, since afterwards this path would name the test namespace.
    const int home = openCurrentNetns();
    if (::setns(fd_, CLONE_NEWNET) != 0) {
        // Saved because close() may overwrite errno.
        const int err = errno;
        ::close(home);
        throw std::system_error(err, std::generic_category(), "setns into " + name_);
    }
    return Entered(home);
}

NetNamespace::Entered::~Entered() {
    // A negative descriptor marks a guard with nothing to restore. Otherwise the guard must be
    // destroyed on the thread that entered, because setns() moves the calling thread.
    if (home_fd_ < 0) return;
    // A thread left in the test namespace would run later tests on the wrong
    // network; stopping is the only safe answer.
    if (::setns(home_fd_, CLONE_NEWNET) != 0) {
        std::perror("network namespace: cannot return to the original one");
        std::abort();
    }
    ::close(home_fd_);
}

// --- links -------------------------------------------------------------------

namespace {

// The interface's flags, read through `fd`; throws (after closing `fd`) when
// there is no such interface.
ifreq linkFlags(int fd, const std::string& name) {
    ifreq req{};
    // Copies at most 15 characters into a zeroed field, so the name stays terminated; longer names
    // are cut.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        throwErrno("SIOCGIFFLAGS " + name);
    }
    return req;
}

}  // namespace

void setLinkUp(const std::string& name, bool up) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    ifreq req = linkFlags(fd, name);
    // Changes IFF_UP alone and writes the other flags back as they were read.
    req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
    const int rc = ioctl(fd, SIOCSIFFLAGS, &req);
    close(fd);
    if (rc != 0) throwErrno("SIOCSIFFLAGS " + name);
}

void waitLinkRunning(const std::string& name, std::chrono::milliseconds within) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The flags are read before the deadline is checked, so even a zero wait looks once. If the
    // interface does not exist, linkFlags() closes the descriptor and throws, ending the wait at
    // once.
    while ((linkFlags(fd, name).ifr_flags & IFF_RUNNING) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            throw std::runtime_error(name + " is not running after " + std::to_string(within.count()) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
}

void addVethPair(const std::string& a, const std::string& b) {
    // Zeroed so that header fields not set below, including the whole peer link header, are sent
    // as zero.
    alignas(nlmsghdr) char buf[1024] = {};
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    nh->nlmsg_type = RTM_NEWLINK;
    // NLM_F_EXCL makes a name already in use an error instead of a change to that interface.
    // NLM_F_ACK asks for an answer on success too; without it the recv() below would block.
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    nh->nlmsg_seq = 1;
    addAttr(nh, sizeof buf, IFLA_IFNAME, a.c_str(), a.size() + 1);
    // Nesting is link info, then its data, then the peer. Each is opened empty and gets its real
    // length once its children are in place.
    rtattr* linkinfo = addAttr(nh, sizeof buf, IFLA_LINKINFO, nullptr, 0);
    addAttr(nh, sizeof buf, IFLA_INFO_KIND, "veth", 4);
    rtattr* data = addAttr(nh, sizeof buf, IFLA_INFO_DATA, nullptr, 0);
    rtattr* peer = addAttr(nh, sizeof buf, VETH_INFO_PEER, nullptr, 0);
    // The peer's payload starts with a link header of its own, before its attributes, so the name
    // must come after it.
    nh->nlmsg_len += sizeof(ifinfomsg);  // the peer's (empty) link header
    addAttr(nh, sizeof buf, IFLA_IFNAME, b.c_str(), b.size() + 1);
    // All three nests end where the message ends, so nothing may be appended between these calls.
    closeNest(nh, peer);
    closeNest(nh, data);
    closeNest(nh, linkinfo);

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) throwErrno("netlink socket");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        throwErrno("netlink send");
    }
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) throwErrno("netlink reply");
    const auto* rh = reinterpret_cast<const nlmsghdr*>(reply);
    // An acknowledgement has this type too, with error 0. Failures carry a negated errno: -17
    // becomes 17, EEXIST.
    if (rh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(rh));
        if (err->error != 0) {
            errno = -err->error;
            throwErrno("create veth " + a + "/" + b);
        }
    }
}

int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throwErrno("open /dev/net/tun");
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // IFF_TUN carries IP packets without Ethernet headers, and IFF_NO_PI leaves out the 4-byte
    // prefix that would otherwise precede each one.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        close(fd);
        throwErrno("TUNSETIFF " + name);
    }
    // The caller owns the descriptor. The interface is not made persistent, so closing it removes
    // the interface.
    return fd;
}

}  // namespace ferrask::testsupport
