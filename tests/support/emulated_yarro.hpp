#pragma once
// An emulated slow-DAC board on UDP loopback, grown from EmulatedBoard.
//
// It decodes what the host sends with its own code (not the library's),
// keeps the board's state and answers readback requests:
//
//   current hardware
//     17 bytes   register packet: channel, mode, bias code, trigger count ->
//                that channel's state
//     7 bytes    reset/readback: a reset flag clears every channel; readback
//                mode 1 is answered with the 70-byte reply
//     769 bytes  memory packet: a tag byte and 768 table bytes; a run of
//                memory packets is one table, rebuilt as operation words
//   hardware 1.0 (Hardware::V1)
//     86 bytes   register packet of all eight channels, with the readback,
//                delay, cycle count and reset fields of the board
//     769 bytes  memory packets as above (tag = start address)
//
// Reply: byte 0 the version, bytes 1..4 the count (little-endian), the rest
// zero, 70 bytes. Settings make the board silent, late, answer only from the
// n-th readback request on, or answer each request twice.
//
// Every datagram is recorded and classified in arrival order (packets()).
// All accessors are safe while the board's thread runs.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/emulated_board.hpp"

namespace ferrask::testsupport {

struct YarroChannelState {
    std::int64_t mode = 0;
    std::int64_t bias = 0;           // signed code as the 3-byte field holds it
    std::int64_t trigger_times = 0;  // current hardware only
    bool operator==(const YarroChannelState&) const = default;
};

// One operation word of a memory table.
struct YarroWord {
    int op = 0;
    std::uint32_t value = 0;  // the 20-bit field as sent
    // The field read as a signed 20-bit code (channel words).
    std::int64_t code() const { return (value & 0x80000) ? std::int64_t(value) - 0x100000 : std::int64_t(value); }
    bool operator==(const YarroWord&) const = default;
};

enum class YarroPacketKind { Register, ResetReadback, Memory, RegisterV1, Other };

struct YarroPacket {
    YarroPacketKind kind = YarroPacketKind::Other;
    Bytes data;
};

// The board-wide fields of the hardware-1.0 register packet, as last received.
struct YarroV1Fields {
    std::int64_t readback = 0;
    std::int64_t adrmem = 0;
    std::int64_t delay = 0;
    std::int64_t cycles = 0;
    std::int64_t reset = 0;
};

enum class YarroHardware { Current, V1 };

struct YarroSettings {
    YarroHardware hardware = YarroHardware::Current;
    std::uint8_t version = 3;
    std::uint32_t count = 10;
    bool silent = false;          // answers no readback request
    std::size_t answer_from = 0;  // answers readback requests from this index (0-based) on
    double reply_delay_s = 0;     // each reply this late
    bool duplicate = false;       // each reply sent twice
};

class EmulatedYarro {
public:
    using Hardware = YarroHardware;
    using Settings = YarroSettings;

    static constexpr std::size_t kReplyLen = 70;

    explicit EmulatedYarro(std::string ip, Settings settings = {});
    ~EmulatedYarro();
    EmulatedYarro(const EmulatedYarro&) = delete;
    EmulatedYarro& operator=(const EmulatedYarro&) = delete;

    // From the next datagram on.
    void setSettings(Settings settings);

    std::vector<YarroPacket> packets() const;
    std::size_t count() const;
    // Waits until `n` datagrams have been decoded or `timeout_s` passed.
    bool waitForCount(std::size_t n, double timeout_s) const;
    // True when `n` datagrams arrive within `timeout_s` and no further one
    // in the `settle_s` after.
    bool settlesAt(std::size_t n, double timeout_s = 0.5, double settle_s = 0.1) const;

    // Channels 1..8 at index 0..7.
    std::array<YarroChannelState, 8> channels() const;
    // The last table uploaded: its words up to and including FINAL (all of
    // them when there is no FINAL), its tag byte and its packet count.
    std::vector<YarroWord> program() const;
    std::uint8_t memoryTag() const;
    std::size_t memoryPackets() const;
    YarroV1Fields v1Fields() const;
    std::size_t readbackRequests() const;
    std::size_t resets() const;

    EmulatedBoard& board() { return *board_; }
    // The reply the board sends for the given version and count.
    static Bytes reply(std::uint8_t version, std::uint32_t count);

private:
    std::vector<BoardReply> handle(const ReceivedDatagram& d);
    std::vector<BoardReply> answer();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Settings settings_;
    std::vector<YarroPacket> packets_;
    std::array<YarroChannelState, 8> channels_{};
    Bytes memory_;
    std::uint8_t tag_ = 0;
    std::size_t memory_packets_ = 0;
    YarroV1Fields v1_;
    std::size_t readbacks_ = 0;
    std::size_t resets_ = 0;
    std::unique_ptr<EmulatedBoard> board_;  // last: its thread calls handle()
};

// Configures board `name` as a slow-DAC board on the UDP transport: board
// at (pair.board_ip, 10000), host socket at (pair.host_ip, host_port),
// platform version `version`.
void configureUdpYarro(const std::string& name, const LoopbackPair& pair, const std::string& version = "v4",
                       std::int64_t host_port = 5080);

}  // namespace ferrask::testsupport
