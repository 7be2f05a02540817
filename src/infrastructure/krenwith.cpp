#include "infrastructure/krenwith.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "platform/errors.hpp"

namespace ferrask::infrastructure {

namespace detail {

namespace {

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw ValueError("illegal IP address string: " + ip);
    return a;
}

void setOption(int fd, int name, int value) {
    if (setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) != 0) net::throwOsError(errno);
}

}  // namespace

std::int64_t portNumber(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::int64_t value = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
        throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    }
    return value;
}

BoardUdpSocket::BoardUdpSocket(const std::string& board_ip, std::uint16_t board_port, const std::string& local_ip,
                               std::int64_t local_port, int rcvbuf) {
    board_ = ipv4(board_ip, board_port);
    if (local_port < 0 || local_port > 65535) throw OverflowError("bind(): port must be 0-65535.");
    const sockaddr_in local = ipv4(local_ip, static_cast<std::uint16_t>(local_port));
    fd_ = net::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) net::throwOsError(errno);
    setOption(fd_.get(), SO_BROADCAST, 1);
    setOption(fd_.get(), SO_REUSEADDR, 1);
    if (rcvbuf > 0) {
        setOption(fd_.get(), SO_RCVBUF, rcvbuf);
        // The system quietly caps SO_RCVBUF at its maximum; where we may,
        // take the whole buffer asked for so a burst of replies is not lost.
        if (receiveBufferSize() / 2 < rcvbuf) {
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        }
    }
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) net::throwOsError(errno);
}

int BoardUdpSocket::receiveBufferSize() const {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) net::throwOsError(errno);
    return size;
}

void BoardUdpSocket::send(std::span<const std::uint8_t> payload) const {
    if (!fd_.valid()) net::throwOsError(EBADF);
    for (;;) {
        const ssize_t n = sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&board_),
                                 sizeof board_);
        if (n >= 0) return;
        if (errno != EINTR) net::throwOsError(errno);
    }
}

std::optional<BoardUdpSocket::Read> BoardUdpSocket::readOne(std::span<std::uint8_t> buf, bool wait) const {
    if (!fd_.valid()) net::throwOsError(EBADF);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes the call report the datagram's whole length.
        const ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            return Read{static_cast<std::size_t>(n),
                        from.sin_family == AF_INET && from.sin_addr.s_addr == board_.sin_addr.s_addr};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        net::throwOsError(errno);
    }
}

std::size_t BoardUdpSocket::drain(std::span<std::uint8_t> slots, std::size_t slot_size, std::span<Read> reads) {
    if (!fd_.valid()) net::throwOsError(EBADF);
    const std::size_t n = reads.size();
    if (msgs_.size() < n) {
        msgs_.resize(n);
        iovs_.resize(n);
        froms_.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        iovs_[i] = iovec{slots.data() + i * slot_size, slot_size};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &froms_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    for (;;) {
        const int got = recvmmsg(fd_.get(), msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got >= 0) {
            for (int i = 0; i < got; ++i) {
                const auto& m = msgs_[static_cast<std::size_t>(i)];
                const auto& from = froms_[static_cast<std::size_t>(i)];
                // msg_len is the whole length with MSG_TRUNC; the flag says it did not fit.
                std::size_t length = m.msg_len;
                if ((m.msg_hdr.msg_flags & MSG_TRUNC) && length <= slot_size) length = slot_size + 1;
                reads[static_cast<std::size_t>(i)] =
                    Read{length, from.sin_family == AF_INET && from.sin_addr.s_addr == board_.sin_addr.s_addr};
            }
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        net::throwOsError(errno);
    }
}

}  // namespace detail

namespace {

platform::LoggerPtr transportLogger(const Options& options, const std::string& name) {
    auto logger = options.getLogger("logger");
    if (!logger) logger = platform::getLogger(name, options.getString("log_level", "INFO")).second;
    return logger;
}

}  // namespace

Krenwith::Krenwith(std::string board_ip, std::int64_t send_port, const std::string& local_ip, const Options& options)
    : logger(transportLogger(options, "Krenwith")),
      ip(std::move(board_ip)),
      sock_(ip, kBoardPort, local_ip, send_port, kReceiveBuffer),
      slots_(kSlots * kMaxDatagram),
      reads_(kSlots) {}

Krenwith::Krenwith(std::string board_ip, std::string_view send_port, const std::string& local_ip,
                   const Options& options)
    : Krenwith(std::move(board_ip), detail::portNumber(send_port), local_ip, options) {}

void Krenwith::send(std::span<const std::uint8_t> payload, const Options&) { sock_.send(payload); }

void Krenwith::warnOversize(std::size_t length) {
    logger->warning(fmt::format("Dropped a datagram of {} bytes: longer than the {}-byte receive buffer", length,
                                kMaxDatagram));
}

std::optional<Bytes> Krenwith::recv(std::optional<double> wait) {
    if (wait && !net::waitReadable(sock_.fd(), wait)) return std::nullopt;
    const std::span<std::uint8_t> buf(slots_.data(), kMaxDatagram);
    const auto r = sock_.readOne(buf, !wait.has_value());
    if (!r || !r->from_board) return std::nullopt;
    if (r->length > kMaxDatagram) {
        warnOversize(r->length);
        return std::nullopt;
    }
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->length));
}

std::optional<Bytes> Krenwith::recv_by_type(std::int64_t type_len, std::optional<double> t) {
    const std::optional<double> T = t ? t : timeout;
    net::Deadline deadline(T);
    const std::span<std::uint8_t> buf(slots_.data(), kMaxDatagram);
    for (;;) {
        if (deadline.expired() || !net::waitReadable(sock_.fd(), T)) {
            logger->warning(net::timeoutWarning(T.value_or(0)));
            return std::nullopt;
        }
        const auto r = sock_.readOne(buf, false);
        if (!r || !r->from_board) continue;
        if (r->length > kMaxDatagram) {
            warnOversize(r->length);
            continue;
        }
        if (static_cast<std::int64_t>(r->length) != type_len) {
            logger->debug("The received packet has a wrong packet type, continue");
            continue;
        }
        logger->debug("The given type packet is captured");
        return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->length));
    }
}

RecvBatch Krenwith::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size, std::optional<double> t) {
    const std::optional<double> T = t ? t : timeout;
    net::Deadline deadline(T);
    RecvBatch batch;
    if (batch_size < 1) return batch;
    // Reserve a sensible amount up front; a huge batch_size must not allocate
    // before a single reply has come.
    batch.payloads.reserve(static_cast<std::size_t>(std::min<std::int64_t>(batch_size, 1 << 16)));
    while (batch.count < batch_size) {
        if (deadline.expired() || !net::waitReadable(sock_.fd(), T)) {
            logger->warning(net::timeoutWarning(T.value_or(0)));
            break;
        }
        // Never drain more than the batch still needs: later datagrams stay
        // queued for the next receive.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(batch_size - batch.count, kSlots));
        const std::size_t got = sock_.drain(slots_, kMaxDatagram, std::span(reads_.data(), want));
        const std::int64_t before = batch.count;
        for (std::size_t i = 0; i < got; ++i) {
            const auto& r = reads_[i];
            if (!r.from_board) continue;
            if (r.length > kMaxDatagram) {
                warnOversize(r.length);
                continue;
            }
            if (static_cast<std::int64_t>(r.length) != type_len) continue;
            const auto* at = slots_.data() + i * kMaxDatagram;
            batch.payloads.emplace_back(at, at + r.length);
            ++batch.count;
        }
        // One drain's datagrams arrived together: re-arming once after them
        // is re-arming after each.
        if (batch.count != before) deadline.rearm();
    }
    if (batch.count != batch_size) logger->warning(net::shortfallWarning(batch_size, batch.count));
    return batch;
}

void Krenwith::close() { sock_.close(); }

}  // namespace ferrask::infrastructure
