/*
 * Builds, edits, prints, saves and loads the 9-byte entries of a jump table together with its four
 * loop counters. An entry holds the from-address in bytes 0..2, the to-address in 3..5 and the
 * instruction word in 6..8, each little-endian. The encoders other than nop() pack a word and hand
 * it to instruction(), which adds the addresses; they return the entry without storing it in the
 * list. The highest index, fixed in the constructor, decides how wide a jump target is stored.
 * opcodeOf() and decode() turn words back into opcodes and text for printing, JSON and the file
 * reader.
 */
#include <ferrask/skelvin/skelvin.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>

namespace ferrask::skelvin {

namespace {

using codecs::uFromLE;
using codecs::uto3bLE;
using codecs::uto4bLE;

constexpr std::size_t kEntrySize = 9;
// The image is filled up with zeros to a multiple of this many entry positions.
constexpr std::size_t kBlockEntries = 64;
constexpr std::int64_t kGapEnd = 99;  // last position of the first_end gap

// The codec keeps only the low 24 bits of a larger value; an entry address
// that does not fit would silently point somewhere else, so refuse it here.
void requireAddress(std::int64_t address, const char* name) {
    if (address < 0 || address > kMaxAddress) {
        throw OverflowError(fmt::format("{}仅支持[0, {}]: {}", name, kMaxAddress, address));
    }
}

// Checks before it writes, so e stays unchanged when the address does not fit. at is 0 for the
// from-address and 3 for the to-address.
void putAddress(Entry& e, std::size_t at, std::int64_t address, const char* name) {
    requireAddress(address, name);
    const auto b = codecs::uto3bLE(address);
    std::copy(b.begin(), b.end(), e.begin() + static_cast<std::ptrdiff_t>(at));
}

Word wordOf(std::int64_t value) {
    // value is range-checked by every caller to fit 24 bits.
    return codecs::uto3bLE(value);
}

std::uint64_t le24(const std::uint8_t* p) { return codecs::uFromLE(std::span(p, 3)); }

// With reversed the highest byte comes first, as numbers are written: 300 is stored as 2c 01 00
// and gives 00012c, otherwise 2c0100.
std::string hexBytes(const std::uint8_t* p, std::size_t n, bool reversed) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[reversed ? n - 1 - i : i]);
    return out;
}

}  // namespace

Skelvin::Skelvin(const Options& options) {
    logger_ = platform::optionLogger(options, "Skelvin", {.level_option = {}});
    const auto max_index = platform::QueryMorvelMaxJTIndex();
    // targetWord() has an encoding for just these two sizes: 255 needs 8 bits for a target, 2047
    // needs 11.
    if (!max_index || (*max_index != 255 && *max_index != 2047)) {
        // The key to set is named: a boards file without it fails here, far
        // from where it was left out.
        throw ValueError("不支持的skelvin最大索引数: " + (max_index ? std::to_string(*max_index) : std::string("None")) +
                         " (the configuration's \"max_jt_index\" must be 255 or 2047)");
    }
    max_skelvin_index_ = *max_index;
}

void Skelvin::setCounters(std::span<const std::int64_t> counters) {
    // The checks come before the copy, so a refused call leaves the old counters in place.
    for (const auto c : counters) {
        if (c <= 0) throw ValueError(fmt::format("Counter值应大于0: [{}]", c));
    }
    // The image header and every reader of it expect exactly four words.
    if (counters.size() != counters_.size()) {
        throw ValueError(fmt::format("Counter数目应为4: [{}]", counters.size()));
    }
    std::copy(counters.begin(), counters.end(), counters_.begin());
}

Bytes Skelvin::getSkelvinContent() const {
    // Convert the counters first so a bad one fails before any work.
    std::array<std::array<std::uint8_t, 4>, 4> header{};
    for (std::size_t i = 0; i < counters_.size(); ++i) header[i] = codecs::uto4bLE(counters_[i]);

    const auto entries = opcodeList_.items();
    const std::int64_t first_end = first_end_;
    std::size_t positions = entries.size();
    // The entry after the first END belongs at position 100, so 99 - first_end empty positions go
    // in between. From position 99 on there is no gap to leave, and the entries simply follow each
    // other.
    const bool gap = first_end >= 0 && first_end < kGapEnd && first_end < opcodeList_.length();
    if (gap) positions += static_cast<std::size_t>(kGapEnd - first_end);
    // Five entries with the first END at 2 take 5 + 97 = 102 positions, filled up to 128, so the
    // image has 16 + 128 * 9 = 1168 bytes. An empty list stays at 0 positions and yields the 16
    // header bytes alone.
    if (positions % kBlockEntries != 0) positions += kBlockEntries - positions % kBlockEntries;

    Bytes image(16 + positions * kEntrySize, 0);
    for (std::size_t i = 0; i < header.size(); ++i) std::copy(header[i].begin(), header[i].end(), image.begin() + 4 * i);
    std::size_t at = 16;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::copy(entries[i].begin(), entries[i].end(), image.begin() + static_cast<std::ptrdiff_t>(at));
        at += kEntrySize;
        // Skips bytes that are already zero. With END at 2, at is 43 here, and 97 * 9 = 873 more
        // make 916, which is 16 + 100 * 9. The size computed above includes the same gap, so both
        // must change together.
        if (gap && static_cast<std::int64_t>(i) == first_end) at += static_cast<std::size_t>(kGapEnd - first_end) * kEntrySize;
    }
    return image;
}

void Skelvin::reset() {
    counters_ = {0, 0, 0, 0};
    opcodeList_ = EntryList{};
}

void Skelvin::patchToAddress(std::int64_t index, std::int64_t toAddress) {
    // Changes the stored entry in place; its from-address and instruction word keep their bytes.
    Entry& e = opcodeList_[index];
    putAddress(e, 3, toAddress, "toAddress");
}

// ---- encoders ----------------------------------------------------------

Entry Skelvin::instruction(const Word& word, Address fromAddress, Address toAddress) {
    Entry e{};
    std::copy(word.begin(), word.end(), e.begin() + 6);
    // toAddress is looked at only when a fromAddress is given; fields not written stay 0.
    if (fromAddress) {
        putAddress(e, 0, *fromAddress, "fromAddress");
        if (toAddress) putAddress(e, 3, *toAddress, "toAddress");
    }
    return e;
}

std::array<std::uint8_t, 3> Skelvin::_address(std::int64_t address) {
    requireAddress(address, "address");
    return codecs::uto3bLE(address);
}

Entry Skelvin::nop(std::int64_t toAddress) const {
    // The one address goes into both fields. In a simulator run such an entry plays that single
    // address and goes on at the next.
    const auto a = _address(toAddress);
    Entry e{};
    std::copy(a.begin(), a.end(), e.begin());
    std::copy(a.begin(), a.end(), e.begin() + 3);
    e[6] = NOP;
    return e;
}

Entry Skelvin::idle(std::int64_t n, Address fromAddress, Address toAddress) const {
    if (n < 1 || n > kMaxIdle) throw ValueError("周期数应为20位无符号数，范围为1至2^20-2");
    // Multiplying by 16 moves n above the low four bits, where the other encoders put their
    // opcode; with zeros there, opcodeOf() falls back to IDLE. n = 5 gives 80, in hex the bytes 50
    // 00 00.
    return instruction(wordOf(n * 16), fromAddress, toAddress);
}

// Reports a bad target as AssertionError, whereas loop() tests the same range and throws
// OverflowError; callers that catch by type see the difference.
void Skelvin::requireTarget(std::int64_t jumpAddress) const {
    if (jumpAddress < 0 || jumpAddress > max_skelvin_index_) {
        throw AssertionError(fmt::format("jumpAddress仅支持[0, {}]", max_skelvin_index_));
    }
}

// Byte 7 holds the target's low 8 bits; with 11-bit targets byte 8 carries
// bits 8..10 plus whatever the instruction keeps above them.
Word Skelvin::targetWord(std::uint8_t low, std::int64_t target, std::int64_t high_extra) const {
    Word w{low, 0, 0};
    // high_extra has no place in this branch: byte 8 stays 0, so a CHECK entry for a 255-entry
    // board carries no feedback_id.
    if (max_skelvin_index_ == 255) {
        w[1] = static_cast<std::uint8_t>(target);
    } else {
        // Target 300 with high_extra 40 gives 44 and 40 + 1 = 41. high_extra must be a multiple of
        // 8 to stay clear of target bits 8..10, and callers must have checked the target, because
        // the casts cut silently.
        w[1] = static_cast<std::uint8_t>(target % 256);
        w[2] = static_cast<std::uint8_t>(high_extra + target / 256);
    }
    return w;
}

Entry Skelvin::loop(std::uint8_t opcode, std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress,
                    Address toAddress) const {
    // The field has four bits, so 0..15 can be stored, although the table has four counters and
    // simulator::run() refuses an index above 3.
    if (counterIndex < 0 || counterIndex > 15) {
        throw OverflowError(fmt::format("counterIndex超出范围[0, 15]: {}", counterIndex));
    }
    if (jumpAddress < 0 || jumpAddress > max_skelvin_index_) {
        throw OverflowError(fmt::format("jumpAddress超出范围[0, {}]: {}", max_skelvin_index_, jumpAddress));
    }
    // The index fills the upper half of the byte: index 2 gives 32 plus the opcode.
    const auto low = static_cast<std::uint8_t>(counterIndex * 16 + opcode);
    return instruction(targetWord(low, jumpAddress, 0), fromAddress, toAddress);
}

Entry Skelvin::cycle(std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress,
                     Address toAddress) const {
    return loop(CYCLE, jumpAddress, counterIndex, fromAddress, toAddress);
}

Entry Skelvin::realcycle(std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress,
                         Address toAddress) const {
    return loop(REALCYCLE, jumpAddress, counterIndex, fromAddress, toAddress);
}

Entry Skelvin::check(std::int64_t fromAddress, std::int64_t toAddress, std::int64_t jumpAddress,
                     std::int64_t daisyChain, std::int64_t n, std::int64_t feedback_id) const {
    requireTarget(jumpAddress);
    if (daisyChain < 0 || daisyChain > 15) throw AssertionError("daisyChain仅支持[0,15]");
    if (n != 0 && n != 1) throw AssertionError("n仅支持 0, 1");
    if (feedback_id < 0 || feedback_id > 7) throw AssertionError("feedback_ID仅支持[0,7]");
    // daisyChain takes bits 4..7 and n bit 3, with the opcode below: 2 and 1 give 32 + 8 + CHECK.
    // The range checks above keep the fields from running into each other.
    const auto low = static_cast<std::uint8_t>(daisyChain * 16 + n * 8 + CHECK);
    // Times 8 puts feedback_id in bits 3..7 of byte 8, right above the three target bits.
    return instruction(targetWord(low, jumpAddress, feedback_id * 8), fromAddress, toAddress);
}

Entry Skelvin::jump(std::int64_t jumpAddress, Address fromAddress, Address toAddress) const {
    requireTarget(jumpAddress);
    return instruction(targetWord(JUMP, jumpAddress, 0), fromAddress, toAddress);
}

Entry Skelvin::end(Address fromAddress, Address toAddress) const {
    return instruction(Word{END, 0, 0}, fromAddress, toAddress);
}

Entry Skelvin::trig(Address fromAddress, Address toAddress) const {
    return instruction(Word{TRIG, 0, 0}, fromAddress, toAddress);
}

Entry Skelvin::fiber(std::int64_t channel, std::int64_t data, Address fromAddress, Address toAddress) const {
    if (channel < 0 || channel > 1) throw ValueError("channel仅支持0或1");
    if (data < 0 || data > kMaxFiberData) throw ValueError("data仅支持20位int");
    // data sits in the upper 20 bits, like the cycles of idle(): data 3 on channel 1 gives 48 +
    // FIBER1.
    return instruction(wordOf(data * 16 + (channel == 0 ? FIBER0 : FIBER1)), fromAddress, toAddress);
}

namespace {
std::optional<Entry> withAddress(std::span<const std::uint8_t> opt, std::size_t at, std::int64_t address,
                                 const char* name) {
    // The length is tested before the address, so an entry of the wrong size gives no value even
    // where the address would throw. The caller's bytes are copied, never changed.
    if (opt.size() != kEntrySize) return std::nullopt;
    Entry e{};
    std::copy(opt.begin(), opt.end(), e.begin());
    putAddress(e, at, address, name);
    return e;
}
}  // namespace

std::optional<Entry> Skelvin::setFromAddress(std::span<const std::uint8_t> opt, std::int64_t fromAddress) {
    return withAddress(opt, 0, fromAddress, "fromAddress");
}

std::optional<Entry> Skelvin::setToAddress(std::span<const std::uint8_t> opt, std::int64_t toAddress) {
    return withAddress(opt, 3, toAddress, "toAddress");
}

// ---- views -------------------------------------------------------------

Opcode Skelvin::opcodeOf(std::span<const std::uint8_t> ins) {
    if (ins.empty()) throw IndexError("instruction word is empty");
    const unsigned b0 = ins[0];
    // Tried in this order: the first opcode whose bits are all set wins.
    static constexpr Opcode kOrder[] = {END, JUMP, CYCLE, REALCYCLE, FIBER1, NOP, FIBER0, CHECK, TRIG, WAVE};
    for (const Opcode op : kOrder) {
        // This is a subset test, so an opcode must stand before those whose bits it contains;
        // behind them it would never be found. IDLE is the answer when nothing matches and so is
        // not in the list.
        if ((b0 & op) == op) return op;
    }
    return IDLE;
}

std::string Skelvin::decode(std::span<const std::uint8_t> ins) {
    const Opcode op = opcodeOf(ins);
    const unsigned b0 = ins[0];
    // Called only where operands are shown, so a single byte is enough for END, NOP, TRIG, WAVE
    // and the two FIBER names.
    const auto rest = [&]() -> std::pair<unsigned, unsigned> {
        if (ins.size() < 3) throw IndexError(fmt::format("instruction word has {} of 3 bytes", ins.size()));
        return {ins[1], ins[2]};
    };
    switch (op) {
    case END: return "END";
    case JUMP: {
        const auto [b1, b2] = rest();
        return fmt::format("JUMP->{}", b1 + 256 * b2);
    }
    case CYCLE:
    case REALCYCLE: {
        const auto [b1, b2] = rest();
        // W marks CYCLE and J marks REALCYCLE. The mask keeps just the target bits of byte 8.
        return fmt::format("CYCLE={}@{}->{}", op == CYCLE ? 'W' : 'J', (b0 >> 4) % 4, b1 + 256 * (b2 & 7));
    }
    case FIBER1: return "FIBER1";
    case NOP: return "NOP";
    case FIBER0: return "FIBER0";
    case CHECK: {
        const auto [b1, b2] = rest();
        // Undoes check(): bytes 44 and 41 give ID 41 >> 3 = 5 and target (44 + 256 * 41) % 2048 =
        // 300, where the modulo drops the ID bits.
        return fmt::format("CHECK ID{} jt{} n{}", b2 >> 3, (b1 + 256 * b2) % 2048, (b0 >> 3) % 2);
    }
    case TRIG: return "TRIG";
    case WAVE: return "WAVE";
    case IDLE: break;
    }
    const auto [b1, b2] = rest();
    // Joins the 20 bits above the opcode: 5000 cycles are stored as 80 38 01 in hex, and 8 + 16 *
    // 56 + 4096 * 1 gives 5000 again.
    return fmt::format("IDLE:{}", (b0 >> 4) + 16 * b1 + 4096 * b2);
}

std::pair<platform::TextTable, platform::TextTable> Skelvin::print(std::ostream& f) const {
    const std::int64_t first_end = first_end_;
    platform::TextTable counters({"计数器编号", "计数器的最大值"});
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        counters.addRow({std::to_string(i), std::to_string(counters_[i])});
    }
    counters.alignLeft("计数器的最大值");

    platform::TextTable entries({"jump entry", "opCode", "fromAddress", "toAddress", "original(little endian)"});
    std::int64_t row = 0;
    for (const Entry& e : opcodeList_.items()) {
        // Filled in before the number moves on, so END keeps its own position.
        std::vector<std::string> cells{
            std::to_string(row),
            decode(e),
            std::to_string(le24(e.data())),
            std::to_string(le24(e.data() + 3)),
            hexBytes(e.data(), 3, true) + " " + hexBytes(e.data() + 3, 3, true) + " " + hexBytes(e.data() + 6, 3, true),
        };
        // The image restarts at position 100 after the first END entry.
        if (row == first_end) row = kGapEnd;
        ++row;
        entries.addRow(std::move(cells));
    }

    logger_->info("Jump table计数器列表");
    counters.render(f);
    f << '\n';
    logger_->info("Jump table指令列表");
    entries.render(f);
    f << '\n';
    return {std::move(counters), std::move(entries)};
}

nlohmann::ordered_json Skelvin::getSkelvin() const {
    nlohmann::ordered_json result;
    result["counters"] = counters_;
    auto rows = nlohmann::ordered_json::array();
    std::int64_t row = 0;
    for (const Entry& e : opcodeList_.items()) {
        nlohmann::ordered_json r;
        // A plain index into the list, without the step to 100 that print() makes after the first
        // END.
        r["entry"] = row++;
        r["opCode"] = decode(e);
        // Hex in stored byte order, so address 300 reads 0x2c0100, where print() shows the highest
        // byte first.
        r["fromAddress"] = "0x" + hexBytes(e.data(), 3, false);
        r["toAddress"] = "0x" + hexBytes(e.data() + 3, 3, false);
        r["original"] = "0x " + hexBytes(e.data(), 3, false) + " " + hexBytes(e.data() + 3, 3, false) + " " +
                        hexBytes(e.data() + 6, 3, false) + " ";
        rows.push_back(std::move(r));
    }
    result["optionstable"] = std::move(rows);
    return result;
}

// ---- .jt file ----------------------------------------------------------

void Skelvin::writeSkelvin(const std::filesystem::path& filename) const {
    platform::writeFile(filename, getSkelvinContent());
}

void Skelvin::parseSkelvin(const std::filesystem::path& filename) {
    // Done before the file is read, so a failed read leaves no entries of the old program behind.
    reset();
    const Bytes content = platform::readBinaryFile(filename, {.maxBytes = kMaxJtFileBytes});
    const std::span<const std::uint8_t> bytes(content);
    std::size_t at = 0;
    // A file too short for the four counters leaves the missing bytes zero.
    for (auto& counter : counters_) {
        // n shrinks to what is left and then to 0: a file of 6 bytes fills the first counter and
        // half of the second. The values do not pass through setCounters(), so zeros are accepted
        // here.
        const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
        counter = static_cast<std::int64_t>(codecs::uFromLE(bytes.subspan(at, n)));
        at += n;
    }
    while (at < bytes.size()) {
        Entry e{};
        const std::size_t left = bytes.size() - at;
        // A tail of fewer than 9 bytes cannot form an entry; those read before it are kept.
        if (left < e.size()) {
            logger_->warning(fmt::format("Jump table文件末尾有不完整的指令({}字节)，已忽略: {}", left, filename.string()));
            break;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), e.size(), e.begin());
        at += e.size();
        append(e);
        // END is added before the test, so the simulator's readProgram() can find it as the last
        // entry. What follows it in the file, such as the zero padding of an image, is not loaded.
        if (opcodeOf(e) == END) break;
    }
}

}  // namespace ferrask::skelvin
