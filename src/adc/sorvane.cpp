/*
 * Turns window times in nanoseconds into clock counts and stores them as table entries, in two
 * passes so that a refused time leaves the table unchanged.
 */
#include <ferrask/adc/sorvane.hpp>

#include <algorithm>
#include <vector>

#include <ferrask/adc/fields.hpp>

namespace ferrask::adc {

using namespace sorvane;

ADCParameter::ADCParameter(std::size_t pkt_len, const Options& options) : Generator(pkt_len, options) {}

void ADCParameter::set_dmo_settings(std::span<const WindowSetting> dmo_settings, double period,
                                    std::int64_t max_windows) {
    // Zero and negative limits are caught first, since the cast would turn -1 into a huge count.
    const std::size_t n =
        max_windows <= 0 ? 0 : std::min(dmo_settings.size(), static_cast<std::size_t>(max_windows));
    if (n == 0) return;
    detail::checkPeriod(period);
    std::vector<std::pair<std::int64_t, std::int64_t>> cycles(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rounds up: with a 4 ns period, a 10 ns delay becomes 3 periods.
        cycles[i].first = detail::periodsUp("rdelay_time", dmo_settings[i].first, period, 4);
        cycles[i].second = detail::periodsUp("rlength_time", dmo_settings[i].second, period, 2);
    }
    for (std::size_t i = 0; i < n; ++i) {
        setWord(DMO_RDELAY_BASE + i * DMO_WINDOW_SETTING_LEN, cycles[i].first, platform::ByteOrder::Big);
        setDoubleBytes(DMO_RLENGTH_BASE + i * DMO_WINDOW_SETTING_LEN, cycles[i].second, platform::ByteOrder::Big);
    }
}

}  // namespace ferrask::adc
