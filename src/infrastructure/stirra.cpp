#include <ferrask/infrastructure/stirra.hpp>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <ferrask/infrastructure/forwarding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Bytes from `offset` on, empty when the frame ends before it.
std::span<const std::uint8_t> from(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return offset < bytes.size() ? bytes.subspan(offset) : std::span<const std::uint8_t>{};
}

// A classic socket filter that keeps frames from any of `sources` (6-byte
// MACs at offset 6) and drops every other frame.
void attachSourceFilter(int fd, const std::vector<Bytes>& sources) {
    std::vector<sock_filter> code;
    const auto word = [](const Bytes& m, std::size_t at) {
        return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) | (std::uint32_t{m[at + 2]} << 8) |
               std::uint32_t{m[at + 3]};
    };
    // Per source a block of 4 instructions: load bytes 6..9, compare, load
    // bytes 10..11, compare. A mismatch goes on to the next block (after the
    // last: to "reject"), a whole match to "accept". Jumps count from the
    // next instruction.
    const std::size_t n = sources.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Bytes& m = sources[i];
        const bool last = i + 1 == n;
        const auto to_accept = static_cast<std::uint8_t>(4 * (n - 1 - i));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 6));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word(m, 0), 0, static_cast<std::uint8_t>(last ? 3 : 2)));
        code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 10));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (std::uint32_t{m[4]} << 8) | m[5], to_accept,
                                static_cast<std::uint8_t>(last ? 1 : 0)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0x40000));  // accept: the whole frame
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));        // reject
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) net::throwOsError(errno);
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
    const int rcvbuf = kSocketBuffer;
    if (::setsockopt(recvsock_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) net::throwOsError(errno);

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

    // The filter goes on before the bind, and whatever slipped in before it
    // is read away, so from here on only the board's frames queue up.
    admitSources();
    addr.sll_protocol = htons(ETH_P_ALL);
    if (::bind(recvsock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) net::throwOsError(errno);
    while (::recv(recvsock_.get(), rbuf_.data(), rbuf_.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

void stirra::admitSources() {
    const std::optional<codecs::MacAddress> via = transit();
    if (filter_attached_ && via == admitted_transit_) return;
    std::vector<Bytes> sources{dst};
    if (via) sources.emplace_back(via->begin(), via->end());
    if (dst.size() != codecs::MAC_LEN) sources.front().resize(codecs::MAC_LEN, 0);
    attachSourceFilter(recvsock_.get(), sources);
    admitted_transit_ = via;
    filter_attached_ = true;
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
    if (const auto via = transit()) {
        admitSources();
        prefix = forwardingPrefix(*via, src, header.size() + payload.size(), forwardingTimeout(extra));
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
    return filterFrame(rbuf_, static_cast<std::size_t>(n), from_addr);
}

std::optional<stirra::FrameRef> stirra::filterFrame(std::span<const std::uint8_t> buffer, std::size_t length,
                                                    const sockaddr_ll& from_addr) {
    if (length > buffer.size()) {
        logger->warning(fmt::format("Dropped a frame longer than the {}-byte receive buffer ({} bytes)",
                                    buffer.size(), length));
        return std::nullopt;
    }

    const std::span<const std::uint8_t> frame = buffer.first(length);
    FrameView view = splitFrame(frame);
    if (transparency()) {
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

std::size_t stirra::drainInto(RecvBatch& batch, std::size_t n, const PacketType& wanted) {
    for (std::size_t i = 0; i < n; ++i) {
        iovs_[i] = iovec{slots_.data() + i * kRecvBuffer, kRecvBuffer};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &froms_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
    }
    int got;
    do {
        got = ::recvmmsg(recvsock_.get(), msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        net::throwOsError(errno);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const auto& m = msgs_[i];
        // msg_len is the whole length with MSG_TRUNC; the flag says it did not fit.
        std::size_t length = m.msg_len;
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) && length <= kRecvBuffer) length = kRecvBuffer + 1;
        const auto frame = filterFrame(std::span<const std::uint8_t>(slots_).subspan(i * kRecvBuffer, kRecvBuffer),
                                       length, froms_[i]);
        if (!frame || !same(frame->type, wanted)) continue;
        batch.payloads.push_back(frame->payload);
        ++batch.count;
    }
    return static_cast<std::size_t>(got);
}

std::optional<StirraFrame> stirra::recv(std::optional<double> wait) {
    requireOpen();
    admitSources();
    if (!net::waitReadable(recvsock_.get(), wait)) return std::nullopt;
    const auto got = readFiltered();
    if (!got) return std::nullopt;
    return StirraFrame{Bytes(got->payload.begin(), got->payload.end()), Bytes(got->type.begin(), got->type.end())};
}

std::optional<Bytes> stirra::recv_by_type(std::int64_t pkt_type, std::optional<double> timeout) {
    requireOpen();
    admitSources();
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
    RecvBatch batch;
    recv_batch_into(batch, type_len, batch_size, timeout);
    return batch;
}

void stirra::recv_batch_into(RecvBatch& batch, std::int64_t type_len, std::int64_t batch_size,
                             std::optional<double> timeout) {
    requireOpen();
    admitSources();
    const PacketType wanted = packetType(type_len);
    batch.payloads.clear();
    batch.count = 0;
    if (batch_size < 1) return;
    net::Deadline deadline(timeout ? timeout : this->timeout);
    batch.payloads.reserveBatch(batch_size, std::min<std::int64_t>(type_len, kRecvBuffer));
    while (batch.count < batch_size) {
        if (deadline.expired() || !net::waitReadable(recvsock_.get(), deadline.seconds())) {
            logger->warning(net::timeoutWarning(deadline.seconds().value_or(0)));
            break;
        }
        // Never read more than the batch still needs: later frames stay
        // queued for the next receive.
        const std::int64_t before = batch.count;
        drainInto(batch, static_cast<std::size_t>(std::min<std::int64_t>(batch_size - batch.count, kSlots)), wanted);
        // One read's frames arrived together: re-arming once after them is
        // re-arming after each.
        if (batch.count != before) deadline.rearm();
    }
    if (batch.count != batch_size) logger->warning(net::shortfallWarning(batch_size, batch.count));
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
