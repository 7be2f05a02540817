#pragma once
// Krenwith: a board's UDP transport. Every payload leaves as one bare
// datagram to port 10000 of the board; a reply's packet type is its datagram
// length. Only datagrams from the board's own IPv4 address are taken
// (the sender's port is not looked at); anything else is skipped.
//
// Receives read with poll() for readiness, then recvmmsg() drains whatever
// is queued, at most as many datagrams as the receives still need: straight
// into the batch of the oldest receive waiting (a datagram of its length
// stays where it landed), the rest of each datagram into one reusable
// buffer. A datagram longer than the 4096-byte buffer is
// never returned as if whole: it is logged as a warning and skipped.
//
// Time-outs follow Transport: a receive's clock runs from the call and is
// tested before each wait for the socket, and each wait may take the whole
// time-out, so a reply behind datagrams of other lengths or senders is
// still taken up to about twice the time-out after the call. A batch (and
// an armed receive's wait) restarts its clock after every datagram it
// stores: its time-out bounds the silence between replies, not the whole
// batch, so replies that keep coming within it keep the batch going until
// it is full. A wait in another thread that sees no datagram read for a
// whole time-out ends the same way.
//
// Receives are registrations: arm() and every receive call register what
// they wait for, in order, and whichever of them reads the socket hands each
// datagram to the oldest registration of its type that still lacks one. So a
// reply of an armed type is never lost to a receive of another type running
// meanwhile (a readback while a batch of results is pending), in the same
// thread or another. Datagrams nobody waits for are dropped as they are read.
// One thread at a time reads the socket; the others wait for it to hand over.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ferrask/infrastructure/batch_send.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

namespace detail {

// A claim on a local IPv4 address and port for the life of one board
// socket. The sockets set SO_REUSEADDR, so the kernel lets two of them bind
// the same address and port and hands every reply to the last one bound:
// two different boards would silently take each other's replies. The claims
// refuse the second socket of this process for another board instead. A
// second socket for the same board (same board address and port: a driver
// rebuilt while the earlier one still lives) is claimed beside the first;
// the newer socket then gets the board's replies. Port 0 (any free port)
// claims nothing; 0.0.0.0 overlaps every address on its port.
class PortClaim {
public:
    PortClaim() = default;
    // ValueError "local address <ip> port <port> of <owner> is already
    // bound by <holder> in this process; give each board a \"port\" of its
    // own" when a live claim of another board overlaps.
    PortClaim(const sockaddr_in& local, const sockaddr_in& board, std::string owner);
    PortClaim(PortClaim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    PortClaim& operator=(PortClaim&& other) noexcept;
    ~PortClaim() { release(); }
    void release() noexcept;

private:
    std::uint64_t id_ = 0;
};

// A datagram socket bound to a local address and port that talks to one
// board address and port, shared by the UDP transports.
class BoardUdpSocket {
public:
    // `rcvbuf` 0 keeps the system's default receive buffer; otherwise it is
    // requested with SO_RCVBUF, which the system caps at its own maximum.
    // With `force` it is taken past that maximum where the process may
    // (SO_RCVBUFFORCE), else as SO_RCVBUF grants it. Errors of the socket,
    // its options or bind() raise ConnectionError; a board or local address
    // that is not dotted IPv4 raises ValueError.
    // `owner` names the socket's board in the error of a second socket on
    // the same local address and port (PortClaim).
    BoardUdpSocket(const std::string& board_ip, std::uint16_t board_port, const std::string& local_ip,
                   std::int64_t local_port, int rcvbuf, bool force = false, std::string owner = {});

    void send(std::span<const std::uint8_t> payload) const;
    // The payloads in order, with as few sendmmsg() calls as the kernel
    // allows; the first datagram refused raises and ends the batch.
    void sendBatch(std::span<const GatheredPayload> payloads) const;
    // Reads one datagram into `buf` (at most buf.size() bytes). Nothing when
    // none is queued and `wait` is false. `length` is the datagram's whole
    // length, larger than buf.size() when it did not fit.
    struct Read {
        std::size_t length = 0;
        bool from_board = false;
    };
    std::optional<Read> readOne(std::span<std::uint8_t> buf, bool wait) const;
    // Drains up to reads.size() queued datagrams without waiting, slot i
    // into slots[i] (each slot_size bytes). Returns how many were read.
    // With `direct`, datagram i goes to direct + i x `each` first and only
    // its bytes past `each` to its slot: a datagram of the expected length
    // lands where it is kept, with no copy after the kernel's.
    std::size_t drain(std::span<std::uint8_t> slots, std::size_t slot_size, std::span<Read> reads,
                      std::uint8_t* direct = nullptr, std::size_t each = 0);

    void close() noexcept {
        fd_.reset();
        claim_.release();
    }
    int fd() const { return fd_.get(); }
    int receiveBufferSize() const;

private:
    net::Fd fd_;
    sockaddr_in board_{};
    PortClaim claim_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<sockaddr_in> froms_;
};

// A port given as an integer or as integer text (surrounding blanks allowed).
std::int64_t portNumber(std::string_view text);

class KrenwithCore;

}  // namespace detail

class Krenwith : public Transport, public BatchSendTransport {
public:
    static constexpr std::uint16_t kBoardPort = 10000;
    static constexpr std::size_t kMaxDatagram = 4096;
    // The receive buffer requested by default (SO_RCVBUF: the system grants
    // at most its configured maximum, net.core.rmem_max).
    static constexpr int kReceiveBuffer = 0x40000000;
    // The most that the option "receive_buffer" may take past that maximum.
    static constexpr std::int64_t kMaxReceiveBuffer = net::kMaxReceiveBuffer;

    // Binds (local_ip, send_port): replies come back to that port. Options:
    // "logger" (else the logger "Krenwith" at option "log_level", default
    // "INFO"); "receive_buffer", bytes (1 to kMaxReceiveBuffer, else
    // ValueError): a receive buffer of that size even past the system's
    // maximum, where the process has the right to (otherwise as much as the
    // system grants); "board", the name of the board the socket serves, for
    // the error of a second socket of this process on the same local address
    // and port (ValueError, see PortClaim; the logger's name without it);
    // every other option, "timeout" included, is ignored.
    // The board address must be dotted IPv4 (ValueError otherwise); socket
    // errors raise ConnectionError, a port outside 0..65535 OverflowError.
    Krenwith(std::string ip, std::int64_t send_port, const std::string& local_ip, const Options& options = {});
    Krenwith(std::string ip, std::string_view send_port, const std::string& local_ip, const Options& options = {});

    // One datagram to port 10000 of the board; `extra` is ignored.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;
    // One datagram per payload, gathered from its pieces by the kernel.
    void send_batch(std::span<const GatheredPayload> payloads) override;
    // One datagram from the board, whole; nothing when it came from another
    // address or did not fit in 4096 bytes. Waits for one, at most `wait`
    // seconds when given (none: as long as it takes).
    std::optional<Bytes> recv(std::optional<double> wait = std::nullopt);
    // The first datagram of length `type_len` from the board, or nothing.
    // `timeout` none: the member `timeout`.
    std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout) override;
    // Up to `batch_size` (callers pass at least 1; less gives an empty batch
    // at once) datagrams of that length from the board.
    RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                 std::optional<double> timeout) override;
    // The batch receive into `out`, whose payload buffer is reused.
    void recv_batch_into(RecvBatch& out, std::int64_t type_len, std::int64_t batch_size,
                         std::optional<double> timeout) override;
    // Called without a time-out: the member `timeout`.
    using Transport::recv_by_type;
    using Transport::recv_batch_by_type;
    using Transport::recv_batch_into;
    // Registers a receive of `batch_size` datagrams of length `type_len` and
    // drops the datagrams of that length already queued (replies to earlier
    // requests) unless an older registration of the type takes them. Its
    // wait's default time-out is the member `timeout` at the time of arm().
    // The armed receive may outlive the transport: after close() its wait
    // returns what it holds. Raises ConnectionError once closed.
    std::unique_ptr<ArmedReceive> arm(std::int64_t type_len, std::int64_t batch_size) override;
    // arm() into `reuse`: its payload buffer takes the datagrams and comes
    // back out of the wait.
    std::unique_ptr<ArmedReceive> arm_into(std::int64_t type_len, std::int64_t batch_size, RecvBatch reuse) override;
    // An open-ended receive (Transport::listen), registered like arm():
    // datagrams of its type that come while it holds `hold` are dropped as
    // they are read, so a flood of them never fills the socket's queue
    // ahead of the replies that other receives wait for.
    std::unique_ptr<ArmedReceive> listen(std::int64_t type_len, std::int64_t hold) override;
    // Receives on other threads each get their own datagrams.
    bool concurrentReceives() const noexcept override { return true; }

    // Closes the socket; again does nothing. Waits in progress in other
    // threads end and return what they hold; every other operation then
    // raises ConnectionError.
    void close() override;
    ~Krenwith() override;

    Krenwith& contextEnter() { return *this; }
    // Leaves the socket open: only close() closes it.
    bool contextExit() override { return true; }

    // The receive buffer the system granted (bytes).
    int receiveBufferSize() const;

    platform::LoggerPtr logger;
    std::optional<double> timeout = 3.0;
    std::string ip;
    std::uint16_t port = kBoardPort;

private:
    std::shared_ptr<detail::KrenwithCore> core_;
};

}  // namespace ferrask::infrastructure
