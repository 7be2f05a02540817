#pragma once
// What a raw-frame test waits for on a test wire (test_wire.hpp) before it
// relies on the wire: that the wire carries frames at all, and that a burst
// it sent has reached the host end.
//
// A veth end reports itself running a moment before the kernel hands it the
// queue it transmits through; a frame sent in between is dropped at the
// sending end, and its send still succeeds. On a busy machine that moment
// outlasts a test's first reply now and then. awaitCarrying sends probe
// frames until one comes through.
//
// Delivery of a frame that is not dropped may also lag on a busy machine:
// ArrivalCounter says when a number of frames have reached an interface.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/netns.hpp"
#include "support/test_wire.hpp"

namespace ferrask::testsupport {

// The EtherType of probe frames (the IEEE's local experimental type), which
// no transport under test waits for.
inline constexpr std::uint16_t kProbeEtherType = 0x88B5;

// Returns once a frame sent from `from` has come through to `to`, the two
// ends of one veth pair in `ns`: probe frames addressed to `to` are sent from
// `from` until the latest one sent arrives, at growing intervals. Throws
// std::runtime_error after `within`. Every packet socket open on `to`
// receives the probes too: call it before the code under test opens its own.
void awaitCarrying(const NetNamespace& ns, const WireEnd& from, const WireEnd& to,
                   std::chrono::milliseconds within = std::chrono::seconds(30));

// Both directions of the wire's veth pair; then discards the probes the
// wire's peer received, so that its receives start with nothing queued.
void awaitCarrying(TestWire& wire, std::chrono::milliseconds within = std::chrono::seconds(30));

// Counts the frames from `source` that arrive at the interface `end` of
// `ns` (not those the host sends through it) from its construction on, on a
// packet socket of its own.
//
// The kernel hands an arriving frame to the packet sockets bound to its
// interface newest first, all in one go: a counter made before the socket
// under test is handed each frame after that socket, so once a frame is
// counted that socket has taken it in or dropped it.
class ArrivalCounter {
public:
    ArrivalCounter(const NetNamespace& ns, const WireEnd& end, const MacAddress& source);
    ~ArrivalCounter();
    ArrivalCounter(const ArrivalCounter&) = delete;
    ArrivalCounter& operator=(const ArrivalCounter&) = delete;

    // Waits until `n` frames have arrived in all (those the counter's own
    // buffer had no room for included); false after `within`.
    bool awaitArrived(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(30));
    // Frames counted so far.
    std::size_t arrived() const { return arrived_; }

private:
    int fd_ = -1;
    std::size_t arrived_ = 0;
};

}  // namespace ferrask::testsupport
