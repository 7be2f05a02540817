#pragma once
// The ADC board's 800-byte demodulation window table: entry i (8 bytes at
// 8i) holds window i's delay after the trigger (4 bytes) and its length
// (2 bytes), both in clock periods, big-endian and unsigned; bytes 6-7 of an
// entry are never written. The buffer lives as long as the builder: entries
// past the last one a call writes keep what earlier calls wrote.

#include <algorithm>
#include <cstdint>
#include <span>

#include <ferrask/adc/fenlow.hpp>
#include <ferrask/platform/generator.hpp>

namespace ferrask::adc {

namespace sorvane {
inline constexpr std::size_t DMO_RDELAY_BASE = 0;
inline constexpr std::size_t DMO_RLENGTH_BASE = 4;
inline constexpr std::size_t DMO_WINDOW_SETTING_LEN = 8;
inline constexpr std::size_t PKT_LEN = 800;
inline constexpr std::int64_t MAX_WINDOWS = 100;
}  // namespace sorvane

class ADCParameter : public platform::Generator {
public:
    explicit ADCParameter(std::size_t pkt_len = sorvane::PKT_LEN, const Options& options = {});

    // Zeroes the whole table, so no entry of an earlier call is sent again.
    void clear() { std::fill(payload_.begin(), payload_.end(), 0); }

    // Writes entries 0, 1, ... from `dmo_settings` ((delay, length) in ns),
    // stopping before index `max_windows`; each time becomes
    // ceil(time / period) clock periods of `period` ns.
    // Checked before any write: a period of 0 raises ZeroDivisionError, a
    // negative or non-finite one ValueError; NaN or infinite times
    // ValueError; negative times or counts the fields cannot hold
    // OverflowError. An entry index past the packet (more than 100 windows
    // with max_windows above 100) raises IndexError, the earlier entries
    // written.
    void set_dmo_settings(std::span<const WindowSetting> dmo_settings, double period = 4.0,
                          std::int64_t max_windows = sorvane::MAX_WINDOWS);
};

}  // namespace ferrask::adc
