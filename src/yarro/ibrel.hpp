#pragma once
// The 7-byte reset-and-readback packet of a current slow-DAC board.
//
//   0      reset flag (1 resets the board)
//   1..2   triggers after which the board replies in readback mode 2,
//          little-endian
//   3      readback mode: 0 no reply, 1 reply at once, 2 reply after the
//          counted triggers
//   4..6   zero
//
// One builder lives as long as its editor; a setter writes only its own
// field. A value its field cannot hold raises the writer's OverflowError and
// writes nothing.

#include <cstdint>

#include <ferrask/platform/generator.hpp>

namespace ferrask::yarro {

namespace ibrel {
inline constexpr std::size_t RESET = 0;
inline constexpr std::size_t NUMOFCYCLES = 1;
inline constexpr std::size_t READBACK = 3;
inline constexpr std::size_t PKT_LEN = 7;
}  // namespace ibrel

class YarroReset : public platform::Generator {
public:
    explicit YarroReset(const Options& options = {}) : Generator(ibrel::PKT_LEN, options) {}

    void setReset() { setField(ibrel::RESET, 1); }
    // The flag back to 0, once a reset request has gone out, so that later
    // readback requests do not reset the board again.
    void clearReset() { setField(ibrel::RESET, 0); }
    void setReadback(std::int64_t readback_mode) { setField(ibrel::READBACK, readback_mode); }
    void setNumofcycles(std::int64_t numofcycles) { setDoubleBytes(ibrel::NUMOFCYCLES, numofcycles); }
};

}  // namespace ferrask::yarro
