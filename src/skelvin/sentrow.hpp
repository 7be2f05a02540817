#pragma once
// Sentrow: the linear compiler. Builds a jump-table program from an explicit
// list of operations over the SRAM addresses of one SRAM image, walking the
// image in a straight line with one address cursor. Each operation appends
// one entry whose from- and to-address are the cursor, then (mostly) moves
// the cursor one address on; addWave moves the cursor to a wave's last
// address, so the next entry takes effect when that wave has played.
//
//   code       arguments            entry (from, to, instruction)    cursor
//   OP_IDLE    n = 0                (c, c, IDLE n)                   c + 1
//   OP_FIBER   index = 0, value = 0 (c, c, FIBER value on index)     c + 1
//   OP_TRIG    none                 (c, c, TRIG)                     c + 1
//   OP_JUMP    to_address           (c, to_address, JUMP to itself)  c + 1
//   OP_END     any, ignored         (c, c, END)                      c
//   OP_NOP     none                 (c - 1, c - 1, NOP)              c
//   other      any, ignored         none (warning logged)            c
//
// A JUMP entry targets its own index: once reached, playback from to_address
// up to the entry repeats without end (the pulse AWG's endless mode).
// Sentrow never sets loop counters, adds no END and no padding.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/skelvin/common.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include <ferrask/sram/sram.hpp>

namespace ferrask::skelvin {

// One positional argument of addOpt: an integer of any width. Truth values
// and fractions are no operation arguments, so such calls do not compile.
class OptArg {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    OptArg(T v) : value_(checked(v)) {}  // NOLINT: implicit on purpose
    OptArg(bool) = delete;
    template <std::floating_point T>
    OptArg(T) = delete;

    std::int64_t value() const noexcept { return value_; }

private:
    template <std::integral T>
    static std::int64_t checked(T v) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(INT64_MAX)) throw OverflowError("operation argument does not fit 64 bits");
        }
        return static_cast<std::int64_t>(v);
    }
    std::int64_t value_;
};

class Sentrow {
public:
    // Keeps `sram` (referenced: it must outlive the Sentrow) and takes its
    // wave address list once. Options: "logger" (absent or none:
    // getLogger("Sentrow", log_level)), "log_level" (default "INFO"); others
    // are ignored. Failures of the address list, the logger or the new
    // program (ValueError "不支持的skelvin最大索引数: …") propagate.
    explicit Sentrow(const ferrask::sram::Sram& sram, const Options& options = {});

    // Starts a new, empty program (made without options) with the cursor at
    // the image's BaseAddress. A program handed out by compile() keeps its
    // entries. The address list is not re-read.
    void init();

    // Appends the entry of `opCode` at the cursor (table above). TypeError
    // for the wrong number of arguments (OP_NOP and OP_TRIG none, OP_IDLE at
    // most one, OP_FIBER at most two, OP_JUMP exactly one); range errors of
    // the jump-table encoders pass through unchanged. An unknown code logs
    // the warning "Unknown optcode: <code>" and appends nothing. On any
    // failure the program and the cursor are unchanged.
    void addOpt(std::int64_t opCode, std::initializer_list<OptArg> args = {});
    void addOpt(bool, std::initializer_list<OptArg> = {}) = delete;

    // Moves the cursor to the last address of the wave `wave_name`, forwards
    // or backwards; appends nothing. KeyError carrying the name for a wave
    // unknown when this Sentrow was made.
    void addWave(const std::string& wave_name);

    // The program being built, itself: later operations keep appending to it.
    std::shared_ptr<Skelvin> compile() const { return optTable_; }

    std::int64_t cursor() const noexcept { return optAddress_; }
    const ferrask::sram::AddressList& sramAddressList() const noexcept { return sramAddressList_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }

private:
    void nop_();
    void trig_();
    void idle_(std::int64_t n);
    void fiber_(std::int64_t index, std::int64_t value);
    void jump_(std::int64_t to_address);
    void end_();

    const ferrask::sram::Sram& sram_;
    ferrask::sram::AddressList sramAddressList_;
    platform::LoggerPtr logger_;
    std::shared_ptr<Skelvin> optTable_;
    std::int64_t optAddress_ = 0;
};

}  // namespace ferrask::skelvin
