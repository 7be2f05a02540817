#pragma once
// The 86-byte register packet of a hardware-1.0 slow-DAC board: the run
// mode and bias code of all eight channels and the board-wide fields in one
// packet (the board has no other register packet).
//
//   0..7     run mode of channels 0..7 (0 off, 1 trigger, 2 continuous)
//   8        readback mode: 0 none, 1 at once, 2 after CYCLES triggers
//   9        memory start address
//   10       clock cycles the board waits after each trigger before it
//            releases the level
//   11..34   bias code of channels 0..7, 3 bytes each, little-endian,
//            signed 20-bit
//   35..36   trigger count for readback mode 2, little-endian
//   37       reset flag
//   38..85   zero
//
// Channels count from 0 here (the editor passes channel - 1). A channel
// outside 0..7 raises ValueError; a value its field cannot hold raises the
// writer's OverflowError; nothing is written either way. One builder lives
// as long as its editor; every field keeps what was last written to it.

#include <cstdint>

#include <ferrask/platform/generator.hpp>

namespace ferrask::yarro {

namespace mendrik_old {
inline constexpr std::size_t MODEBASE = 0;
inline constexpr std::size_t READBACK = 8;
inline constexpr std::size_t ADRMEM = 9;
inline constexpr std::size_t DELAY = 10;
inline constexpr std::size_t BIASBASE = 11;
inline constexpr std::size_t CYCLES = 35;
inline constexpr std::size_t RESET = 37;
inline constexpr std::size_t PKT_LEN = 86;
inline constexpr std::int64_t CHANNELS = 8;
}  // namespace mendrik_old

class YarroRegistry_OLD : public platform::Generator {
public:
    explicit YarroRegistry_OLD(const Options& options = {}) : Generator(mendrik_old::PKT_LEN, options) {}

    void setMode(std::int64_t ch, std::int64_t mode);
    // `bias` is a code (biasEncode), not volts.
    void setBias(std::int64_t ch, std::int64_t bias);
    // Readback at once: sets READBACK to 1, returns the whole packet.
    Bytes Readback();
    // Sets RESET to 1, returns the whole packet.
    Bytes reset();
};

}  // namespace ferrask::yarro
