/*
 * Turns channel settings in volts and nanoseconds into register bytes and an operation program.
 * The setters validate first, then store in the per-channel state and write the register builder,
 * which holds one channel at a time, so the latest setter decides which channel the packet names.
 * compile() moves the staged sequences out of the state and merges them by start time into the
 * operation table, which memroyContentIter() then cuts into packets. Stage before each compile,
 * because compiling empties the state.
 */
#include <ferrask/yarro/wendrake.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::yarro {

using namespace wendrake;

std::int64_t biasEncode(double volts) {
    if (!(std::isfinite(volts) && volts >= -MAX_VOLTS && volts <= MAX_VOLTS))
        throw ValueError(fmt::format("bias {} V is outside -5..5 V", volts));
    // At 5 V the product is exactly 524287.5, which ties-to-even would round up to 524288, one
    // more than a signed 20-bit code can hold; the offset tips it down to 524287.
    return static_cast<std::int64_t>(std::nearbyint(FULL_SCALE / VOLT_SPAN * volts - ENCODE_OFFSET));
}

void ChannelState::reset() {
    modes.fill(0);
    outputs.fill(true);
    biases.fill(0);
    for (auto& b : dynamic_biases) b.reset();
    for (auto& t : dynamic_time_lens) t.reset();
}

TimeTable buildTimeTable(const ChannelState& state) {
    TimeTable table;
    double end_time = 0;
    for (int i = 0; i < CHANNELS; ++i) {
        const auto& lens = state.dynamic_time_lens[static_cast<std::size_t>(i)];
        if (!lens) continue;
        const auto& codes = state.dynamic_biases[static_cast<std::size_t>(i)];
        // The setters never stage fewer codes than lengths; a state built
        // by hand might.
        if (!codes || codes->size() < lens->size()) throw IndexError("list index out of range");
        double tick = 0;
        for (std::size_t j = 0; j < lens->size(); ++j) {
            // Assignment overwrites, so after a zero-length step the channel's next step lands on
            // the same time and replaces its code.
            table[tick][i + 1] = (*codes)[j];
            tick += (*lens)[j];
        }
        if (end_time < tick) end_time = tick;
    }
    // Indexing creates the closing entry or finds a step already there, and clear() empties it
    // either way. This entry later yields the last wait without any level.
    if (!table.empty()) table[end_time].clear();
    return table;
}

bool compileTimeTable(OperationTable& table, const TimeTable& time_table) {
    table.reset();
    if (time_table.empty()) return false;
    table.insertOpt(ruskel::NOP, 0);
    double reference = 0;
    for (const auto& [time, entry] : time_table) {
        // Measured from the last time waited for, so a first entry at 0 adds no DELAY word.
        const double delay = time - reference;
        if (delay > 0) {
            table.insertDelay(delay);
            reference = time;
        }
        std::int64_t mask = 0;
        for (const auto& [ch, code] : entry) {
            table.insertOpt(ch, code);
            // Bit ch - 1 stands for a channel: channels 1 and 3 give 1 | 4 = 5.
            mask |= std::int64_t{1} << (ch - 1);
        }
        if (!entry.empty()) table.insertEnable(mask);
    }
    table.insertFinal();
    return true;
}

// Example at 40 ns: channel 1 has lengths 80 and 200, channel 2 has 80. The steps start at 0 and
// 80 for channel 1 and at 0 for channel 2, and the end is 280. The words are NOP, channel 1,
// channel 2, OUTPUT 3, DELAY 2, channel 1, OUTPUT 1, DELAY 5, FINAL.
bool compileState(OperationTable& table, const ChannelState& state) {
    struct Step {
        double time;
        int ch;
        std::int64_t code;
    };
    std::vector<Step> steps;
    double end_time = 0;
    for (int i = 0; i < CHANNELS; ++i) {
        const auto& lens = state.dynamic_time_lens[static_cast<std::size_t>(i)];
        if (!lens) continue;
        const auto& codes = state.dynamic_biases[static_cast<std::size_t>(i)];
        if (!codes || codes->size() < lens->size()) throw IndexError("list index out of range");
        steps.reserve(steps.size() + lens->size());
        double tick = 0;
        for (std::size_t j = 0; j < lens->size(); ++j) {
            steps.push_back({tick, i + 1, (*codes)[j]});
            tick += (*lens)[j];
        }
        if (end_time < tick) end_time = tick;
    }
    // Emptied only after the loop above has checked every channel, so an IndexError leaves the
    // table as it was.
    table.reset();
    if (steps.empty()) return false;
    // Stable: at one time, channels stay ascending and a channel's later
    // step stays after its earlier one, which it replaces.
    const auto earlier = [](const Step& a, const Step& b) { return a.time < b.time; };
    if (!std::is_sorted(steps.begin(), steps.end(), earlier)) std::stable_sort(steps.begin(), steps.end(), earlier);
    table.insertOpt(ruskel::NOP, 0);
    double reference = 0;
    const auto waitUntil = [&](double time) {
        if (time - reference > 0) {
            table.insertDelay(time - reference);
            reference = time;
        }
    };
    // The steps at the end time are dropped: the sequence ends there.
    for (std::size_t a = 0; a < steps.size() && steps[a].time < end_time;) {
        // Finds the end of the run [a, b) of steps sharing one start time; the run shares a single
        // OUTPUT word. Exact comparison of doubles matches the key equality of the ordered map.
        std::size_t b = a;
        while (b < steps.size() && steps[b].time == steps[a].time) ++b;
        waitUntil(steps[a].time);
        std::int64_t mask = 0;
        for (std::size_t k = a; k < b; ++k) {
            // Within a run a channel's steps are neighbours, so only its last one is written:
            // codes 10 and 20 both at time 0 give one word with 20.
            if (k + 1 < b && steps[k + 1].ch == steps[k].ch) continue;
            table.insertOpt(steps[k].ch, steps[k].code);
            mask |= std::int64_t{1} << (steps[k].ch - 1);
        }
        table.insertEnable(mask);
        a = b;
    }
    // Holds the last levels for their length. If every length is 0 the loop writes nothing and the
    // program is just NOP and FINAL.
    waitUntil(end_time);
    table.insertFinal();
    return true;
}

namespace detail {

// The setters call this before using ch - 1 as an array index, so a false result must end the
// setter.
bool channelInRange(platform::Logger& logger, std::string_view method, std::int64_t ch, std::int64_t count) {
    if (ch >= 1 && ch <= count) return true;
    logger.info(fmt::format("[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置", method, ch, count));
    return false;
}

std::vector<std::int64_t> encodeSequence(std::span<const double> biases, std::span<const double> time_lens) {
    // All lengths are checked before any level is encoded, and the result is returned rather than
    // stored, so a throw here leaves the caller's state alone.
    for (const double t : time_lens)
        if (!(std::isfinite(t) && t >= 0.0))
            throw ValueError(fmt::format("time length {} ns is not a finite, non-negative time", t));
    if (biases.size() < time_lens.size())
        throw ValueError(fmt::format("{} levels for {} time lengths: every step needs a level", biases.size(),
                                     time_lens.size()));
    std::vector<std::int64_t> codes;
    codes.reserve(biases.size());
    for (const double b : biases) codes.push_back(biasEncode(b));
    return codes;
}

void checkMode(std::int64_t mode) {
    if (mode < 0 || mode > 255) throw OverflowError(fmt::format("run mode {} does not fit its byte (0..255)", mode));
}

platform::LoggerPtr editorLogger(const Options& options) {
    platform::LoggerPtr logger = platform::optionLogger(options, "Wendrake", {.level_option = {}});
    const std::string level = options.getString("log_level", "INFO");
    const auto number = platform::levelFromName(level);
    if (!number) throw ValueError("Invalid Log Level: " + level);
    logger->setLevel(*number);
    return logger;
}

}  // namespace detail

YarroEditor::YarroEditor(const Options& options)
    : mendrik_(options), ibrel_(options), logger_(detail::editorLogger(options)) {}

bool YarroEditor::check(std::string_view method, std::int64_t ch) const {
    return detail::channelInRange(*logger_, method, ch, channels_count());
}

void YarroEditor::setMode(std::int64_t ch, std::int64_t mode) {
    if (!check("setMode", ch)) return;
    // Checked before the state is written, so state and packet cannot end up with different modes.
    detail::checkMode(mode);
    state_.modes[static_cast<std::size_t>(ch - 1)] = mode;
    mendrik_.setChannel(ch);
    mendrik_.setMode(mode);
}

void YarroEditor::setBias(std::int64_t ch, double bias) {
    if (!check("setBias", ch)) return;
    // Encoded first because it can throw; after this the mode may change.
    const std::int64_t code = biasEncode(bias);
    // Also writes the channel byte, so the code below lands in a packet that names this channel.
    setMode(ch, 2);
    state_.biases[static_cast<std::size_t>(ch - 1)] = code;
    mendrik_.setBias(code);
}

void YarroEditor::setDynamicBias(std::int64_t ch, std::span<const double> biases, std::span<const double> time_lens,
                                 std::int64_t trigger_times) {
    if (!check("setDynamicBias", ch)) return;
    if (trigger_times < 0 || trigger_times > MAX_TRIGGER_TIMES)
        throw ValueError(fmt::format("trigger count {} is outside 0..{}", trigger_times, MAX_TRIGGER_TIMES));
    // The last step that rejects input; the assignments to the editor start after it.
    auto codes = detail::encodeSequence(biases, time_lens);
    const auto k = static_cast<std::size_t>(ch - 1);
    single_channel_ = ch;
    state_.dynamic_biases[k] = std::move(codes);
    // Copied because the span only views the caller's memory, while compiling happens later.
    state_.dynamic_time_lens[k] = std::vector<double>(time_lens.begin(), time_lens.end());
    mendrik_.setTriggerTimes(trigger_times);
    setMode(ch, 1);
}

void YarroEditor::setOutput(std::int64_t ch, bool output) {
    if (!check("setOutput", ch)) return;
    state_.outputs[static_cast<std::size_t>(ch - 1)] = output;
    // Switching on leaves the mode alone, so a channel switched off stays at mode 0 until another
    // setter changes it.
    if (!output) setMode(ch, 0);
}

void YarroEditor::reset() { state_.reset(); }

TimeTable YarroEditor::makeTimeTable() {
    // If building throws, the reset below is not reached and the staged settings remain.
    TimeTable table = buildTimeTable(state_);
    reset();
    return table;
}

bool YarroEditor::compile() {
    // The staged settings are consumed even when compiling them fails, as
    // makeTimeTable consumes them; only a state without its codes keeps them.
    opt_table_.reset();
    // Checks every channel before the state is moved away, so this error keeps what was staged,
    // although the old program is already gone.
    for (std::size_t k = 0; k < state_.dynamic_time_lens.size(); ++k) {
        const auto& lens = state_.dynamic_time_lens[k];
        const auto& codes = state_.dynamic_biases[k];
        if (lens && (!codes || codes->size() < lens->size())) throw IndexError("list index out of range");
    }
    // A moved-from optional still counts as set, so reset() must follow to clear it. Resetting
    // before compileState also means a delay it refuses does not leave the sequence staged.
    ChannelState staged = std::move(state_);
    reset();
    return compileState(opt_table_, staged);
}

MemoryPackets YarroEditor::memroyContentIter() const {
    // Holds a pointer to the table and captures this, so the editor must stay alive and in place
    // until the first next(). A setDynamicBias before then still changes the tag.
    return MemoryPackets(opt_table_, [this] { return static_cast<std::uint8_t>(single_channel_); });
}

}  // namespace ferrask::yarro
