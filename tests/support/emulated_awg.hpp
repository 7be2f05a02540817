#pragma once
// An emulated AWG board on UDP loopback. It decodes every datagram with its
// own decoder (written from the board's packet layouts, not with the
// library's builders), rebuilds each channel's and bank's SRAM and jump
// table from the upload packets, keeps the parameter fields, run registers,
// resets and DDS tables it was sent, answers register readbacks with a reply
// in the register module's layout, and writes one transcript line per
// datagram.
//
//   EmulatedAwgBoard board(addr.board_ip, {.version = "v4"});
//   ... a belvane uploads and starts channel 0 ...
//   board.waitForHandled(n, 0.5);
//   board.sramImage(0)           // the image as uploaded (after the prefix)
//   board.jumpTable(0)           // counters and entries
//   board.runRegister(0)->start
//
// Packet kinds are told apart by length: SRAM pages 2 + page_size, jump
// table 594 / 578, parameter 80, DDS table 962, FIR 294, IIR section 14,
// synchronisation 58, register packets 64. Anything else is "unknown".
//
// Upload header: bits 0..10 page or entry address; on "v5" bit 12 the bank
// (ping-pong), bits 13..15 channel mod 8, bit 11 channel div 8; on other
// versions bit 13 the bank and bits 14..15 the channel.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulated_board.hpp"

namespace ferrask::testsupport {

struct EmulatedAwgSettings {
    std::string version = "v4";
    // Register readback replies are 72 bytes (70 on "v3") when true, 70
    // bytes otherwise.
    bool udp = true;
    std::size_t page_size = 1024;
    // Value the readback reply carries in its BUILD byte.
    std::uint8_t build = 0x5A;
};

struct AwgIirSection {
    std::int32_t b0 = 0, b1 = 0, a1 = 0;  // 28 fraction bits
    bool operator==(const AwgIirSection&) const = default;
};

struct AwgDdsRecord {
    std::uint32_t phase = 0;  // 24-bit phase word
    std::uint32_t frequency = 0;
    std::uint8_t entry = 0;
    bool operator==(const AwgDdsRecord&) const = default;
};

struct AwgIdelayCommand {
    int mode = 0;
    std::uint32_t cnt = 0;
    int width = 0;
    int download = 0;
    std::uint32_t test_cnt = 0;
};

struct AwgRunRegister {
    std::uint8_t start = 0;  // ping_pong << 7 | keep_mode << 5 | mode
    std::uint8_t marker = 0;
    std::uint16_t numcycles = 0;
    std::uint16_t numdelay = 0;
    std::uint32_t trigger = 0;  // 24-bit SRAM trigger address
    std::uint16_t startdelay = 0;
    std::array<std::uint32_t, 4> test_words{};
};

// The 50-byte filter overflow report a board sends: per channel (0..7) its
// flags (bit 0 IIR, bit 1 FIR) in bytes 0..7 and its count, 32-bit
// little-endian, from byte 8 on. For boards on other wires than UDP.
Bytes awgOverflowReport(const std::array<std::uint8_t, 8>& flags, const std::array<std::uint32_t, 8>& counts = {});

class EmulatedAwgBoard : public EmulatedBoard {
public:
    static constexpr std::size_t kPrefix = 1024;
    static constexpr std::size_t kPages = 2048;  // per channel and bank
    static constexpr std::size_t kEntries = 2048;

    explicit EmulatedAwgBoard(std::string ip, EmulatedAwgSettings settings = {});
    ~EmulatedAwgBoard();

    // Silent: records and decodes, answers nothing.
    void setSilent(bool silent);
    // Replies wait this long before they go out.
    void setReplyDelay(double seconds);

    // Waits until `n` datagrams have been decoded (not only received).
    bool waitForHandled(std::size_t n, double timeout_s) const;
    std::size_t handled() const;

    // SRAM memory of a channel and bank, from page 0 to the highest page
    // written (pages never written read as zero); empty when none was.
    Bytes sram(int channel, int bank = 0) const;
    // The same from the image's first byte on (past the 1024-byte prefix).
    Bytes sramImage(int channel, int bank = 0) const;
    // 16 counter bytes and the entries up to the highest written; empty when
    // no jump table came.
    Bytes jumpTable(int channel, int bank = 0) const;
    // Page numbers, in arrival order, of a channel and bank's SRAM packets.
    std::vector<int> pagesWritten(int channel, int bank = 0) const;

    std::optional<AwgRunRegister> runRegister(int channel) const;
    std::vector<int> resets() const;  // channels, in arrival order
    // Parameter fields written, by field offset (the width the board gives
    // that field), per channel.
    std::map<int, std::uint64_t> parameters(int channel) const;
    std::size_t readbacks() const;
    // Last DDS table packet of a channel, without its channel bytes.
    std::optional<Bytes> ddsTable(int channel) const;
    // Its first `n` records, decoded.
    std::vector<AwgDdsRecord> ddsRecords(int channel, std::size_t n) const;
    // The 73 FIR slots of a channel's last FIR packet (signed, 20 fraction
    // bits); nothing when none came.
    std::optional<std::vector<std::int32_t>> firSlots(int channel) const;
    std::optional<AwgIirSection> iirSection(int channel, int section) const;
    std::array<std::uint8_t, 4> udpAddress() const;
    std::array<std::uint8_t, 4> adelayValues() const;
    std::vector<AwgIdelayCommand> idelays() const;
    // Detection modes of the synchronisation packets, in arrival order.
    std::vector<int> syncModes() const;

    // Sends a filter overflow report to the host that last sent a datagram:
    // per channel (0..7) its flags (bit 0 IIR, bit 1 FIR) and count. False
    // when no host has been heard from.
    bool sendOverflowReport(const std::array<std::uint8_t, 8>& flags, const std::array<std::uint32_t, 8>& counts = {});

    std::vector<std::string> transcript() const;

private:
    struct Memory {
        Bytes sram;  // kPages * page_size, allocated on first write
        std::size_t sram_top = 0;  // one past the highest page written
        std::vector<int> pages;
        Bytes counters;  // 16 bytes once written
        Bytes entries;   // kEntries * 9
        std::size_t entry_top = 0;
    };

    std::vector<BoardReply> handle(const ReceivedDatagram& d);
    std::string upload(const Bytes& p, bool sram);
    std::string registerPacket(const Bytes& p, std::vector<BoardReply>& replies);
    std::string parameterPacket(const Bytes& p, std::vector<BoardReply>& replies);
    Bytes readbackReply();
    Bytes syncReply() const;
    Memory& memory(int channel, int bank);

    EmulatedAwgSettings settings_;
    mutable std::mutex state_mu_;
    mutable std::condition_variable state_cv_;
    std::size_t handled_ = 0;
    bool silent_ = false;
    double delay_ = 0;
    std::map<std::pair<int, int>, Memory> memories_;
    std::map<int, AwgRunRegister> runs_;
    std::vector<int> resets_;
    std::map<int, std::map<int, std::uint64_t>> parameters_;
    std::size_t readbacks_ = 0;
    std::map<int, Bytes> dds_;
    std::map<int, std::vector<std::int32_t>> fir_;
    std::map<std::pair<int, int>, AwgIirSection> iir_;
    std::vector<AwgIdelayCommand> idelays_;
    std::vector<int> sync_modes_;
    std::optional<std::pair<std::string, std::uint16_t>> host_;
    std::uint16_t replies_sent_ = 0;
    std::array<std::uint8_t, 4> udp_ip_{};
    std::array<std::uint8_t, 4> adelay_{};
    std::vector<std::string> transcript_;
};

}  // namespace ferrask::testsupport
