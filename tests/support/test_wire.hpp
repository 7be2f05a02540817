#pragma once
// A private Ethernet for tests of raw-frame code: a veth pair inside a test
// network namespace (netns.hpp), and an emulated peer that sends and receives
// raw frames on the far end.
//
//   namespace "ferrask-<pid>-<n>":
//     host end "fkhost" 02:fe:00:00:00:01  <-- veth -->  peer end "fkpeer" 02:fe:00:00:00:02
//   code under test binds the host end; WirePeer plays the board on the peer end
//
// IPv6 is switched off inside, so the wire carries only the frames a test
// sends (no neighbour discovery noise). The MTU is 9000 on both ends, so
// frames longer than 4096 bytes can be sent.
//
// Where the machine refuses a namespace, construction throws
// NamespaceUnavailable; the WireTest fixture turns that into a skip (see
// gtest/network_test.hpp). Once the namespace exists, any failure to build the
// wire in it is a fault and throws std::system_error or std::runtime_error.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/netns.hpp"

namespace ferrask::testsupport {

using MacAddress = std::array<std::uint8_t, 6>;
using RawFrame = std::vector<std::uint8_t>;

// A MAC address as the transports take one: six bytes.
inline std::vector<std::uint8_t> bytesOf(const MacAddress& mac) { return {mac.begin(), mac.end()}; }

// One end of a veth pair.
struct WireEnd {
    std::string name;
    MacAddress mac{};
    int index = 0;  // interface index inside the namespace
};

// A raw frame endpoint on one interface of a test namespace: the emulated
// board's side of the wire. Frames this endpoint sent itself are never
// returned by its receives.
class WirePeer {
public:
    // Opens a packet socket bound to `end` inside `ns`.
    WirePeer(const NetNamespace& ns, WireEnd end);
    ~WirePeer();
    WirePeer(WirePeer&& other) noexcept;
    WirePeer& operator=(WirePeer&&) = delete;
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    const WireEnd& end() const { return end_; }

    // Sends `frame` exactly as given (header included; nothing is padded,
    // except that the kernel zero-fills a frame shorter than 14 bytes).
    // Throws std::system_error.
    void send(std::span<const std::uint8_t> frame);

    // The next frame that arrives at this end, or nothing after `timeout`.
    std::optional<RawFrame> recv(std::chrono::milliseconds timeout);

    // The first arriving frame for which match(frame) holds, reading at most
    // `max_frames` frames; nothing after `timeout` or once that many failed.
    std::optional<RawFrame> recvMatching(const std::function<bool(std::span<const std::uint8_t>)>& match,
                                         std::chrono::milliseconds timeout, std::size_t max_frames = 256);

    // Discards every frame already queued; returns how many there were.
    std::size_t drain();

private:
    WireEnd end_;
    int fd_ = -1;
};

// Names, MACs and MTU of one veth pair.
struct WireSettings {
    std::string host_name = "fkhost";
    std::string peer_name = "fkpeer";
    MacAddress host_mac{0x02, 0xfe, 0x00, 0x00, 0x00, 0x01};
    MacAddress peer_mac{0x02, 0xfe, 0x00, 0x00, 0x00, 0x02};
    unsigned mtu = 9000;
};

class TestWire {
public:
    using Settings = WireSettings;

    // Creates a namespace of its own, the veth pair (both ends up) and the
    // peer endpoint on the peer end. Throws NamespaceUnavailable (no namespace).
    explicit TestWire(const Settings& settings = Settings{});
    // The same in `ns`, which must outlive the wire.
    explicit TestWire(const NetNamespace& ns, const Settings& settings = Settings{});

    const NetNamespace& ns() const { return *ns_; }
    const WireEnd& hostEnd() const { return host_; }
    const WireEnd& peerEnd() const { return peer_end_; }
    // The emulated board on the peer end.
    WirePeer& peer() { return *peer_; }

    // Adds another veth pair to the same namespace (names and MACs from
    // `settings`) and returns its host and peer ends.
    std::pair<WireEnd, WireEnd> addPair(const Settings& settings);
    // Changes the MTU of one end while it is up. Throws std::system_error.
    void setMtu(const WireEnd& end, unsigned mtu);

private:
    std::unique_ptr<NetNamespace> own_ns_;
    const NetNamespace* ns_;
    WireEnd host_;
    WireEnd peer_end_;
    std::unique_ptr<WirePeer> peer_;
};

// A frame built byte by byte, independently of the library's framing:
// destination, source, the 2-byte field `length_field` (big-endian), the
// payload, then zero bytes up to `pad_to` in all.
RawFrame ethFrame(const MacAddress& dst, const MacAddress& src, std::uint16_t length_field,
                  std::span<const std::uint8_t> payload, std::size_t pad_to = 0);

}  // namespace ferrask::testsupport
