#include "infrastructure/stirra.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "infrastructure/forwarding.hpp"
#include "platform/errors.hpp"

namespace ferrask::infrastructure {

namespace {

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Bytes from `offset` on, empty when the frame ends before it.
std::span<const std::uint8_t> from(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return offset < bytes.size() ? bytes.subspan(offset) : std::span<const std::uint8_t>{};
}

net::Fd packetSocket(int protocol) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) net::throwOsError(errno);
    return net::Fd(fd);
}

}  // namespace

stirra::stirra(Bytes dst, std::string ospel, const Options& options, const OspelSystem& sys)
    : Halvick(std::move(dst), std::move(ospel), options, "stirra", sys) {
    const std::string os = sys.os_name();
    if (os != "linux") throw SystemError("未适配的操作系统:" + os);

    // The send socket is created with protocol 0: it is only written to, and
    // a packet socket of protocol 0 is handed no copies of received frames,
    // which would otherwise pile up unread in its queue.
    sock_ = packetSocket(0);
    recvsock_ = packetSocket(htons(ETH_P_ALL));

    // The index is fixed now and compared per frame: a name lookup per frame
    // would cost a system call, and would ask the network namespace of
    // whichever thread happens to receive rather than the socket's.
    ifindex_ = static_cast<int>(::if_nametoindex(this->ospel.c_str()));
    if (ifindex_ == 0) net::throwOsError(errno);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = 0;
    addr.sll_ifindex = ifindex_;
    if (::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) net::throwOsError(errno);
}

stirra::~stirra() { close(); }

void stirra::requireOpen() const {
    if (!sock_.valid() || !recvsock_.valid()) net::throwOsError(EBADF);
}

void stirra::send(std::span<const std::uint8_t> payload, const Options& extra) {
    requireOpen();
    if (payload.empty()) return;
    const FrameHeader header = frameHeader(dst, src, payload.size());

    ForwardingPrefix prefix{};
    iovec parts[3];
    std::size_t n_parts = 0;
    if (transparency) {
        prefix = forwardingPrefix(dst, src, header.size() + payload.size(), forwardingTimeout(extra));
        parts[n_parts++] = {prefix.data(), prefix.size()};
    }
    parts[n_parts++] = {const_cast<std::uint8_t*>(header.data()), header.size()};
    parts[n_parts++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};

    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = n_parts;
    while (::sendmsg(sock_.get(), &msg, 0) < 0) {
        if (errno != EINTR) net::throwOsError(errno);
    }
}

std::optional<stirra::FrameRef> stirra::readFiltered() {
    sockaddr_ll from_addr{};
    socklen_t from_len = sizeof from_addr;
    ssize_t n;
    do {
        // MSG_TRUNC makes the call report the frame's whole length, so a
        // frame that did not fit is recognised instead of passed on cut.
        n = ::recvfrom(recvsock_.get(), rbuf_.data(), rbuf_.size(), MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&from_addr), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        net::throwOsError(errno);
    }
    const auto length = static_cast<std::size_t>(n);
    if (length > rbuf_.size()) {
        logger->warning(fmt::format("Dropped a frame longer than the {}-byte receive buffer ({} bytes)",
                                    rbuf_.size(), length));
        return std::nullopt;
    }

    const std::span<const std::uint8_t> frame(rbuf_.data(), length);
    FrameView view = splitFrame(frame);
    if (transparency) {
        if (!hasVnrhMagic(view.payload)) {
            logger->debug("Received a bad VNRH packet");
            return std::nullopt;
        }
        view = splitFrame(from(frame, FORWARDING_PREFIX_LEN));
    }
    if (from_addr.sll_ifindex != ifindex_) {
        logger->debug("Received a packet not for the specific interface");
        return std::nullopt;
    }
    // The receive socket also sees this host's own frames leaving; they are
    // never replies, whatever addresses they carry.
    if (from_addr.sll_pkttype == PACKET_OUTGOING || !same(view.dst, src) || !same(view.src, dst)) {
        logger->debug("Received a packet not for this connection");
        return std::nullopt;
    }
    return FrameRef{view.payload, view.type};
}

std::optional<StirraFrame> stirra::recv(std::optional<double> wait) {
    requireOpen();
    if (!net::waitReadable(recvsock_.get(), wait)) return std::nullopt;
    const auto got = readFiltered();
    if (!got) return std::nullopt;
    return StirraFrame{Bytes(got->payload.begin(), got->payload.end()), Bytes(got->type.begin(), got->type.end())};
}

std::optional<Bytes> stirra::recv_by_type(std::int64_t pkt_type, std::optional<double> timeout) {
    requireOpen();
    const PacketType wanted = packetType(pkt_type);
    const net::Deadline deadline(timeout ? timeout : this->timeout);
    for (;;) {
        if (deadline.expired() || !net::waitReadable(recvsock_.get(), deadline.seconds())) {
            logger->warning(net::timeoutWarning(deadline.seconds().value_or(0)));
            return std::nullopt;
        }
        const auto got = readFiltered();
        if (!got) continue;
        if (!same(got->type, wanted)) {
            logger->debug("The received packet has a wrong packet type, continue");
            continue;
        }
        logger->debug("The given type packet is captured");
        return Bytes(got->payload.begin(), got->payload.end());
    }
}

RecvBatch stirra::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout) {
    requireOpen();
    const PacketType wanted = packetType(type_len);
    RecvBatch batch;
    if (batch_size < 1) return batch;
    net::Deadline deadline(timeout ? timeout : this->timeout);
    while (batch.count < batch_size) {
        if (deadline.expired() || !net::waitReadable(recvsock_.get(), deadline.seconds())) {
            logger->warning(net::timeoutWarning(deadline.seconds().value_or(0)));
            break;
        }
        const auto got = readFiltered();
        if (!got || !same(got->type, wanted)) continue;
        batch.payloads.push_back(got->payload);
        ++batch.count;
        deadline.rearm();
    }
    if (batch.count != batch_size) logger->warning(net::shortfallWarning(batch_size, batch.count));
    return batch;
}

void stirra::close() {
    sock_.reset();
    recvsock_.reset();
}

bool stirra::contextExit() {
    close();
    return true;
}

}  // namespace ferrask::infrastructure
