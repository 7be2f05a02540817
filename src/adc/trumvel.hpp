#pragma once
// Decoders of the ADC board's result payloads.
//
// Samples are signed 16-bit big-endian words; results are arrays of doubles
// that hold them exactly:
//   AvgData            one dimension, samples in time order
//   RawData            8 rows (channels 0..7) by frames in time order: a
//                      frames x 8 buffer under transposed strides
//   DemodulationData   [window][frequency][channel][I=0, Q=1][trigger]: an
//                      (M, W, F, C, 2) buffer under (1, 2, 3, 4, 0) strides
// Each decode allocates its result once and fills it in one pass; the
// transposed results own their buffer (a move hands it over, a copy copies
// it), so the values are never copied into a new layout.
//
// Callers that decode repeatedly may hand a buffer back (releaseBuffer() of
// an earlier result, or the average result itself) to the decode overloads
// that take one: its memory is reused when the sizes agree, so a capture loop
// allocates (and the system maps) its result memory once.
//
// A decoder holds its payloads by reference (views): the caller keeps them
// alive and unchanged while it decodes. Decoding never changes the decoder,
// so it may be repeated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <xtensor/xtensor.hpp>

#include <ferrask/adc/large_buffer.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::adc {

namespace trumvel {
// Result payload lengths, the packet types a capture waits for.
inline constexpr std::int64_t AVG_MODE_DATA_LEN = 1024;
inline constexpr std::int64_t AVG_MODE_DATA_LEN_V5 = 1026;  // 2-byte sequence number + 1024
inline constexpr std::int64_t RAW_MODE_DATA_LEN_V5 = 1282;  // 2-byte sequence number + 1280
inline constexpr std::int64_t Demodulation_MODE_DATA_LEN = 88;
inline constexpr std::size_t AVG_SAMPLES_PER_PAYLOAD = 512;
inline constexpr std::size_t RAW_CHANNELS = 8;
inline constexpr std::size_t RAW_FRAMES_PER_PAYLOAD = 80;
inline constexpr std::size_t RAW_PAYLOAD_LEN = 1280;
inline constexpr double DEFAULT_PERIOD_NS = 4.0;
inline constexpr double DEFAULT_SAMPLERATE = 4.0;  // samples per ns
}  // namespace trumvel

using PayloadView = std::span<const std::uint8_t>;

// Results live in memory from LargeAllocator (huge pages advised for large
// ones). A transposed result is a container of its own over the decode
// buffer's memory with permuted strides: it moves as cheaply as any
// container (the memory changes hands, nothing is copied) and copies deeply.
using AvgResult = xt::xtensor<double, 1, xt::layout_type::row_major, LargeAllocator<double>>;
using RawBuffer = xt::xtensor<double, 2, xt::layout_type::row_major, LargeAllocator<double>>;
using RawResult = xt::xtensor<double, 2, xt::layout_type::dynamic, LargeAllocator<double>>;
using DemodulationBuffer = xt::xtensor<double, 5, xt::layout_type::row_major, LargeAllocator<double>>;
using DemodulationResult = xt::xtensor<double, 5, xt::layout_type::dynamic, LargeAllocator<double>>;
using DemodulationOldBuffer = xt::xtensor<double, 4, xt::layout_type::row_major, LargeAllocator<double>>;
using DemodulationOldResult = xt::xtensor<double, 4, xt::layout_type::dynamic, LargeAllocator<double>>;
// A demodulation capture's result: [window][frequency][channel][I, Q][trigger],
// or with the older layout (windowsnumber 3) [window][frequency][I, Q][trigger].
using DemodulationDecoded = std::variant<DemodulationResult, DemodulationOldResult>;

namespace detail {
// The result whose axis i is the buffer's axis axes[i], over the buffer's
// memory (taken from it).
template <class Result, class Buffer, std::size_t N>
Result transposed(Buffer&& buffer, const std::array<std::size_t, N>& axes) {
    typename Result::inner_shape_type shape;
    typename Result::inner_strides_type strides;
    // Row-major strides computed afresh: the buffer's own are 0 on axes of length 1.
    std::array<std::ptrdiff_t, N> row_major;
    std::ptrdiff_t step = 1;
    for (std::size_t i = N; i-- > 0;) {
        row_major[i] = step;
        step *= static_cast<std::ptrdiff_t>(buffer.shape()[i]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        shape[i] = buffer.shape()[axes[i]];
        strides[i] = row_major[axes[i]];
    }
    return Result(std::move(buffer.storage()), std::move(shape), std::move(strides));
}
// The buffer a transposed result views, its memory taken back; the result
// is left empty.
template <class Buffer, class Result, std::size_t N>
Buffer untransposed(Result&& result, const std::array<std::size_t, N>& axes) {
    typename Buffer::shape_type shape;
    for (std::size_t i = 0; i < N; ++i) shape[axes[i]] = result.shape()[i];
    Buffer buffer;
    buffer.storage() = std::move(result.storage());
    buffer.resize(shape, true);  // the same number of values: the memory stays
    result = Result();
    return buffer;
}
inline constexpr std::array<std::size_t, 2> kRawAxes{1, 0};
inline constexpr std::array<std::size_t, 5> kDemodulationAxes{1, 2, 3, 4, 0};
inline constexpr std::array<std::size_t, 4> kDemodulationOldAxes{1, 2, 3, 0};
}  // namespace detail

// The buffer a result views, handed back for a later decode to reuse. The
// result is left empty. A decode sizes the memory of the buffer it is given
// to the values it writes whatever shape the buffer claims: a buffer moved
// from keeps its shape but holds no memory.
inline RawBuffer releaseBuffer(RawResult&& result) {
    return detail::untransposed<RawBuffer>(std::move(result), detail::kRawAxes);
}
inline DemodulationBuffer releaseBuffer(DemodulationResult&& result) {
    return detail::untransposed<DemodulationBuffer>(std::move(result), detail::kDemodulationAxes);
}
inline DemodulationOldBuffer releaseBuffer(DemodulationOldResult&& result) {
    return detail::untransposed<DemodulationOldBuffer>(std::move(result), detail::kDemodulationOldAxes);
}

// A list of payloads: any range whose elements view as bytes (Bytes, spans).
template <typename R>
concept PayloadRange = std::ranges::input_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, PayloadView>;

namespace detail {
// Big-endian signed 16-bit words to doubles: `count` words from `src` into
// dst[0 .. count). The vector path is picked at run time.
void be16ToDouble(const std::uint8_t* src, std::size_t count, double* dst) noexcept;
// The same, one word at a time (the reference the vector paths must match).
void be16ToDoublePortable(const std::uint8_t* src, std::size_t count, double* dst) noexcept;
}  // namespace detail

// What the numbers of a numbered capture count, for its error messages:
// e.g. "sequence number" and "samples".
struct NumberedPackets {
    const char* number = "sequence number";
    const char* items = "samples";
};

// Payloads that begin with a 2-byte big-endian number, whole (number
// included), in the order of one run of consecutive numbers that may wrap
// from 65535 to 0; a later payload with the same number replaces the
// earlier one. The run starts after the widest gap between the numbers
// received, so a capture numbered 65534, 65535, 0, 1 keeps that order. With
// `expected`, the run must hold exactly that many packets; a run short at
// its ends names the missing numbers when they can be told (a run inside 0
// .. expected - 1 is taken to start at 0), else how many are missing before
// or after it. More than 65536 expected packets cannot be told apart by
// their numbers: they must arrive in order. Every failure is a ValueError.
std::vector<PayloadView> orderNumbered(std::span<const PayloadView> payloads, std::optional<std::size_t> expected,
                                       const NumberedPackets& names);

// Common state of a decoder: a byte span [start, end) of its data, and the
// data itself, one packet or a list of payloads (or none yet).
class BaseData {
public:
    BaseData(std::size_t start, std::size_t end) : start_(start), end_(end) {}
    virtual ~BaseData() = default;

    // Holds one packet (for the field readers).
    void set_data(PayloadView packet);
    void set_data(Bytes&&) = delete;  // would be gone before it is read
    // Holds a list of payloads, in the order given (for the decodes).
    template <PayloadRange R>
    void set_data(const R& payloads) {
        list_.clear();
        for (auto&& p : payloads) list_.emplace_back(PayloadView(p));
        held_ = Held::List;
    }
    template <PayloadRange R>
        requires(!std::ranges::borrowed_range<R>)
    void set_data(R&&) = delete;  // a temporary list: its payloads would be gone before they are read

    std::size_t start() const noexcept { return start_; }
    std::size_t end() const noexcept { return end_; }

    // The held packet's bytes from start up to end (cut at its length).
    // TypeError when no single packet is held.
    PayloadView get_content() const;
    // The unsigned byte at start + index of the held packet; 0 past its end.
    std::uint8_t get_filed(std::size_t index) const;
    // The unsigned big-endian 16-bit value at start + index; bytes past the
    // end are absent (one byte left: that byte's value; none: 0).
    std::uint16_t get_double(std::size_t index) const;

protected:
    // The held list; TypeError naming `operation` when none is held.
    std::span<const PayloadView> payloads(const char* operation) const;

private:
    PayloadView packet(const char* operation) const;

    enum class Held { Nothing, One, List };
    std::size_t start_;
    std::size_t end_;
    Held held_ = Held::Nothing;
    PayloadView one_;
    std::vector<PayloadView> list_;
};

// What the raw and average decoders share: their rate and period and the
// ordering of sequence-numbered payloads.
class SampleData : public BaseData {
public:
    static constexpr std::size_t START = 0;
    static constexpr std::size_t END = 1024;

    explicit SampleData(double period = trumvel::DEFAULT_PERIOD_NS, double samplerate = trumvel::DEFAULT_SAMPLERATE)
        : BaseData(START, END), period_(period), samplerate_(samplerate) {}

    // Kept for the board's bookkeeping; no decode reads it.
    void set_period(double period) noexcept { period_ = period; }
    double period() const noexcept { return period_; }
    // Samples per ns of window (the board sets its ADC rate in GHz).
    void set_samplerate(double samplerate) noexcept { samplerate_ = samplerate; }
    double samplerate() const noexcept { return samplerate_; }

    // Each payload starts with a 2-byte big-endian sequence number: returns
    // the sample blocks (views behind the numbers) in the order of one run of
    // consecutive numbers, which may wrap from 65535 to 0 (65534, 65535, 0,
    // 1). A later payload with the same number replaces the earlier one.
    // With `expected`, the run must hold exactly that many packets. Raises
    // ValueError, naming the missing numbers, for a payload too short to
    // hold a number and for any number missing from the run (every later
    // sample would shift), and with `expected` for a run that is short at
    // either end.
    static std::vector<PayloadView> parse_unordered_data(std::span<const PayloadView> datalist,
                                                         std::optional<std::size_t> expected = std::nullopt);
    template <PayloadRange R>
    static std::vector<PayloadView> parse_unordered_data(const R& datalist,
                                                         std::optional<std::size_t> expected = std::nullopt) {
        std::vector<PayloadView> views;
        for (auto&& p : datalist) views.emplace_back(PayloadView(p));
        return parse_unordered_data(std::span<const PayloadView>(views), expected);
    }
    template <PayloadRange R>
        requires(!std::ranges::borrowed_range<R>)
    static std::vector<PayloadView> parse_unordered_data(R&&, std::optional<std::size_t> = std::nullopt) =
        delete;  // the views would outlive a temporary

protected:
    // ceil(trig_count / n) x width x samplerate, checked: n = 0 raises
    // ZeroDivisionError, a negative or non-finite product ValueError.
    double windowSamples(double trig_count, double width, double n) const;

private:
    double period_;
    double samplerate_;
};

// Average-mode results: 512 samples per 1024-byte payload.
class AvgData : public SampleData {
public:
    using SampleData::SampleData;

    // The first trunc(ceil(trig_count / n) x width x samplerate) samples of
    // the held payloads (width in ns), or all of them when they hold fewer.
    // Raises TypeError with no list held, ValueError for a payload of another
    // length than 1024 bytes, ZeroDivisionError for n = 0, ValueError for a
    // negative or non-finite size.
    AvgResult get_list(double trig_count, double width, double n) const { return get_list(trig_count, width, n, {}); }
    // The same into `reuse`'s memory.
    AvgResult get_list(double trig_count, double width, double n, AvgResult reuse) const;
};

// Raw-mode results: 80 frames of 8 interleaved channels per 1280-byte payload.
class RawData : public SampleData {
public:
    using SampleData::SampleData;

    // 8 rows by ceil(ceil(trig_count / n) x width x samplerate) frames.
    // Raises as AvgData does, and ValueError naming the held and the needed
    // sample counts when the payloads hold fewer samples than that.
    RawResult get_list(double trig_count, double width, double n) const { return get_list(trig_count, width, n, {}); }
    // The same into `reuse`'s memory.
    RawResult get_list(double trig_count, double width, double n, RawBuffer reuse) const;
};

// How a demodulation payload is laid out: frequency points per window and
// channel, channels, and head bytes to skip.
struct DemodulationLayout {
    std::int64_t freq_cnt = 16;
    std::int64_t channel_cnt = 8;
    std::int64_t offset = 0;
};

class DemodulationData : public BaseData {
public:
    // Older-layout packet: data bytes [0, 80), window index at 81, counter at 82.
    static constexpr std::size_t START = 0;
    static constexpr std::size_t END = 80;
    static constexpr std::size_t WINDOW = 81;
    static constexpr std::size_t COUNTER = 82;
    static constexpr std::size_t OLD_FREQUENCIES = 20;

    DemodulationData() : BaseData(START, END) {}

    // One payload per trigger: from byte `offset` on, W x F x C pairs (I, Q)
    // with windows slowest and channels fastest. Returns shape (W, F, C, 2, M).
    // Reads exactly what its arguments describe. ValueError for a negative
    // argument, a payload count other than M, or a payload shorter than
    // offset + 4 x F x C x W bytes (naming its length and the bytes needed);
    // TypeError with no list held.
    DemodulationResult get_list(std::int64_t M, std::int64_t wid_count, const DemodulationLayout& layout = {}) const {
        return get_list(M, wid_count, layout, {});
    }
    // The same into `reuse`'s memory.
    DemodulationResult get_list(std::int64_t M, std::int64_t wid_count, const DemodulationLayout& layout,
                                DemodulationBuffer reuse) const;
    // Older layout, one payload per window of a trigger (trigger by trigger):
    // the first 80 bytes as 20 pairs (I, Q). Returns shape (W, 20, 2, M).
    // ValueError unless there are M x W payloads of at least 80 bytes.
    DemodulationOldResult get_list_old(std::int64_t M, std::int64_t wid_count) const {
        return get_list_old(M, wid_count, {});
    }
    DemodulationOldResult get_list_old(std::int64_t M, std::int64_t wid_count, DemodulationOldBuffer reuse) const;

    // Window index (byte 81) and packet counter (bytes 82-83) of the held packet.
    std::uint8_t get_window_index() const { return get_filed(WINDOW); }
    std::uint16_t get_count_index() const { return get_double(COUNTER); }
};

}  // namespace ferrask::adc
