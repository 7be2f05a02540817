#pragma once
// The ADC board's 320-byte state-discrimination (feedback) table: 20 records
// of 16 bytes, record i at 16i holding the state centre I and Q (4 bytes
// each), the cosine and sine of the discrimination rotation (2 bytes each)
// and the threshold dis_value (4 bytes), all big-endian, written as the
// board's integers unchanged (signed or unsigned: cosine and sine go
// negative). Records past the last one a call writes keep what earlier calls
// wrote.

#include <algorithm>
#include <cstdint>
#include <span>

#include <ferrask/platform/generator.hpp>

namespace ferrask::adc {

namespace lumbrak {
inline constexpr std::size_t FEEDBACK = 320;
inline constexpr std::size_t CENTER_I = 0;
inline constexpr std::size_t CENTER_Q = 4;
inline constexpr std::size_t COS = 8;
inline constexpr std::size_t SIN = 10;
inline constexpr std::size_t DIS_VALUE = 12;
inline constexpr std::size_t RECORD_LEN = 16;
inline constexpr std::size_t RECORDS = 20;
}  // namespace lumbrak

class FeedBack : public platform::Generator {
public:
    explicit FeedBack(const Options& options = {});

    // Zeroes the whole table, so no entry of an earlier call is sent again.
    void clear() { std::fill(payload_.begin(), payload_.end(), 0); }

    // One record per entry of `center_i`. Checked before any write: a list
    // shorter than center_i raises IndexError naming it and its first
    // missing position; a value that its field cannot hold as a signed or
    // unsigned number raises OverflowError. A record index of 20 or more
    // raises IndexError after the first 20 records are written.
    void set_feedback(std::span<const std::int64_t> center_i, std::span<const std::int64_t> center_q,
                      std::span<const std::int64_t> cos, std::span<const std::int64_t> sin,
                      std::span<const std::int64_t> dis_value);
};

}  // namespace ferrask::adc
