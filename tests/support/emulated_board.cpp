/*
 * Binds a UDP socket to a loopback address and serves it from one background thread, which records
 * each datagram and then sends back whatever the current script returns for it. The test thread
 * and the board thread share the records, the counters and the script under one mutex, and a
 * condition variable wakes those waiting for arrivals. Stopping joins the thread before the socket
 * closes. The functions at the end build scripts for common behaviours.
 */
#include "emulated_board.hpp"
#include "udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferrask::testsupport {

namespace {

// poll() does not see the stop token, so this slice limits how long an idle thread takes to notice
// a stop request.
constexpr int kPollSliceMs = 20;

}  // namespace

LoopbackPair uniqueLoopbackPair() {
    static std::atomic<unsigned> next{0};
    const unsigned k = next++;
    if (k >= 126) throw std::runtime_error("uniqueLoopbackPair: this process has used all its addresses");
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string prefix = "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
    // Last bytes 2..253: never the network (0), 1 or the broadcast (255).
    return {prefix + std::to_string(2 + 2 * k), prefix + std::to_string(3 + 2 * k)};
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

EmulatedBoard::EmulatedBoard(std::string ip, Script script, std::uint16_t port)
    : ip_(std::move(ip)), port_(port), script_(std::move(script)) {
    const sockaddr_in local = ipv4Endpoint(ip_, port_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // close() may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, hence the close by hand.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot bind " + ip_ + ":" + std::to_string(port_) + ": " + std::strerror(err));
    }
    // Room for a whole upload burst (2048 pages of 1 KiB) while the thread
    // records: a full buffer drops datagrams on loopback too.
    const int rcvbuf = 16 << 20;
    // The FORCE variant passes the system's buffer limit but needs privileges; without them the
    // plain option is used, which the kernel caps at that limit.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

EmulatedBoard::~EmulatedBoard() { stop(); }

// The join comes before the close because run() uses fd_ until it returns. Both steps check their
// state, so a second call finds nothing to do.
void EmulatedBoard::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        cv_.notify_all();
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void EmulatedBoard::setScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
}

std::vector<ReceivedDatagram> EmulatedBoard::received() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::size_t EmulatedBoard::count() const {
    std::lock_guard lock(mu_);
    return total_;
}

std::size_t EmulatedBoard::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

std::optional<std::string> EmulatedBoard::scriptError() const {
    std::lock_guard lock(mu_);
    return script_error_;
}

// Counts total_, not the kept records, so it still works past kMaxRecords. A timeout above 10
// seconds is cut to 10.
bool EmulatedBoard::waitForCount(std::size_t n, double timeout_s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(std::clamp(timeout_s, 0.0, 10.0)),
                        [&] { return total_ >= n; });
}

void EmulatedBoard::sendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data) {
    const sockaddr_in to = ipv4Endpoint(ip, port);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
}

// Returns false when a stop was requested, which tells run() to drop the remaining replies. The
// predicate never holds, so only the timeout or the stop token ends the wait; mu_ is released
// meanwhile and the accessors stay usable.
bool EmulatedBoard::pause(std::stop_token& stop, double seconds) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, std::chrono::duration<double>(std::clamp(seconds, 0.0, kMaxDelay)),
                 [] { return false; });
    return !stop.stop_requested();
}

void EmulatedBoard::run(std::stop_token stop) {
    // Larger than any UDP payload over IPv4, so no datagram is truncated.
    std::vector<std::uint8_t> buf(65536);
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, kPollSliceMs);
        if (rc <= 0) continue;  // nothing yet, or EINTR: look at the stop request again
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Linux may report a socket readable and then discard the datagram; without MSG_DONTWAIT
        // the thread could block here and miss a stop request.
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;

        ReceivedDatagram d;
        d.data.assign(buf.begin(), buf.begin() + n);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        d.from_ip = text;
        d.from_port = ntohs(from.sin_port);

        // The script is copied under the lock and called outside it, so it may use the board's
        // accessors without deadlock, and setScript() can replace it during a call.
        Script script;
        std::size_t index = 0;
        {
            std::lock_guard lock(mu_);
            index = total_++;
            if (records_.size() < kMaxRecords) {
                records_.push_back(d);
            } else {
                ++dropped_;
            }
            script = script_;
        }
        // Waiters wake before the script has run, so a satisfied waitForCount() does not mean the
        // datagram has been decoded or answered.
        cv_.notify_all();
        if (!script) continue;

        std::vector<BoardReply> replies;
        try {
            replies = script(d, index);
        } catch (const std::exception& e) {
            std::lock_guard lock(mu_);
            if (!script_error_) script_error_ = e.what();
            continue;
        }
        for (const auto& r : replies) {
            // Delays add up: two replies of 0.1 s each leave about 0.1 s and 0.2 s after the
            // script returns. Datagrams arriving meanwhile queue in the socket buffer.
            if (r.delay_s > 0 && !pause(stop, r.delay_s)) return;
            // A reply the host no longer listens for is no error of the board.
            (void)::sendto(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
        }
    }
}

EmulatedBoard::Script silent() { return {}; }

EmulatedBoard::Script replyAlways(std::vector<BoardReply> replies) {
    return [replies = std::move(replies)](const ReceivedDatagram&, std::size_t) { return replies; };
}

// With noise lengths {8, 12} and a delay of 0.1, the 8-byte noise leaves after 0.1 s, and the
// 12-byte noise and the real reply follow at once. The list holds at least the real reply, so
// front() is valid.
EmulatedBoard::Script replyTo(std::size_t request_length, Bytes reply, double delay_s,
                              std::vector<std::size_t> noise_lengths) {
    std::vector<BoardReply> replies;
    for (auto len : noise_lengths) replies.push_back({Bytes(len, 0xEE), 0});
    replies.push_back({std::move(reply), 0});
    // The delay goes in front of everything the board sends for the request.
    replies.front().delay_s = delay_s;
    return [request_length, replies = std::move(replies)](const ReceivedDatagram& req, std::size_t) {
        return req.data.size() == request_length ? replies : std::vector<BoardReply>{};
    };
}

}  // namespace ferrask::testsupport
