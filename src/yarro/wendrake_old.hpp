#pragma once
// The slow-DAC editor of hardware 1.0: the eight channels' settings of one
// board and their compilation into one operation table.
//
// Unlike the current editor, the setters only store: nothing reaches the
// register packet until reg() fills all of it, switching an output off keeps
// the channel's mode (the channel is sent as off instead), a sequence takes
// no trigger count, and compiling leaves the settings in place, so every
// compile rebuilds the same table until reset().
//
// Channel check, level encoding, per-channel state and the time-table
// compiler are those of the current editor (wendrake.hpp), with the same
// refusals: a level outside -5..5 V, a time length that is negative or not
// finite, fewer levels than lengths.

#include <cstdint>
#include <span>

#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/yarro/mendrik_old.hpp>
#include <ferrask/yarro/ruskel.hpp>
#include <ferrask/yarro/wendrake.hpp>

namespace ferrask::yarro {

class YarroEditor_OLD {
public:
    // `options`: the board's keyword options; "logger" and "log_level" as
    // for YarroEditor; the register builder gets a copy.
    explicit YarroEditor_OLD(const Options& options = {});

    // Stores the mode (0..255 passed on; OverflowError outside).
    void setMode(std::int64_t ch, std::int64_t mode);
    // Stores the level's code and continuous mode.
    void setBias(std::int64_t ch, double bias);
    // Stores a sequence (levels in volts, lengths in ns) and trigger mode.
    // There is no trigger count: passing one does not compile.
    void setDynamicBias(std::int64_t ch, std::span<const double> biases, std::span<const double> time_lens);
    // Stores the switch only.
    void setOutput(std::int64_t ch, bool output);
    // Settings back to their initial values; packet and table stay.
    void reset() { state_.reset(); }

    // The stored sequences as a time table; changes nothing.
    TimeTable makeTimeTable() const { return buildTimeTable(state_); }
    // Rebuilds opt_table; false, table empty, when there is no sequence.
    bool compile();

    // Rewrites only the readback mode, its trigger count and the reset flag;
    // modes, levels and delay keep what the last reg() wrote. Each value
    // must fit its field (1, 2 and 1 bytes, unsigned): OverflowError before
    // anything is written otherwise.
    void reg_without_compile(std::int64_t readback_mode = 0, std::int64_t readback_cycles = 0, std::int64_t reset = 0);
    // Fills every field: address 0, each channel's mode (0 when its output
    // is off), each channel's level, then delay, readback mode, readback
    // cycles and reset flag. Field widths as above, delay 1 byte; all values
    // are checked before the first write.
    void reg(std::int64_t delay = 0, std::int64_t readback_mode = 0, std::int64_t readback_cycles = 0,
             std::int64_t reset = 0);

    // The checks of reg(): OverflowError for a value that does not fit.
    static void checkRegFields(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles,
                               std::int64_t reset);

    Bytes getRegistryContent() const { return mendrik_.getPayload(); }
    Bytes getMemroyContent() const { return opt_table_.getOptTableBytes(); }
    // The memory packets of the current table, tagged with start address 0
    // (the image is read at the first packet).
    MemoryPackets memroyContentIter() const;

    std::int64_t channels_count() const noexcept { return wendrake::CHANNELS; }
    const ChannelState& state() const noexcept { return state_; }
    const YarroRegistry_OLD& mendrik() const noexcept { return mendrik_; }
    const OperationTable& opt_table() const noexcept { return opt_table_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }

private:
    bool check(std::string_view method, std::int64_t ch) const;

    ChannelState state_;
    YarroRegistry_OLD mendrik_;
    OperationTable opt_table_;
    platform::LoggerPtr logger_;
};

}  // namespace ferrask::yarro
