#include <ferrask/infrastructure/stirra.hpp>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <ferrask/infrastructure/forwarding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::chrono::microseconds kSpin{100};
constexpr std::size_t kMapWindow = std::size_t{4} << 20;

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
    const auto ring_bytes = static_cast<std::size_t>(net::receiveBufferOption(options).value_or(kDefaultRing));

    // The send socket is created with protocol 0: it is only written to, and
    // a packet socket of protocol 0 is handed no copies of received frames,
    // which would otherwise pile up unread in its queue. The receive socket
    // starts that way too, so that nothing reaches it before its filter and
    // ring are in place; its bind below switches reception on.
    sock_ = packetSocket(0);
    recvsock_ = packetSocket(0);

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

    admitSources();
    ring_ = Ring(recvsock_.get(), ring_bytes);
    addr.sll_protocol = htons(ETH_P_ALL);
    if (::bind(recvsock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) net::throwOsError(errno);
}

stirra::Ring::Ring(int fd, std::size_t bytes) {
    // Fixed slots (version 2) rather than variable ones packed in blocks
    // (version 3): the kernel hands each slot over as soon as its frame is
    // in, where a block would wait to fill up or for a timer, which would
    // hold back every lone reply.
    const int version = TPACKET_V2;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) net::throwOsError(errno);
    const std::size_t blocks = std::max<std::size_t>(2, (bytes + kRingBlock - 1) / kRingBlock);
    tpacket_req req{};
    req.tp_block_size = static_cast<unsigned>(kRingBlock);
    req.tp_block_nr = static_cast<unsigned>(blocks);
    req.tp_frame_size = static_cast<unsigned>(kSlotBytes);
    req.tp_frame_nr = static_cast<unsigned>(blocks * kSlotsPerBlock);
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) net::throwOsError(errno);
    void* map = ::mmap(nullptr, blocks * kRingBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) net::throwOsError(errno);
    base_ = static_cast<std::uint8_t*>(map);
    bytes_ = blocks * kRingBlock;
    slots_ = req.tp_frame_nr;
    // Each page is written once now, while the socket is not bound and the
    // kernel writes nothing into the ring: on systems where the first touch
    // of a page is slow (tens of microseconds on some virtual machines) the
    // first lap round the ring would otherwise pay it per frame, while the
    // ring fills up.
    for (std::size_t at = 0; at < bytes_; at += kPageBytes) {
        std::atomic_ref<std::uint8_t>(base_[at]).store(0, std::memory_order_relaxed);
    }
}

stirra::Ring& stirra::Ring::operator=(Ring&& other) noexcept {
    if (this != &other) {
        reset();
        base_ = std::exchange(other.base_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        slots_ = std::exchange(other.slots_, 0);
        next_ = std::exchange(other.next_, 0);
    }
    return *this;
}

void stirra::Ring::reset() noexcept {
    if (base_) ::munmap(base_, bytes_);
    base_ = nullptr;
    bytes_ = slots_ = next_ = 0;
}

namespace {

// The status word of the slot at `slot`, shared with the kernel: it writes
// the frame, then the status; the receiver reads the status, then the
// frame, and hands the slot back by writing the status last.
std::atomic_ref<std::uint32_t> slotStatus(const std::uint8_t* slot) {
    auto* header = reinterpret_cast<tpacket2_hdr*>(const_cast<std::uint8_t*>(slot));
    return std::atomic_ref<std::uint32_t>(header->tp_status);
}

}  // namespace

const std::uint8_t* stirra::Ring::ready() const noexcept {
    if (!base_) return nullptr;
    // Slots never straddle blocks; the few bytes at a block's end are unused.
    const std::uint8_t* slot = base_ + (next_ / kSlotsPerBlock) * kRingBlock + (next_ % kSlotsPerBlock) * kSlotBytes;
    return (slotStatus(slot).load(std::memory_order_acquire) & TP_STATUS_USER) != 0 ? slot : nullptr;
}

void stirra::Ring::release() noexcept {
    const std::uint8_t* slot = base_ + (next_ / kSlotsPerBlock) * kRingBlock + (next_ % kSlotsPerBlock) * kSlotBytes;
    slotStatus(slot).store(TP_STATUS_KERNEL, std::memory_order_release);
    next_ = next_ + 1 == slots_ ? 0 : next_ + 1;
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

std::optional<stirra::FrameRef> stirra::filterSlot(const std::uint8_t* slot) {
    const auto* header = reinterpret_cast<const tpacket2_hdr*>(slot);
    const auto* from_addr = reinterpret_cast<const sockaddr_ll*>(slot + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    // The kernel keeps what fits behind the frame's offset in the slot and
    // reports the whole length, so a frame that did not fit is recognised
    // instead of passed on cut.
    const std::size_t at = std::min<std::size_t>(header->tp_mac, kSlotBytes);
    const std::size_t kept = std::min({std::size_t{header->tp_snaplen}, kSlotBytes - at, kRecvBuffer});
    const std::size_t length = std::max<std::size_t>(header->tp_len, header->tp_snaplen);
    return filterFrame(std::span<const std::uint8_t>(slot + at, kept), length, *from_addr);
}

bool stirra::awaitFrame(std::optional<double> seconds) {
    if (ring_.ready()) return true;
    // A receive that finds the ring empty in the middle of a burst would
    // otherwise sleep and wait to be scheduled again for every few frames;
    // on a busy machine that wait lets the ring overflow. Watching the ring
    // for a moment first keeps up with a burst, and costs an idle receive
    // no more than that moment.
    const auto spin_end = std::chrono::steady_clock::now() + kSpin;
    const net::Deadline limit(seconds);
    do {
        for (int i = 0; i < 64; ++i) {
            if (ring_.ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < spin_end && !limit.expired());
    do {
        if (!net::waitReadable(recvsock_.get(), limit.remaining())) return false;
        if (ring_.ready()) return true;
    } while (!limit.expired());
    return false;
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

std::optional<StirraFrame> stirra::recv(std::optional<double> wait) {
    requireOpen();
    admitSources();
    if (!awaitFrame(wait)) return std::nullopt;
    const auto got = filterSlot(ring_.ready());
    std::optional<StirraFrame> out;
    if (got) out = StirraFrame{Bytes(got->payload.begin(), got->payload.end()), Bytes(got->type.begin(), got->type.end())};
    ring_.release();
    return out;
}

std::optional<Bytes> stirra::recv_by_type(std::int64_t pkt_type, std::optional<double> timeout) {
    requireOpen();
    admitSources();
    const PacketType wanted = packetType(pkt_type);
    // Tested before each wait; each wait may take the whole time-out.
    const net::Deadline clock(timeout ? timeout : this->timeout);
    for (;;) {
        if (clock.expired() || !awaitFrame(clock.seconds())) {
            logger->warning(withPeer(net::timeoutWarning(clock.seconds().value_or(0))));
            return std::nullopt;
        }
        const auto got = filterSlot(ring_.ready());
        if (!got) {
            ring_.release();
            continue;
        }
        if (!same(got->type, wanted)) {
            ring_.release();
            logger->debug("The received packet has a wrong packet type, continue");
            continue;
        }
        Bytes payload(got->payload.begin(), got->payload.end());
        ring_.release();
        logger->debug("The given type packet is captured");
        return payload;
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
    // Restarted after every stored payload: the time-out bounds the silence
    // before the first and between two of them, not the whole batch.
    net::Deadline clock(timeout ? timeout : this->timeout);
    batch.payloads.reserveBatch(batch_size, std::min<std::int64_t>(type_len, kRecvBuffer));
    // The batch's room is mapped a window ahead of the payloads, in one
    // call per window: a page fault per page on the way would make the
    // receive fall behind a burst.
    std::size_t mapped = batch.payloads.byteSize();
    const auto mapAhead = [&] {
        const std::size_t end = batch.payloads.byteSize() + kMapWindow / 2;
        if (end <= mapped || mapped >= batch.payloads.byteCapacity()) return;
        batch.payloads.prefault(mapped, mapped + kMapWindow);
        mapped += kMapWindow;
    };
    mapAhead();
    while (batch.count < batch_size) {
        if (clock.expired() || !awaitFrame(clock.seconds())) {
            logger->warning(withPeer(net::timeoutWarning(clock.seconds().value_or(0))));
            break;
        }
        // Take what the ring holds, but never more than the batch still
        // needs: later frames stay queued for the next receive.
        bool stored = false;
        while (batch.count < batch_size) {
            const std::uint8_t* slot = ring_.ready();
            if (!slot) break;
            const auto frame = filterSlot(slot);
            if (frame && same(frame->type, wanted)) {
                batch.payloads.push_back(frame->payload);
                ++batch.count;
                stored = true;
                if ((batch.count & 63) == 0) mapAhead();
            }
            ring_.release();
        }
        // Frames taken in one sweep arrived together: restarting once after
        // them is restarting after each.
        if (stored) clock.restart();
    }
    // Counted since the previous batch receive ended: what was lost before
    // this one started was lost to it too.
    const std::uint64_t dropped = ringDrops();
    if (batch.count != batch_size) {
        logger->warning(withPeer(net::shortfallWarning(batch_size, batch.count)));
        if (dropped > 0) {
            logger->warning(fmt::format("{} frames found the receive ring full and were dropped", dropped));
        }
    }
}

std::uint64_t stirra::ringDrops() const {
    // The kernel's counts restart at every read.
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (::getsockopt(recvsock_.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
    return st.tp_drops;
}

void stirra::close() {
    ring_.reset();
    sock_.reset();
    recvsock_.reset();
}

bool stirra::contextExit() {
    close();
    return true;
}

}  // namespace ferrask::infrastructure
