#pragma once
// Transit: a stand-alone raw-socket tool for scripts on Linux. It sends
// hand-made layer-2 frames out of one interface and reads raw frames back
// from every interface of the host. Nothing in the library builds it; it
// takes no part in board framing or forwarding.
//
// Two packet sockets (protocol ETH_P_ALL): the send socket bound to the
// interface, and an unbound receive socket that sees the frames of every
// interface, outgoing ones included. Both stay open for the object's life.
//
// Frame written by send, the system's frame:
//   offset 0  6 bytes  destination MAC (zero-filled to 6, or cut to 6)
//   offset 6  6 bytes  source MAC (the same)
//   offset 12 2 bytes  payload length, big-endian
//   offset 14 n bytes  payload

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

class Transit {
public:
    // The packet-socket protocol number for "every protocol".
    static constexpr int ETH_P_ALL = 3;
    // The longest frame receive() reads; the rest of a longer one is lost.
    static constexpr std::size_t RECV_LIMIT = 4096;

    // What the system reports with a received frame.
    struct Sender {
        std::string interface;   // name of the interface it came through
        std::uint16_t protocol;  // ethertype, host order
        std::uint8_t pkttype;    // PACKET_HOST, PACKET_OUTGOING, ...
        std::uint16_t hatype;    // ARPHRD_ETHER, ...
        Bytes address;           // the hardware address
    };
    struct Received {
        Bytes addresses;  // bytes 0-11 (fewer for a shorter frame)
        Bytes type;       // bytes 12-13, raw
        Bytes payload;    // byte 14 on
        Sender sender;
    };

    // Opens both sockets and binds the send socket to `net_interface`.
    // Raises ConnectionError "[Errno N] ..." without the right to open packet
    // sockets or when the interface does not exist.
    explicit Transit(std::string net_interface);
    Transit(const Transit&) = delete;
    Transit& operator=(const Transit&) = delete;

    const std::string& net_interface() const { return net_interface_; }

    // Sends one frame in one write. An empty payload sends nothing. A
    // payload over 65535 bytes raises OverflowError; a frame the interface
    // refuses raises ConnectionError.
    void send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::span<const std::uint8_t> payload);

    // The next frame seen on any interface, whatever its addresses and type,
    // cut to RECV_LIMIT bytes. `timeout` none waits for ever; else nothing
    // comes back once that many seconds passed without a frame.
    std::optional<Received> receive(std::optional<double> timeout = std::nullopt);

private:
    std::string net_interface_;
    net::Fd send_;
    net::Fd recv_;
};

}  // namespace ferrask::infrastructure
