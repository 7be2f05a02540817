#pragma once
// The slow-DAC operation table: the program a slow-DAC board plays from its
// memory, one 24-bit operation word after another.
//
// Word: opcode in bits 23..20, value in bits 19..0 (the low 20 bits of the
// value given; a negative value lands in 20-bit two's complement), stored as
// 3 bytes least significant first, so the opcode is the high nibble of the
// third byte. The image is the words in insertion order, nothing else; a
// complete program ends with FINAL.
//
// The table keeps the program twice, in step: (opcode, value) entries with
// the value as given, for inspection, and the packed image that the editors
// cut into 769-byte memory packets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ferrask/platform/options.hpp>

namespace ferrask::yarro {

namespace ruskel {
// Opcodes; 1..8 are the channels themselves (the value is that channel's
// bias code). 9, 10, 11 and 14 are never written.
inline constexpr int NOP = 0;
inline constexpr int OUTPUT = 12;
inline constexpr int DELAY = 13;
inline constexpr int FINAL = 15;

// The largest wait one DELAY word carries, in clock cycles.
inline constexpr std::int64_t MAX_DELAY_WORD = 0xFFFFF;
// The most DELAY words one insertDelay may append (about 8 days at 40 ns);
// a longer wait is refused rather than grown into a huge image.
inline constexpr std::int64_t MAX_DELAY_WORDS = std::int64_t{1} << 24;
// Bytes of operation table in one memory packet (256 words); the packet
// puts one tag byte in front.
inline constexpr std::size_t MEMORY_CHUNK = 768;
inline constexpr std::size_t MEMORY_PACKET_LEN = MEMORY_CHUNK + 1;
}  // namespace ruskel

// One entry of the table as listed by getOptTableDict.
struct OptRow {
    std::int64_t index = 0;
    std::string opt_key;     // decode(opcode)
    std::int64_t opt_value;  // as given, not masked
    std::string opt_code;    // "0x " + the word's six lowercase hex digits, high byte first
};

class OperationTable {
public:
    // `clock_frequency` in Hz; the clock period is 1e9 / frequency ns with
    // the fraction dropped (40 at 25 MHz). Raises ValueError for a frequency
    // that is not finite, not above 0, or above 1e9 Hz (its period would be
    // 0 ns and no delay could be counted).
    explicit OperationTable(double clock_frequency = 2.5e7);

    // Appends one word. `op_code` must be 0..15 (ValueError otherwise,
    // nothing appended); `op_value` is kept whole in the entry and cut to
    // its low 20 bits in the word.
    void insertOpt(int op_code, std::int64_t op_value);
    void insertBias(int ch, std::int64_t bias) { insertOpt(ch, bias); }
    void insertEnable(std::int64_t enable) { insertOpt(ruskel::OUTPUT, enable); }
    // A wait of `delay` ns: delay / clock rounded to the nearest cycle (an
    // exact half to the even neighbour), appended as DELAY words of at most
    // 0xFFFFF cycles, the last one carrying the rest (0 when the count is a
    // multiple of 0xFFFFF, so at least one word always goes in). A delay
    // that is negative, not finite, or would need more than MAX_DELAY_WORDS
    // words raises ValueError and appends nothing.
    void insertDelay(double delay);
    void insertFinal() { insertOpt(ruskel::FINAL, 0); }
    // Empties the table; the clock stays.
    void reset();

    const Bytes& getOptTableBytes() const noexcept { return bytes_; }
    const std::vector<std::pair<int, std::int64_t>>& opt_table() const noexcept { return entries_; }
    // One row per entry, in insertion order.
    std::vector<OptRow> getOptTableDict() const;
    // The rows as a text table with the titles "Opt entry", "Opt name",
    // "Opt value", "Opt code(bit endian)".
    void printOptTable(std::ostream& out = std::cout) const;
    // "NOP", "OUTPUT", "DELAY", "FINAL", else "通道<code>".
    static std::string decode(int opt_key);

    std::int64_t clock() const noexcept { return clock_; }

private:
    std::vector<std::pair<int, std::int64_t>> entries_;
    Bytes bytes_;
    std::int64_t clock_;
};

// The memory packets of an operation table image: 769 bytes each, a tag
// byte then the next 768 bytes of the image, the last one zero-filled.
// Nothing is read until the first packet is asked for; then the image and
// the tag are taken once, so a later compile does not change the packets
// still to come. An empty image gives no packet. The table, and whatever
// `tag` reads, must outlive the first call of next().
class MemoryPackets {
public:
    MemoryPackets(const OperationTable& table, std::function<std::uint8_t()> tag)
        : table_(&table), tag_(std::move(tag)) {}

    // The next packet, or nothing after the last.
    std::optional<Bytes> next();

private:
    const OperationTable* table_;
    std::function<std::uint8_t()> tag_;
    std::optional<Bytes> image_;
    std::uint8_t tag_value_ = 0;
    std::size_t at_ = 0;
};

}  // namespace ferrask::yarro
