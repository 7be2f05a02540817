#include <ferrask/wave/samplekernel.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FERRASK_HAVE_AVX2_KERNEL 1
#endif

namespace ferrask::wave::detail {

namespace {

// Portable form, one branch-free loop the compiler vectorises: NaN goes to
// a sentinel below the 16-bit range, is seen by the running minimum and is
// then clipped like any low value.
template <bool Rfsoc, bool Mark>
bool convertPortable(const double* __restrict src, std::size_t n, double amp, double off,
                     const std::uint16_t* __restrict mark, std::int16_t* __restrict dst) {
    constexpr double kNanSentinel = -40000.0;
    int lowest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = src[i] * amp + off;
        double c = v >= -32768.0 ? v : kNanSentinel;  // NaN and values below
        c = c < 32767.0 ? c : 32767.0;
        c = v < -32768.0 ? -32768.0 : c;  // only NaN keeps the sentinel
        int x = static_cast<int>(c);
        lowest = x < lowest ? x : lowest;
        x = x > -32768 ? x : -32768;
        if constexpr (Rfsoc) x >>= 2;
        if constexpr (Mark) x = (x & 0xFFFE) | mark[i];
        dst[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(x));
    }
    return lowest < -32768;
}

}  // namespace

bool convertSamplesPortable(const double* src, std::size_t n, double amp, double off, bool rfsoc,
                            const std::uint16_t* mark, std::int16_t* dst) {
    if (mark)
        return rfsoc ? convertPortable<true, true>(src, n, amp, off, mark, dst)
                     : convertPortable<false, true>(src, n, amp, off, mark, dst);
    return rfsoc ? convertPortable<true, false>(src, n, amp, off, nullptr, dst)
                 : convertPortable<false, false>(src, n, amp, off, nullptr, dst);
}

namespace {

#ifdef FERRASK_HAVE_AVX2_KERNEL

// Samples ahead of the current step whose source lines are requested.
constexpr std::size_t kPrefetchAhead = 256;

// Sixteen samples per step. max_pd returns its second operand when the
// first is NaN, so NaN becomes -32768 before the conversion; the unordered
// compare records it.
template <bool Rfsoc, bool Mark>
__attribute__((target("avx2"))) bool convertAvx2(const double* src, std::size_t n, double amp, double off,
                                                 const std::uint16_t* mark, std::int16_t* dst) {
    const __m256d va = _mm256_set1_pd(amp);
    const __m256d vo = _mm256_set1_pd(off);
    const __m256d lo = _mm256_set1_pd(-32768.0);
    const __m256d hi = _mm256_set1_pd(32767.0);
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFFFE));
    __m256d nan = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // A large image reads five source bytes per byte it writes; asking
        // for the lines a few steps ahead keeps more of them in flight than
        // the hardware's own prefetch does. Prefetches past the end are
        // harmless: they never fault.
        _mm_prefetch(reinterpret_cast<const char*>(src + i + kPrefetchAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src + i + kPrefetchAhead + 8), _MM_HINT_T0);
        if constexpr (Mark) {
            if (i % 32 == 0) _mm_prefetch(reinterpret_cast<const char*>(mark + i + kPrefetchAhead), _MM_HINT_T0);
        }
        __m128i q[4];
        for (int k = 0; k < 4; ++k) {
            __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(src + i + 4 * k), va), vo);
            nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
            v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
            q[k] = _mm256_cvttpd_epi32(v);
        }
        const __m256i a = _mm256_set_m128i(q[1], q[0]);
        const __m256i b = _mm256_set_m128i(q[3], q[2]);
        // packs works per 128-bit lane: a0-3 b0-3 | a4-7 b4-7; restore order.
        __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        if constexpr (Rfsoc) p = _mm256_srai_epi16(p, 2);
        if constexpr (Mark) {
            const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mark + i));
            p = _mm256_or_si256(_mm256_and_si256(p, keep), m);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), p);
    }
    bool found = _mm256_movemask_pd(nan) != 0;
    if (i < n) found |= convertPortable<Rfsoc, Mark>(src + i, n - i, amp, off, Mark ? mark + i : nullptr, dst + i);
    return found;
}

bool avx2(const double* src, std::size_t n, double amp, double off, bool rfsoc, const std::uint16_t* mark,
          std::int16_t* dst) {
    if (mark)
        return rfsoc ? convertAvx2<true, true>(src, n, amp, off, mark, dst)
                     : convertAvx2<false, true>(src, n, amp, off, mark, dst);
    return rfsoc ? convertAvx2<true, false>(src, n, amp, off, nullptr, dst)
                 : convertAvx2<false, false>(src, n, amp, off, nullptr, dst);
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

bool convertSamples(const double* src, std::size_t n, double amp, double off, bool rfsoc, const std::uint16_t* mark,
                    std::int16_t* dst) {
#ifdef FERRASK_HAVE_AVX2_KERNEL
    if (haveAvx2()) return avx2(src, n, amp, off, rfsoc, mark, dst);
#endif
    return convertSamplesPortable(src, n, amp, off, rfsoc, mark, dst);
}

}  // namespace ferrask::wave::detail
