#pragma once
// The 58-byte synchronisation, trigger and clock-divider packet of an AWG
// board (the synchronisation check of several boards and of the pulse-width
// converter board), and the text table of its 113-byte reply.
//
// Every field sits at the offset of its constant below; one-byte fields,
// two-byte and four-byte fields are little-endian; bytes 0..4 and 48..57 are
// never written. Field values go in unchanged: a value its field cannot hold
// raises the writer's OverflowError.
//
// The board's PLL runs a fixed 2500 MHz VCO; each group of four output
// channels takes the divider trunc(2.5e9 / f), which must lie in 1..1045.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <ferrask/platform/generator.hpp>
#include <ferrask/platform/texttable.hpp>

namespace ferrask::awg {

namespace vetchel {
inline constexpr int SYNC_IDELAY = 5;
inline constexpr int CNT = 6;
inline constexpr int IDELAY_WIDTH = 10;
inline constexpr int IDELAY_DWN = 11;
inline constexpr int TRIGGER_PERIOD = 13;
inline constexpr int TRIGGER_WIDTH = 17;
inline constexpr int TRIGGER_NUMBER = 21;
inline constexpr int TRIGGER_START_VID = 25;
inline constexpr int SEL_TRIGGER_MODE = 26;
inline constexpr int TRIGGER_LIMITED_VID = 27;
inline constexpr int ODELAY = 28;
inline constexpr int DELAY = 29;
inline constexpr int SEL_TRIGGER_SOURCE_SMALL = 33;
inline constexpr int SEL_TRIGGER_CHANNEL_SMALL = 34;
inline constexpr int SEL_TRIGGER_SOURCE_BIG = 35;
inline constexpr int SEL_TRIGGER_CHANNEL_BIG = 36;
inline constexpr int CLKOUT1_4_DIV = 37;
inline constexpr int CLKOUT5_8_DIV = 39;
inline constexpr int CLKOUT9_12_DIV = 41;
inline constexpr int CLKOUT13_16_DIV = 43;
inline constexpr int CLKOUT17_20_DIV = 45;
inline constexpr int CLKOUT_DIV_EN = 47;

inline constexpr std::size_t PKT_LEN = 58;
inline constexpr std::size_t REPLY_LEN = 113;
inline constexpr double VCO_HZ = 2.5e9;
inline constexpr std::int64_t DIVIDER_MAX = 1045;
}  // namespace vetchel

// Settings of one vetchel() build besides the detection mode. Detection
// modes (sync_idelay): 0 none, 1 synchronisation test (cnt), 2 automatic
// idelay adjustment (cnt, idelay_width), 4 idelay download
// (idelay_download). freq_Hz: the output-clock frequencies of channels
// 1-4, 5-8, 9-12, 13-16 and 17-20, in Hz.
struct VetchelSettings {
    std::int64_t cnt = 10000;
    std::int64_t idelay_width = 200;
    std::int64_t idelay_download = 0;
    std::int64_t trigger_period = 0;
    std::int64_t trigger_width = 0;
    std::int64_t trigger_number = 0;
    std::int64_t trigger_start_vid = 0;
    std::int64_t sel_trigger_mode = 0;
    std::int64_t trigger_limited_vid = 0;
    std::int64_t odelay = 0;
    std::int64_t delay = 0;
    std::int64_t sel_trigger_source_small = 0;
    std::int64_t sel_trigger_channel_small = 0;
    std::int64_t sel_trigger_source_big = 0;
    std::int64_t sel_trigger_channel_big = 0;
    std::vector<double> freq_Hz = {2.5e8, 2.5e8, 2.5e8, 2.5e8, 2.5e8};
    std::int64_t clkout_div_en = 0;
};

// The reply as a table, or the warning text for a reply of the wrong length.
using PulseReport = std::variant<platform::TextTable, std::string>;

class Vetchel : public platform::Generator {
public:
    explicit Vetchel(const Options& options = {});

    // Writes every field and returns the whole packet. The plain fields are
    // written first; then the five dividers are worked out, and a failing
    // frequency raises before any divider field is written (the plain fields
    // stay rewritten; no packet is returned). freq_Hz of other than five
    // items raises ValueError "not enough values to unpack (expected 5, got N)"
    // or "too many values to unpack (expected 5)".
    Bytes vetchel(std::int64_t sync_idelay, const VetchelSettings& settings = {});

    // trunc(2.5e9 / freq). A frequency of 0 raises ZeroDivisionError; a
    // divider outside 1..1045 (NaN and infinities included) raises ValueError
    // "各输出通道的始终频率配置：\n当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。".
    static std::int64_t check_clkout_divider(double freq);

    // The 113-byte reply as a table (columns "字节", "字段", "字段值"; 46 rows:
    // ODELAY1..20, DELAY1..20, START_UP, START_END, BUILD, SYNC_FAIL,
    // FAIL_TIME, CNT_VALUE_OUT). Any other length logs and returns the
    // warning "readback返回包数据帧长度异常：{length},应为113".
    PulseReport phasePulse(std::span<const std::uint8_t> payload) const;
};

}  // namespace ferrask::awg
