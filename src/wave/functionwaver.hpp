#pragma once
// `FunctionWaver`: one period of a sine as a waveform.
//
// Sample i of a play is amplitude × sin(2π (freq × i / samplerate +
// phasePercentage / 100)) + bias, in normalised units (full scale ±1, then
// × 32767 and clipped like an array waveform). One play holds
// round(samplerate / freq) samples. freq in Hz, samplerate in samples per
// second (the board's, not necessarily the SRAM's), phase in percent of a
// period. Bad settings (non-finite values, freq or samplerate not above 0,
// a period below 1 or above 2^24 samples) raise ValueError.

#include <ferrask/wave/sampledwaver.hpp>

namespace ferrask::wave {

class FunctionWaver : public SampledWaver {
public:
    FunctionWaver(std::string name, double freq, double samplerate, double amplitude, double phase, double bias);

    static const WaverKind& classKind();
    // "name", then "freq", "samplerate", "amplitude", "phase", "bias".
    static std::shared_ptr<Waver> fromDescription(const Json& description);

    double freq() const noexcept { return freq_; }
    double samplerate() const noexcept { return samplerate_; }
    double amplitude() const noexcept { return amplitude_; }
    double phasePercentage() const noexcept { return phasePercentage_; }
    double bias() const noexcept { return bias_; }

    // "freq", "samplerate", "amplitude", "phase", "bias".
    void describe(Json& description) const override;

protected:
    // For kinds derived from FunctionWaver: `kind` must derive from classKind().
    FunctionWaver(const WaverKind& kind, std::string name, double freq, double samplerate, double amplitude,
                  double phase, double bias);

private:
    double freq_;
    double samplerate_;
    double amplitude_;
    double phasePercentage_;
    double bias_;
};

}  // namespace ferrask::wave
