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
//   close()                         releases the transport; idempotent.
//   contextExit()                   leaving a `with` block over the transport
//                                   (Corvath's context exit leaves its
//                                   transport's). Returns true; what it
//                                   releases is each transport's own rule.
//
// `timeout` is in seconds; nothing means "the transport's own default" (which
// may itself be none: then the wait has no time limit). Time-outs bound the
// silence before a payload of the wanted type: a batch re-arms its deadline
// after every accepted payload. A negative time-out gives up at once.
//
// `transparency` is the forwarding flag that Transparent switches on a
// board's transport; transports without a forwarding mode ignore it. It may
// be switched while another thread sends or receives on the transport (the
// change applies from that thread's next frame), so it is atomic.
//
// Below the interface sit small helpers that every socket transport needs
// the same way (OS errors, readiness waits, deadlines, the warning texts).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/options.hpp"

namespace ferrask::infrastructure {

struct RecvBatch {
    std::vector<Bytes> payloads;  // arrival order
    std::int64_t count = 0;       // == payloads.size()
};

class Transport {
public:
    virtual ~Transport() = default;

    virtual void send(std::span<const std::uint8_t> payload, const Options& extra = {}) = 0;
    virtual std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout = std::nullopt) = 0;
    virtual RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                         std::optional<double> timeout = std::nullopt) = 0;
    virtual void close() = 0;
    virtual bool contextExit() = 0;

    std::atomic<bool> transparency = false;

protected:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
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

// A receive deadline: armed at construction and by rearm(); expired() once
// more than `seconds` have passed (never for none or +inf). A NaN time-out
// raises ValueError.
class Deadline {
public:
    explicit Deadline(std::optional<double> seconds);
    bool expired() const;
    void rearm() { start_ = std::chrono::steady_clock::now(); }
    std::optional<double> seconds() const { return seconds_; }

private:
    std::optional<double> seconds_;
    std::chrono::steady_clock::time_point start_;
};

// Waits until `fd` is readable, at most `seconds` (none: no limit; negative
// or zero: only looks). Retries on EINTR; other poll() errors raise.
bool waitReadable(int fd, std::optional<double> seconds);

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
