/*
 * Decodes the datagrams an EmulatedBoard receives, telling them apart by length and by the
 * configured hardware, and keeps the resulting program memory, channel states and counters.
 * Decoding runs on the board's thread and the accessors return copies under the same mutex, so
 * tests wait for a packet count first and then read the state. Readback requests are answered as
 * the settings say: not at all, late, twice or only from a given request on.
 */
#include "support/emulated_yarro.hpp"

#include <chrono>

#include <ferrask/platform/config.hpp>

namespace ferrask::testsupport {

namespace {

// Reads a little-endian unsigned field: bytes 34 12 00 (hex) give 0x1234. The caller must have
// checked that at + width lies within the data.
std::int64_t le(const Bytes& d, std::size_t at, std::size_t width) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::int64_t(d[at + i]) << (8 * i);
    return v;
}

// Sign-extends a 24-bit value: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
std::int64_t signed24(std::int64_t v) { return (v & 0x800000) ? v - 0x1000000 : v; }

}  // namespace

EmulatedYarro::EmulatedYarro(std::string ip, Settings settings) : settings_(settings) {
    // Created in the body, when the other members exist, because the board's thread may call
    // handle() at once.
    board_ = std::make_unique<EmulatedBoard>(
        std::move(ip), [this](const ReceivedDatagram& d, std::size_t) { return handle(d); });
}

// The script captures this, so the thread must end before any member is destroyed.
EmulatedYarro::~EmulatedYarro() { board_->stop(); }

void EmulatedYarro::setSettings(Settings settings) {
    std::lock_guard lock(mu_);
    settings_ = settings;
}

// The count goes little-endian into bytes 1 to 4 and the rest stays zero.
Bytes EmulatedYarro::reply(std::uint8_t version, std::uint32_t count) {
    Bytes r(kReplyLen, 0);
    r[0] = version;
    for (int i = 0; i < 4; ++i) r[1 + i] = std::uint8_t(count >> (8 * i));
    return r;
}

// Called with mu_ held. Unanswered requests count too: with answer_from 2, the first two get
// nothing and the third is answered.
std::vector<BoardReply> EmulatedYarro::answer() {
    const std::size_t index = readbacks_++;
    if (settings_.silent || index < settings_.answer_from) return {};
    std::vector<BoardReply> out{{reply(settings_.version, settings_.count), settings_.reply_delay_s}};
    if (settings_.duplicate) out.push_back({out.front().data, 0});
    return out;
}

std::vector<BoardReply> EmulatedYarro::handle(const ReceivedDatagram& d) {
    std::vector<BoardReply> out;
    {
        std::lock_guard lock(mu_);
        const Bytes& b = d.data;
        YarroPacket p{YarroPacketKind::Other, b};
        // Consecutive memory packets form one upload. Any other packet in between, even an
        // unrecognised one, makes the next memory packet start afresh.
        const bool continuing = !packets_.empty() && packets_.back().kind == YarroPacketKind::Memory;
        if (b.size() == 769) {
            p.kind = YarroPacketKind::Memory;
            if (!continuing) {
                memory_.clear();
                memory_packets_ = 0;
            }
            tag_ = b[0];
            // Past the first byte, 768 bytes remain, which is 256 words of three bytes.
            memory_.insert(memory_.end(), b.begin() + 1, b.end());
            ++memory_packets_;
        } else if (settings_.hardware == Hardware::Current && b.size() == 17) {
            p.kind = YarroPacketKind::Register;
            const std::int64_t ch = b[0];
            // Channels are numbered from 1 on the wire. A number outside 1 to 8 changes no state,
            // but the packet is still recorded.
            if (ch >= 1 && ch <= 8)
                channels_[std::size_t(ch - 1)] = {b[1], signed24(le(b, 2, 3)), le(b, 5, 3)};
        } else if (settings_.hardware == Hardware::Current && b.size() == 7) {
            p.kind = YarroPacketKind::ResetReadback;
            // One packet may both reset and request a readback, so these are separate checks.
            if (b[0] == 1) {
                ++resets_;
                channels_ = {};
            }
            if (b[3] == 1) out = answer();
        } else if (settings_.hardware == Hardware::V1 && b.size() == 86) {
            p.kind = YarroPacketKind::RegisterV1;
            v1_ = {b[8], b[9], b[10], le(b, 35, 2), b[37]};
            if (b[37] == 1) {
                ++resets_;
                channels_ = {};
            } else {
                // This layout carries all eight channels at once: the 24-bit values start at byte
                // 11, and the last one fills bytes 32 to 34. On a reset the values are ignored and
                // the channels cleared.
                for (std::size_t i = 0; i < 8; ++i) channels_[i] = {b[i], signed24(le(b, 11 + 3 * i, 3)), 0};
            }
            if (b[8] == 1) out = answer();
        }
        packets_.push_back(std::move(p));
    }
    // The state is complete before the replies are returned for sending, so a host that has its
    // answer finds the request already recorded.
    cv_.notify_all();
    return out;
}

std::vector<YarroPacket> EmulatedYarro::packets() const {
    std::lock_guard lock(mu_);
    return packets_;
}

std::size_t EmulatedYarro::count() const {
    std::lock_guard lock(mu_);
    return packets_.size();
}

bool EmulatedYarro::waitForCount(std::size_t n, double timeout_s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return packets_.size() >= n; });
}

// True when exactly n packets came: the n-th in time and no further one within settle_s. Success
// therefore always takes the whole settle time.
bool EmulatedYarro::settlesAt(std::size_t n, double timeout_s, double settle_s) const {
    return waitForCount(n, timeout_s) && !waitForCount(n + 1, settle_s);
}

std::array<YarroChannelState, 8> EmulatedYarro::channels() const {
    std::lock_guard lock(mu_);
    return channels_;
}

std::vector<YarroWord> EmulatedYarro::program() const {
    std::lock_guard lock(mu_);
    std::vector<YarroWord> words;
    for (std::size_t at = 0; at + 3 <= memory_.size(); at += 3) {
        const std::uint32_t w = std::uint32_t(le(memory_, at, 3));
        // The top 4 bits are the operation and the low 20 its operand: 0xF00005 gives 15 and 5.
        // Operation 15 is kept as the last word, and whatever follows it in memory is left out.
        words.push_back({int(w >> 20), w & 0xFFFFF});
        if (words.back().op == 15) break;
    }
    return words;
}

std::uint8_t EmulatedYarro::memoryTag() const {
    std::lock_guard lock(mu_);
    return tag_;
}

std::size_t EmulatedYarro::memoryPackets() const {
    std::lock_guard lock(mu_);
    return memory_packets_;
}

YarroV1Fields EmulatedYarro::v1Fields() const {
    std::lock_guard lock(mu_);
    return v1_;
}

std::size_t EmulatedYarro::readbackRequests() const {
    std::lock_guard lock(mu_);
    return readbacks_;
}

std::size_t EmulatedYarro::resets() const {
    std::lock_guard lock(mu_);
    return resets_;
}

// Version and host address belong to the whole configuration, so with several boards the last call
// decides them. Only the entry under this name is replaced.
void configureUdpYarro(const std::string& name, const LoopbackPair& pair, const std::string& version,
                       std::int64_t host_port) {
    auto& cfg = platform::config();
    cfg.version = version;
    cfg.ospel_ip = pair.host_ip;
    platform::BoardSettings s;
    s.socket_type = "krenwith";
    s.ip = pair.board_ip;
    s.port = host_port;
    cfg.boards[name] = s;
}

}  // namespace ferrask::testsupport
