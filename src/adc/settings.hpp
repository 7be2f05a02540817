#pragma once
// Plain values of the ADC boards' demodulation settings, apart from the
// boards and their decoders, so a header that takes them stays light.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace ferrask::adc {

// One window of the older layout: delay after the trigger and length, in ns.
using WindowSetting = std::pair<double, double>;

// One frequency's table as [I, Q] pairs; a channel's mix table is the list of
// them, the position being the frequency slot.
using IQPairs = std::vector<std::array<std::int64_t, 2>>;
using ChannelMixTable = std::vector<IQPairs>;

}  // namespace ferrask::adc
