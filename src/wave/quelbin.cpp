/*
 * Places a waveform at an SRAM address and works out where it ends. The constructor gets the
 * samples per address from samplesPerAddress, then getEndAddress turns the waveform's tick count
 * into addressEnd_. getContent and getInfo later ask the same waveform for its bytes and
 * description.
 */
#include <ferrask/wave/quelbin.hpp>

#include <cmath>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/description.hpp>

namespace ferrask::wave {

std::int64_t samplesPerAddress(double samplerate, double clock) {
    const double product = samplerate * clock;
    if (!std::isfinite(product) || product < 0)
        throw ValueError(fmt::format("采样率与时钟周期无效: {} × {}", samplerate, clock));
    const double rounded = std::nearbyint(product);
    // A product of 0.5 or less rounds to 0; refusing it keeps the divisions in getEndAddress
    // defined.
    if (rounded == 0) throw ZeroDivisionError("每个sram地址的采样点数为0");
    if (rounded > 1073741824.0) throw ValueError(fmt::format("每个sram地址的采样点数过大: {}", rounded));
    return static_cast<std::int64_t>(rounded);
}

Quelbin::Quelbin(std::int64_t addressStart, WaverPtr waver, double cycle, double samplerate, double clock)
    : addressStart_(addressStart), waver_(std::move(waver)), cycle_(cycle) {
    if (!waver_) throw TypeError("Quelbin需要一个波形对象");
    name_ = waver_->name();
    cls_ = waver_->cls();
    // Must be set before getEndAddress, which divides by it.
    ticksPerClock_ = samplesPerAddress(samplerate, clock);
    addressEnd_ = getEndAddress();
}

std::int64_t Quelbin::getEndAddress() const {
    const std::int64_t ticks = getTicks();
    // Rounds up without adding to ticks, which could overflow. At 8 ticks per address, 17 ticks
    // use 2 + 1 = 3 addresses, so a start of 100 ends at 102.
    const std::int64_t used = ticks / ticksPerClock_ + (ticks % ticksPerClock_ != 0 ? 1 : 0);
    std::int64_t end = 0;
    // The next fragment goes at end + 1, which must be representable too.
    if (__builtin_add_overflow(addressStart_, used - 1, &end) || end == INT64_MAX)
        throw OverflowError(fmt::format("sram地址超出范围: {}", addressStart_));
    return end;
}

std::pair<Bytes, std::size_t> Quelbin::getContent() const {
    Bytes content = waver_->getContent(cycle_);
    // Read before the move, which may leave content empty.
    const std::size_t n = content.size();
    return {std::move(content), n};
}

std::int64_t Quelbin::getTicks() const { return waver_->getTicks(cycle_); }

Json Quelbin::getInfo() const {
    Json info = Json::object();
    info["class"] = cls_;
    info["name"] = name_;
    info["addressStart"] = addressStart_;
    // This is the end fixed at construction, while describe below asks the waveform as it is now.
    info["addressEnd"] = addressEnd_;
    info["cycle"] = jsonNumber(cycle_);
    waver_->describe(info);
    return info;
}

}  // namespace ferrask::wave
