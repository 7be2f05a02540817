#pragma once
// An emulated ADC board. It decodes what it receives with its own code
// (written from the board's packet layouts, not with the library's
// builders), keeps per channel what the host programmed, and answers as an
// ADC board does.
//
// Front ends:
//   UDP           EmulatedAdcBoard(ip, settings): requests and answers are
//                 datagrams on (ip, 10000).
//   raw Ethernet  EmulatedAdcBoard(AdcFrames{&peer, host_mac}, settings):
//                 requests are frames from host_mac to the peer end's MAC,
//                 the length field giving the payload length; answers go
//                 back the same way. Readback replies are 70 bytes here.
//   "v9"          EmulatedAdcBoard(ip, AdcFrames{&peer, host_mac}, settings):
//                 requests and readback and raw answers over UDP; average and
//                 demodulation results as IPv4/UDP frames on the wire, from
//                 the peer end's MAC (UDP length = payload + 8).
//
//   EmulatedAdcBoard adc(addr.board_ip, {.version = "v5", .period = 4});
//   adc.setTrace(0, samples);          // what channel 0 "sees"
//   ... a pellora runs raw_mode / avg_mode / demodulation_mode ...
//   adc.mixTable(2, 1)                 // channel 2's table 1, reassembled
//   adc.control(2)->mode               // last control packet of channel 2
//
// Requests are told apart by length (a "v5" board reads a 2-byte channel word
// in front of the control packet, the window table and the readback request;
// the feedback table has one on every version):
//   56 reset or readback (58 readback on "v5"), 69/71 control packet,
//   800/802 window table, 322 feedback table, 1026 mix-table packet.
// Boards of other versions carry no channel in control packets, window
// tables and mix-table numbers: those count as channel 0.
//
// Answers:
//   readback   70 bytes of status, or 72 when `udp` (the datagram's two extra
//              bytes are zero); the fields come from `status`.
//   raw mode   ceil(8 x width_ns x rate x 2 / 1280) packets of 80 frames of 8
//              interleaved channels from the configured traces (zero past
//              their end); on "v5" each behind a 2-byte sequence number.
//   average    ceil(width_ns x rate x 2 / 1024) packets of 512 samples of the
//              channel's trace (the "v5" channel word picks it), numbered on
//              "v5" alike. width_ns = width in periods x `period`.
//   demodulation: M result packets, one per trigger, fired by fire() or, with
//              `self_trigger`, once channels 0..5 are programmed ("v5": each
//              of them sent a demodulation control packet; other versions:
//              six such packets) since the last firing.
// Delivery of raw, average and demodulation packets follows setDelivery():
// in order, shuffled (reversed), with the first packet duplicated at the
// end, with the second packet sent twice in a row (0, 1, 1, 2, ...), behind
// a stray of an earlier capture (the second packet's number, every sample
// -1), with the last or the first packet dropped, or with neighbours
// swapped (0 and 1, 2 and 3, ...). Raw and average packets are numbered
// from setSequenceStart() (0 by default) on, wrapping past 65535; the trigger
// counter that shapes demodulation values runs on from capture to capture,
// from setTriggerNumber() on.
//
// Demodulation model. Channel c sees the tone a_c cos(2 pi f_c t + p_c) (t in
// ns from the trigger, a in ADC codes). Window w of channel c opens at
// (start delay + window delay) x period ns after the trigger and is
// length x period ns long. The value for frequency slot f is
//   I = round( sum_k s(t_k) I_f[k] / (127 K) ),  Q likewise with Q_f,
// over the K = min(samples in the window, 12288) samples t_k = open + k / rate,
// clipped to int16. The table is zero past what the host uploaded, so a tone
// matching a table of T pairs gives about a/2 x min(T, K) / K at the tone's
// phase (a/2 when the table spans the window). Windows are the first wid_count non-empty
// entries of the channel's window table. A "v5" packet is a 2-byte head
// (random bytes: the host skips it), W x 16 x 8 pairs (I, Q) with windows
// slowest and channels fastest, and 64 zero bytes; other versions send 20 frequency slots of channel 0 per
// window (80 bytes) and 4 zero bytes (8 on "v9").

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulated_board.hpp"
#include "test_wire.hpp"

namespace ferrask::testsupport {

struct AdcStatusFields {
    std::array<std::uint8_t, 4> udp_ip{192, 0, 2, 10};
    std::uint16_t trigger_cnt = 0;
    std::uint8_t build = 0x21;
    std::uint8_t sync_fail = 0;
    std::uint16_t fail_time = 0;
    std::uint16_t cnt_value_out = 0;
    std::array<std::uint16_t, 4> mem_out_cnt{};
    std::uint32_t led_shin_cnt = 0;
};

struct AdcTone {
    double amplitude = 0;  // ADC codes
    double freq_ghz = 0;
    double phase = 0;      // rad
    double phase_per_trigger = 0;  // rad added for each trigger number, so triggers differ
};

struct EmulatedAdcSettings {
    std::string version = "v7";
    bool udp = true;             // 72-byte readback replies
    double sampling_rate = 2.56;  // GHz
    double period = 4.0;          // ns per clock period
    bool self_trigger = true;
    AdcStatusFields status;
};

// The board's end of a wire and the MAC of the host end it talks to.
struct AdcFrames {
    WirePeer* peer = nullptr;
    MacAddress host_mac{};
};

enum class AdcDelivery { InOrder, Shuffled, Duplicated, Repeated, BehindStray, Dropped, DroppedFirst, Swapped };

// A control packet as the board read it.
struct AdcControl {
    std::uint8_t mode = 0;
    std::uint16_t start_delay = 0;
    std::uint8_t n = 0;
    std::uint16_t trig_count = 0;
    std::uint16_t width = 0;
    std::uint32_t M = 0;
    std::uint8_t wid_count = 0;
    std::uint8_t readout_delay = 0;
    std::uint8_t feedback = 0;
    std::uint8_t feedback_id = 0;
    std::uint16_t test_feedback = 0;
    std::uint16_t test_cnt = 0;
    Bytes bytes;  // the 69 bytes
};

class EmulatedAdcBoard {
public:
    explicit EmulatedAdcBoard(std::string ip, EmulatedAdcSettings settings = {});
    // Raw Ethernet front end (readback replies of 70 bytes).
    EmulatedAdcBoard(AdcFrames wire, EmulatedAdcSettings settings);
    // UDP requests; average and demodulation results as frames on `results`.
    EmulatedAdcBoard(std::string ip, AdcFrames results, EmulatedAdcSettings settings);
    ~EmulatedAdcBoard();
    EmulatedAdcBoard(const EmulatedAdcBoard&) = delete;
    EmulatedAdcBoard& operator=(const EmulatedAdcBoard&) = delete;

    void setTrace(int channel, std::vector<std::int16_t> samples);
    void setTone(int channel, AdcTone tone);
    void setDelivery(AdcDelivery mode);
    void setSequenceStart(std::uint16_t first);
    void setTriggerNumber(std::uint16_t next);
    void setStatus(AdcStatusFields status);
    // Readbacks and results go unanswered.
    void setSilent(bool silent);
    // The next `n` readback requests go unanswered.
    void dropReadbacks(std::size_t n);

    // Sends M demodulation result packets to the last host that spoke.
    void fire(std::uint32_t M);

    // Waits until `n` requests have been decoded (not only received).
    bool waitForCount(std::size_t n, double timeout_s) const;
    // Every request in arrival order (from_ip empty for frames).
    std::vector<ReceivedDatagram> received() const;
    // Their bytes only.
    std::vector<Bytes> requests() const;

    // Reassembled table bytes of a channel's frequency slot (24 x 1024,
    // zero where no packet came); nothing when none of its packets came.
    std::optional<Bytes> mixTable(int channel, int slot) const;
    // Packet numbers of mix-table packets in arrival order (all channels).
    std::vector<std::uint16_t> mixPackets() const;
    std::optional<Bytes> windowTable(int channel) const;  // 800 bytes
    std::optional<Bytes> feedback(int channel) const;     // 320 bytes
    std::optional<AdcControl> control(int channel) const;
    std::size_t readbacks() const;
    std::size_t resets() const;
    // One line per request, e.g. "mix ch3 slot1 pkt7", "window ch2",
    // "control ch2 mode5", "feedback ch0", "readback", "reset".
    std::vector<std::string> transcript() const;
    // The demodulation packet of one trigger as the board would send it now.
    Bytes demodulationPacket(std::uint16_t trigger) const;

private:
    // An answer; `bulk` marks average and demodulation results, which a
    // "v9" board sends through its result path.
    struct Answer {
        Bytes data;
        bool bulk = false;
    };
    std::vector<Answer> handle(const ReceivedDatagram& d);
    std::vector<BoardReply> answerUdp(const ReceivedDatagram& d);
    void sendFrame(const Bytes& payload, bool as_datagram);
    void runWire(std::stop_token stop);
    Bytes statusReply() const;
    void sampleResults(bool raw, int channel, const AdcControl& c, std::vector<Answer>& out) const;
    Bytes demodulationPacketLocked(std::uint16_t trigger) const;
    std::vector<double> demodulate(int channel, int slot, const std::vector<std::pair<std::uint32_t, std::uint16_t>>& windows,
                                   std::uint16_t trigger) const;
    void deliver(std::vector<Bytes>& packets) const;
    // Head bytes of a "v5" demodulation packet.
    std::uint16_t randomHead() const;

    EmulatedAdcSettings settings_;
    bool v5_;
    mutable std::mutex mu_;
    mutable std::condition_variable handled_cv_;
    std::size_t handled_ = 0;
    std::map<int, std::vector<std::int16_t>> traces_;
    std::map<int, AdcTone> tones_;
    AdcDelivery delivery_ = AdcDelivery::InOrder;
    bool silent_ = false;
    std::size_t drop_readbacks_ = 0;
    std::map<std::pair<int, int>, Bytes> mix_;
    std::vector<std::uint16_t> mix_packets_;
    std::map<int, Bytes> windows_;
    std::map<int, Bytes> feedback_;
    std::map<int, AdcControl> control_;
    std::size_t readbacks_ = 0;
    std::size_t resets_ = 0;
    std::vector<std::string> transcript_;
    std::set<int> programmed_;
    std::size_t demod_controls_ = 0;
    std::string host_ip_;
    std::uint16_t host_port_ = 0;
    std::uint16_t trigger_counter_ = 0;
    std::uint16_t sequence_start_ = 0;
    mutable std::mt19937 head_random_{0x5eed};
    std::vector<ReceivedDatagram> records_;
    std::optional<AdcFrames> wire_;
    bool frames_only_ = false;
    // Last: their threads start once the state exists.
    std::unique_ptr<EmulatedBoard> udp_;
    std::jthread wire_thread_;
};

// Configures board `name` as an ADC board of `version` over UDP ("krenwith")
// at pair.board_ip, the host on pair.host_ip:host_port. On "v5" the board
// also gets `samplerate_hz` and a 4-ns clock period.
void configureUdpAdc(const std::string& name, const LoopbackPair& pair, const std::string& version,
                     std::int64_t host_port, double samplerate_hz = 2.56e9);

}  // namespace ferrask::testsupport
