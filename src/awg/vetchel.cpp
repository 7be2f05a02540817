/*
 * Builds the synchronisation and clock packet and turns the board's reply into a table. The build
 * writes settings into the base class's buffer, derives five clock dividers from frequencies, and
 * returns the payload once everything has been accepted. Decoding is independent of that buffer:
 * it reads only the bytes passed in, after checking their length.
 */
#include <ferrask/awg/vetchel.hpp>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>

namespace ferrask::awg {

using namespace vetchel;

namespace {
std::uint32_t le32(std::span<const std::uint8_t> p, std::size_t at) {
    // Four bytes never exceed 32 bits, so the cast loses nothing; the caller must ensure that at +
    // 4 lies within p.
    return static_cast<std::uint32_t>(codecs::uFromLE(p.subspan(at, 4)));
}
}  // namespace

Vetchel::Vetchel(const Options& options) : Generator(PKT_LEN, options) {}

std::int64_t Vetchel::check_clkout_divider(double freq) {
    if (freq == 0.0) throw ZeroDivisionError("float division by zero");
    const double divider = VCO_HZ / freq;
    // Compared as a double first, so no NaN, infinity or huge quotient is
    // ever converted.
    if (!(divider >= 1.0 && divider < static_cast<double>(DIVIDER_MAX + 1)))
        throw ValueError(
            "各输出通道的始终频率配置：\n"
            "当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。");
    // Truncation means the divided clock can run faster than asked: 300 MHz gives 8.33, so divider
    // 8 and 312.5 MHz.
    return static_cast<std::int64_t>(divider);
}

Bytes Vetchel::vetchel(std::int64_t sync_idelay, const VetchelSettings& s) {
    setField(SYNC_IDELAY, sync_idelay);
    setWord(CNT, s.cnt);
    setField(IDELAY_WIDTH, s.idelay_width);
    setDoubleBytes(IDELAY_DWN, s.idelay_download);
    setWord(TRIGGER_PERIOD, s.trigger_period);
    setWord(TRIGGER_WIDTH, s.trigger_width);
    setWord(TRIGGER_NUMBER, s.trigger_number);
    setField(TRIGGER_START_VID, s.trigger_start_vid);
    setField(SEL_TRIGGER_MODE, s.sel_trigger_mode);
    setField(TRIGGER_LIMITED_VID, s.trigger_limited_vid);
    setField(ODELAY, s.odelay);
    setWord(DELAY, s.delay);
    setField(SEL_TRIGGER_SOURCE_SMALL, s.sel_trigger_source_small);
    setField(SEL_TRIGGER_CHANNEL_SMALL, s.sel_trigger_channel_small);
    setField(SEL_TRIGGER_SOURCE_BIG, s.sel_trigger_source_big);
    setField(SEL_TRIGGER_CHANNEL_BIG, s.sel_trigger_channel_big);

    constexpr std::array<int, 5> divider_fields = {CLKOUT1_4_DIV, CLKOUT5_8_DIV, CLKOUT9_12_DIV, CLKOUT13_16_DIV,
                                                   CLKOUT17_20_DIV};
    std::array<std::int64_t, 5> dividers{};
    // Stops at five so a longer list cannot overrun the array. The count is tested only
    // afterwards, so a bad frequency among the first five is reported before a wrong count.
    for (std::size_t i = 0; i < s.freq_Hz.size() && i < dividers.size(); ++i)
        dividers[i] = check_clkout_divider(s.freq_Hz[i]);
    if (s.freq_Hz.size() < dividers.size())
        throw ValueError(fmt::format("not enough values to unpack (expected 5, got {})", s.freq_Hz.size()));
    if (s.freq_Hz.size() > dividers.size()) throw ValueError("too many values to unpack (expected 5)");
    for (std::size_t i = 0; i < dividers.size(); ++i) setDoubleBytes(divider_fields[i], dividers[i]);

    // Written last, so when a divider fails the buffer keeps the enable value of the earlier
    // build.
    setField(CLKOUT_DIV_EN, s.clkout_div_en);
    return getPayload();
}

PulseReport Vetchel::phasePulse(std::span<const std::uint8_t> payload) const {
    // This test protects every fixed index below; the last delay word ends exactly at byte 113.
    if (payload.size() != REPLY_LEN) {
        std::string text = fmt::format("readback返回包数据帧长度异常：{},应为113", payload.size());
        logger()->warning(text);
        return text;
    }
    platform::TextTable table({"字节", "字段", "字段值"});
    auto row = [&](std::string label, std::string name, std::uint32_t value) {
        table.addRow({std::move(label), std::move(name), std::to_string(value)});
    };
    for (std::size_t i = 0; i < 20; ++i) row(fmt::format("D({})", i), fmt::format("ODELAY{}", i + 1), payload[i]);
    // Adds count rows of four-byte words starting at byte first, labelled from DELAY number
    // upwards. The label's end offset is exclusive: a word at 20 reads bytes 20 to 23 and shows as
    // D(20-24).
    auto delays = [&](std::size_t first, std::size_t count, std::size_t number) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t a = first + 4 * k;
            row(fmt::format("D({}-{})", a, a + 4), fmt::format("DELAY{}", number + k), le32(payload, a));
        }
    };
    // The delay words lie in two runs around the status bytes: 20 to 43 holds DELAY1 to 6, 57 to
    // 112 holds DELAY7 to 20.
    delays(20, 6, 1);
    delays(57, 14, 7);
    // The status fields are one byte each although their labels span two.
    row("D(44-45)", "START_UP", payload[44]);
    row("D(46-47)", "START_END", payload[46]);
    row("D(51)", "BUILD", payload[51]);
    row("D(52)", "SYNC_FAIL", payload[52]);
    row("D(53-54)", "FAIL_TIME", payload[53]);
    row("D(55-56)", "CNT_VALUE_OUT", payload[55]);
    return table;
}

}  // namespace ferrask::awg
