/*
 * Plays the board side of an AWG link over datagrams: packets are sorted by length alone, decoded
 * into per-channel state, and answered where the packet asks for an answer. handle() runs as the
 * base class's script for each datagram and passes uploads, register and parameter packets on to
 * helpers, which work under the one lock it holds. The const getters take the same mutex and
 * return copies, so a test may call them while the board runs. Each decoded packet leaves one
 * transcript line and raises the handled count, which is what a test should wait on before it
 * inspects state.
 */
#include "emulated_awg.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace ferrask::testsupport {

namespace {

// Board packet lengths.
constexpr std::size_t kJtFirst = 594;
// Both lengths carry 64 jump-table entries: 2 header bytes + 64 x 9 = 578, and the first packet of
// a table adds 16 counter bytes, 594.
constexpr std::size_t kJtNext = 578;
constexpr std::size_t kParameter = 80;
constexpr std::size_t kDds = 962;
// 2 header bytes + 73 slots x 4 bytes = 294, so this and kFirSlots must change together.
constexpr std::size_t kFir = 294;
constexpr std::size_t kIir = 14;
constexpr std::size_t kSync = 58;
constexpr std::size_t kRegister = 64;
constexpr std::size_t kEntry = 9;
constexpr std::size_t kCounters = 16;
constexpr std::size_t kSyncReply = 113;
constexpr std::size_t kOverflow = 50;
constexpr std::size_t kFirSlots = 73;

// Register packet: byte 1 says which command it is.
enum : std::uint8_t { kRun = 1, kReset = 2, kIdelay = 3, kUdpIp = 4, kAdelayLoad = 5, kAdelayRead = 6 };

// Reads `width` bytes from `at`, lowest byte first. There is no bounds check: callers pass offsets
// that the packet length already guarantees, and a width of at most 8.
std::uint64_t le(const Bytes& p, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    return v;
}

// Flipping the sign bit and then subtracting it maps the upper half of the range to negatives.
// With 24 bits, 0xFFFFFF becomes 0x7FFFFF, minus 0x800000 gives -1. `v` must have no bits set
// above `bits`.
std::int64_t signExtend(std::uint64_t v, unsigned bits) {
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
}

std::string hex2(unsigned v) {
    static const char* digits = "0123456789abcdef";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

}  // namespace

EmulatedAwgBoard::EmulatedAwgBoard(std::string ip, EmulatedAwgSettings settings)
    : EmulatedBoard(std::move(ip)), settings_(std::move(settings)) {
    // A zero page would make every 2-byte datagram count as an SRAM upload of nothing, since
    // uploads are recognised by the length 2 + page size.
    if (settings_.page_size == 0) throw std::invalid_argument("EmulatedAwgBoard: page size 0");
    // Set only now: the script reaches members that exist from here on.
    setScript([this](const ReceivedDatagram& d, std::size_t) { return handle(d); });
}

EmulatedAwgBoard::~EmulatedAwgBoard() {
    // The board thread calls into this object: end it before the members go.
    stop();
}

// Silence affects replies only: requests are still decoded, logged and counted.
// sendOverflowReport() does not look at this flag.
void EmulatedAwgBoard::setSilent(bool silent) {
    std::lock_guard lock(state_mu_);
    silent_ = silent;
}

void EmulatedAwgBoard::setReplyDelay(double seconds) {
    std::lock_guard lock(state_mu_);
    delay_ = seconds;
}

// Waits for the total since construction, not for `n` further packets. The count rises before the
// replies are handed back for sending, so a true result does not mean that the host already has
// its answer. False means the time ran out.
bool EmulatedAwgBoard::waitForHandled(std::size_t n, double timeout_s) const {
    std::unique_lock lock(state_mu_);
    return state_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return handled_ >= n; });
}

std::size_t EmulatedAwgBoard::handled() const {
    std::lock_guard lock(state_mu_);
    return handled_;
}

// Creates the bank on first use, so it belongs to the upload path; the const getters use find()
// and leave untouched banks absent. Call with state_mu_ held.
EmulatedAwgBoard::Memory& EmulatedAwgBoard::memory(int channel, int bank) { return memories_[{channel, bank}]; }

std::vector<BoardReply> EmulatedAwgBoard::handle(const ReceivedDatagram& d) {
    const Bytes& p = d.data;
    std::vector<BoardReply> replies;
    std::string line;
    // Held to the end, helpers included: upload(), parameterPacket(), registerPacket() and
    // readbackReply() touch shared state and rely on this lock instead of taking it themselves.
    std::lock_guard lock(state_mu_);
    // Recorded for every datagram, even an unknown one, because sendOverflowReport() sends to
    // whoever spoke last.
    host_ = {d.from_ip, d.from_port};
    const std::size_t n = p.size();
    // Tested first, so the configured page size wins over the fixed lengths: a page size of 576
    // would turn every 578-byte jump-table packet into an SRAM page.
    if (n == 2 + settings_.page_size) {
        line = upload(p, true);
    } else if (n == kJtFirst || n == kJtNext) {
        line = upload(p, false);
    } else if (n == kParameter) {
        line = parameterPacket(p, replies);
    } else if (n == kRegister) {
        line = registerPacket(p, replies);
    } else if (n == kDds) {
        const int ch = static_cast<int>(le(p, 0, 2));
        dds_[ch] = Bytes(p.begin() + 2, p.end());
        line = "dds ch=" + std::to_string(ch);
    } else if (n == kFir) {
        std::vector<std::int32_t> slots(kFirSlots);
        for (std::size_t i = 0; i < kFirSlots; ++i) {
            // Each slot takes 4 bytes but only the low 3 count, as a signed 24-bit number: FE FF
            // FF xx reads as -2 whatever xx is.
            slots[i] = static_cast<std::int32_t>(signExtend(le(p, 2 + 4 * i, 3), 24));
        }
        fir_[p[0]] = std::move(slots);
        line = "fir ch=" + std::to_string(p[0]);
    } else if (n == kIir) {
        // The first byte packs both indices, channel in the low two bits and section above them:
        // 13 is channel 1, section 3.
        const int ch = p[0] & 3;
        const int section = p[0] >> 2;
        iir_[{ch, section}] = {static_cast<std::int32_t>(signExtend(le(p, 2, 4), 32)),
                               static_cast<std::int32_t>(signExtend(le(p, 6, 4), 32)),
                               static_cast<std::int32_t>(signExtend(le(p, 10, 4), 32))};
        line = "iir ch=" + std::to_string(ch) + " section=" + std::to_string(section);
    } else if (n == kSync) {
        sync_modes_.push_back(p[5]);
        // Only modes 1 and 2 get an answer; other modes are just recorded.
        if (p[5] == 1 || p[5] == 2) replies.push_back({syncReply()});
        line = "sync mode=" + std::to_string(p[5]);
    } else {
        line = "unknown len=" + std::to_string(n);
    }
    transcript_.push_back(std::move(line));
    ++handled_;
    state_cv_.notify_all();
    // Comes after the bookkeeping, so a silent board still wakes waitForHandled(). Replies dropped
    // here have already used up their readback numbers.
    if (silent_) return {};
    for (auto& r : replies) r.delay_s = delay_;
    return replies;
}

std::string EmulatedAwgBoard::upload(const Bytes& p, bool sram) {
    const unsigned header = p[0] | p[1] << 8;
    const unsigned address = header & 0x7FF;
    int channel = 0;
    int bank = 0;
    // On "v5" the channel is split: bits 13 to 15 give its low three bits and bit 11 the fourth,
    // with the bank in bit 12. Header 0x2805 is channel 1 + 8 = 9, bank 0, page 5. Elsewhere
    // channel and bank sit in bits 14 to 15 and 13, so 0x6005 is channel 1, bank 1, page 5.
    if (settings_.version == "v5") {
        channel = static_cast<int>(((header >> 13) & 7) | ((header >> 11) & 1) << 3);
        bank = static_cast<int>((header >> 12) & 1);
    } else {
        channel = static_cast<int>((header >> 14) & 3);
        bank = static_cast<int>((header >> 13) & 1);
    }
    Memory& m = memory(channel, bank);
    std::ostringstream line;
    if (sram) {
        const std::size_t page = settings_.page_size;
        // Allocated once, zero-filled, at full size. Later uploads overwrite single pages, so
        // pages from an earlier, longer waveform stay in place.
        if (m.sram.empty()) m.sram.assign(kPages * page, 0);
        std::memcpy(m.sram.data() + address * page, p.data() + 2, page);
        m.sram_top = std::max<std::size_t>(m.sram_top, address + 1);
        m.pages.push_back(static_cast<int>(address));
        line << "sram ch=" << channel << " bank=" << bank << " page=" << address;
        return line.str();
    }
    if (m.entries.empty()) m.entries.assign(kEntries * kEntry, 0);
    std::size_t from = 2;
    // Only the longer packet replaces the counters; its entries then start at byte 18 instead of
    // 2, which leaves 64 entries in either form.
    if (p.size() == kJtFirst) {
        m.counters.assign(p.begin() + 2, p.begin() + 2 + kCounters);
        from += kCounters;
    }
    // The transcript reports this count as sent, while `fit` limits what is stored: 64 entries
    // starting 10 before the table's end store 10.
    const std::size_t count = (p.size() - from) / kEntry;
    // Entries past the table's end do not exist on the board.
    const std::size_t fit = address < kEntries ? std::min(count, kEntries - address) : 0;
    std::memcpy(m.entries.data() + address * kEntry, p.data() + from, fit * kEntry);
    m.entry_top = std::max(m.entry_top, address + fit);
    line << "jt ch=" << channel << " bank=" << bank << " entry=" << address << " entries=" << count
         << (p.size() == kJtFirst ? " counters" : "");
    return line.str();
}

std::string EmulatedAwgBoard::registerPacket(const Bytes& p, std::vector<BoardReply>& replies) {
    const int ch = p[0];
    std::ostringstream line;
    switch (p[1]) {
        case kRun: {
            AwgRunRegister r;
            r.start = p[2];
            r.marker = p[3];
            r.numcycles = static_cast<std::uint16_t>(le(p, 4, 2));
            r.numdelay = static_cast<std::uint16_t>(le(p, 6, 2));
            r.trigger = static_cast<std::uint32_t>(le(p, 8, 3));
            r.startdelay = static_cast<std::uint16_t>(le(p, 45, 2));
            for (std::size_t i = 0; i < 4; ++i) r.test_words[i] = static_cast<std::uint32_t>(le(p, 24 + 4 * i, 4));
            runs_[ch] = r;
            line << "run ch=" << ch << " start=0x" << hex2(r.start) << " cycles=" << r.numcycles
                 << " delay=" << r.numdelay << " trig=" << r.trigger << " startdelay=" << r.startdelay
                 << " marker=" << int(r.marker);
            break;
        }
        case kReset:
            // A reset is only noted. Memories, parameters, run registers and the counts all
            // survive it.
            resets_.push_back(ch);
            line << "reset ch=" << ch;
            break;
        case kIdelay: {
            AwgIdelayCommand c;
            c.mode = p[11];
            c.cnt = static_cast<std::uint32_t>(le(p, 12, 4));
            c.width = p[16];
            c.download = static_cast<int>(le(p, 18, 2));
            c.test_cnt = static_cast<std::uint32_t>(le(p, 20, 4));
            idelays_.push_back(c);
            // Modes 1 and 2 ask for status. The reply is 70 bytes, padded with two zeros to 72
            // over UDP except on "v3".
            if (c.mode == 1 || c.mode == 2) {
                Bytes reply = readbackReply();
                if (settings_.udp && settings_.version != "v3") reply.resize(72, 0);
                replies.push_back({std::move(reply)});
            }
            line << "idelay mode=" << c.mode;
            break;
        }
        case kUdpIp:
            // The address travels last octet first, so it is turned round here and udp_ip_[0]
            // holds the first octet; readbackReply() turns it back.
            udp_ip_ = {p[43], p[42], p[41], p[40]};
            line << "udp_ip " << int(udp_ip_[0]) << "." << int(udp_ip_[1]) << "." << int(udp_ip_[2]) << "."
                 << int(udp_ip_[3]);
            break;
        case kAdelayLoad:
            adelay_ = {p[51], p[50], p[49], p[48]};
            line << "adelay_load " << int(adelay_[0]) << " " << int(adelay_[1]) << " " << int(adelay_[2]) << " "
                 << int(adelay_[3]);
            break;
        case kAdelayRead:
            line << "adelay_read";
            // Unlike the other readbacks, this one goes out at 70 bytes whatever the settings.
            replies.push_back({readbackReply()});
            break;
        default:
            line << "register function=" << int(p[1]);
    }
    return line.str();
}

std::string EmulatedAwgBoard::parameterPacket(const Bytes& p, std::vector<BoardReply>& replies) {
    const int ch = p[0];
    // Checked before the enable mask, so a readback request stores no parameters.
    if (p[6] == 1) {
        ++readbacks_;
        Bytes reply = readbackReply();
        if (settings_.udp && settings_.version != "v3") reply.resize(72, 0);
        replies.push_back({std::move(reply)});
        return "readback ch=" + std::to_string(ch);
    }
    std::ostringstream line;
    line << "parameter ch=" << ch;
    // Bytes 2 to 5 form a 32-bit enable mask in which bit b stands for the field at byte 6 + 2b.
    // Bit 4 enables the 4-byte field at 14; bit 7 gives 20, which is moved to the 8-byte field at
    // 22. Fields left out keep their earlier values.
    for (int byte = 0; byte < 4; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!(p[2 + byte] >> bit & 1)) continue;
            int key = 6 + 2 * (8 * byte + bit);
            // The board's field widths; an 8-byte field is enabled two below it.
            std::size_t width = 2;
            if (key == 14 || key == 18) width = 4;
            if (key == 20) {
                key = 22;
                width = 8;
            }
            if (key + width > p.size()) continue;
            const std::uint64_t value = le(p, static_cast<std::size_t>(key), width);
            parameters_[ch][key] = value;
            line << " key=" << key << " value=" << value;
        }
    }
    return line.str();
}

Bytes EmulatedAwgBoard::readbackReply() {
    Bytes r(70, 0);
    // Bytes 0..1 number the replies, so a test tells a stale one from a fresh one.
    ++replies_sent_;
    // Low byte first, counting from 1: reply 258 starts with 2, 1. Every call uses a number, for
    // whichever command it answers.
    r[0] = static_cast<std::uint8_t>(replies_sent_ & 0xFF);
    r[1] = static_cast<std::uint8_t>(replies_sent_ >> 8);
    for (std::size_t i = 0; i < 4; ++i) {
        // Both are stored backwards, filling bytes 34 to 37 and 38 to 41, with element 0 at the
        // highest offset.
        r[37 - i] = udp_ip_[i];
        r[41 - i] = adelay_[i];
    }
    r[51] = settings_.build;
    return r;
}

Bytes EmulatedAwgBoard::syncReply() const {
    Bytes r(kSyncReply, 0);
    // A ramp 0 to 112, so each byte equals its own offset and a host that reads a field from the
    // wrong place gets a visibly different value.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
    return r;
}

// Returns false, sending and logging nothing, until some host has sent a packet. The host is
// copied under the lock and the send happens after its release, so decoding is not held up by it.
bool EmulatedAwgBoard::sendOverflowReport(const std::array<std::uint8_t, 8>& flags,
                                          const std::array<std::uint32_t, 8>& counts) {
    std::optional<std::pair<std::string, std::uint16_t>> to;
    {
        std::lock_guard lock(state_mu_);
        to = host_;
        if (to) transcript_.push_back("overflow report");
    }
    if (!to) return false;
    sendTo(to->first, to->second, awgOverflowReport(flags, counts));
    return true;
}

// Flags fill bytes 0 to 7, then come eight 4-byte counts, low byte first; bytes 40 to 49 stay
// zero. A count of 0x01020304 on channel 1 becomes 04 03 02 01 at bytes 12 to 15.
Bytes awgOverflowReport(const std::array<std::uint8_t, 8>& flags, const std::array<std::uint32_t, 8>& counts) {
    Bytes r(kOverflow, 0);
    for (std::size_t c = 0; c < 8; ++c) {
        r[c] = flags[c];
        for (std::size_t b = 0; b < 4; ++b) r[8 + 4 * c + b] = static_cast<std::uint8_t>(counts[c] >> (8 * b));
    }
    return r;
}

std::vector<AwgDdsRecord> EmulatedAwgBoard::ddsRecords(int channel, std::size_t n) const {
    // ddsTable() locks and hands back a copy, so this method must not hold state_mu_ itself.
    const auto table = ddsTable(channel);
    std::vector<AwgDdsRecord> out;
    if (!table) return out;
    // Records are 8 bytes: a 3-byte field, a 4-byte field and a final byte. The 960 table bytes
    // hold 120, so a larger `n` returns 120, and a channel without a table returns none.
    for (std::size_t i = 0; i < n && 8 * i + 8 <= table->size(); ++i) {
        out.push_back({static_cast<std::uint32_t>(le(*table, 8 * i, 3)),
                       static_cast<std::uint32_t>(le(*table, 8 * i + 3, 4)), (*table)[8 * i + 7]});
    }
    return out;
}

std::optional<std::vector<std::int32_t>> EmulatedAwgBoard::firSlots(int channel) const {
    std::lock_guard lock(state_mu_);
    const auto it = fir_.find(channel);
    if (it == fir_.end()) return std::nullopt;
    return it->second;
}

std::optional<AwgIirSection> EmulatedAwgBoard::iirSection(int channel, int section) const {
    std::lock_guard lock(state_mu_);
    const auto it = iir_.find({channel, section});
    if (it == iir_.end()) return std::nullopt;
    return it->second;
}

std::array<std::uint8_t, 4> EmulatedAwgBoard::udpAddress() const {
    std::lock_guard lock(state_mu_);
    return udp_ip_;
}

std::array<std::uint8_t, 4> EmulatedAwgBoard::adelayValues() const {
    std::lock_guard lock(state_mu_);
    return adelay_;
}

std::vector<AwgIdelayCommand> EmulatedAwgBoard::idelays() const {
    std::lock_guard lock(state_mu_);
    return idelays_;
}

std::vector<int> EmulatedAwgBoard::syncModes() const {
    std::lock_guard lock(state_mu_);
    return sync_modes_;
}

Bytes EmulatedAwgBoard::sram(int channel, int bank) const {
    std::lock_guard lock(state_mu_);
    const auto it = memories_.find({channel, bank});
    if (it == memories_.end() || it->second.sram_top == 0) return {};
    const auto& m = it->second;
    // Runs from page 0 to the highest page written, with gaps as zeros: if only page 3 came, the
    // result is four pages and the first three are zero.
    return Bytes(m.sram.begin(), m.sram.begin() + static_cast<std::ptrdiff_t>(m.sram_top * settings_.page_size));
}

// The same bytes without the leading kPrefix; empty as well when the upload does not reach past
// that prefix.
Bytes EmulatedAwgBoard::sramImage(int channel, int bank) const {
    Bytes all = sram(channel, bank);
    if (all.size() <= kPrefix) return {};
    return Bytes(all.begin() + kPrefix, all.end());
}

Bytes EmulatedAwgBoard::jumpTable(int channel, int bank) const {
    std::lock_guard lock(state_mu_);
    const auto it = memories_.find({channel, bank});
    // Entries alone are not enough: the result stays empty until a packet with counters has
    // arrived, in whatever order the packets come.
    if (it == memories_.end() || it->second.counters.empty()) return {};
    const auto& m = it->second;
    Bytes out = m.counters;
    out.insert(out.end(), m.entries.begin(), m.entries.begin() + static_cast<std::ptrdiff_t>(m.entry_top * kEntry));
    return out;
}

// In arrival order with repeats kept, so a page sent twice shows up twice.
std::vector<int> EmulatedAwgBoard::pagesWritten(int channel, int bank) const {
    std::lock_guard lock(state_mu_);
    const auto it = memories_.find({channel, bank});
    return it == memories_.end() ? std::vector<int>{} : it->second.pages;
}

std::optional<AwgRunRegister> EmulatedAwgBoard::runRegister(int channel) const {
    std::lock_guard lock(state_mu_);
    const auto it = runs_.find(channel);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
}

std::vector<int> EmulatedAwgBoard::resets() const {
    std::lock_guard lock(state_mu_);
    return resets_;
}

// Merged over all parameter packets of the channel, keyed by byte offset in the packet, with the
// latest value for each key.
std::map<int, std::uint64_t> EmulatedAwgBoard::parameters(int channel) const {
    std::lock_guard lock(state_mu_);
    const auto it = parameters_.find(channel);
    return it == parameters_.end() ? std::map<int, std::uint64_t>{} : it->second;
}

std::size_t EmulatedAwgBoard::readbacks() const {
    std::lock_guard lock(state_mu_);
    return readbacks_;
}

std::optional<Bytes> EmulatedAwgBoard::ddsTable(int channel) const {
    std::lock_guard lock(state_mu_);
    const auto it = dds_.find(channel);
    if (it == dds_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> EmulatedAwgBoard::transcript() const {
    std::lock_guard lock(state_mu_);
    return transcript_;
}

}  // namespace ferrask::testsupport
