#pragma once
// stirra: a board's raw-Ethernet transport on Linux. Payloads leave as frames
// (board MAC, interface MAC, payload length, payload; see frame.hpp) on the
// local interface `ospel`; replies are frames whose length field is the
// awaited packet type.
//
// Two packet sockets: a send socket bound to `ospel`, written only, and a
// receive socket bound to `ospel` too, with a socket filter that lets in
// only frames whose source is the board's MAC or, while forwarding is on,
// its transit device's: traffic of other hosts or other interfaces never
// fills its buffer. The filter follows the forwarding setting at every
// receive and at every forwarded send. What passes is filtered again, and
// dropped frames are logged at debug level:
//
//   forwarding on, bytes 14..21 not "VNRH"+4 zeros  "Received a bad VNRH packet"
//   seen on another interface                       "Received a packet not for the specific interface"
//   sent by this host, not addressed to the
//   interface's MAC, or not from the board's MAC    "Received a packet not for this connection"
//
// With forwarding on (`transparency`, switched by the forwarding switch), a
// frame goes out wrapped for the board's transit device (forwarding.hpp) and
// the addresses, type and payload of a reply are those of its inner frame.
//
// Received frames land in a ring of frame slots shared with the kernel
// (a memory-mapped packet ring): the kernel writes each frame that passes
// the socket filter straight into the next free slot, and a receive reads it
// there and hands the slot back once its payload is stored in the caller's
// batch. No system call per frame or per batch of frames, and no copy but
// the one into the batch. A receive that finds the ring empty watches it
// for up to 100 microseconds (a burst's next frame is usually that close)
// before it sleeps in poll(). The ring's
// size is the option "receive_buffer" (bytes, default kDefaultRing): it
// holds what arrives while nobody receives, and a frame that finds it full
// is dropped by the kernel, as one that finds a full socket buffer would be.
//
// A frame may be up to 4096 bytes; a longer one is logged as a warning and
// skipped, never returned cut short. A payload is the whole rest
// of the frame behind its header, so a reply the network padded to the
// 60-byte Ethernet minimum comes back with its padding (46 bytes).
//
// One object serves one thread at a time.

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/infrastructure/halvick.hpp>
#include <ferrask/infrastructure/ospel.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// One frame that passed the filter: its payload and its 2-byte length field
// as raw bytes (the packet type).
struct StirraFrame {
    Bytes payload;
    Bytes type;
};

class stirra : public Halvick {
public:
    static constexpr std::size_t kRecvBuffer = 4096;
    // One ring slot: the kernel's frame header and address, aligned, then a
    // whole frame of kRecvBuffer bytes.
    static constexpr std::size_t kSlotBytes = 80 + kRecvBuffer;
    // The ring is handed to the kernel in blocks of this many bytes, each
    // holding kSlotBytes slots; the ring has at least two.
    static constexpr std::size_t kRingBlock = std::size_t{128} << 10;
    static constexpr std::size_t kSlotsPerBlock = kRingBlock / kSlotBytes;
    // The ring's default size: about four thousand slots, far more than the
    // system's default socket buffer holds, so a board's burst survives the
    // reader being briefly descheduled.
    static constexpr std::size_t kDefaultRing = std::size_t{16} << 20;

    // `dst` the board's MAC (6 bytes), `ospel` the local interface. Options go
    // to Halvick ("timeout", "logger", "log_level"); "receive_buffer" sizes
    // the receive ring (net::receiveBufferOption's range, else ValueError,
    // checked before anything opens; rounded up to whole blocks). Halvick's failures come
    // first (ValueError "网络设备状态异常" for an interface without a MAC);
    // then any system but Linux raises SystemError "未适配的操作系统:" followed
    // by the system name; then socket and bind errors raise ConnectionError
    // (no right to open packet sockets, no such interface).
    stirra(Bytes dst, std::string ospel, const Options& options = {},
           const OspelSystem& sys = OspelSystem::host());
    ~stirra() override;

    // Sends `payload` as one frame, header (and forwarding wrap) and payload
    // gathered in one write. An empty payload sends nothing, in forwarding
    // mode too. With forwarding on, `extra`'s "timeout" (seconds, default 0)
    // becomes the forwarding header's time-out. A payload over 65535 bytes
    // raises OverflowError before anything is sent; forwarding errors
    // (no transit device: TypeError; time-out out of range) propagate; a
    // frame the interface refuses raises ConnectionError.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;

    // Reads one frame and filters it: the frame, or nothing when it was
    // dropped or none came. Waits at most `wait` seconds for one (none: as
    // long as it takes).
    std::optional<StirraFrame> recv(std::optional<double> wait = std::nullopt);

    // The first payload of packet type `pkt_type` (0 to 65535, else
    // OverflowError before anything is read), or nothing once `timeout` has
    // passed since the call or a whole `timeout` passed without a frame
    // (warning "recvByType timeout: {}s"). `timeout` none: the member
    // `timeout`. The time since the call is tested before each wait and each
    // wait may take the whole time-out, so a reply that follows unwanted
    // frames is still taken up to about twice the time-out after the call.
    std::optional<Bytes> recv_by_type(std::int64_t pkt_type, std::optional<double> timeout) override;

    // Up to `batch_size` payloads of that type in arrival order; less than 1
    // gives an empty batch at once. The clock restarts after every stored
    // payload (never for other frames), so `timeout` bounds the silence
    // before the first and between two of them, not the whole batch: replies
    // that keep coming within it keep the receive going until it is full.
    // An armed receive's wait is this receive.
    // A short batch logs the time-out warning, then "{} pkts should be
    // captured, but only {} captured", then, when frames found the receive
    // ring full since the previous batch receive ended, "{} frames found the receive ring full and were
    // dropped".
    RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                 std::optional<double> timeout) override;
    // The batch receive into `batch`, whose payload buffer is reused.
    void recv_batch_into(RecvBatch& batch, std::int64_t type_len, std::int64_t batch_size,
                         std::optional<double> timeout) override;
    // Called without a time-out: the member `timeout`.
    using Transport::recv_by_type;
    using Transport::recv_batch_by_type;
    using Transport::recv_batch_into;

    // Closes the send socket, then the receive socket; again does nothing.
    // Every transfer afterwards raises ConnectionError.
    void close() override;

    stirra& contextEnter() { return *this; }
    // Closes both sockets as close() does and returns true.
    bool contextExit() override;

private:
    struct FrameRef {
        std::span<const std::uint8_t> payload;
        std::span<const std::uint8_t> type;
    };
    // The receive ring, mapped from the receive socket; unmapped by reset().
    class Ring {
    public:
        Ring() = default;
        Ring(int fd, std::size_t bytes);
        ~Ring() { reset(); }
        Ring(const Ring&) = delete;
        Ring& operator=(const Ring&) = delete;
        Ring& operator=(Ring&& other) noexcept;
        void reset() noexcept;
        std::size_t slots() const noexcept { return slots_; }
        // The oldest slot the kernel has handed over, in arrival order, or
        // none while the kernel still owns it.
        const std::uint8_t* ready() const noexcept;
        // Hands the oldest slot back to the kernel.
        void release() noexcept;

    private:
        std::uint8_t* base_ = nullptr;
        std::size_t bytes_ = 0;
        std::size_t slots_ = 0;
        std::size_t next_ = 0;
    };

    // Filters the frame in a slot the ring handed over; nothing when it is
    // dropped. The views point into the slot, valid until its release().
    std::optional<FrameRef> filterSlot(const std::uint8_t* slot);
    // The filter itself, for a frame of `length` bytes whose first
    // frame.size() bytes were kept (length above that: it did not fit),
    // from `from`.
    std::optional<FrameRef> filterFrame(std::span<const std::uint8_t> frame, std::size_t length,
                                        const sockaddr_ll& from);
    // Waits until the ring holds a frame, at most `seconds` (none: as long
    // as it takes); false when none came.
    bool awaitFrame(std::optional<double> seconds);
    void requireOpen() const;
    // Frames the kernel dropped for want of a free ring slot since the last
    // call.
    std::uint64_t ringDrops() const;
    // Lets the board's and its transit device's frames through the receive
    // socket's filter, re-attaching it when the transit device changed.
    void admitSources();

    std::optional<codecs::MacAddress> admitted_transit_;
    bool filter_attached_ = false;

    net::Fd sock_;      // send: bound to ospel, never read
    net::Fd recvsock_;  // receive: bound to ospel, read through ring_
    int ifindex_ = 0;   // of ospel, fixed at construction
    Ring ring_;
};

}  // namespace ferrask::infrastructure
