/*
 * Builds the operation program word by word and cuts its image into memory packets. Every append
 * goes through insertOpt, which adds one entry and three image bytes together, so entry i always
 * owns bytes 3i to 3i+2; the listing relies on that. MemoryPackets walks its own copy of the
 * image, taken at the first next().
 */
#include <ferrask/yarro/ruskel.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/texttable.hpp>

namespace ferrask::yarro {

using namespace ruskel;

OperationTable::OperationTable(double clock_frequency) {
    if (!(std::isfinite(clock_frequency) && clock_frequency > 0.0 && clock_frequency <= 1e9))
        throw ValueError(fmt::format("clock frequency {} Hz is outside (0, 1e9]", clock_frequency));
    // At most 1e9 / DBL_MIN: finite, but it must also fit the period type.
    const double period = std::trunc(1e9 / clock_frequency);
    // The cast below is undefined for a double beyond the 64-bit range (about 9.22e18), so the
    // bound comes first.
    if (!(period < 9.2e18)) throw ValueError(fmt::format("clock frequency {} Hz is too low", clock_frequency));
    clock_ = static_cast<std::int64_t>(period);
}

void OperationTable::insertOpt(int op_code, std::int64_t op_value) {
    if (op_code < 0 || op_code > 15) throw ValueError(fmt::format("opcode {} is outside 0..15", op_code));
    // The mask keeps a negative value from spilling into the opcode bits: opcode 1 with -1 gives
    // 0x1FFFFF. Opcode 13 with 40 gives 0xD00028, stored as 28 00 D0.
    const std::int64_t word = (std::int64_t{op_code} << 20) | (op_value & MAX_DELAY_WORD);
    const auto field = codecs::ito3bLE(word);
    entries_.emplace_back(op_code, op_value);
    codecs::append(bytes_, field);
}

void OperationTable::insertDelay(double delay) {
    if (!(std::isfinite(delay) && delay >= 0.0))
        throw ValueError(fmt::format("delay {} ns is not a finite, non-negative time", delay));
    // At 40 ns, 100 ns is 2.5 cycles and becomes 2, while 140 ns is 3.5 and becomes 4.
    const double cycles_d = std::nearbyint(delay / static_cast<double>(clock_));
    // Counted in double, before the integer cast, so a huge delay is refused while the table is
    // still untouched.
    const double words_d = std::floor(cycles_d / static_cast<double>(MAX_DELAY_WORD)) + 1.0;
    if (!(words_d <= static_cast<double>(MAX_DELAY_WORDS)))
        throw ValueError(fmt::format("delay {} ns needs more than {} delay words", delay, MAX_DELAY_WORDS));
    const auto cycles = static_cast<std::int64_t>(cycles_d);
    const std::int64_t full = cycles / MAX_DELAY_WORD;
    // Room for a long wait at once, grown geometrically: an exact reserve
    // on every call would copy the whole table for each delay.
    const std::size_t need = entries_.size() + static_cast<std::size_t>(full) + 1;
    if (need > entries_.capacity()) entries_.reserve(std::max(need, 2 * entries_.capacity()));
    if (3 * need > bytes_.capacity()) bytes_.reserve(std::max(3 * need, 2 * bytes_.capacity()));
    for (std::int64_t i = 0; i < full; ++i) insertOpt(DELAY, MAX_DELAY_WORD);
    // 80 ms at 40 ns is 2,000,000 cycles: one full word of 1,048,575, then this one with 951,425.
    insertOpt(DELAY, cycles - full * MAX_DELAY_WORD);
}

void OperationTable::reset() {
    entries_.clear();
    bytes_.clear();
}

std::string OperationTable::decode(int opt_key) {
    switch (opt_key) {
        case NOP: return "NOP";
        case OUTPUT: return "OUTPUT";
        case DELAY: return "DELAY";
        case FINAL: return "FINAL";
        default: return fmt::format("通道{}", opt_key);
    }
}

std::vector<OptRow> OperationTable::getOptTableDict() const {
    std::vector<OptRow> rows;
    rows.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // The bytes are stored low first, so they are printed in reverse: 28 00 d0 reads as
        // d00028.
        const std::uint8_t* w = bytes_.data() + 3 * i;
        rows.push_back(OptRow{static_cast<std::int64_t>(i), decode(entries_[i].first), entries_[i].second,
                              fmt::format("0x {:02x}{:02x}{:02x}", w[2], w[1], w[0])});
    }
    return rows;
}

void OperationTable::printOptTable(std::ostream& out) const {
    platform::TextTable table({"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"});
    for (const auto& row : getOptTableDict())
        table.addRow({std::to_string(row.index), row.opt_key, std::to_string(row.opt_value), row.opt_code});
    out << table.str() << '\n';
}

std::optional<Bytes> MemoryPackets::next() {
    // The empty optional marks the first call; image and tag are taken together so that every
    // packet carries the same tag.
    if (!image_) {
        image_ = table_->getOptTableBytes();
        tag_value_ = tag_();
    }
    if (at_ >= image_->size()) return std::nullopt;
    Bytes packet(MEMORY_PACKET_LEN, 0);
    packet[0] = tag_value_;
    const std::size_t n = std::min(MEMORY_CHUNK, image_->size() - at_);
    std::copy_n(image_->begin() + static_cast<std::ptrdiff_t>(at_), n, packet.begin() + 1);
    // Steps a whole chunk even after a short one, which ends the walk: 1000 bytes give packets of
    // 768 and 232 bytes, then 1536 is past the end.
    at_ += MEMORY_CHUNK;
    return packet;
}

}  // namespace ferrask::yarro
