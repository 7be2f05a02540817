#include <ferrask/adc/trumvel.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FERRASK_HAVE_X86_KERNELS 1
#endif

namespace ferrask::adc {

using namespace trumvel;

// ---- sample kernel

namespace detail {

void be16ToDoublePortable(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const auto word = static_cast<std::uint16_t>((src[2 * i] << 8) | src[2 * i + 1]);
        dst[i] = static_cast<std::int16_t>(word);
    }
}

}  // namespace detail

namespace {

#ifdef FERRASK_HAVE_X86_KERNELS

// Eight words per step with baseline x86-64 instructions: swap the bytes of
// each word, sign-extend to 32 bits, convert two at a time.
void be16ToDoubleSse2(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_pd(dst + i, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(dst + i + 2, _mm_cvtepi32_pd(_mm_unpackhi_epi64(lo, lo)));
        _mm_storeu_pd(dst + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(dst + i + 6, _mm_cvtepi32_pd(_mm_unpackhi_epi64(hi, hi)));
    }
    detail::be16ToDoublePortable(src + 2 * i, count - i, dst + i);
}

// Sixteen words per step: one byte shuffle per 16 bytes, sign extension of
// eight words at once, four doubles per conversion.
__attribute__((target("avx2"))) void be16ToDoubleAvx2(const std::uint8_t* src, std::size_t count,
                                                      double* dst) noexcept {
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)), swap);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16)), swap);
        const __m256i a32 = _mm256_cvtepi16_epi32(a);
        const __m256i b32 = _mm256_cvtepi16_epi32(b);
        _mm256_storeu_pd(dst + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(a32)));
        _mm256_storeu_pd(dst + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(a32, 1)));
        _mm256_storeu_pd(dst + i + 8, _mm256_cvtepi32_pd(_mm256_castsi256_si128(b32)));
        _mm256_storeu_pd(dst + i + 12, _mm256_cvtepi32_pd(_mm256_extracti128_si256(b32, 1)));
    }
    be16ToDoubleSse2(src + 2 * i, count - i, dst + i);
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

void detail::be16ToDouble(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
#ifdef FERRASK_HAVE_X86_KERNELS
    if (haveAvx2())
        be16ToDoubleAvx2(src, count, dst);
    else
        be16ToDoubleSse2(src, count, dst);
#else
    be16ToDoublePortable(src, count, dst);
#endif
}

// ---- BaseData

void BaseData::set_data(PayloadView packet) {
    one_ = packet;
    list_.clear();
    held_ = Held::One;
}

PayloadView BaseData::packet(const char* operation) const {
    if (held_ != Held::One) throw TypeError(fmt::format("{} needs one packet as its data", operation));
    return one_;
}

std::span<const PayloadView> BaseData::payloads(const char* operation) const {
    if (held_ != Held::List) throw TypeError(fmt::format("{} needs a list of payloads as its data", operation));
    return list_;
}

PayloadView BaseData::get_content() const {
    const PayloadView p = packet("get_content");
    const std::size_t from = std::min(start_, p.size());
    const std::size_t to = std::clamp(end_, from, p.size());
    return p.subspan(from, to - from);
}

std::uint8_t BaseData::get_filed(std::size_t index) const {
    const PayloadView p = packet("get_filed");
    const std::size_t at = start_ + index;
    return at < p.size() ? p[at] : 0;
}

std::uint16_t BaseData::get_double(std::size_t index) const {
    const PayloadView p = packet("get_double");
    const std::size_t at = start_ + index;
    if (at >= p.size()) return 0;
    if (at + 1 >= p.size()) return p[at];
    return static_cast<std::uint16_t>(codecs::uFromBE(p.subspan(at, 2)));
}

// ---- SampleData

std::vector<PayloadView> SampleData::parse_unordered_data(std::span<const PayloadView> datalist) {
    std::vector<PayloadView> ordered;
    if (datalist.empty()) return ordered;
    auto number = [&](std::size_t i) {
        const PayloadView p = datalist[i];
        if (p.size() < 2)
            throw ValueError(fmt::format("payload {} has {} bytes: no sequence number to read", i, p.size()));
        return static_cast<std::size_t>(codecs::uFromBE(p.first(2)));
    };
    std::size_t lowest = std::numeric_limits<std::size_t>::max();
    std::size_t highest = 0;
    for (std::size_t i = 0; i < datalist.size(); ++i) {
        const std::size_t n = number(i);
        lowest = std::min(lowest, n);
        highest = std::max(highest, n);
    }
    // slot[n - lowest] = index of the last payload numbered n, plus one.
    std::vector<std::size_t> slot(highest - lowest + 1, 0);
    for (std::size_t i = 0; i < datalist.size(); ++i) slot[number(i) - lowest] = i + 1;
    for (std::size_t k = 0; k < slot.size(); ++k)
        if (slot[k] == 0)
            throw ValueError(fmt::format(
                "sequence number {} is missing between {} and {}: the samples after it would be misplaced",
                lowest + k, lowest, highest));
    ordered.reserve(slot.size());
    for (std::size_t s : slot) ordered.push_back(datalist[s - 1].subspan(2));
    return ordered;
}

double SampleData::windowSamples(double trig_count, double width, double n) const {
    if (n == 0) throw ZeroDivisionError("float division by zero");
    const double windows = std::ceil(trig_count / n);
    const double size = windows * width * samplerate_;
    if (!std::isfinite(size) || size < 0)
        throw ValueError(fmt::format("a capture of {} x {} ns at {} samples/ns has no valid size ({})", windows,
                                     width, samplerate_, size));
    return size;
}

namespace {

void checkLengths(std::span<const PayloadView> list, std::size_t len, const char* mode) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].size() != len)
            throw ValueError(fmt::format("{} payload {} has {} bytes; each must hold {} sample bytes", mode, i,
                                         list[i].size(), len));
}

// Decodes the first `samples` words of the payloads, `per_payload` words
// each, into consecutive places of `out`.
void decodeBlocks(std::span<const PayloadView> list, std::size_t per_payload, std::size_t samples, double* out) {
    for (std::size_t i = 0; samples > 0; ++i) {
        const std::size_t take = std::min(per_payload, samples);
        detail::be16ToDouble(list[i].data(), take, out);
        out += take;
        samples -= take;
    }
}

}  // namespace

AvgResult AvgData::get_list(double trig_count, double width, double n, AvgResult out) const {
    const std::span<const PayloadView> list = payloads("get_list");
    checkLengths(list, 2 * AVG_SAMPLES_PER_PAYLOAD, "average");
    const double wanted = std::trunc(windowSamples(trig_count, width, n));
    const std::size_t held = AVG_SAMPLES_PER_PAYLOAD * list.size();
    const std::size_t take = wanted < static_cast<double>(held) ? static_cast<std::size_t>(wanted) : held;
    out.resize({take});
    decodeBlocks(list, AVG_SAMPLES_PER_PAYLOAD, take, out.data());
    return out;
}

RawResult RawData::get_list(double trig_count, double width, double n, RawBuffer buffer) const {
    const std::span<const PayloadView> list = payloads("get_list");
    checkLengths(list, RAW_PAYLOAD_LEN, "raw");
    const double frames = std::ceil(windowSamples(trig_count, width, n));
    const std::size_t per_payload = RAW_FRAMES_PER_PAYLOAD * RAW_CHANNELS;
    const std::size_t held = per_payload * list.size();
    if (frames * RAW_CHANNELS > static_cast<double>(held))
        throw ValueError(fmt::format("raw capture holds {} samples ({} payloads), {} needed ({} frames of {} channels)",
                                     held, list.size(), frames * RAW_CHANNELS, frames, RAW_CHANNELS));
    const auto t = static_cast<std::size_t>(frames);
    buffer.resize({t, RAW_CHANNELS});
    decodeBlocks(list, per_payload, t * RAW_CHANNELS, buffer.data());
    return xt::transpose(std::move(buffer));
}

// ---- DemodulationData

namespace {

std::size_t nonNegative(const char* name, std::int64_t v) {
    if (v < 0) throw ValueError(fmt::format("{} must not be negative, got {}", name, v));
    return static_cast<std::size_t>(v);
}

std::size_t product(std::initializer_list<std::size_t> factors) {
    std::size_t p = 1;
    for (std::size_t f : factors)
        if (__builtin_mul_overflow(p, f, &p)) throw ValueError("demodulation layout too large to decode");
    return p;
}

}  // namespace

DemodulationResult DemodulationData::get_list(std::int64_t M, std::int64_t wid_count,
                                              const DemodulationLayout& layout, DemodulationBuffer buffer) const {
    const std::size_t m = nonNegative("M", M);
    const std::size_t w = nonNegative("wid_count", wid_count);
    const std::size_t f = nonNegative("freq_cnt", layout.freq_cnt);
    const std::size_t c = nonNegative("channel_cnt", layout.channel_cnt);
    const std::size_t offset = nonNegative("offset", layout.offset);
    const std::span<const PayloadView> list = payloads("get_list");
    if (list.size() != m)
        throw ValueError(fmt::format("{} demodulation payloads for M = {} triggers", list.size(), m));
    const std::size_t values = product({w, f, c, 2});
    std::size_t needed = 0;
    if (__builtin_add_overflow(product({values, 2}), offset, &needed))
        throw ValueError("demodulation layout too large to decode");
    for (std::size_t i = 0; i < m; ++i)
        if (list[i].size() < needed)
            throw ValueError(fmt::format(
                "demodulation payload {} has {} bytes; {} needed ({} head bytes, {} windows x {} frequencies x {} "
                "channels x 4)",
                i, list[i].size(), needed, offset, w, f, c));
    buffer.resize({m, w, f, c, 2});
    for (std::size_t i = 0; i < m; ++i) detail::be16ToDouble(list[i].data() + offset, values, buffer.data() + i * values);
    return xt::transpose(std::move(buffer), std::array<std::size_t, 5>{1, 2, 3, 4, 0});
}

DemodulationOldResult DemodulationData::get_list_old(std::int64_t M, std::int64_t wid_count,
                                                    DemodulationOldBuffer buffer) const {
    const std::size_t m = nonNegative("M", M);
    const std::size_t w = nonNegative("wid_count", wid_count);
    const std::span<const PayloadView> list = payloads("get_list_old");
    const std::size_t count = product({m, w});
    if (list.size() != count)
        throw ValueError(fmt::format("{} demodulation payloads for M = {} triggers of {} windows: {} needed",
                                     list.size(), m, w, count));
    constexpr std::size_t values = 2 * OLD_FREQUENCIES;
    for (std::size_t i = 0; i < count; ++i)
        if (list[i].size() < 2 * values)
            throw ValueError(fmt::format("demodulation payload {} has {} bytes; {} needed", i, list[i].size(),
                                         2 * values));
    buffer.resize({m, w, OLD_FREQUENCIES, 2});
    for (std::size_t i = 0; i < count; ++i) detail::be16ToDouble(list[i].data(), values, buffer.data() + i * values);
    return xt::transpose(std::move(buffer), std::array<std::size_t, 4>{1, 2, 3, 0});
}

}  // namespace ferrask::adc
