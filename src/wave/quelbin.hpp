#pragma once
// `Quelbin` (波形片段类): one waveform placed in SRAM.
//
// A fragment binds a waveform to its first SRAM address and a repeat count
// and fixes, at construction, the last address its samples occupy:
// addressEnd = addressStart + ceil(ticks / ticksPerClock) − 1, a partly
// filled last address counting whole (an empty waveform ends at
// addressStart − 1). ticksPerClock = round(samplerate × clock), ties to
// even: 8 at the defaults (2e9 samples/s, 4 ns), 32 on RFSoC boards.
//
// The samples themselves are taken from the waveform whenever asked, so a
// waveform changed after placement gives its new samples while the
// addresses stay.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <ferrask/wave/waver.hpp>

namespace ferrask::wave {

// round(samplerate × clock): samples per SRAM address. ZeroDivisionError
// when it rounds to 0, ValueError when not finite or negative.
std::int64_t samplesPerAddress(double samplerate, double clock);

class Quelbin {
public:
    // Errors of the waveform's getTicks pass through; no fragment is made.
    Quelbin(std::int64_t addressStart, WaverPtr waver, double cycle = 1, double samplerate = 2e9,
            double clock = 4e-9);

    std::int64_t addressStart() const noexcept { return addressStart_; }
    std::int64_t addressEnd() const noexcept { return addressEnd_; }
    const WaverPtr& waver() const noexcept { return waver_; }
    double cycle() const noexcept { return cycle_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& cls() const noexcept { return cls_; }
    std::int64_t ticksPerClock() const noexcept { return ticksPerClock_; }

    // The last address, from the waveform's current sample count.
    std::int64_t getEndAddress() const;
    // The waveform's bytes for the fragment's cycle, unpadded, and their
    // count.
    std::pair<Bytes, std::size_t> getContent() const;
    std::int64_t getTicks() const;

    // A new fragment description: "class", "name", "addressStart",
    // "addressEnd", "cycle", then by the waveform's kind (subclasses
    // included, tested in this order) "datafile" (file kind); "freq",
    // "samplerate", "amplitude", "phase" (its phasePercentage), "bias"
    // (function kind); "amplitude", "phase", "offset", "data" (Culmore).
    // NotImplementedError "无法解析的实例类型,<cls>" for any other kind.
    Json getInfo() const;

private:
    std::int64_t addressStart_;
    WaverPtr waver_;
    double cycle_;
    std::string name_;
    std::string cls_;
    std::int64_t ticksPerClock_;
    std::int64_t addressEnd_;
};

}  // namespace ferrask::wave
