#pragma once
// The array waveform `Culmore` and the symbolic sum `CulmoreFormular`.
//
// A Culmore holds normalised samples (full scale ±1) and produces 16-bit
// codes: sample × amplitude + offset (double precision), clipped to
// [-32768, 32767], truncated toward zero, then shifted right by two bits
// (floor division by 4) when rfsoc_flag is set, then, in getContent only,
// bit 0 replaced by the marker value of the same position (markers fitted to
// the samples of the call: cut, or extended with zeros).
//
// `cycle` plays: ticks = trunc(cycle × len) samples of the wave repeated end
// to end (2.5 plays of 4 samples: the wave twice and its first two samples).
//
// A sample that is not a number (NaN after scaling) is refused with
// ValueError "波形数据包含非数值(NaN)采样点"; infinities clip.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <ferrask/wave/waver.hpp>

namespace ferrask::wave {

// Normalised samples, shared by reference: a Culmore never copies them.
using WaveData = std::shared_ptr<const std::vector<double>>;
// Per-sample marker values for bit 0; only the low 16 bits of a value can
// reach a sample, so they are kept as 16-bit words (0 and 1 in practice).
using Markers = std::vector<std::uint16_t>;

inline constexpr double kDefaultAmplitude = 32767.0;  // 0x7FFF

// How normalised samples become codes (see the file comment).
struct SampleScale {
    double amplitude = kDefaultAmplitude;
    double offset = 0.0;
    int rfsoc_flag = 0;
    const Markers* marker = nullptr;  // none: bit 0 as computed
};

// Appends the bytes of trunc(cycle × wave.size()) converted samples to
// `out` in one pass, without a temporary of the whole fragment.
void appendScaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale, Bytes& out);
// The same bytes written over `out` when it holds exactly that many (true);
// false, and nothing written, otherwise.
bool writeScaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale,
                        std::span<std::uint8_t> out);
// The same samples as integers (markers are not applied).
std::vector<std::int16_t> scaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale);

struct CulmoreOptions {
    std::string name = "array_waver";
    double amplitude = kDefaultAmplitude;
    double offset = 0.0;
    double phase = 0.0;
    std::optional<Markers> marker = std::nullopt;
    int rfsoc_flag = 0;
};

// A whole number that is not a truth value.
template <typename T>
concept WholeNumber = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

class Culmore : public Waver {
public:
    // Arguments in the order of the waveform description:
    // Culmore(wave, name, amplitude, offset, phase, marker, rfsoc_flag).
    Culmore(WaveData wave, std::string name, double amplitude = kDefaultAmplitude, double offset = 0.0,
            double phase = 0.0, std::optional<Markers> marker = std::nullopt, int rfsoc_flag = 0);
    explicit Culmore(WaveData wave, CulmoreOptions options = {});
    // Takes ownership of a plain array.
    explicit Culmore(std::vector<double> wave, CulmoreOptions options = {});
    Culmore(std::vector<double> wave, std::string name, double amplitude = kDefaultAmplitude, double offset = 0.0,
            double phase = 0.0, std::optional<Markers> marker = std::nullopt, int rfsoc_flag = 0);

    static const WaverKind& classKind();
    // Rebuilds from a description: "name", then "data", "amplitude",
    // "offset", "phase" (in this order).
    static std::shared_ptr<Waver> fromDescription(const Json& description);

    // Text form: "Culmore" followed by a number unique to this object.
    std::string str() const;

    const std::string& getName() const noexcept { return name(); }
    // The very array given (not scaled, not copied).
    const WaveData& getWave() const noexcept { return wave_; }
    void setWave(WaveData wave);
    void setWave(std::vector<double> wave);

    double amplitude() const noexcept { return amplitude_; }
    double offset() const noexcept { return offset_; }
    double phase() const noexcept { return phase_; }
    std::size_t len() const noexcept { return len_; }
    std::int64_t cnt() const noexcept { return cnt_; }
    const std::optional<Markers>& marker() const noexcept { return marker_; }
    int rfsoc_flag() const noexcept override { return rfsoc_flag_; }

    void setAmplitude(double amplitude) { amplitude_ = amplitude; }
    void setOffset(double offset) { offset_ = offset; }
    // Stored and described; no sample depends on it.
    void setPhase(double phase) { phase_ = phase; }
    // Multiplies the repeat factor `cnt`, which no sample or address uses.
    template <WholeNumber T>
    void setCount(T cnt) {
        multiplyCount(static_cast<std::int64_t>(cnt));
    }
    void setMarker(std::optional<Markers> marker) { marker_ = std::move(marker); }
    void setRfsocFlag(int flag) noexcept { rfsoc_flag_ = flag; }

    Bytes getContent(double cycle = 1) const override;
    std::vector<std::int16_t> getArray(double cycle = 1) const override;
    std::int64_t getTicks(double cycle) const override;
    void appendContent(double cycle, Bytes& out) const override;
    bool writeContent(double cycle, std::span<std::uint8_t> out) const override;
    std::shared_ptr<const std::vector<double>> storedWave() const override { return wave_; }
    // "amplitude", "phase", "offset", then the samples as "data".
    void describe(Json& description) const override;

protected:
    // For kinds derived from Culmore: `kind` must derive from classKind().
    Culmore(const WaverKind& kind, WaveData wave, CulmoreOptions options);

private:
    void multiplyCount(std::int64_t cnt);
    SampleScale scale(bool withMarker) const;

    WaveData wave_;
    double amplitude_;
    double offset_;
    double phase_;
    std::size_t len_;
    int rfsoc_flag_;
    std::int64_t cnt_ = 1;
    std::optional<Markers> marker_;
};

using CulmorePtr = std::shared_ptr<Culmore>;

// A symbolic sum of array waveforms with a count. It only records its
// operands; nothing turns it into samples. Copies share one element list,
// as the sums that build on a list do.
class CulmoreFormular {
public:
    // An element: a waveform, or the operator text "+".
    using Item = std::variant<CulmorePtr, std::string>;
    using List = std::vector<Item>;

    // Keeps `formular` by reference.
    explicit CulmoreFormular(std::shared_ptr<List> formular);

    const std::shared_ptr<List>& formular() const noexcept { return formular_; }
    std::int64_t cnt() const noexcept { return cnt_; }
    // The elements' text forms joined by single spaces.
    std::string str() const;

    // Multiplies the count in place (OverflowError past 64 bits).
    void multiplyCount(std::int64_t n);

private:
    std::shared_ptr<List> formular_;
    std::int64_t cnt_ = 1;
};

// a + b: a new expression over the new list [a, "+", b].
CulmoreFormular operator+(const CulmorePtr& a, const CulmorePtr& b);
// f + w: a new expression over f's own list, with "+" and w appended to that
// shared list (so f holds them too).
CulmoreFormular operator+(const CulmoreFormular& f, const CulmorePtr& w);
// w + f: the same as f + w.
CulmoreFormular operator+(const CulmorePtr& w, const CulmoreFormular& f);
// f + g: a new list of f's elements, "+", g's elements; neither changes.
CulmoreFormular operator+(const CulmoreFormular& f, const CulmoreFormular& g);
// Multiplies the expression's count in place and returns the expression.
// Only whole numbers multiply; other operands do not compile.
template <WholeNumber T>
CulmoreFormular& operator*(CulmoreFormular& f, T n) {
    f.multiplyCount(static_cast<std::int64_t>(n));
    return f;
}
template <WholeNumber T>
CulmoreFormular& operator*(T n, CulmoreFormular& f) {
    return f * n;
}

}  // namespace ferrask::wave
