#pragma once
// The AWG board's 962-byte DDS table packet: for one channel, up to 120
// records that give a jump-table entry a DDS sine frequency and start phase.
//
// Layout (little-endian): bytes 0..1 channel; record i at 2 + 8i: a 3-byte
// phase word, at 5 + 8i a 4-byte frequency word, at 9 + 8i the 1-byte
// jump-table entry. Records 0..119 fill bytes 2..961 exactly.
//
// Phase word: int(phase / 360 * 2^24) for whole degrees 0..360; 360 degrees
// is the same angle as 0 and is written as word 0 (2^24 itself does not fit
// the three bytes). Frequency word: on an RFSoC-class board the frequency is
// in Hz and the word is int(frequency / srate * 2^24); otherwise the given
// value is the word. Conversions truncate toward zero.
//
// A load replaces the whole table: records 0..n-1 get the given values and
// every later record is zero, so the packet carries exactly one load's
// records whatever an earlier, longer load wrote. The channel is written
// on its own (set_channel).

#include <cstdint>
#include <span>
#include <variant>

#include <ferrask/platform/generator.hpp>

namespace ferrask::awg {

namespace dds {
inline constexpr int CHANNEL = 0;
inline constexpr int PHASE = 2;
inline constexpr int DDS = 5;
inline constexpr int ENTRY = 9;

inline constexpr std::size_t PKT_LEN = 962;
inline constexpr std::size_t RECORD_LEN = 8;
inline constexpr std::size_t MAX_RECORDS = 120;
inline constexpr std::int64_t PHASE_FULL_SCALE = 16777216;  // 2^24 words per turn
}  // namespace dds

// A table value as it arrives from a segment program (JSON): an integer, a
// real number or a truth value. The load tests the kinds it needs.
using Number = std::variant<std::int64_t, double, bool>;

class Dds : public platform::Generator {
public:
    // `srate`: the board's sample rate in samples per second.
    explicit Dds(double srate, const Options& options = {});

    double srate() const noexcept { return srate_; }

    // Channel into bytes 0..1; a channel that does not fit raises the
    // writer's OverflowError.
    void set_channel(int channel);

    // Writes one record per item of `dds_list` and zeroes records n..119.
    // Every record is tested before the first is written, so a refused load
    // leaves the table as it was. Per record, in order:
    //  - entry_list[i] not an integer (a truth value is not):
    //    AssertionError(type) "entry序号仅限使用整型"; outside 0..255:
    //    ValueError "entry序号设置错误，值需为0-255的整型";
    //  - a frequency that is NaN or infinite, or whose word does not fit four
    //    bytes: ValueError "dds频率设置错误，频率字需为有限的4字节整数";
    //    a zero sample rate on an RFSoC board: ZeroDivisionError;
    //  - dds_phases[i] not an integer: AssertionError(type) "phase仅限使用整型";
    //    below 0 or above 360: ValueError "相位设置错误，值需为0-360的整型".
    // More than 120 records raise ValueError "dds记录数超出范围，最多120条"
    // before anything else is tested. entry_list or dds_phases shorter than
    // dds_list: IndexError at the first missing item.
    void set_params(std::span<const Number> entry_list, std::span<const Number> dds_list,
                    std::span<const Number> dds_phases, bool rfsoc);

    // The phase word of a whole-degree phase 0..360 (360 gives 0); any other
    // phase raises ValueError "相位设置错误，值需为0-360的整型".
    static std::int64_t phaseWord(std::int64_t degrees);

private:
    std::int64_t frequencyWord(const Number& value, bool rfsoc) const;

    double srate_;
};

}  // namespace ferrask::awg
