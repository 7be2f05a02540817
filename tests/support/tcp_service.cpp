/*
 * Runs a TCP listener whose accepting thread starts a further thread for each connection, and that
 * thread runs the session callback. Reads wait in short slices and look at the service's stop flag
 * between them, so a waiting read ends soon after stop() sets it. A finished session only shuts
 * its socket down; the descriptor is closed in stop(), after the threads are joined.
 */
#include "support/tcp_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/udp_peer.hpp"

namespace ferrask::testsupport {

namespace {
// Longest single poll, in milliseconds, before the stop flag is looked at again.
constexpr int kSliceMs = 10;
}

// On false, bytes that did arrive have already been taken off the stream, so the read cannot
// simply be repeated from its start.
bool TcpSession::readExact(std::uint8_t* out, std::size_t n, std::optional<std::chrono::milliseconds> timeout) {
    // One deadline covers the whole read, however many pieces it arrives in. Without a timeout it
    // lies at the end of the clock's range.
    const auto end = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    std::size_t got = 0;
    while (got < n) {
        if (stop_.load() || fd_ < 0) return false;
        if (std::chrono::steady_clock::now() >= end) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, kSliceMs);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        const ssize_t k = ::recv(fd_, out + got, n - got, 0);
        // Zero bytes from recv means the peer has closed its sending side.
        if (k == 0) return false;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += static_cast<std::size_t>(k);
    }
    return true;
}

bool TcpSession::write(std::span<const std::uint8_t> data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (fd_ < 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process. A short count is normal, hence the loop.
        const ssize_t k = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(k);
    }
    return true;
}

bool TcpSession::writeInPieces(std::span<const std::uint8_t> data, int split_at) {
    // For 5 bytes, a split at 3 gives pieces of 3 and 2, a split at 5 would leave nothing for the
    // second piece and is written whole, and -1 gives five single bytes.
    if (split_at == 0 || (split_at > 0 && static_cast<std::size_t>(split_at) >= data.size())) return write(data);
    std::vector<std::span<const std::uint8_t>> pieces;
    if (split_at > 0) {
        pieces = {data.first(static_cast<std::size_t>(split_at)), data.subspan(static_cast<std::size_t>(split_at))};
    } else {
        for (std::size_t i = 0; i < data.size(); ++i) pieces.push_back(data.subspan(i, 1));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // TCP keeps no message boundaries, so pieces sent back to back could reach the reader as
        // one.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (!write(pieces[i])) return false;
    }
    return true;
}

void TcpSession::close() {
    // The descriptor stays open because TcpService closes it later; closing it here too could hit
    // a number already reused.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

TcpService::TcpService(const std::string& ip, std::uint16_t port, Session session)
    : ip_(ip), session_(std::move(session)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4Endpoint(ip, port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
        // The text is copied before the close below, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("stand-in service cannot listen on " + ip + ":" + std::to_string(port) + ": " + why);
    }
    // With port 0 the kernel picks the port, so the bound one is read back.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpService::~TcpService() { stop(); }

void TcpService::acceptLoop() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        // Raised before the thread starts, so the session's decrement cannot come first.
        ++live_;
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        sessions_.emplace_back([this, fd] {
            TcpSession s(fd, stop_);
            try {
                session_(s);
            } catch (...) {
                // A stand-in's fault ends its session; the test sees the close.
            }
            ::shutdown(fd, SHUT_RDWR);
            --live_;
        });
    }
}

void TcpService::stop() {
    // A repeated call, such as the destructor's after an explicit stop, returns here.
    if (stop_.exchange(true)) return;
    // Once the acceptor has ended, no session can be added behind the swap below.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> sessions;
    std::vector<int> fds;
    {
        std::lock_guard lk(mu_);
        sessions.swap(sessions_);
        fds.swap(fds_);
    }
    for (auto& t : sessions) t.join();
    for (int fd : fds) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace ferrask::testsupport
