#pragma once
// A network namespace of the benchmark's own with its loopback up, so the
// fixed board ports are free and no traffic leaves the program's sight.
// Called first thing in main(), before any thread, so every thread shares it;
// without the right to make one, the host's loopback is used.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ferrask::bench {

inline void privateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "no private network namespace (%s): using the host's loopback\n", std::strerror(errno));
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(fd, SIOCGIFFLAGS, &req);
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &req);
    ::close(fd);
}

// The IPv4 address `ip` (dotted) and `port`.
inline sockaddr_in endpoint(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

}  // namespace ferrask::bench
