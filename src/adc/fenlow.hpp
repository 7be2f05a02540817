#pragma once
// The ADC board's 69-byte control packet, which puts the board into one
// capture mode (raw samples, averaging, demodulation or the demodulation test
// mode), and the parser of the board's status reply.
//
// Every multi-byte field of the control packet is big-endian and unsigned;
// the packet's buffer lives as long as the builder and is never cleared, so a
// mode call leaves every byte it does not write as the last call left it
// (the board relies on this: one builder serves all modes). Every value is
// checked before the first write: a value that does not fit its field
// (negative ones included) raises OverflowError and the packet is unchanged.
//
// The status reply is little-endian, unlike the command packets.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include <ferrask/adc/settings.hpp>
#include <ferrask/platform/generator.hpp>

namespace ferrask::adc {

namespace fenlow {
// Control packet: mode byte and its values.
inline constexpr std::size_t START = 0;
inline constexpr std::uint8_t TEST_MODE = 1;
inline constexpr std::uint8_t AVERAGE_MODE = 3;
inline constexpr std::uint8_t DEMODULATOR_MODE = 5;
inline constexpr std::uint8_t RAW_MODE = 7;
// Field offsets.
inline constexpr std::size_t AVG_START_DELAY = 1;
inline constexpr std::size_t AVG_N = 3;
inline constexpr std::size_t AVG_TOTAL_TRIG = 4;
inline constexpr std::size_t AVG_WIDTH = 6;
inline constexpr std::size_t DMO_M = 8;
inline constexpr std::size_t WIN_COUNTS = 12;
inline constexpr std::size_t READOUT_DELAY = 13;
inline constexpr std::size_t FEEDBACK = 28;
inline constexpr std::size_t FEEDBACK_ID = 29;
inline constexpr std::size_t TEST_FEEDDATA = 30;
inline constexpr std::size_t TEST_CNT = 32;
// Older demodulation layout: three windows of a 4-byte delay and a 2-byte
// length, 6 bytes apart.
inline constexpr std::size_t DMO_RDELAY_BASE = 10;
inline constexpr std::size_t DMO_RLENGTH_BASE = 14;
inline constexpr std::size_t DMO_WINDOW_SETTING_LEN = 6;
inline constexpr std::size_t DMO_RDELAY_1 = 10;
inline constexpr std::size_t DMO_RDELAY_2 = 16;
inline constexpr std::size_t DMO_RDELAY_3 = 22;
inline constexpr std::size_t DMO_RLENGTH_1 = 14;
inline constexpr std::size_t DMO_RLENGTH_2 = 20;
inline constexpr std::size_t DMO_RLENGTH_3 = 26;
inline constexpr std::size_t OLD_LAYOUT_WINDOWS = 3;
// The older layout counts its window times in fixed 4 ns periods.
inline constexpr double OLD_LAYOUT_PERIOD_NS = 4.0;
inline constexpr std::size_t PKT_LEN = 69;

// Status reply: positions in the payload, the last eight relative to
// READBACK_OFFSET.
inline constexpr std::size_t UDP_IP_READBACK = 34;
inline constexpr std::size_t TRIGGER_CNT = 48;
inline constexpr std::size_t READBACK_OFFSET = 51;
inline constexpr std::size_t BUILD = 0;
inline constexpr std::size_t SYNC_FAIL = 1;
inline constexpr std::size_t FAIL_TIME = 2;
inline constexpr std::size_t CNT_VALUE_OUT = 4;
inline constexpr std::size_t MEM_OUT_CNTA = 7;
inline constexpr std::size_t MEM_OUT_CNTB = 9;
inline constexpr std::size_t MEM_OUT_CNTC = 11;
inline constexpr std::size_t MEM_OUT_CNTD = 13;
inline constexpr std::size_t LED_SHIN_CNT = 15;
// Shortest reply that holds every field.
inline constexpr std::size_t READBACK_MIN_LEN = 70;
}  // namespace fenlow

// Optional settings of demodulation_mode(); all default to 0.
struct DemodulationSettings {
    std::int64_t feedback = 0;       // byte 28
    std::int64_t feedback_id = 0;    // byte 29
    std::int64_t test_feedback = 0;  // bytes 30-31, test mode only
    std::int64_t test_cnt = 0;       // bytes 32-33; non-zero selects the test mode
    std::int64_t readout_delay = 0;  // byte 13
};

class ADCRegistry : public platform::Generator {
public:
    // `options` are the board's keyword options (the logger among them).
    explicit ADCRegistry(const Options& options = {});

    // Raw-sample mode: byte 0 = 7, start delay (clock periods, 2 bytes at 1),
    // n (1 byte at 3), trigger count (2 bytes at 4), window width (clock
    // periods, 2 bytes at 6). OverflowError for a value its field cannot hold.
    void raw_mode(std::int64_t start_delay_time, std::int64_t trig_count, std::int64_t width_time, std::int64_t n);
    // Averaging mode: the same fields, byte 0 = 3.
    void average_mode(std::int64_t start_delay_time, std::int64_t trig_count, std::int64_t width_time,
                      std::int64_t n);
    // Demodulation mode: byte 0 = 5, start delay (2 bytes at 1), M (4 bytes
    // at 8), wid_count (byte 12), readout delay, feedback and feedback id
    // (bytes 13, 28, 29); with a non-zero test_cnt byte 0 becomes 1 and the
    // test feed data and count go to bytes 30 and 32. Without it bytes 30-33
    // keep the last test call's values.
    void demodulation_mode(std::int64_t start_delay_time, std::int64_t M, std::int64_t wid_count,
                           const DemodulationSettings& settings = {});
    // Older layout that carries up to three windows itself: byte 0 = 5, start
    // delay (2 bytes at 1), M (2 bytes at 8), window i's delay and length in
    // 4 ns periods rounded up (4 bytes at 10 + 6i, 2 bytes at 14 + 6i),
    // feedback (byte 28) and a 3-byte little-endian feedback id at 29.
    // Window slots beyond those given are zeroed, so an earlier call's windows
    // never ride along; settings beyond the third are ignored. A time's count
    // is time / 4 for a whole multiple of 4, else time / 4 + 1, truncated
    // toward zero (-3 ns counts 0). NaN or infinite times raise ValueError,
    // a count its field cannot hold (a negative one included) OverflowError.
    void demodulation_mode_old(std::int64_t start_delay_time, std::int64_t M,
                               std::span<const WindowSetting> dmo_settings, std::int64_t feedback = 0,
                               std::int64_t feedback_id = 0);

    // The board's status reply as an ordered mapping of eleven fields, in
    // this order: "UDP_IP" (bytes 37, 36, 35, 34 as a list), "TRIGGER_CNT",
    // "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT", "MEM_OUT_CNTA" ..
    // "MEM_OUT_CNTD" (unsigned little-endian), "LED_SHIN_CNT" (4 bytes). The
    // 70-byte reply and the 72-byte datagram parse alike (bytes from 70 on
    // are ignored). A reply under 70 bytes raises IndexError naming its
    // length; no reply at all raises TypeError.
    static nlohmann::ordered_json parseReadBack(std::span<const std::uint8_t> payload);
    static nlohmann::ordered_json parseReadBack(const Bytes& payload);
    static nlohmann::ordered_json parseReadBack(const std::optional<Bytes>& reply);

private:
    void sampleMode(std::uint8_t mode, std::int64_t start_delay_time, std::int64_t trig_count,
                    std::int64_t width_time, std::int64_t n);
};

}  // namespace ferrask::adc
