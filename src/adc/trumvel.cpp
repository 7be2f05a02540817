/*
 * Decodes the board's result payloads, which are big-endian signed 16-bit words, into arrays of
 * doubles. Numbered packets first go through orderNumbered, which restores their order or refuses
 * the capture, and lose their number bytes; the decoders then take the payloads as a list. Each
 * get_list checks the payload count or lengths against the requested layout before the sample
 * kernel reads through raw pointers, because the kernel has no bounds checks of its own. The raw
 * and demodulation decoders fill a buffer in arrival order and transpose it at the end, while the
 * average decoder returns a flat trace.
 */
#include <ferrask/adc/trumvel.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The target attribute and __builtin_cpu_supports used below are GCC and Clang extensions, hence
// the compiler test beside the architecture test.
#define FERRASK_HAVE_X86_KERNELS 1
#endif

namespace ferrask::adc {

using namespace trumvel;

// ---- sample kernel

namespace detail {

// Builds each word from single bytes, so the result does not depend on the host's byte order. The
// cast to int16_t restores the sign: bytes FF FE give 65534 as unsigned and -2 as stored.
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
        // Unpacking v with itself puts each word in both halves of a 32-bit lane; the arithmetic
        // shift then drops the lower copy and spreads the sign. FFFE becomes FFFEFFFE and then -2.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_pd(dst + i, _mm_cvtepi32_pd(lo));
        // _mm_cvtepi32_pd converts only the two low lanes, so the upper pair has to be moved down
        // first.
        _mm_storeu_pd(dst + i + 2, _mm_cvtepi32_pd(_mm_unpackhi_epi64(lo, lo)));
        _mm_storeu_pd(dst + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(dst + i + 6, _mm_cvtepi32_pd(_mm_unpackhi_epi64(hi, hi)));
    }
    // The remaining 0 to 7 words go through the portable loop, which keeps the vector loads from
    // reading past the source.
    detail::be16ToDoublePortable(src + 2 * i, count - i, dst + i);
}

// Sixteen words per step: one byte shuffle per 16 bytes, sign extension of
// eight words at once, four doubles per conversion.
__attribute__((target("avx2"))) void be16ToDoubleAvx2(const std::uint8_t* src, std::size_t count,
                                                      double* dst) noexcept {
    // Index pairs 1,0, 3,2 and so on exchange the two bytes of each word. The target attribute
    // lets this function use AVX2 in a baseline build, so it may be called only after haveAvx2()
    // returned true.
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
    // Up to 15 words remain, which the narrower kernel splits again: of 31 words, 16 are converted
    // here, 8 by SSE2 and 7 by the portable loop.
    be16ToDoubleSse2(src + 2 * i, count - i, dst + i);
}

bool haveAvx2() {
    // The static keeps the answer, so the processor is queried once and later calls only read the
    // result.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

// Picks the widest kernel the processor supports. The caller must provide 2 * count readable bytes
// and room for count doubles; neither pointer needs alignment, since the kernels use unaligned
// loads and stores.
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
    // Setting one packet drops an earlier list, so payloads() raises TypeError until a list is set
    // again.
    one_ = packet;
    list_.clear();
    held_ = Held::One;
}

// The single-packet readers get their data here; `operation` only names the caller in the error.
PayloadView BaseData::packet(const char* operation) const {
    if (held_ != Held::One) throw TypeError(fmt::format("{} needs one packet as its data", operation));
    return one_;
}

std::span<const PayloadView> BaseData::payloads(const char* operation) const {
    if (held_ != Held::List) throw TypeError(fmt::format("{} needs a list of payloads as its data", operation));
    return list_;
}

// Both bounds are clamped to the packet, so a short packet gives a shorter or empty view instead
// of an error. With start 4 and end 100, a 10-byte packet yields bytes 4 to 9; with start 12 it
// yields nothing.
PayloadView BaseData::get_content() const {
    const PayloadView p = packet("get_content");
    const std::size_t from = std::min(start_, p.size());
    const std::size_t to = std::clamp(end_, from, p.size());
    return p.subspan(from, to - from);
}

// The index counts from start_ and is checked against the packet's size, not against end_. A
// position past the packet reads as 0, which a caller cannot tell from a stored 0.
std::uint8_t BaseData::get_filed(std::size_t index) const {
    const PayloadView p = packet("get_filed");
    const std::size_t at = start_ + index;
    return at < p.size() ? p[at] : 0;
}

std::uint16_t BaseData::get_double(std::size_t index) const {
    const PayloadView p = packet("get_double");
    const std::size_t at = start_ + index;
    if (at >= p.size()) return 0;
    // When only one byte is left it is returned as the low byte: a final 12 hex reads as 0012, not
    // 1200.
    if (at + 1 >= p.size()) return p[at];
    return static_cast<std::uint16_t>(codecs::uFromBE(p.subspan(at, 2)));
}

// ---- SampleData

namespace {

constexpr std::uint32_t kNumbers = 65536;  // 2-byte packet numbers

// Numbers [first, last] of a run, which may wrap past 65535.
struct NumberRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Lists at most eight ranges and counts the others, so a capture with many holes still gives a
// readable message.
std::string describe(const std::vector<NumberRange>& ranges) {
    constexpr std::size_t kShown = 8;
    std::string out;
    for (std::size_t i = 0; i < ranges.size() && i < kShown; ++i) {
        if (i) out += ", ";
        out += ranges[i].first == ranges[i].last ? fmt::format("{}", ranges[i].first)
                                                 : fmt::format("{} to {}", ranges[i].first, ranges[i].last);
    }
    if (ranges.size() > kShown) out += fmt::format(" and {} more ranges", ranges.size() - kShown);
    return out;
}

// Both ends of a range count, and adding kNumbers before the modulo handles a wrap: 65534 to 1
// gives 3 + 1 = 4 numbers.
std::uint32_t countOf(const std::vector<NumberRange>& ranges) {
    std::uint32_t n = 0;
    for (const NumberRange& r : ranges) n += (r.last + kNumbers - r.first) % kNumbers + 1;
    return n;
}

}  // namespace

// Returns the payloads, number bytes included, as one gapless run, or raises ValueError. A list
// that arrived in sequence is returned as it is; otherwise the numbers are sorted, repeats reduced
// to their last arrival, the start of the run located and every hole collected for the message.
// Without `expected`, only holes inside the run can be noticed, not packets lost at its ends.
std::vector<PayloadView> orderNumbered(std::span<const PayloadView> list, std::optional<std::size_t> expected,
                                       const NumberedPackets& names) {
    const std::size_t k = list.size();
    std::vector<std::uint16_t> numbers(k);
    bool in_order = true;
    for (std::size_t i = 0; i < k; ++i) {
        if (list[i].size() < 2)
            throw ValueError(fmt::format("payload {} has {} bytes: no {} to read", i, list[i].size(), names.number));
        numbers[i] = static_cast<std::uint16_t>(codecs::uFromBE(list[i].first(2)));
        // The cast wraps the successor to 16 bits, so 0 after 65535 still counts as in order.
        if (i && numbers[i] != static_cast<std::uint16_t>(numbers[i - 1] + 1)) in_order = false;
    }
    if (k == 0) {
        if (expected && *expected > 0) throw ValueError(fmt::format("none of the {} packets came", *expected));
        return {};
    }
    // The usual case: every packet there, in order (a run of at most 65536
    // arrival-ordered numbers holds no repeat).
    if (in_order && (expected ? *expected == k : k <= kNumbers)) return {list.begin(), list.end()};
    // A longer capture that arrived complete and in sequence has already returned above; from here
    // on the numbers must identify packets uniquely.
    if (expected && *expected > kNumbers)
        throw ValueError(fmt::format("{} of {} packets came out of order or incomplete: more than {} packets cannot be "
                                     "ordered by their 16-bit {}s",
                                     k, *expected, kNumbers, names.number));

    // Distinct numbers in ascending order, each with its last arrival.
    std::vector<std::pair<std::uint16_t, std::size_t>> d(k);
    // The arrival index is the second sort key, so the last of equal numbers is the latest arrival
    // and overwrites the others below. Arrivals 5, 6, 5 become (5,0), (5,2), (6,1) and then (5,2),
    // (6,1).
    for (std::size_t i = 0; i < k; ++i) d[i] = {numbers[i], i};
    std::sort(d.begin(), d.end());
    std::size_t n = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (n && d[n - 1].first == d[i].first)
            d[n - 1] = d[i];
        else
            d[n++] = d[i];
    }
    d.resize(n);
    // The run starts after the widest gap; the gap across 65535 is taken
    // first, so a run that does not wrap stays in ascending order.
    std::size_t start = 0;
    // Example: 65534, 65535, 0, 1 sort to 0, 1, 65534, 65535. The gap across 65535 is 1 and the
    // one from 1 to 65534 is 65533, so the run starts at 65534 and ends at 1.
    std::uint32_t widest = d[0].first + kNumbers - d[n - 1].first;
    for (std::size_t j = 1; j < n; ++j) {
        const std::uint32_t gap = static_cast<std::uint32_t>(d[j].first - d[j - 1].first);
        if (gap > widest) {
            widest = gap;
            start = j;
        }
    }
    const std::uint32_t first = d[start].first;
    const std::uint32_t last = d[(start + n - 1) % n].first;
    std::vector<NumberRange> missing;
    for (std::size_t j = 1; j < n; ++j) {
        const std::uint32_t prev = d[(start + j - 1) % n].first;
        const std::uint32_t cur = d[(start + j) % n].first;
        // Neighbours 3 and 7 differ by 4, so 4 to 6 is recorded as missing.
        if ((cur + kNumbers - prev) % kNumbers > 1) missing.push_back({(prev + 1) % kNumbers, (cur + kNumbers - 1) % kNumbers});
    }
    // Taken before ranges at the ends are added, so it stands for holes inside the run only.
    const bool middle = !missing.empty();
    std::uint32_t at_ends = 0;
    if (expected) {
        // The length of the run with its holes filled. Numbers 0, 1 and 9 span 10 packets, which
        // cannot belong to a capture of 3.
        const std::size_t spanned = n + countOf(missing);
        if (spanned > *expected)
            throw ValueError(fmt::format(
                "{}s {} to {} span {} packets{}; the capture has {}", names.number, first, last, spanned,
                middle ? fmt::format(" ({} missing)", describe(missing)) : std::string(), *expected));
        at_ends = static_cast<std::uint32_t>(*expected - spanned);
        // A run inside 0 .. expected - 1 is a capture numbered from 0.
        if (at_ends && first <= last && last < *expected) {
            // With 2, 3 and 5 out of 6 expected, the run spans 4 and lacks two at its ends; as it
            // fits inside 0 to 5, the range 0 to 1 is named. With 10, 11 and 13 the side of the
            // loss is unknown, so only the count is reported.
            if (first > 0) missing.insert(missing.begin(), NumberRange{0, first - 1});
            if (last + 1 < *expected) missing.push_back({last + 1, static_cast<std::uint32_t>(*expected - 1)});
            at_ends = 0;
        }
    }
    // Decoders place samples by payload position alone, so a single hole would shift everything
    // after it; the capture is therefore refused rather than shortened.
    if (!missing.empty() || at_ends) {
        std::string what;
        if (!missing.empty()) {
            const bool one = countOf(missing) == 1;
            what = fmt::format("{}{} {} {} missing", names.number, one ? "" : "s", describe(missing),
                               one ? "is" : "are");
            if (middle && !expected) what += fmt::format(" between {} and {}", first, last);
            if (expected) what += fmt::format(" from a capture of {} packets", *expected);
        }
        if (at_ends)
            what += fmt::format("{}{} of {} packets {} missing before {} {} or after {}", what.empty() ? "" : "; ",
                                at_ends, *expected, at_ends == 1 ? "is" : "are", names.number, first, last);
        const bool one = countOf(missing) + at_ends == 1;
        throw ValueError(fmt::format("{}: the {} after {} would be misplaced", what, names.items, one ? "it" : "them"));
    }
    std::vector<PayloadView> ordered;
    ordered.reserve(n);
    // Starts at the run's first packet and wraps around the sorted array, taking each number's
    // latest arrival.
    for (std::size_t j = 0; j < n; ++j) ordered.push_back(list[d[(start + j) % n].second]);
    return ordered;
}

std::vector<PayloadView> SampleData::parse_unordered_data(std::span<const PayloadView> datalist,
                                                          std::optional<std::size_t> expected) {
    std::vector<PayloadView> ordered = orderNumbered(datalist, expected, {});
    // Cutting two bytes is valid for each payload, because orderNumbered has already refused
    // shorter ones.
    for (PayloadView& p : ordered) p = p.subspan(2);
    return ordered;
}

// Samples per channel, left fractional so that each caller chooses its rounding. Ten triggers with
// n = 4 make ceil(2.5) = 3 windows; at 1000 ns and 2.5 samples/ns that is 7500.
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

// Equal lengths let decodeBlocks derive each sample's place from the payload's position and keep
// its reads inside the payload.
void checkLengths(std::span<const PayloadView> list, std::size_t len, const char* mode) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].size() != len)
            throw ValueError(fmt::format("{} payload {} has {} bytes; each must hold {} sample bytes", mode, i,
                                         list[i].size(), len));
}

// Decodes the first `samples` words of the payloads, `per_payload` words
// each, into consecutive places of `out`.
void decodeBlocks(std::span<const PayloadView> list, std::size_t per_payload, std::size_t samples, double* out) {
    // The loop ends on the sample count, not on the list, so callers must not ask for more than
    // per_payload * list.size() samples.
    for (std::size_t i = 0; samples > 0; ++i) {
        const std::size_t take = std::min(per_payload, samples);
        detail::be16ToDouble(list[i].data(), take, out);
        out += take;
        samples -= take;
    }
}

}  // namespace

// Fractional samples are dropped, and a capture with too few payloads gives a shorter trace, down
// to an empty one, instead of an error.
AvgResult AvgData::get_list(double trig_count, double width, double n, AvgResult out) const {
    const std::span<const PayloadView> list = payloads("get_list");
    checkLengths(list, 2 * AVG_SAMPLES_PER_PAYLOAD, "average");
    const double wanted = std::trunc(windowSamples(trig_count, width, n));
    const std::size_t held = AVG_SAMPLES_PER_PAYLOAD * list.size();
    // Compared as doubles, so a value too large for size_t is never cast.
    const std::size_t take = wanted < static_cast<double>(held) ? static_cast<std::size_t>(wanted) : held;
    out.resize({take}, true);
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
    // Words come frame by frame with a frame's channels side by side, so the buffer is filled in
    // that shape and transposed afterwards.
    buffer.resize({t, RAW_CHANNELS}, true);
    decodeBlocks(list, per_payload, t * RAW_CHANNELS, buffer.data());
    return detail::transposed<RawResult>(std::move(buffer), detail::kRawAxes);
}

// ---- DemodulationData

namespace {

// Refuses negatives before the cast, which would turn them into huge sizes.
std::size_t nonNegative(const char* name, std::int64_t v) {
    if (v < 0) throw ValueError(fmt::format("{} must not be negative, got {}", name, v));
    return static_cast<std::size_t>(v);
}

// Checks each multiplication, since a wrapped product could pass the payload length checks and let
// the kernel read too far.
std::size_t product(std::initializer_list<std::size_t> factors) {
    std::size_t p = 1;
    for (std::size_t f : factors)
        if (__builtin_mul_overflow(p, f, &p)) throw ValueError("demodulation layout too large to decode");
    return p;
}

}  // namespace

// Takes one payload per trigger and skips `offset` head bytes in each. For 1 window, 16
// frequencies and 8 channels there are 256 values, or 512 bytes, so a 66-byte head makes 578
// needed; bytes beyond that are ignored.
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
    buffer.resize({m, w, f, c, 2}, true);
    // Each trigger fills its own block of `values` doubles, which makes the trigger the outermost
    // axis until the transposition.
    for (std::size_t i = 0; i < m; ++i) detail::be16ToDouble(list[i].data() + offset, values, buffer.data() + i * values);
    return detail::transposed<DemodulationResult>(std::move(buffer), detail::kDemodulationAxes);
}

// Here each window of a trigger has its own payload, without a head to skip, and windows of one
// trigger must be adjacent: with 3 windows, payload 5 is window 2 of trigger 1.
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
    buffer.resize({m, w, OLD_FREQUENCIES, 2}, true);
    for (std::size_t i = 0; i < count; ++i) detail::be16ToDouble(list[i].data(), values, buffer.data() + i * values);
    return detail::transposed<DemodulationOldResult>(std::move(buffer), detail::kDemodulationOldAxes);
}

}  // namespace ferrask::adc
