/*
 * Emulates an ADC board over UDP, raw Ethernet frames or UDP control with results on a wire. Both
 * inputs end in handle(), which tells messages apart by length and leading bytes, stores the
 * tables they carry and returns the answers; answerUdp() and runWire() then choose the way out.
 * Demodulated results are computed from the stored control, window and mix tables and a test's
 * tones, so those must be in place before fire() or the self-trigger. Shared state is guarded by
 * mu_, and methods ending in Locked expect it held.
 */
#include "emulated_adc.hpp"

#include <ferrask/platform/config.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ferrask::testsupport {

namespace {

constexpr std::size_t kTableBytes = 24 * 1024;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Keeps the low 16 bits, so -1 is written as FF FF and a running number wraps from 65535 to 0.
void putBe16(Bytes& out, std::int64_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
}
// Overwrites bytes that must already exist. The order is the reverse of putBe16: 0x1234 at 48 puts
// 34 at 48 and 12 at 49.
void putLe(Bytes& out, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `p` must point at 69 readable bytes, past the v5 channel word. The raw bytes are kept too, so a
// test can look at the ones that are not decoded here.
AdcControl readControl(const std::uint8_t* p) {
    AdcControl c;
    c.bytes.assign(p, p + 69);
    c.mode = p[0];
    c.start_delay = be16(p + 1);
    c.n = p[3];
    c.trig_count = be16(p + 4);
    c.width = be16(p + 6);
    c.M = be32(p + 8);
    c.wid_count = p[12];
    c.readout_delay = p[13];
    c.feedback = p[28];
    c.feedback_id = p[29];
    c.test_feedback = be16(p + 30);
    c.test_cnt = be16(p + 32);
    return c;
}

}  // namespace

// Without a wire end, bulk results go back as ordinary UDP replies.
EmulatedAdcBoard::EmulatedAdcBoard(std::string ip, EmulatedAdcSettings settings)
    : settings_(std::move(settings)), v5_(settings_.version == "v5") {
    udp_ = std::make_unique<EmulatedBoard>(std::move(ip),
                                           [this](const ReceivedDatagram& d, std::size_t) { return answerUdp(d); });
}

// Frames only: clearing settings_.udp selects the 70-byte status reply. The thread starts last,
// once the checks have passed and the members it reads are set.
EmulatedAdcBoard::EmulatedAdcBoard(AdcFrames wire, EmulatedAdcSettings settings)
    : settings_(std::move(settings)), v5_(settings_.version == "v5"), wire_(wire), frames_only_(true) {
    if (!wire.peer) throw std::invalid_argument("the emulated ADC board needs a wire end");
    settings_.udp = false;
    wire_thread_ = std::jthread([this](std::stop_token stop) { runWire(stop); });
}

// Requests, status and raw samples use UDP, while bulk results leave on the wire as UDP datagrams
// inside Ethernet frames. No wire thread runs, since nothing is read from that end.
EmulatedAdcBoard::EmulatedAdcBoard(std::string ip, AdcFrames results, EmulatedAdcSettings settings)
    : settings_(std::move(settings)), v5_(settings_.version == "v5"), wire_(results) {
    if (!results.peer) throw std::invalid_argument("the emulated ADC board needs a wire end");
    udp_ = std::make_unique<EmulatedBoard>(std::move(ip),
                                           [this](const ReceivedDatagram& d, std::size_t) { return answerUdp(d); });
}

// Both sources of messages are stopped while the tables and the mutex still exist. The wire thread
// notices the request after its current wait of at most 20 ms for a frame.
EmulatedAdcBoard::~EmulatedAdcBoard() {
    if (udp_) udp_->stop();
    if (wire_thread_.joinable()) {
        wire_thread_.request_stop();
        wire_thread_.join();
    }
}

std::vector<ReceivedDatagram> EmulatedAdcBoard::received() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<Bytes> EmulatedAdcBoard::requests() const {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.data);
    return out;
}

// Changes the process-wide configuration in place and replaces a board entry of the same name. The
// sample rate is used for v5 only and ignored for other versions.
void configureUdpAdc(const std::string& name, const LoopbackPair& pair, const std::string& version,
                     std::int64_t host_port, double samplerate_hz) {
    auto& cfg = platform::config();
    cfg.version = version;
    cfg.ospel_ip = pair.host_ip;
    platform::BoardSettings s;
    s.socket_type = "krenwith";
    s.ip = pair.board_ip;
    s.port = host_port;
    s.net_iface_ip = pair.host_ip;
    if (version == "v5") {
        s.samplerate = samplerate_hz;
        s.period = 4.0;
    }
    cfg.boards[name] = s;
}

std::vector<BoardReply> EmulatedAdcBoard::answerUdp(const ReceivedDatagram& d) {
    std::vector<BoardReply> replies;
    // Bulk frames are sent at once, inside the loop, so they leave before the replies that are
    // only collected here for the UDP side to send.
    for (Answer& a : handle(d)) {
        if (a.bulk && wire_)
            sendFrame(a.data, true);
        else
            replies.push_back({std::move(a.data)});
    }
    return replies;
}

// Needs a wire end. The frame starts with the host's address as destination and the board's as
// source.
void EmulatedAdcBoard::sendFrame(const Bytes& payload, bool as_datagram) {
    const MacAddress& board = wire_->peer->end().mac;
    Bytes f(wire_->host_mac.begin(), wire_->host_mac.end());
    f.insert(f.end(), board.begin(), board.end());
    if (!as_datagram) {
        // Raw Ethernet: the length field is the payload's length.
        putBe16(f, static_cast<std::int64_t>(payload.size()));
    } else {
        // IPv4 (20 bytes, no options) and UDP (8 bytes) headers, checksums 0.
        f.insert(f.end(), {0x08, 0x00});
        // The header starts at byte 14, after two addresses and the type field; the checksum below
        // covers exactly its 20 bytes.
        const std::size_t ip_start = f.size();
        f.insert(f.end(), {0x45, 0x00});
        putBe16(f, static_cast<std::int64_t>(20 + 8 + payload.size()));
        f.insert(f.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 10, 192, 0, 2, 1});
        // IPv4 header checksum: the sum of ten 16-bit words, taken while the checksum field is
        // still zero, with carries folded back and the result complemented. For a payload of 1026
        // bytes the sum is 0x24D3A, which folds to 0x4D3C, so B2 C3 is stored.
        std::uint32_t sum = 0;
        for (std::size_t i = ip_start; i < ip_start + 20; i += 2) sum += be16(f.data() + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        f[ip_start + 10] = static_cast<std::uint8_t>(~sum >> 8);
        f[ip_start + 11] = static_cast<std::uint8_t>(~sum);
        putBe16(f, 10000);
        putBe16(f, 5000);
        putBe16(f, static_cast<std::int64_t>(8 + payload.size()));
        // A zero UDP checksum means "not computed" in IPv4, so a receiver does not check it.
        putBe16(f, 0);
    }
    f.insert(f.end(), payload.begin(), payload.end());
    wire_->peer->send(f);
}

void EmulatedAdcBoard::runWire(std::stop_token stop) {
    const MacAddress board = wire_->peer->end().mac;
    const MacAddress host = wire_->host_mac;
    // Accepts only frames from the host to this board. The size test comes first because both
    // addresses and the length field are read without further checks.
    const auto fromHost = [&](std::span<const std::uint8_t> f) {
        return f.size() >= 14 && std::equal(board.begin(), board.end(), f.begin()) &&
               std::equal(host.begin(), host.end(), f.begin() + 6);
    };
    while (!stop.stop_requested()) {
        // The short timeout keeps the loop returning to the stop check when the wire is quiet.
        const auto frame = wire_->peer->recvMatching(fromHost, std::chrono::milliseconds(20));
        if (!frame) continue;
        // The length field cuts off any padding, since handle() identifies messages by exact size.
        // A frame that claims more than it holds is dropped; an IPv4 type field, 0x0800, reads as
        // 2048 and so drops ordinary short IP frames.
        const std::size_t len = be16(frame->data() + 12);
        if (14 + len > frame->size()) continue;
        // from_ip stays empty, so handle() does not take a frame for a UDP host address.
        ReceivedDatagram d;
        d.data.assign(frame->begin() + 14, frame->begin() + static_cast<std::ptrdiff_t>(14 + len));
        for (const Answer& a : handle(d)) sendFrame(a.data, false);
    }
}

void EmulatedAdcBoard::setTrace(int channel, std::vector<std::int16_t> samples) {
    std::lock_guard lock(mu_);
    traces_[channel] = std::move(samples);
}
void EmulatedAdcBoard::setTone(int channel, AdcTone tone) {
    std::lock_guard lock(mu_);
    tones_[channel] = tone;
}
void EmulatedAdcBoard::setDelivery(AdcDelivery mode) {
    std::lock_guard lock(mu_);
    delivery_ = mode;
}
// Every batch of v5 samples starts again from this number; it does not run on from one batch to
// the next.
void EmulatedAdcBoard::setSequenceStart(std::uint16_t first) {
    std::lock_guard lock(mu_);
    sequence_start_ = first;
}
// The counter is shared by fire() and the self-trigger, and each demodulation packet moves it on
// by one.
void EmulatedAdcBoard::setTriggerNumber(std::uint16_t next) {
    std::lock_guard lock(mu_);
    trigger_counter_ = next;
}
void EmulatedAdcBoard::setStatus(AdcStatusFields status) {
    std::lock_guard lock(mu_);
    settings_.status = status;
}
void EmulatedAdcBoard::setSilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
}

// The next `n` readbacks are still recorded and counted, but get no answer.
void EmulatedAdcBoard::dropReadbacks(std::size_t n) {
    std::lock_guard lock(mu_);
    drop_readbacks_ = n;
}

// Called from handle() with mu_ held. The numeric fields are little-endian, unlike the samples,
// and the last one ends at byte 70, so both reply sizes hold them all.
Bytes EmulatedAdcBoard::statusReply() const {
    const AdcStatusFields& s = settings_.status;
    Bytes r(settings_.udp ? 72 : 70, 0);
    for (int i = 0; i < 4; ++i) r[34 + i] = s.udp_ip[3 - i];  // the host reads them reversed
    putLe(r, 48, s.trigger_cnt, 2);
    r[51] = s.build;
    r[52] = s.sync_fail;
    putLe(r, 53, s.fail_time, 2);
    putLe(r, 55, s.cnt_value_out, 2);
    for (int i = 0; i < 4; ++i) putLe(r, 58 + 2 * i, s.mem_out_cnt[i], 2);
    putLe(r, 66, s.led_shin_cnt, 4);
    return r;
}

// Counts all handled messages since construction, unknown ones included. Reaching `n` means that
// their effects are stored, not that their answers have been sent.
bool EmulatedAdcBoard::waitForCount(std::size_t n, double timeout_s) const {
    std::unique_lock lock(mu_);
    return handled_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return handled_ >= n; });
}

// Returns the answers in sending order, or none for a message that only stores something. Whatever
// arrives is recorded first, even if its size is unknown.
std::vector<EmulatedAdcBoard::Answer> EmulatedAdcBoard::handle(const ReceivedDatagram& d) {
    std::unique_lock lock(mu_);
    records_.push_back(d);
    // Counts the message on every return path, the early one of a silent board included. Being
    // declared after the lock, it is destroyed before the lock is released, so the count changes
    // under mu_.
    struct Handled {
        EmulatedAdcBoard& self;
        ~Handled() {
            ++self.handled_;
            self.handled_cv_.notify_all();
        }
    } handled{*this};
    // The latest UDP sender becomes the target of fire().
    if (!d.from_ip.empty()) {
        host_ip_ = d.from_ip;
        host_port_ = d.from_port;
    }
    const Bytes& p = d.data;
    std::vector<Answer> out;
    // On v5 most messages start with a two-byte word whose first byte is the channel, so sizes and
    // offsets shift by 2; other versions use channel 0 throughout.
    const std::size_t word = v5_ ? 2 : 0;
    const int channel = v5_ && p.size() >= 2 ? p[0] : 0;
    auto line = [&](std::string s) { transcript_.push_back(std::move(s)); };

    if (p.size() == 56 + word && (!v5_ || p[0] == 0) && p[word] == 0) {
        // The second byte only picks the transcript line; both kinds count as readbacks and get
        // the same status reply.
        ++readbacks_;
        line(p[word + 1] ? "readdata" : "readback");
        if (drop_readbacks_ > 0)
            --drop_readbacks_;
        else if (!silent_)
            out.push_back({statusReply()});
    } else if (p.size() == 56 && p[0] == 1) {
        // A reset is 56 bytes on v5 as well, without the channel word, and gets no answer.
        ++resets_;
        line("reset");
    } else if (p.size() == 69 + word) {
        const AdcControl c = readControl(p.data() + word);
        control_[channel] = c;
        line("control ch" + std::to_string(channel) + " mode" + std::to_string(c.mode));
        // Returns after the control has been stored, so a silent board still takes its settings
        // and fire() works with them.
        if (silent_) return out;
        // Modes 7 and 3 answer with samples at once, 7 for all eight channels and 3 for the
        // addressed one. Modes 5 and 1 wait for the full set of controls below.
        if (c.mode == 7 || c.mode == 3) {
            sampleResults(c.mode == 7, channel, c, out);
        } else if ((c.mode == 5 || c.mode == 1) && settings_.self_trigger) {
            // On v5 channels 0 to 5 must each have been programmed, in any order, and repeating
            // one does not help; on other versions the sixth control completes the set, whatever
            // came before.
            programmed_.insert(channel);
            ++demod_controls_;
            static constexpr std::array<int, 6> kFirstSix = {0, 1, 2, 3, 4, 5};
            const bool all = v5_ ? std::all_of(kFirstSix.begin(), kFirstSix.end(),
                                               [&](int ch) { return programmed_.count(ch) != 0; })
                                 : demod_controls_ >= 6;
            if (all) {
                // Cleared so that the next run needs a full set again. The number of packets is
                // the M of the control that completed this one.
                programmed_.clear();
                demod_controls_ = 0;
                std::vector<Bytes> packets;
                for (std::uint32_t m = 0; m < c.M; ++m) packets.push_back(demodulationPacketLocked(trigger_counter_++));
                deliver(packets);
                for (Bytes& b : packets) out.push_back({std::move(b), true});
            }
        }
    } else if (p.size() == 800 + word) {
        // Replaces the whole table: 100 entries of 8 bytes.
        windows_[channel].assign(p.begin() + static_cast<std::ptrdiff_t>(word), p.end());
        line("window ch" + std::to_string(channel));
    } else if (p.size() == 322) {
        feedback_[p[0]].assign(p.begin() + 2, p.end());
        line("feedback ch" + std::to_string(p[0]));
    } else if (p.size() == 1026) {
        // Bits 0 to 4 are the packet, bits 5 to 9 the slot and, on v5, bits 13 to 15 the channel.
        // 0x2043 is channel 1, slot 2, packet 3, which fills table bytes 3072 to 4095.
        const std::uint16_t number = be16(p.data());
        mix_packets_.push_back(number);
        const int ch = v5_ ? number >> 13 : 0;
        const int slot = (number >> 5) & 0x1F;
        const int pkt = number & 0x1F;
        Bytes& table = mix_[{ch, slot}];
        // The first packet creates the table filled with zeros, so parts that never arrive add
        // nothing to a result; later calls leave the size alone.
        table.resize(kTableBytes, 0);
        // The five-bit field can reach 31, past the end of the table; such packets are listed but
        // not copied.
        if (pkt < 24) std::copy(p.begin() + 2, p.end(), table.begin() + pkt * 1024);
        line("mix ch" + std::to_string(ch) + " slot" + std::to_string(slot) + " pkt" + std::to_string(pkt));
    } else {
        line("unknown " + std::to_string(p.size()));
    }
    return out;
}

// Called with mu_ held. Needs no trigger: the control message itself sets off the samples.
void EmulatedAdcBoard::sampleResults(bool raw, int channel, const AdcControl& c, std::vector<Answer>& out) const {
    const double width_ns = c.width * settings_.period;
    const double rate = settings_.sampling_rate;
    // A raw packet holds 80 frames of 8 channels, 1280 bytes; a single-channel one holds 512
    // samples, 1024 bytes. A width of 512 periods of 4 ns at one sample per ns gives 4
    // single-channel packets, or 25.6, rounded up to 26, raw ones. The last packet is always full
    // size.
    const std::size_t packets = static_cast<std::size_t>(
        std::ceil(raw ? 8 * width_ns * rate * 2 / 1280 : width_ns * rate * 2 / 1024));
    // A channel without a trace, or a time past the end of its trace, reads as zero.
    auto sample = [&](int ch, std::size_t t) -> std::int16_t {
        const auto it = traces_.find(ch);
        return it != traces_.end() && t < it->second.size() ? it->second[t] : 0;
    };
    std::vector<Bytes> packets_out;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes pkt;
        if (v5_) putBe16(pkt, static_cast<std::int64_t>(sequence_start_ + i));
        if (raw) {
            for (std::size_t f = 0; f < 80; ++f)
                for (int ch = 0; ch < 8; ++ch) putBe16(pkt, sample(ch, i * 80 + f));
        } else {
            for (std::size_t k = 0; k < 512; ++k) putBe16(pkt, sample(channel, i * 512 + k));
        }
        packets_out.push_back(std::move(pkt));
    }
    deliver(packets_out);
    // Only the single-channel packets are bulk, so raw samples stay UDP replies even when there is
    // a wire for results.
    for (Bytes& b : packets_out) out.push_back({std::move(b), !raw});
}

// Rearranges the batch in place before it is sent.
void EmulatedAdcBoard::deliver(std::vector<Bytes>& packets) const {
    // The cases below use the first or last packet without checking, so an empty batch must stop
    // here.
    if (packets.empty()) return;
    switch (delivery_) {
        case AdcDelivery::InOrder:
            break;
        case AdcDelivery::Shuffled:
            // A plain reversal, so the order is the same on each run.
            std::reverse(packets.begin(), packets.end());
            break;
        case AdcDelivery::Duplicated:
            // The copy of the first packet arrives last, after the rest of the batch.
            packets.push_back(packets.front());
            break;
        case AdcDelivery::Repeated:
            // Puts the copy right behind its original: A B C becomes A B B C.
            if (packets.size() > 1) packets.insert(packets.begin() + 2, packets[1]);
            break;
        case AdcDelivery::BehindStray:
            if (packets.size() > 1) {
                // Number and length of the second packet, samples of nobody's.
                Bytes stray(packets[1].size(), 0xFF);
                stray[0] = packets[1][0];
                stray[1] = packets[1][1];
                packets.insert(packets.begin(), std::move(stray));
            }
            break;
        case AdcDelivery::Dropped:
            packets.pop_back();
            break;
        case AdcDelivery::DroppedFirst:
            packets.erase(packets.begin());
            break;
        case AdcDelivery::Swapped:
            // Exchanges neighbours in pairs and leaves an odd last packet in place: A B C D E
            // becomes B A D C E.
            for (std::size_t i = 0; i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
            break;
    }
}

std::vector<double> EmulatedAdcBoard::demodulate(int channel, int slot,
                                                 const std::vector<std::pair<std::uint32_t, std::uint16_t>>& windows,
                                                 std::uint16_t trigger) const {
    std::vector<double> iq(2 * windows.size(), 0.0);
    const auto table = mix_.find({channel, slot});
    const auto tone = tones_.find(channel);
    const auto ctl = control_.find(channel);
    if (table == mix_.end() || tone == tones_.end() || ctl == control_.end()) return iq;
    const double rate = settings_.sampling_rate;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        // Start of the window in ns after the trigger. With a start delay of 10, a window at 5 and
        // a period of 4 ns, it opens at 60 ns.
        const double open = (ctl->second.start_delay + windows[w].first) * settings_.period;
        const auto samples = static_cast<std::size_t>(std::floor(windows[w].second * settings_.period * rate));
        // A window longer than the table is cut to its 12288 samples.
        const std::size_t k_end = std::min(samples, kTableBytes / 2);
        double si = 0, sq = 0;
        for (std::size_t k = 0; k < k_end; ++k) {
            const double t = open + static_cast<double>(k) / rate;
            // The phase grows with the trigger number, so a test can tell from the values which
            // trigger a packet belongs to.
            const double phase = tone->second.phase + tone->second.phase_per_trigger * trigger;
            const double s = tone->second.amplitude * std::cos(2 * std::numbers::pi * tone->second.freq_ghz * t + phase);
            // The table bytes are signed: 0xFF counts as -1, not 255.
            si += s * static_cast<std::int8_t>(table->second[2 * k]);
            sq += s * static_cast<std::int8_t>(table->second[2 * k + 1]);
        }
        const double scale = k_end ? 127.0 * static_cast<double>(k_end) : 1.0;
        // Clamped because the packet stores 16 bits, where a larger value would wrap and change
        // sign.
        iq[2 * w] = std::clamp(std::nearbyint(si / scale), -32768.0, 32767.0);
        iq[2 * w + 1] = std::clamp(std::nearbyint(sq / scale), -32768.0, 32767.0);
    }
    return iq;
}

// mu_ must be held; demodulationPacket() is the entry for callers without it.
Bytes EmulatedAdcBoard::demodulationPacketLocked(std::uint16_t trigger) const {
    // Windows per channel: the first wid_count non-empty entries of its table.
    auto windowsOf = [&](int ch) {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> w;
        const auto ctl = control_.find(ch);
        const auto table = windows_.find(ch);
        if (ctl == control_.end() || table == windows_.end()) return w;
        // Each entry has its start in the first four bytes and its length in the next two. Entries
        // of length 0 are skipped without using up the window count.
        for (std::size_t e = 0; e < 100 && w.size() < ctl->second.wid_count; ++e) {
            const std::uint16_t len = be16(table->second.data() + 8 * e + 4);
            if (len) w.emplace_back(be32(table->second.data() + 8 * e), len);
        }
        return w;
    };
    // Channel 0 sets the number of windows for the whole packet. Channels with fewer are filled
    // with zeros, and further windows of the others are left out.
    const std::size_t W = control_.count(0) ? control_.at(0).wid_count : 0;
    Bytes pkt;
    if (v5_) {
        putBe16(pkt, randomHead());
        std::vector<std::vector<std::vector<double>>> values(8, std::vector<std::vector<double>>(16));
        for (int c = 0; c < 8; ++c) {
            const auto w = windowsOf(c);
            for (int f = 0; f < 16; ++f) values[c][f] = demodulate(c, f, w, trigger);
        }
        for (std::size_t w = 0; w < W; ++w)
            for (int f = 0; f < 16; ++f)
                for (int c = 0; c < 8; ++c) {
                    const auto& v = values[c][f];
                    putBe16(pkt, 2 * w + 1 < v.size() ? static_cast<std::int64_t>(v[2 * w]) : 0);
                    putBe16(pkt, 2 * w + 1 < v.size() ? static_cast<std::int64_t>(v[2 * w + 1]) : 0);
                }
        pkt.resize(pkt.size() + 64, 0);
    } else {
        const auto w0 = windowsOf(0);
        std::vector<std::vector<double>> values(20);
        for (int f = 0; f < 20; ++f) values[f] = demodulate(0, f, w0, trigger);
        // The same order without channels: one window takes 80 bytes, so the packet has 88 on v9
        // and 84 otherwise.
        for (std::size_t w = 0; w < W; ++w)
            for (int f = 0; f < 20; ++f) {
                const auto& v = values[f];
                putBe16(pkt, 2 * w + 1 < v.size() ? static_cast<std::int64_t>(v[2 * w]) : 0);
                putBe16(pkt, 2 * w + 1 < v.size() ? static_cast<std::int64_t>(v[2 * w + 1]) : 0);
            }
        pkt.resize(pkt.size() + (settings_.version == "v9" ? 8 : 4), 0);
    }
    return pkt;
}

std::uint16_t EmulatedAdcBoard::randomHead() const {
    return static_cast<std::uint16_t>(head_random_() & 0xFFFF);
}

// Builds the packet for a given trigger without moving the trigger counter, so a test can work out
// what to expect. On v5 the first two bytes are random and differ from the packet sent.
Bytes EmulatedAdcBoard::demodulationPacket(std::uint16_t trigger) const {
    std::lock_guard lock(mu_);
    return demodulationPacketLocked(trigger);
}

// Triggers the board M times; the numbering goes on from earlier triggers.
void EmulatedAdcBoard::fire(std::uint32_t M) {
    std::vector<Bytes> packets;
    std::string ip;
    std::uint16_t port;
    {
        std::lock_guard lock(mu_);
        // A frames-only board needs no UDP address, since its target is fixed by the wire. The
        // other two kinds must have received a message first, even when results leave on a wire.
        if (host_ip_.empty() && !frames_only_) throw std::runtime_error("no host has spoken to the emulated ADC board yet");
        for (std::uint32_t m = 0; m < M; ++m) packets.push_back(demodulationPacketLocked(trigger_counter_++));
        deliver(packets);
        ip = host_ip_;
        port = host_port_;
    }
    // Sending happens after mu_ is released, so the socket or the wire does not hold up handle().
    for (const Bytes& p : packets) {
        if (wire_)
            sendFrame(p, !frames_only_);
        else
            udp_->sendTo(ip, port, p);
    }
}

// A copy of the table, or nothing if no mix packet for this slot has arrived. Parts not received
// read as zeros, so a table that is present need not be complete.
std::optional<Bytes> EmulatedAdcBoard::mixTable(int channel, int slot) const {
    std::lock_guard lock(mu_);
    const auto it = mix_.find({channel, slot});
    if (it == mix_.end()) return std::nullopt;
    return it->second;
}
// Packet numbers in order of arrival, repeats included, which shows what the assembled tables
// hide.
std::vector<std::uint16_t> EmulatedAdcBoard::mixPackets() const {
    std::lock_guard lock(mu_);
    return mix_packets_;
}
std::optional<Bytes> EmulatedAdcBoard::windowTable(int channel) const {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(channel);
    return it == windows_.end() ? std::nullopt : std::optional<Bytes>(it->second);
}
std::optional<Bytes> EmulatedAdcBoard::feedback(int channel) const {
    std::lock_guard lock(mu_);
    const auto it = feedback_.find(channel);
    return it == feedback_.end() ? std::nullopt : std::optional<Bytes>(it->second);
}
// The last control received for the channel, also when the board was silent.
std::optional<AdcControl> EmulatedAdcBoard::control(int channel) const {
    std::lock_guard lock(mu_);
    const auto it = control_.find(channel);
    return it == control_.end() ? std::nullopt : std::optional<AdcControl>(it->second);
}
std::size_t EmulatedAdcBoard::readbacks() const {
    std::lock_guard lock(mu_);
    return readbacks_;
}
std::size_t EmulatedAdcBoard::resets() const {
    std::lock_guard lock(mu_);
    return resets_;
}
// One line per handled message in order of arrival, for checking the sequence in which a host
// programs the board.
std::vector<std::string> EmulatedAdcBoard::transcript() const {
    std::lock_guard lock(mu_);
    return transcript_;
}

}  // namespace ferrask::testsupport
