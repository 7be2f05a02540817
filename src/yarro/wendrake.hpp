#pragma once
// The slow-DAC editor of the current hardware: the host-side model of one
// board's eight channels (run mode, output switch, static bias, a staged
// dynamic bias sequence), the volts-to-code encoder, and the bytes of the
// register, reset/readback and memory packets. The editor sends nothing; the
// board (brondel) forwards its setters here and sends what it hands out.
//
// Channels count from 1 to 8. A setter given a channel outside that range
// logs at info level
//   "[<method>]: 通道值参数值[<ch>]超出范围[1,8]，跳过过本次设置"
// and does nothing else (no error reaches the caller).
//
// The hardware-1.0 editor shares the encoder, the channel check, the
// per-channel state and the time-table compiler defined here.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/yarro/ibrel.hpp>
#include <ferrask/yarro/mendrik.hpp>
#include <ferrask/yarro/ruskel.hpp>

namespace ferrask::yarro {

namespace wendrake {
inline constexpr int CHANNELS = 8;
// Full-scale count of the DAC and the volt span it covers (-5 V to +5 V).
inline constexpr double FULL_SCALE = 0xfffff;
inline constexpr double VOLT_SPAN = 10;
// Subtracted before rounding so that +5 V gives 0x7ffff, not 0x80000.
inline constexpr double ENCODE_OFFSET = 1e-6;
inline constexpr double MAX_VOLTS = 5.0;
// Largest trigger count of the register packet's 3-byte field.
inline constexpr std::int64_t MAX_TRIGGER_TIMES = 0xFFFFFF;
}  // namespace wendrake

// Volts to the signed 20-bit DAC code: the nearest integer (ties to even) to
// 0xfffff / 10 * volts - 1e-6, so 5 -> 0x7ffff, -5 -> -0x80000, 1 -> 104857,
// -1 -> -104858. A level outside -5..5 V, or not finite, raises ValueError:
// its code would not fit 20 bits and would play as a level of the other sign.
std::int64_t biasEncode(double volts);

// Start time in ns -> (channel -> bias code), channels ascending. Lengths
// that add up to the same number share one time.
using TimeTable = std::map<double, std::map<int, std::int64_t>>;

// What both editors keep per channel; entry k belongs to channel k + 1.
struct ChannelState {
    std::array<std::int64_t, wendrake::CHANNELS> modes{};  // 0 off, 1 trigger, 2 continuous
    std::array<bool, wendrake::CHANNELS> outputs{};        // output switch
    std::array<std::int64_t, wendrake::CHANNELS> biases{};  // static bias codes
    // Staged sequences: codes, one per step, and step lengths in ns.
    std::array<std::optional<std::vector<std::int64_t>>, wendrake::CHANNELS> dynamic_biases;
    std::array<std::optional<std::vector<double>>, wendrake::CHANNELS> dynamic_time_lens;

    ChannelState() { reset(); }
    // Every channel off, output on, code 0, nothing staged.
    void reset();
};

// Merges the staged sequences into one time table: each step starts at the
// sum of the lengths before it; a closing empty entry sits at the largest
// total and replaces any step starting exactly there. Empty when nothing is
// staged (or only empty sequences).
TimeTable buildTimeTable(const ChannelState& state);

// Refills `table` from a time table: NOP 0; per time ascending, the delay
// since the previous time (when above 0), one word per channel code and an
// OUTPUT word naming those channels; FINAL. False, with `table` left empty,
// for an empty time table.
bool compileTimeTable(OperationTable& table, const TimeTable& time_table);

// What compileTimeTable(table, buildTimeTable(state)) makes, from one flat
// list of the steps instead of ordered maps: no allocation per step, and no
// sort when the steps already come in time order (one channel's always do).
// The editors compile through it. Raises IndexError as buildTimeTable does.
bool compileState(OperationTable& table, const ChannelState& state);

namespace detail {
// The channel check: true when 1 <= ch <= count; otherwise logs the skip
// message for `method` and gives false.
bool channelInRange(platform::Logger& logger, std::string_view method, std::int64_t ch, std::int64_t count);
// A dynamic sequence made ready to store: the codes of `biases`. Raises
// ValueError for a level outside -5..5 V, a length that is negative or not
// finite, or fewer levels than lengths (extra levels are kept, unused).
std::vector<std::int64_t> encodeSequence(std::span<const double> biases, std::span<const double> time_lens);
// A run mode must fit its one-byte field (0..255); OverflowError otherwise.
void checkMode(std::int64_t mode);
// The editors' logger: the option "logger" when given, else the logger
// named "Wendrake"; its level is set to "log_level" (default "INFO") either
// way. An unknown level name raises ValueError "Invalid Log Level: <name>".
platform::LoggerPtr editorLogger(const Options& options);
}  // namespace detail

class YarroEditor {
public:
    // `options`: the board's keyword options as given; "logger" and
    // "log_level" are read here, and both packet builders get a copy.
    explicit YarroEditor(const Options& options = {});

    // Sets the channel's run mode (0 off, 1 trigger, 2 continuous; any value
    // 0..255 is passed on) and writes channel and mode into the register
    // packet. A mode outside 0..255 raises OverflowError, nothing changed.
    void setMode(std::int64_t ch, std::int64_t mode);
    // Continuous mode at `bias` volts (-5..5; ValueError otherwise, checked
    // before anything changes).
    void setBias(std::int64_t ch, double bias);
    // Stages a sequence: levels in volts, step lengths in ns, played for
    // `trigger_times` triggers (0: no limit); trigger mode. Raises
    // ValueError, changing nothing, for a level outside -5..5 V, a length
    // that is negative or not finite, fewer levels than lengths, or a
    // trigger count outside 0..0xFFFFFF. Extra levels are ignored.
    void setDynamicBias(std::int64_t ch, std::span<const double> biases, std::span<const double> time_lens,
                        std::int64_t trigger_times = 0);
    // Stores the switch; off also sets the channel's mode to 0.
    void setOutput(std::int64_t ch, bool output);
    // Per-channel lists back to their initial values; the packets, the
    // operation table and single_channel stay.
    void reset();

    Bytes getRegistryContent() const { return mendrik_.getPayload(); }
    Bytes getResetContent() const { return ibrel_.getPayload(); }

    // The staged sequences as one time table; clears the per-channel state
    // (reset) as it ends.
    TimeTable makeTimeTable();
    // Rebuilds opt_table from makeTimeTable(): false, table empty, when
    // nothing was staged. Each compile consumes what the setters staged.
    bool compile();
    Bytes getMemroyContent() const { return opt_table_.getOptTableBytes(); }
    // The memory packets of the current table, tagged with single_channel
    // (both read at the first packet).
    MemoryPackets memroyContentIter() const;

    std::int64_t channels_count() const noexcept { return wendrake::CHANNELS; }
    // Channel of the latest accepted setDynamicBias (1 at first).
    std::int64_t single_channel() const noexcept { return single_channel_; }
    const ChannelState& state() const noexcept { return state_; }
    YarroRegistry& mendrik() noexcept { return mendrik_; }
    YarroReset& ibrel() noexcept { return ibrel_; }
    const OperationTable& opt_table() const noexcept { return opt_table_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }

private:
    bool check(std::string_view method, std::int64_t ch) const;

    std::int64_t single_channel_ = 1;
    ChannelState state_;
    YarroRegistry mendrik_;
    YarroReset ibrel_;
    OperationTable opt_table_;
    platform::LoggerPtr logger_;
};

}  // namespace ferrask::yarro
