#pragma once
// Skelvin: the AWG board's jump-table (sequencer) program.
//
// A program is four loop-counter maxima and an ordered list of 9-byte
// entries, one per sequencer instruction:
//
//   bytes 0..2  from-address      unsigned 24-bit little-endian SRAM address
//   bytes 3..5  to-address        unsigned 24-bit little-endian SRAM address
//   bytes 6..8  instruction word  24-bit little-endian; low 4 bits = opcode
//
// Opcodes: IDLE 0, CHECK 1 (9 with its n flag), TRIG 2, FIBER0 3, WAVE 4
// (decoded only), NOP 5, FIBER1 7, CYCLE 11, JUMP 13, second loop kind
// ("realcycle") 14, END 15. Entry-index targets are 8 bits wide when the
// board's `max_skelvin_index` is 255 and 11 bits when it is 2047.
//
// The encoders (nop, idle, cycle, realcycle, check, jump, end, trig, fiber)
// build and return a new entry and never touch the program: append it
// yourself with `append`, which returns the entry's index.
//
// Image (`getSkelvinContent`, also the `.jt` file): the four counters as
// unsigned 32-bit little-endian, then the entries in order; with `first_end`
// set (0..98) zero entries follow that entry up to position 99; zero entries
// then pad to a multiple of 64 positions, so the image is 16 + 576*k bytes.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/platform/texttable.hpp>
#include <ferrask/skelvin/list.hpp>

namespace ferrask::skelvin {

using Entry = std::array<std::uint8_t, 9>;
using Word = std::array<std::uint8_t, 3>;
// An optional SRAM address argument of an encoder.
using Address = std::optional<std::int64_t>;

inline constexpr std::int64_t kMaxAddress = 0xFFFFFF;  // 24-bit SRAM address
inline constexpr std::int64_t kMaxIdle = 1048574;      // 0xFFFFE
inline constexpr std::int64_t kMaxFiberData = 1048575; // 0xFFFFF
// The largest .jt file the readers take (platform/fileio.hpp). The biggest
// table, 2048 entries, fills 18 448 bytes.
inline constexpr std::uint64_t kMaxJtFileBytes = 1 << 20;

// Opcodes (low 4 bits of byte 6).
enum Opcode : std::uint8_t {
    IDLE = 0,
    CHECK = 1,
    TRIG = 2,
    FIBER0 = 3,
    WAVE = 4,
    NOP = 5,
    FIBER1 = 7,
    CYCLE = 11,
    JUMP = 13,
    REALCYCLE = 14,
    END = 15,
};

// Booleans and fractions are not entry arguments: such calls do not compile.
// Values that arrive dynamically (JSON programs, operation lists) go through
// the JSON overloads, which raise the runtime errors instead.
template <typename T>
concept NotExactInt = std::same_as<std::remove_cvref_t<T>, bool> || std::floating_point<std::remove_cvref_t<T>>;

// Any nlohmann JSON value type (json, ordered_json).
template <typename J>
concept JsonValue = requires(const J& j) {
    { j.is_number_integer() } -> std::same_as<bool>;
    { j.is_number_unsigned() } -> std::same_as<bool>;
    { j.is_object() } -> std::same_as<bool>;
};

// The integer a JSON value holds, nothing for any other kind (a boolean and a
// fraction included). Integers beyond the int64 range saturate, so range
// checks downstream still refuse them.
template <JsonValue J>
std::optional<std::int64_t> jsonInt(const J& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    return std::nullopt;
}

// Short name of a JSON value's type as error messages show it.
template <JsonValue J>
std::string typeText(const J& v) {
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_string()) return "str";
    if (v.is_null()) return "None";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "bytes";
}

// The integer a dynamic argument holds; otherwise TypeError naming the
// argument, the integer type expected and the type given.
template <JsonValue J>
std::int64_t exactInt(const J& v, const std::string& name) {
    if (auto i = jsonInt(v)) return *i;
    throw TypeError(name + " must be int, not " + typeText(v));
}

class Skelvin {
public:
    using EntryList = SingleLinkList<Entry>;

    // Reads option "logger" (absent or none: getLogger("Skelvin", "INFO"));
    // other options are ignored. Reads platform::QueryMorvelMaxJTIndex() once:
    // anything but 255 or 2047 (an unset value included, shown as None)
    // raises ValueError "不支持的skelvin最大索引数: <value> (the
    // configuration's "max_jt_index" must be 255 or 2047)".
    explicit Skelvin(const Options& options = {});

    // ---- state --------------------------------------------------------
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    const std::array<std::int64_t, 4>& counters() const noexcept { return counters_; }
    std::int64_t first_end() const noexcept { return first_end_; }
    std::int64_t max_skelvin_index() const noexcept { return max_skelvin_index_; }
    const EntryList& opcodeList() const noexcept { return opcodeList_; }

    // Index of the entry of the first wave segment. Written by the sequence
    // compiler, read by the AWG driver (set_firstwave); nothing here uses it.
    std::int64_t _firstwave_index = 0;

    // Loop-counter maxima, counter 0 first. Every value must be > 0, else
    // ValueError "Counter值应大于0: [<value>]" naming the first offender; a
    // count other than four raises ValueError. The counters are unchanged on
    // failure. Values above 4294967295 fail later, in getSkelvinContent.
    void setCounters(std::span<const std::int64_t> counters);
    void setCounters(std::initializer_list<std::int64_t> counters) {
        setCounters(std::span<const std::int64_t>(counters.begin(), counters.size()));
    }
    // List index of the first END of a program that uses CHECK: the image
    // continues at position 100 after it. Unchecked; -1 means none.
    void setEndFlag(std::int64_t first_end) noexcept { first_end_ = first_end; }

    // The jump-table image, built anew on each call (16 + 576*k bytes).
    // OverflowError when a counter does not fit 32 bits unsigned.
    Bytes getSkelvinContent() const;

    // Counters back to 0,0,0,0 and no entries; logger, first_end,
    // max_skelvin_index and _firstwave_index are kept.
    void reset();

    // ---- entry list (see SingleLinkList for the index rules) ----------
    void add(const Entry& opt) { opcodeList_.add(opt); }
    std::int64_t append(const Entry& opt) { return opcodeList_.append(opt); }
    void insert(std::int64_t index, const Entry& item) { opcodeList_.insert(index, item); }
    Entry remove(std::int64_t index) { return opcodeList_.remove(index); }
    Entry& view(std::int64_t index) { return opcodeList_.view(index); }
    const Entry& view(std::int64_t index) const { return opcodeList_.view(index); }
    std::int64_t length() const noexcept { return opcodeList_.length(); }
    // The stored entry itself: writing through it edits the program.
    Entry& operator[](std::int64_t index) { return opcodeList_[index]; }
    const Entry& operator[](std::int64_t index) const { return opcodeList_[index]; }

    // Overwrites bytes 3..5 (to-address) of stored entry `index` in place;
    // the compiler aims a CHECK entry at a later segment this way.
    // OverflowError for an address outside 0..16777215, IndexError for a bad
    // index; the entry is unchanged on failure.
    void patchToAddress(std::int64_t index, std::int64_t toAddress);

    // ---- encoders -----------------------------------------------------
    // Addresses are positional and optional: a missing from-address leaves
    // both address fields 0 (a to-address after it is then ignored), a
    // missing to-address leaves bytes 3..5 at 0. Every given address must be
    // within 0..16777215, else OverflowError "<name>仅支持[0, 16777215]".
    // Argument checks run before the address checks.

    // NOP: from = to = toAddress. OverflowError outside 0..16777215.
    Entry nop(std::int64_t toAddress) const;
    template <NotExactInt T>
    Entry nop(T) const = delete;

    // IDLE for n cycles, 1..1048574, else ValueError
    // "周期数应为20位无符号数，范围为1至2^20-2".
    Entry idle(std::int64_t n, Address fromAddress = {}, Address toAddress = {}) const;
    // As above for a dynamic n; a non-integer raises AssertionError (carrying
    // Type) "请使用int类型表示idle的delay数目，当前类型为<type>".
    template <JsonValue J>
    Entry idle(const J& n, Address fromAddress = {}, Address toAddress = {}) const {
        return idle(assertInt(n, "请使用int类型表示idle的delay数目，当前类型为"), fromAddress, toAddress);
    }
    template <NotExactInt T>
    Entry idle(T, Address = {}, Address = {}) const = delete;

    // CYCLE on loop counter counterIndex (0..15), continuing at entry
    // jumpAddress (0..max_skelvin_index); either out of range raises
    // OverflowError.
    Entry cycle(std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress = {},
                Address toAddress = {}) const;
    template <typename A, typename B>
        requires(NotExactInt<A> || NotExactInt<B>)
    Entry cycle(A, B, Address = {}, Address = {}) const = delete;
    // The second loop kind (opcode 14); same arguments and failures as cycle.
    Entry realcycle(std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress = {},
                    Address toAddress = {}) const;
    template <typename A, typename B>
        requires(NotExactInt<A> || NotExactInt<B>)
    Entry realcycle(A, B, Address = {}, Address = {}) const = delete;

    // CHECK. AssertionError "jumpAddress仅支持[0, <max>]", "daisyChain仅支持[0,15]",
    // "n仅支持 0, 1" or "feedback_ID仅支持[0,7]" (in that order), then the
    // address checks. The feedback id is stored only with 11-bit targets.
    Entry check(std::int64_t fromAddress, std::int64_t toAddress, std::int64_t jumpAddress,
                std::int64_t daisyChain, std::int64_t n, std::int64_t feedback_id = 0) const;
    template <typename A, typename B, typename C, typename D, typename E, typename F = std::int64_t>
        requires(NotExactInt<A> || NotExactInt<B> || NotExactInt<C> || NotExactInt<D> || NotExactInt<E> ||
                 NotExactInt<F>)
    Entry check(A, B, C, D, E, F = 0) const = delete;

    // JUMP to entry jumpAddress, 0..max_skelvin_index, else AssertionError
    // "jumpAddress仅支持[0, <max>]".
    Entry jump(std::int64_t jumpAddress, Address fromAddress = {}, Address toAddress = {}) const;
    // As above for a dynamic target; a non-integer raises AssertionError
    // (carrying Type) "请使用int类型表示jumpAddress，当前类型为<type>".
    template <JsonValue J>
    Entry jump(const J& jumpAddress, Address fromAddress = {}, Address toAddress = {}) const {
        return jump(assertInt(jumpAddress, "请使用int类型表示jumpAddress，当前类型为"), fromAddress, toAddress);
    }
    template <NotExactInt T>
    Entry jump(T, Address = {}, Address = {}) const = delete;

    Entry end(Address fromAddress = {}, Address toAddress = {}) const;
    Entry trig(Address fromAddress = {}, Address toAddress = {}) const;

    // FIBER0/FIBER1: 20-bit data on fibre channel 0 or 1. ValueError
    // "channel仅支持0或1" or "data仅支持20位int".
    Entry fiber(std::int64_t channel, std::int64_t data, Address fromAddress = {}, Address toAddress = {}) const;
    // As above for dynamic values; a non-integer raises AssertionError
    // (carrying Type) naming the argument and the type given.
    template <JsonValue J>
    Entry fiber(const J& channel, const J& data, Address fromAddress = {}, Address toAddress = {}) const {
        const auto c = assertInt(channel, "请使用int类型表示channel，当前类型为");
        return fiber(c, assertInt(data, "请使用int类型表示data，当前类型为"), fromAddress, toAddress);
    }
    template <typename A, typename B>
        requires(NotExactInt<A> || NotExactInt<B>)
    Entry fiber(A, B, Address = {}, Address = {}) const = delete;

    // A word plus its optional addresses as an entry (the shared wrapper of
    // the encoders).
    static Entry instruction(const Word& word, Address fromAddress = {}, Address toAddress = {});

    // The address as 3 little-endian bytes; OverflowError outside 0..16777215.
    static std::array<std::uint8_t, 3> _address(std::int64_t address);

    // A copy of a 9-byte entry with its from- (to-) address replaced; nothing
    // for a sequence of any other length. OverflowError outside 0..16777215.
    static std::optional<Entry> setFromAddress(std::span<const std::uint8_t> opt, std::int64_t fromAddress);
    static std::optional<Entry> setToAddress(std::span<const std::uint8_t> opt, std::int64_t toAddress);

    // ---- views ----------------------------------------------------------
    // The instruction an instruction word (entry bytes 6..8) holds, told
    // apart by the bits of its low four the way the sequencer does: all of
    // END's, else JUMP's, CYCLE's, REALCYCLE's, FIBER1's, NOP's, FIBER0's,
    // CHECK's, TRIG's, WAVE's, else IDLE. IndexError for an empty word.
    static Opcode opcodeOf(std::span<const std::uint8_t> ins);
    static Opcode opcodeOf(const Entry& entry) { return opcodeOf(std::span<const std::uint8_t>(entry).subspan(6, 3)); }
    // Mnemonic of an instruction word (entry bytes 6..8): "END", "JUMP->n",
    // "CYCLE=W@c->n", "CYCLE=J@c->n", "FIBER1", "NOP", "FIBER0",
    // "CHECK ID<f> jt<n> n<b>", "TRIG", "WAVE" or "IDLE:<count>".
    // IndexError for an empty word, and for a 1- or 2-byte word whose form
    // needs bytes 1 and 2.
    static std::string decode(std::span<const std::uint8_t> ins);
    static std::string decode(const Entry& entry) { return decode(std::span<const std::uint8_t>(entry).subspan(6, 3)); }

    // Writes the counter table and then the entry table to `f` (the rows
    // numbered as the image places them around first_end) and logs
    // "Jump table计数器列表" / "Jump table指令列表" at info level before each.
    // Returns (counter table, entry table).
    std::pair<platform::TextTable, platform::TextTable> print(std::ostream& f = std::cout) const;

    // {"counters": [...], "optionstable": [{"entry", "opCode", "fromAddress",
    // "toAddress", "original"}, ...]}, rows numbered 0, 1, 2 ...
    nlohmann::ordered_json getSkelvin() const;

    // ---- .jt file -------------------------------------------------------
    // Writes the image to `filename` exactly (no extension added). The image
    // is built before the file is opened. FileNotFoundError when the folder
    // does not exist, SystemError for other open or write failures.
    void writeSkelvin(const std::filesystem::path& filename) const;
    // reset(), then reads four counters and 9-byte records, appending each,
    // up to and including the first record that decodes to "END", or to the
    // end of the file. A short counter field gives the value of the bytes
    // present; a trailing partial record is dropped with a warning log.
    // FileNotFoundError when the file cannot be opened (the program is then
    // reset and empty); SystemError for a file over kMaxJtFileBytes or one
    // that is not a regular file.
    void parseSkelvin(const std::filesystem::path& filename);

private:
    // The integer a dynamic argument holds, else an assertion error carrying
    // a type error: `prefix` followed by the type given.
    template <JsonValue J>
    static std::int64_t assertInt(const J& v, const char* prefix) {
        if (auto i = jsonInt(v)) return *i;
        throw AssertionError(prefix + typeText(v), ErrorKind::Type);
    }

    Word targetWord(std::uint8_t low, std::int64_t target, std::int64_t high_extra) const;
    Entry loop(std::uint8_t opcode, std::int64_t jumpAddress, std::int64_t counterIndex, Address fromAddress,
               Address toAddress) const;
    void requireTarget(std::int64_t jumpAddress) const;

    platform::LoggerPtr logger_;
    std::array<std::int64_t, 4> counters_{0, 0, 0, 0};
    EntryList opcodeList_;
    std::int64_t first_end_ = -1;
    std::int64_t max_skelvin_index_ = 255;
};

}  // namespace ferrask::skelvin
