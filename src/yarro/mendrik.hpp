#pragma once
// The 17-byte register packet of a current slow-DAC board: one channel's run
// mode, static bias code and trigger count behind a channel byte.
//
//   0      channel (1..8)
//   1      run mode: 0 off, 1 trigger mode, 2 continuous mode
//   2..4   static bias code, signed 20-bit, 3 bytes little-endian
//   5..7   triggers that trigger mode plays (0: no limit), little-endian
//   8..16  zero
//
// One builder lives as long as its editor: a setter writes only its own
// field, every other byte keeps what was last written there. A value its
// field cannot hold raises the writer's OverflowError and writes nothing.

#include <cstdint>

#include <ferrask/platform/generator.hpp>

namespace ferrask::yarro {

namespace mendrik {
inline constexpr std::size_t CHANNELBASE = 0;
inline constexpr std::size_t MODEBASE = 1;
inline constexpr std::size_t BIAS = 2;
inline constexpr std::size_t TRIGGER_TIMES = 5;
inline constexpr std::size_t PKT_LEN = 17;
}  // namespace mendrik

class YarroRegistry : public platform::Generator {
public:
    explicit YarroRegistry(const Options& options = {}) : Generator(mendrik::PKT_LEN, options) {}

    void setChannel(std::int64_t ch) { setField(mendrik::CHANNELBASE, ch); }
    void setMode(std::int64_t mode) { setField(mendrik::MODEBASE, mode); }
    void setTriggerTimes(std::int64_t triggerTimes) { setThreeBytes(mendrik::TRIGGER_TIMES, triggerTimes); }
    void setBias(std::int64_t bias) { setThreeBytes(mendrik::BIAS, bias); }
};

}  // namespace ferrask::yarro
