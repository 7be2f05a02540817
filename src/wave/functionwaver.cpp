/*
 * Computes the sine samples once, at construction, and hands them to SampledWaver. describe writes
 * the settings rather than the samples, and fromDescription recomputes the samples from them.
 */
#include <ferrask/wave/functionwaver.hpp>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/description.hpp>

namespace ferrask::wave {

namespace {

std::vector<double> sinePeriod(double freq, double samplerate, double amplitude, double phase, double bias) {
    for (double v : {freq, samplerate, amplitude, phase, bias})
        if (!std::isfinite(v)) throw ValueError("FunctionWaver参数必须是有限数");
    if (!(freq > 0) || !(samplerate > 0)) throw ValueError("FunctionWaver的频率和采样率必须大于0");
    // Ties go to even in the default rounding mode, so a ratio of 2.5 gives 2 samples. freq itself
    // is not adjusted to the rounded length.
    const double period = std::nearbyint(samplerate / freq);
    // Tested after rounding: a ratio of 0.6 passes as 1 sample, while 0.5 becomes 0 and is
    // refused. A quotient that overflowed to infinity also stops here, before the conversion to an
    // integer.
    if (!(period >= 1 && period <= 16777216.0))
        throw ValueError(fmt::format("FunctionWaver的周期采样点数超出范围: {}", samplerate / freq));
    const auto n = static_cast<std::size_t>(period);
    std::vector<double> wave(n);
    // With freq 1, samplerate 4, amplitude 0.5, phase 25 and bias 0.1 the samples are about 0.6,
    // 0.1, -0.4 and 0.1.
    for (std::size_t i = 0; i < n; ++i)
        wave[i] = amplitude * std::sin(2 * std::numbers::pi * (freq * static_cast<double>(i) / samplerate + phase / 100)) +
                  bias;
    return wave;
}

}  // namespace

FunctionWaver::FunctionWaver(const WaverKind& kind, std::string name, double freq, double samplerate,
                             double amplitude, double phase, double bias)
    : SampledWaver(kind, std::move(name), sinePeriod(freq, samplerate, amplitude, phase, bias)),
      freq_(freq),
      samplerate_(samplerate),
      amplitude_(amplitude),
      phasePercentage_(phase),
      bias_(bias) {
    // Runs after the base is built, so bad settings are reported before a wrong kind.
    if (!kind.derivesFrom(classKind())) throw TypeError("类型错误: " + kind.name() + "不是FunctionWaver的子类");
}

FunctionWaver::FunctionWaver(std::string name, double freq, double samplerate, double amplitude, double phase,
                             double bias)
    : FunctionWaver(classKind(), std::move(name), freq, samplerate, amplitude, phase, bias) {}

std::shared_ptr<Waver> FunctionWaver::fromDescription(const Json& d) {
    std::string name = textField(d, "name");
    const double freq = numberField(d, "freq");
    const double samplerate = numberField(d, "samplerate");
    const double amplitude = numberField(d, "amplitude");
    const double phase = numberField(d, "phase");
    const double bias = numberField(d, "bias");
    return std::make_shared<FunctionWaver>(std::move(name), freq, samplerate, amplitude, phase, bias);
}

void FunctionWaver::describe(Json& info) const {
    info["freq"] = jsonNumber(freq_);
    info["samplerate"] = jsonNumber(samplerate_);
    info["amplitude"] = jsonNumber(amplitude_);
    info["phase"] = jsonNumber(phasePercentage_);
    info["bias"] = jsonNumber(bias_);
}

}  // namespace ferrask::wave
