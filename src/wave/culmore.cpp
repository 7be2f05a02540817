/*
 * Turns a waveform of doubles into scaled 16-bit samples or little-endian bytes, repeating it to
 * fill the number of ticks that ticksFor derives from the cycle. Culmore holds the shared samples
 * with their scaling and hands both to the free functions, which all convert through forEachRun in
 * small runs. CulmoreFormular keeps a shared list of waves and "+" strings, built up by the
 * operators. Both classes carry a repeat count that multiplies with an overflow check.
 */
#include <ferrask/wave/culmore.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/description.hpp>
#include <ferrask/wave/samplekernel.hpp>

namespace ferrask::wave {

namespace {

constexpr const char* kNanSample = "波形数据包含非数值(NaN)采样点";
// Samples converted per step: small enough to stay in L1, large enough
// that the per-step overhead vanishes.
constexpr std::size_t kChunk = 2048;

// Walks the `ticks` output samples of the tiled wave in runs of at most
// kChunk, handing each converted run to `sink(samples, count)`.
template <typename Sink>
void forEachRun(std::span<const double> wave, std::int64_t ticks, const SampleScale& scale, Sink&& sink) {
    // Both buffers are reused for each run, so a sink must copy the samples out before it returns.
    std::int16_t buf[kChunk];
    std::uint16_t markBuf[kChunk];
    const std::size_t len = wave.size();
    // ticks must not be negative, as the cast would make it huge. An empty wave is acceptable only
    // with zero ticks, because the modulo below would otherwise divide by zero.
    const std::size_t total = static_cast<std::size_t>(ticks);
    const Markers* markers = scale.marker;
    std::size_t pos = 0;
    while (pos < total) {
        const std::size_t start = pos % len;
        // A run ends at the wave's end, the output's end or the buffer's end, whichever is
        // nearest. A wave of 3000 samples over 7000 ticks gives runs of 2048, 952, 2048, 952 and
        // 1000.
        const std::size_t n = std::min({len - start, total - pos, kChunk});
        const std::uint16_t* mark = nullptr;
        if (markers) {
            // Markers follow the output positions, zero beyond their end.
            const std::size_t have = pos < markers->size() ? std::min(n, markers->size() - pos) : 0;
            // Markers that cover the whole run are read in place. Otherwise they are copied over
            // zeros: with 3000 markers, a run of 2048 starting at 2048 takes 952 markers and 1096
            // zeros. An empty marker list therefore gives zeros, not a null pointer.
            if (have == n) {
                mark = markers->data() + pos;
            } else {
                std::fill(markBuf, markBuf + n, std::uint16_t{0});
                if (have) std::memcpy(markBuf, markers->data() + pos, have * sizeof(std::uint16_t));
                mark = markBuf;
            }
        }
        // The throw comes before this run reaches the sink, but earlier runs have already been
        // delivered and stay in the caller's output.
        if (detail::convertSamples(wave.data() + start, n, scale.amplitude, scale.offset, scale.rfsoc_flag != 0, mark, buf)) throw ValueError(kNanSample);
        sink(buf, n);
        pos += n;
    }
}

void appendLE(const std::int16_t* samples, std::size_t n, Bytes& out) {
    if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian host the samples already have the wanted byte order, so they are
        // copied as raw bytes.
        const auto* p = reinterpret_cast<const std::uint8_t*>(samples);
        out.insert(out.end(), p, p + 2 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // Going through unsigned keeps the bit pattern of negative samples: -2 becomes 0xFFFE
            // and is written as FE FF.
            const auto u = static_cast<std::uint16_t>(samples[i]);
            out.push_back(static_cast<std::uint8_t>(u & 0xFF));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
}

// Little-endian bytes of n samples at `out`.
void storeLE(const std::int16_t* samples, std::size_t n, std::uint8_t* out) {
    // The caller must provide room for 2 * n bytes; nothing is checked here.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, samples, 2 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint16_t>(samples[i]);
            out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
    }
}

WaveData share(std::vector<double> wave) { return std::make_shared<const std::vector<double>>(std::move(wave)); }

WaveData requireWave(WaveData wave) {
    // Only a null pointer is refused; an empty vector passes. Later code dereferences the wave
    // without checking.
    if (!wave) throw TypeError("Culmore的波形数据不能为空");
    return wave;
}

}  // namespace

void appendScaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale, Bytes& out) {
    const std::int64_t ticks = ticksFor(cycle, wave.size());
    // Two bytes per tick, added to what out already holds, so the runs append without
    // reallocating.
    out.reserve(out.size() + 2 * static_cast<std::size_t>(ticks));
    forEachRun(wave, ticks, scale, [&](const std::int16_t* s, std::size_t n) { appendLE(s, n, out); });
}

bool writeScaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale,
                        std::span<std::uint8_t> out) {
    const std::int64_t ticks = ticksFor(cycle, wave.size());
    // The size must match exactly: 1000 ticks need 2000 bytes. On a mismatch nothing is written.
    if (out.size() != 2 * static_cast<std::size_t>(ticks)) return false;
    std::size_t at = 0;
    forEachRun(wave, ticks, scale, [&](const std::int16_t* s, std::size_t n) {
        storeLE(s, n, out.data() + at);
        at += 2 * n;
    });
    return true;
}

std::vector<std::int16_t> scaledSamples(std::span<const double> wave, double cycle, const SampleScale& scale) {
    const std::int64_t ticks = ticksFor(cycle, wave.size());
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(ticks));
    SampleScale plain = scale;
    // Clears the marker on a copy, so the result holds plain samples even if the caller's scale
    // carries markers.
    plain.marker = nullptr;
    forEachRun(wave, ticks, plain, [&](const std::int16_t* s, std::size_t n) { out.insert(out.end(), s, s + n); });
    return out;
}

// ---- Culmore ----

Culmore::Culmore(const WaverKind& kind, WaveData wave, CulmoreOptions o)
    : Waver(kind, std::move(o.name)),
      wave_(requireWave(std::move(wave))),
      amplitude_(o.amplitude),
      offset_(o.offset),
      phase_(o.phase),
      len_(wave_->size()),
      rfsoc_flag_(o.rfsoc_flag),
      marker_(std::move(o.marker)) {
    // Runs after the initialisers, so a null wave is reported before a wrong kind. The other
    // constructors delegate here, which applies both checks to them too.
    if (!kind.derivesFrom(classKind())) throw TypeError("类型错误: " + kind.name() + "不是Culmore的子类");
}

Culmore::Culmore(WaveData wave, CulmoreOptions options) : Culmore(classKind(), std::move(wave), std::move(options)) {}

Culmore::Culmore(std::vector<double> wave, CulmoreOptions options)
    : Culmore(classKind(), share(std::move(wave)), std::move(options)) {}

// The options are filled by position, so this order must match the fields of CulmoreOptions.
// Swapping amplitude, offset and phase would still compile, since all three are doubles.
Culmore::Culmore(WaveData wave, std::string name, double amplitude, double offset, double phase,
                 std::optional<Markers> marker, int rfsoc_flag)
    : Culmore(classKind(), std::move(wave),
              CulmoreOptions{std::move(name), amplitude, offset, phase, std::move(marker), rfsoc_flag}) {}

Culmore::Culmore(std::vector<double> wave, std::string name, double amplitude, double offset, double phase,
                 std::optional<Markers> marker, int rfsoc_flag)
    : Culmore(share(std::move(wave)), std::move(name), amplitude, offset, phase, std::move(marker), rfsoc_flag) {}

// Rebuilds a wave from the fields describe() writes, plus the name. The marker and rfsoc_flag are
// not read and take the constructor's defaults.
std::shared_ptr<Waver> Culmore::fromDescription(const Json& d) {
    std::string name = textField(d, "name");
    const Json& data = field(d, "data");
    if (!data.is_array()) throw ValueError(kSramConfigDamaged);
    std::vector<double> samples;
    samples.reserve(data.size());
    for (const Json& v : data) {
        // One non-numeric element, null included, rejects the whole description.
        if (!v.is_number()) throw ValueError(kSramConfigDamaged);
        samples.push_back(v.get<double>());
    }
    const double amplitude = numberField(d, "amplitude");
    const double offset = numberField(d, "offset");
    const double phase = numberField(d, "phase");
    return std::make_shared<Culmore>(std::move(samples), std::move(name), amplitude, offset, phase);
}

void Culmore::describe(Json& info) const {
    info["amplitude"] = jsonNumber(amplitude_);
    info["phase"] = jsonNumber(phase_);
    info["offset"] = jsonNumber(offset_);
    Json data = Json::array();
    // Reserves on the underlying array, since the Json value itself offers no reserve.
    data.get_ref<Json::array_t&>().reserve(len_);
    for (double v : *wave_) data.push_back(v);
    info["data"] = std::move(data);
}

// The text contains the object's address, so it tells live objects apart but is not stable between
// runs.
std::string Culmore::str() const { return fmt::format("Culmore{}", reinterpret_cast<std::uintptr_t>(this)); }

void Culmore::setWave(WaveData wave) {
    // A null wave throws before the assignment, leaving the old samples in place. len_ must change
    // along with wave_, because the conversions build their spans from it.
    wave_ = requireWave(std::move(wave));
    len_ = wave_->size();
}

void Culmore::setWave(std::vector<double> wave) { setWave(share(std::move(wave))); }

void Culmore::multiplyCount(std::int64_t cnt) {
    std::int64_t product = 0;
    // The product goes to a local first, so cnt_ keeps its value on overflow. Calls accumulate: 3
    // and then 4 multiply it by 12.
    if (__builtin_mul_overflow(cnt_, cnt, &product)) throw OverflowError("cnt超出范围");
    cnt_ = product;
}

SampleScale Culmore::scale(bool withMarker) const {
    // The result points into marker_, so it must not outlive this object or a change of its
    // marker.
    return SampleScale{amplitude_, offset_, rfsoc_flag_, withMarker && marker_ ? &*marker_ : nullptr};
}

// Uses the same calculation as the converters, so writeContent() needs a buffer of exactly 2 *
// getTicks(cycle) bytes.
std::int64_t Culmore::getTicks(double cycle) const { return ticksFor(cycle, len_); }

std::vector<std::int16_t> Culmore::getArray(double cycle) const {
    return scaledSamples(std::span<const double>(wave_->data(), len_), cycle, scale(false));
}

void Culmore::appendContent(double cycle, Bytes& out) const {
    appendScaledSamples(std::span<const double>(wave_->data(), len_), cycle, scale(true), out);
}

bool Culmore::writeContent(double cycle, std::span<std::uint8_t> out) const {
    return writeScaledSamples(std::span<const double>(wave_->data(), len_), cycle, scale(true), out);
}

Bytes Culmore::getContent(double cycle) const {
    Bytes out;
    appendContent(cycle, out);
    return out;
}

// ---- CulmoreFormular ----

CulmoreFormular::CulmoreFormular(std::shared_ptr<List> formular) : formular_(std::move(formular)) {
    // Refusing null here lets str() and the operators dereference the list unchecked.
    if (!formular_) throw TypeError("类型错误");
}

std::string CulmoreFormular::str() const {
    std::string out;
    for (const Item& item : *formular_) {
        // The space goes in only once there is text, so three items read as "a + b" with no
        // leading blank.
        if (!out.empty()) out += ' ';
        if (const auto* w = std::get_if<CulmorePtr>(&item))
            out += *w ? (*w)->str() : std::string("None");
        else
            out += std::get<std::string>(item);
    }
    return out;
}

CulmoreFormular operator+(const CulmorePtr& a, const CulmorePtr& b) {
    return CulmoreFormular(std::make_shared<CulmoreFormular::List>(CulmoreFormular::List{a, std::string("+"), b}));
}

CulmoreFormular operator+(const CulmoreFormular& f, const CulmorePtr& w) {
    // sum holds the same list as f, so the two items appended below also show in f and in other
    // formulas sharing that list.
    CulmoreFormular sum(f.formular());
    sum.formular()->push_back(std::string("+"));
    sum.formular()->push_back(w);
    return sum;
}

// The wave lands at the end of f's list, so the printed order differs from the written one.
CulmoreFormular operator+(const CulmorePtr& w, const CulmoreFormular& f) { return f + w; }

CulmoreFormular operator+(const CulmoreFormular& f, const CulmoreFormular& g) {
    // Works on a copy, so neither operand changes. It also keeps f + f valid, as a list cannot
    // insert its own range into itself. Two three-item formulas give seven items.
    auto list = std::make_shared<CulmoreFormular::List>(*f.formular());
    list->push_back(std::string("+"));
    list->insert(list->end(), g.formular()->begin(), g.formular()->end());
    return CulmoreFormular(std::move(list));
}

void CulmoreFormular::multiplyCount(std::int64_t n) {
    std::int64_t product = 0;
    // As with a single wave, a failed multiplication leaves the count unchanged.
    if (__builtin_mul_overflow(cnt_, n, &product)) throw OverflowError("cnt超出范围");
    cnt_ = product;
}

}  // namespace ferrask::wave
