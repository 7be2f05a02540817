#pragma once
// Transport: what a board object (Corvath) holds to talk to its board.
//
// Every transport a board can select satisfies it: the frame transports
// derived from Halvick (stirra, plaskor, Lorbin, Pivrane) and the UDP
// transport Krenwith. A board only ever sends payloads and waits for replies
// by packet type, so this is all it needs:
//
//   send(payload, extra)            one payload to the board. `extra` carries
//                                   the caller's further options unchanged
//                                   (the AWG board passes "timeout"); a
//                                   transport reads what it knows, ignores the
//                                   rest. OS errors raise (Corvath.send logs
//                                   them, blindsend lets them through).
//   recv_by_type(type_len, timeout) one payload of packet type `type_len`
//                                   (frame length field, or datagram length
//                                   over UDP), or nothing when none arrived in
//                                   time. A time-out is not an error: the
//                                   transport logs "recvByType timeout: {}s".
//   recv_batch_by_type(type_len, batch_size, timeout)
//                                   up to batch_size payloads of that type, in
//                                   arrival order, and their count; a short
//                                   batch also logs "{} pkts should be
//                                   captured, but only {} captured".
//                                   Both lines name the peer where the
//                                   owner described it (describePeer).
//   arm(type_len, batch_size)       registers a receive of that type now,
//                                   before the request that provokes the
//                                   reply goes out: every payload of the type
//                                   that arrives after arm() is kept for it
//                                   until its wait() hands it out. This is
//                                   how a board avoids losing a reply that
//                                   comes back faster than it can call
//                                   recv_by_type after sending.
//   arm_extensible(type_len, batch_size)
//                                   arm() for a receive that may ask for
//                                   more (ArmedReceive::extend): nothing of
//                                   its type that arrives while its batch is
//                                   full is lost before the extension.
//   close()                         releases the transport; idempotent.
//   contextExit()                   the end of the caller's scope over the
//                                   transport (Corvath::contextExit calls its
//                                   transport's). Returns true; what it
//                                   releases is each transport's own rule.
//
// `timeout` is in seconds; nothing means "the transport's own default" (which
// may itself be none: then the wait has no time limit). A receive called
// without the time-out argument waits the same whichever reference the call
// goes through, the base or the transport's own class: the receives are
// virtual without default arguments (a default argument would follow the
// reference's class), and their short forms pass the transport's own
// default on to them. A derived transport that overrides a receive brings
// the short forms back into its class with a using-declaration.
//
// A receive's clock starts at the call; it gives up once more than the
// time-out has passed on it, tested before each wait, and each wait may take
// the whole time-out (not only what is left of it), so a reply that follows
// other traffic is still taken up to about twice the time-out after the
// call. A batch
// (recv_batch_by_type, recv_batch_into, an armed receive's wait) restarts
// its clock after every payload it stores, never for other traffic: the
// time-out bounds the silence before the first payload and between two of
// them, not the whole batch, so payloads that keep coming within the
// time-out of each other keep it going until it is full, however long that
// takes. A receive ends at its count, at such a silence, or at close() or
// cancel() where the transport allows them. A negative time-out gives up at
// once. Only listen() keeps one fixed deadline per wait.
//
// Forwarding through a transit device (forwarding.hpp) is switched on a
// board's transport by Transparent, which resolves the transit device's MAC
// once and hands it over: no frame looks it up again. `transparency()` tells
// whether it is on. Transports without a forwarding mode keep the setting
// and ignore it. It may be switched while another thread sends or receives
// on the transport (the change applies from that thread's next frame), so
// the setting is one atomic word.
//
// Below the interface sit small helpers that every socket transport needs
// the same way (OS errors, readiness waits, deadlines, the warning texts).

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

namespace detail {

// The bytes behind a PayloadList: one block, from 2 MiB on a large block
// (large_block.hpp): advised for huge pages, and taken warm from a buffer of
// the same size given back before, so a loop of receives into fresh lists
// writes into memory already touched. Receives reserve their whole batch up
// front, so a block seldom grows; a large one grows by a copy. Reserved room
// is only address space until a payload is written into it.
class ByteBlock {
public:
    ByteBlock() = default;
    ByteBlock(const ByteBlock& other);
    ByteBlock(ByteBlock&& other) noexcept;
    ByteBlock& operator=(const ByteBlock& other);
    ByteBlock& operator=(ByteBlock&& other) noexcept;
    ~ByteBlock();

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void append(std::span<const std::uint8_t> bytes);
    void reserve(std::size_t bytes);
    void clear() noexcept { size_ = 0; }
    // See PayloadList::room and appendWritten.
    std::span<std::uint8_t> room() noexcept { return {data_ + size_, capacity_ - size_}; }
    void commit(std::size_t bytes) noexcept { size_ += bytes; }
    // See PayloadList::prefault.
    bool prefault(std::size_t from, std::size_t to) const noexcept;

private:
    void grow(std::size_t capacity);
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace detail

// Payloads in one contiguous buffer: appending copies the bytes in, with no
// allocation per payload once the buffer has grown; element i is a view into
// the buffer (valid until the list changes).
class PayloadList {
public:
    PayloadList() = default;
    PayloadList(std::initializer_list<Bytes> payloads);

    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {data_.data() + begin, ends_[i] - begin};
    }
    std::span<const std::uint8_t> front() const noexcept { return (*this)[0]; }
    std::span<const std::uint8_t> back() const noexcept { return (*this)[size() - 1]; }
    // Every payload's bytes, back to back.
    std::span<const std::uint8_t> bytes() const noexcept { return {data_.data(), data_.size()}; }

    void push_back(std::span<const std::uint8_t> payload);
    // The buffer's room past its payloads, for a receive that writes the
    // next payloads there in place rather than copy them in; valid until
    // the list changes otherwise. appendWritten(n) then takes the next n
    // bytes of the room (at most its size) as one payload.
    std::span<std::uint8_t> room() noexcept { return data_.room(); }
    void appendWritten(std::size_t bytes) {
        ends_.push_back(data_.size() + bytes);
        data_.commit(bytes);
    }
    // Room for `count` payloads of `bytes` bytes in all.
    void reserve(std::size_t count, std::size_t bytes);
    // Room for a batch of `count` payloads of `each` bytes (each at least 1),
    // at most 256 MiB of it: the pages are only touched as payloads arrive,
    // but a huge batch size must not reserve without bound.
    void reserveBatch(std::int64_t count, std::int64_t each);
    void clear() noexcept;
    // Bytes the buffer holds, and has room for before it must grow.
    std::size_t byteSize() const noexcept { return data_.size(); }
    std::size_t byteCapacity() const noexcept { return data_.capacity(); }
    // Has the system map the whole pages of the room between byte offsets
    // `from` and `to` now, so that payloads written there later take no page
    // faults. Another thread may do this while payloads are appended, as long
    // as nothing grows, moves or frees the buffer meanwhile. False where the
    // system cannot (nothing changed then); true for an empty range.
    bool prefault(std::size_t from, std::size_t to) const noexcept { return data_.prefault(from, to); }
    // Copies of the payloads, for callers that keep them apart.
    std::vector<Bytes> toVector() const;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::span<const std::uint8_t>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;
        const_iterator() = default;
        const_iterator(const PayloadList* list, std::size_t i) : list_(list), i_(i) {}
        value_type operator*() const { return (*list_)[i_]; }
        value_type operator[](difference_type n) const { return (*list_)[i_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++i_; return *this; }
        const_iterator operator++(int) { auto t = *this; ++i_; return t; }
        const_iterator& operator--() { --i_; return *this; }
        const_iterator operator--(int) { auto t = *this; --i_; return t; }
        const_iterator& operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

    private:
        const PayloadList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }

    friend bool operator==(const PayloadList& a, const PayloadList& b);
    friend bool operator==(const PayloadList& a, const std::vector<Bytes>& b);

private:
    detail::ByteBlock data_;
    std::vector<std::size_t> ends_;  // end offset of each payload in data_
};

// Readable test and log output: "{n bytes, ...}".
void PrintTo(const PayloadList& list, std::ostream* os);

struct RecvBatch {
    PayloadList payloads;     // arrival order, one buffer for the whole batch
    std::int64_t count = 0;   // == payloads.size()
};

// A receive registered with its transport before the request goes out.
// Every payload of its type that arrives after the registration is kept for
// it (up to the batch size over its whole life); its destructor retires the
// registration. An armed receive must not outlive the transport that made
// it unless that transport says otherwise, and one thread waits on it at a
// time.
class ArmedReceive {
public:
    virtual ~ArmedReceive();
    // Waits until the batch is complete, the time-out (seconds; none: the
    // transport's own default, which may be no limit) passed with no payload
    // of the batch stored (counted from the call to wait and again from each
    // stored payload, as a batch receive counts), cancel() was called or the
    // transport was closed, and hands out what it holds, in arrival order.
    // A second wait continues with what the batch still lacks. A time-out logs the transport's time-out and shortfall warnings
    // like recv_batch_by_type. Errors of the transport propagate.
    virtual RecvBatch wait(std::optional<double> timeout) = 0;
    // Ends a wait in progress (from another thread) or the next one: it
    // returns at once with what it holds.
    virtual void cancel() = 0;
    // Raises the batch size by `more` (nothing below 1): the next wait
    // waits for those too, and hands out only payloads not handed out
    // before. Called between waits, by the thread that waits. A receive made
    // by arm_extensible() loses nothing of its type between its batch
    // becoming full and the extension: what came meanwhile is handed out
    // first. One armed otherwise may miss what came while it was full.
    virtual void extend(std::int64_t more) = 0;
    // A quiet receive logs nothing when a wait ends short (the time-out and
    // shortfall lines), for a watch that waits in short slices; failures
    // are still raised or logged. Set before the first wait; transports
    // that cannot tell their own warnings apart ignore it.
    void setQuiet(bool quiet) noexcept { quiet_ = quiet; }

protected:
    bool quiet_ = false;

    ArmedReceive() = default;
    ArmedReceive(const ArmedReceive&) = delete;
    ArmedReceive& operator=(const ArmedReceive&) = delete;
};

class Transport {
public:
    virtual ~Transport() = default;

    virtual void send(std::span<const std::uint8_t> payload, const Options& extra = {}) = 0;
    virtual std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout) = 0;
    virtual RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                         std::optional<double> timeout) = 0;
    virtual void close() = 0;
    virtual bool contextExit() = 0;

    // recv_batch_by_type into `out`, which is emptied first. Transports that
    // fill the batch themselves reuse out's payload buffer, so a caller that
    // keeps one batch across receives stops allocating once it has grown to
    // the batch's size; the default receives a new batch and moves it in.
    virtual void recv_batch_into(RecvBatch& out, std::int64_t type_len, std::int64_t batch_size,
                                 std::optional<double> timeout);

    // The receives called without a time-out: recv_by_type with none, the
    // batch receives with defaultBatchTimeout().
    std::optional<Bytes> recv_by_type(std::int64_t type_len) { return recv_by_type(type_len, std::nullopt); }
    RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size) {
        return recv_batch_by_type(type_len, batch_size, defaultBatchTimeout());
    }
    void recv_batch_into(RecvBatch& out, std::int64_t type_len, std::int64_t batch_size) {
        recv_batch_into(out, type_len, batch_size, defaultBatchTimeout());
    }

    // Registers a receive of up to `batch_size` payloads of packet type
    // `type_len` now. A batch size below 1 registers nothing: its wait
    // returns an empty batch at once. The default suits transports whose
    // socket queues every reply by itself: its wait is recv_batch_by_type.
    virtual std::unique_ptr<ArmedReceive> arm(std::int64_t type_len, std::int64_t batch_size);
    // arm() filling `reuse` (emptied first) rather than a new batch, so a
    // caller that hands each batch back after use receives into warm memory
    // that has already grown to the batch's size. Transports that do not
    // fill batches themselves drop `reuse` and arm().
    virtual std::unique_ptr<ArmedReceive> arm_into(std::int64_t type_len, std::int64_t batch_size, RecvBatch reuse);
    // arm() for a receive that ArmedReceive::extend() may make longer: a
    // payload of its type that arrives after its batch is full and before
    // the extension is kept for it (at most another batch_size of them),
    // not dropped or left to another receive. The default suits transports
    // whose socket queues every reply by itself, and whose registrations
    // stay live while full: arm().
    virtual std::unique_ptr<ArmedReceive> arm_extensible(std::int64_t type_len, std::int64_t batch_size);

    // Registers an open-ended receive of packet type `type_len` now, for a
    // watch that takes whatever comes for as long as it runs. Unlike an
    // armed batch, its wait's time-out counts from the call and never moves
    // (a steady stream does not keep the wait from ending), a wait ends as
    // soon as it holds `hold` payloads (at least 1), and it keeps no more
    // than that between waits: what arrives while it is full is left to the
    // transport, which may drop it. It is quiet (ArmedReceive::setQuiet).
    // The default arms a batch of kListenBatch: transports that can
    // bound it do better.
    virtual std::unique_ptr<ArmedReceive> listen(std::int64_t type_len, std::int64_t hold);
    static constexpr std::int64_t kListenBatch = std::int64_t{1} << 40;

    // True where a receive may wait on one thread while other receives,
    // sends and exchanges go on on others, each getting its own replies.
    // A transport that serves one thread at a time answers false: its
    // callers then take turns.
    virtual bool concurrentReceives() const noexcept { return false; }

    // Forwarding on through the transit device `transit`; nothing: off.
    void forwardThrough(std::optional<codecs::MacAddress> transit) noexcept;
    // The transit device while forwarding is on; nothing while it is off.
    std::optional<codecs::MacAddress> transit() const noexcept;
    bool transparency() const noexcept { return transit().has_value(); }

    // Names the peer in the receive warnings (the time-out and shortfall
    // lines, which then read "<line>; <description>"): the board object
    // that owns the transport sets it to the board's name, address and
    // port. Empty: the warnings keep their bare text, as they do for a
    // transport given no description. It may be set while other threads
    // receive; a receive already armed keeps the description it started
    // with.
    void describePeer(std::string description);
    // The description, or null when there is none.
    std::shared_ptr<const std::string> peerDescription() const;
    // `line` with the peer description added (net::withPeer).
    std::string withPeer(std::string line) const;

protected:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // What a batch receive called without a time-out passes as its
    // time-out. None here, which each transport reads as its own default;
    // a transport whose batches wait otherwise by default overrides it.
    virtual std::optional<double> defaultBatchTimeout() const noexcept { return std::nullopt; }

private:
    // Bit 48 set: forwarding on; bits 0 to 47: the transit device's MAC.
    std::atomic<std::uint64_t> transit_{0};
    mutable std::mutex peer_mu_;
    std::shared_ptr<const std::string> peer_;
};

// ---- helpers shared by the socket transports

namespace net {

// The error of a failed system call, worded as "[Errno N] text". Socket
// failures raise ConnectionError.
[[noreturn]] void throwOsError(int err);

// "recvByType timeout: {}s" (a whole number of seconds prints without a
// fraction) and "{} pkts should be captured, but only {} captured".
std::string timeoutWarning(double seconds);
std::string shortfallWarning(std::int64_t batch_size, std::int64_t count);
// `line` followed by "; " and `peer` (a transport's peer description), or
// `line` unchanged when `peer` is null or empty.
std::string withPeer(std::string line, const std::string* peer);

// The most a receiving transport's option "receive_buffer" may ask for.
inline constexpr std::int64_t kMaxReceiveBuffer = std::int64_t{256} << 20;
// The option "receive_buffer" in bytes, or none when it is not given; read
// before anything opens. Not an integer: TypeError; outside 1 to
// kMaxReceiveBuffer: ValueError.
std::optional<int> receiveBufferOption(const Options& options);

// A receive's clock: it starts at construction and again at restart();
// expired() once more than `seconds` have passed on it (never for none or
// +inf). A typed receive tests it before each wait and bounds each wait by
// the whole seconds(); a batch restarts it after each stored payload. A
// fixed deadline (a listening receive) waits only what is left of it,
// remaining(). A NaN time-out raises ValueError.
class Deadline {
public:
    explicit Deadline(std::optional<double> seconds);
    bool expired() const;
    // Seconds left (never below 0); none when there is no limit.
    std::optional<double> remaining() const;
    // The time-out; none when there is no limit.
    std::optional<double> seconds() const { return seconds_; }
    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::optional<double> seconds_;
    std::chrono::steady_clock::time_point start_;
};

// Waits until `fd` is readable, at most `seconds` (none: no limit; negative
// or zero: only looks). Retries on EINTR; other poll() errors raise.
bool waitReadable(int fd, std::optional<double> seconds);

// Milliseconds for poll(): -1 for no limit, else `seconds` rounded up so a
// wait never ends before its time, capped at INT_MAX (long waits go in
// slices).
int pollMillis(std::optional<double> seconds);

// An owned file descriptor, closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

}  // namespace net

}  // namespace ferrask::infrastructure
