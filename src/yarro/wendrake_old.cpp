/*
 * Keeps one board's channel settings and turns them into two outputs, a register packet and an
 * operation table. The setters write only to state_, counting channels from 1. reg() copies modes
 * and levels from there into the register builder, and compile() builds the table from the stored
 * sequences. A changed setting therefore shows in the packet only after reg(), and in the table
 * only after compile().
 */
#include <ferrask/yarro/wendrake_old.hpp>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::yarro {

using namespace mendrik_old;

namespace {
void checkUnsigned(const char* name, std::int64_t value, int bytes) {
    // Largest value of the field: 1 byte gives 255, 2 bytes give 65535. The width must stay below
    // 8, because shifting a 64-bit value by 64 is undefined.
    const std::int64_t max = (std::int64_t{1} << (8 * bytes)) - 1;
    if (value < 0 || value > max)
        throw OverflowError(fmt::format("{} {} does not fit its {}-byte field (0..{})", name, value, bytes, max));
}
}  // namespace

YarroEditor_OLD::YarroEditor_OLD(const Options& options)
    : mendrik_(options), logger_(detail::editorLogger(options)) {}

// On false the setters return without storing, so a channel out of range raises no exception from
// them.
bool YarroEditor_OLD::check(std::string_view method, std::int64_t ch) const {
    return detail::channelInRange(*logger_, method, ch, channels_count());
}

void YarroEditor_OLD::setMode(std::int64_t ch, std::int64_t mode) {
    if (!check("setMode", ch)) return;
    // Runs before the store, so a refused mode leaves the previous one in place.
    detail::checkMode(mode);
    state_.modes[static_cast<std::size_t>(ch - 1)] = mode;
}

void YarroEditor_OLD::setBias(std::int64_t ch, double bias) {
    if (!check("setBias", ch)) return;
    // The encoding can throw. As it comes before both stores, a refused level changes neither the
    // code nor the mode.
    state_.biases[static_cast<std::size_t>(ch - 1)] = biasEncode(bias);
    setMode(ch, 2);
}

void YarroEditor_OLD::setDynamicBias(std::int64_t ch, std::span<const double> biases,
                                     std::span<const double> time_lens) {
    if (!check("setDynamicBias", ch)) return;
    // Encoded into a local first, so a refused sequence leaves the old codes and lengths together
    // as a matching pair.
    auto codes = detail::encodeSequence(biases, time_lens);
    const auto k = static_cast<std::size_t>(ch - 1);
    state_.dynamic_biases[k] = std::move(codes);
    state_.dynamic_time_lens[k] = std::vector<double>(time_lens.begin(), time_lens.end());
    setMode(ch, 1);
}

void YarroEditor_OLD::setOutput(std::int64_t ch, bool output) {
    if (!check("setOutput", ch)) return;
    // The mode stays untouched; reg() combines the two, so switching on again needs no new
    // setMode().
    state_.outputs[static_cast<std::size_t>(ch - 1)] = output;
}

bool YarroEditor_OLD::compile() {
    // Emptied first, so a run without sequences, or one that throws, leaves no table of an earlier
    // compile.
    opt_table_.reset();
    return compileTimeTable(opt_table_, makeTimeTable());
}

void YarroEditor_OLD::checkRegFields(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles,
                                     std::int64_t reset) {
    checkUnsigned("delay", delay, 1);
    checkUnsigned("readback_mode", readback_mode, 1);
    checkUnsigned("readback_cycles", readback_cycles, 2);
    checkUnsigned("reset", reset, 1);
}

void YarroEditor_OLD::reg_without_compile(std::int64_t readback_mode, std::int64_t readback_cycles,
                                          std::int64_t reset) {
    // The delay is not written here, so 0, which fits, takes its place in the shared check.
    checkRegFields(0, readback_mode, readback_cycles, reset);
    mendrik_.setField(READBACK, readback_mode);
    mendrik_.setDoubleBytes(CYCLES, readback_cycles);
    mendrik_.setField(RESET, reset);
}

void YarroEditor_OLD::reg(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles,
                          std::int64_t reset) {
    checkRegFields(delay, readback_mode, readback_cycles, reset);
    mendrik_.setField(ADRMEM, 0);
    for (std::int64_t i = 0; i < channels_count(); ++i) {
        const auto k = static_cast<std::size_t>(i);
        // The register builder counts channels from 0, unlike the setters. A channel stored with
        // mode 2 and output off is sent as 0, while state_ still holds 2.
        mendrik_.setMode(i, state_.outputs[k] ? state_.modes[k] : 0);
    }
    for (std::int64_t i = 0; i < channels_count(); ++i) mendrik_.setBias(i, state_.biases[static_cast<std::size_t>(i)]);
    mendrik_.setField(DELAY, delay);
    mendrik_.setField(READBACK, readback_mode);
    mendrik_.setDoubleBytes(CYCLES, readback_cycles);
    mendrik_.setField(RESET, reset);
}

MemoryPackets YarroEditor_OLD::memroyContentIter() const {
    return MemoryPackets(opt_table_, [] { return std::uint8_t{0}; });
}

}  // namespace ferrask::yarro
