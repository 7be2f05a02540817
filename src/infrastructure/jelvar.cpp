/*
 * Holds one blocking TCP connection over loopback, opened during construction and shared by
 * sending and receiving until it is closed. Nothing here reconnects, so both directions raise
 * EBADF once the descriptor is gone. Replies carry no framing, so a caller expecting a fixed
 * length must loop over reads.
 */
#include <ferrask/infrastructure/jelvar.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

Jelvar::Jelvar(const Options&) {
    net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) net::throwOsError(errno);
    const int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) net::throwOsError(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Member initializers run before this body, so port already holds its default; assigning it
    // later does not move the connection.
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINTR) net::throwOsError(errno);
    }
    sock_ = std::move(fd);
}

void Jelvar::send(std::string_view payload) {
    if (!sock_.valid()) net::throwOsError(EBADF);
    std::size_t sent = 0;
    while (sent < payload.size()) {
        const ssize_t n = ::send(sock_.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            net::throwOsError(errno);
        }
        // If 4 of 10 bytes were taken, the next pass sends 6 from offset 4.
        sent += static_cast<std::size_t>(n);
    }
}

Bytes Jelvar::recv_resp(std::size_t size, std::optional<double> wait) {
    if (!sock_.valid()) net::throwOsError(EBADF);
    if (wait && !net::waitReadable(sock_.get(), wait)) throw ConnectionError("timed out");
    // One read never yields more than the socket holds; a huge size need not
    // be allocated.
    Bytes buf(std::min<std::size_t>(size, 1 << 20));
    for (;;) {
        const ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), 0);
        if (n >= 0) {
            // Zero bytes means the peer closed, or that size was 0.
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno != EINTR) net::throwOsError(errno);
    }
}

void Jelvar::close() { sock_.reset(); }

}  // namespace ferrask::infrastructure
