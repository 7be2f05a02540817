// Decode rate of the ADC result decoders against two baselines measured in
// the same run: memcpy of as many bytes as the decoder writes (the memory
// bound), and a plain loop that converts one big-endian word per iteration
// into a preallocated output (what the decoders would be without their
// vector kernel and views).
//
// The decoders return arrays their caller owns, so a plain decode maps fresh
// result memory every time (on some virtual machines each first touch of a
// page costs tens of microseconds, which then dominates); the "Reused" runs
// hand the previous result's buffer back, as a capture loop would. A plain
// decode still gets warm memory when an earlier result of the same size was
// dropped (large blocks given back are kept mapped for reuse); the
// "FirstTouch" runs keep no block, so every result is memory the process has
// never written: the worst case, a program's first capture of its size.
//
// Inputs: 4096 demodulation payloads as an 8-channel board with a 2-byte
// head sends them (8 windows x 16 frequencies x 8 channels, 4162 bytes),
// 4096 average-mode payloads of 1024 bytes and 4096 raw-mode payloads of
// 1280 bytes. Rates are output bytes per second (8 per decoded value).
// After the runs the program prints each decode's rate as a ratio to the
// memcpy of the same output (the median when runs are repeated).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <ferrask/adc/trumvel.hpp>
#include <ferrask/infrastructure/large_block.hpp>

using ferrask::Bytes;
using ferrask::adc::AvgData;
using ferrask::adc::DemodulationData;
using ferrask::adc::RawData;

namespace {

constexpr std::size_t kPayloads = 4096;
constexpr std::size_t kWindows = 8;
constexpr std::size_t kFreqs = 16;
constexpr std::size_t kChannels = 8;
constexpr std::size_t kHead = 2;
constexpr std::size_t kDemodValues = kWindows * kFreqs * kChannels * 2;     // 2048
constexpr std::size_t kDemodLen = kHead + 2 * kDemodValues + 64;           // 4162
constexpr std::size_t kAvgValues = 512;
constexpr std::size_t kAvgLen = 2 * kAvgValues;
constexpr std::size_t kRawValues = 640;
constexpr std::size_t kRawLen = 2 * kRawValues;

const std::vector<Bytes>& payloads(std::size_t len) {
    static std::vector<Bytes> demod, avg, raw;
    std::vector<Bytes>& set = len == kDemodLen ? demod : len == kAvgLen ? avg : raw;
    if (set.empty()) {
        std::mt19937 gen(11);
        set.assign(kPayloads, Bytes(len));
        for (Bytes& p : set)
            for (auto& b : p) b = static_cast<std::uint8_t>(gen());
    }
    return set;
}

// No large block kept for reuse while it lives: every result is mapped
// afresh and given back to the system when dropped.
class FreshMemory {
public:
    FreshMemory() : kept_(ferrask::infrastructure::setLargeBlockReserve(0)) {}
    FreshMemory(const FreshMemory&) = delete;
    FreshMemory& operator=(const FreshMemory&) = delete;
    ~FreshMemory() { ferrask::infrastructure::setLargeBlockReserve(kept_); }

private:
    std::size_t kept_;
};

void setRate(benchmark::State& state, std::size_t values) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values * sizeof(double)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values));
}

// ---- demodulation

void DemodulationDecode(benchmark::State& state) {
    const auto& in = payloads(kDemodLen);
    DemodulationData d;
    d.set_data(in);
    for (auto _ : state) {
        auto r = d.get_list(kPayloads, kWindows, {.freq_cnt = kFreqs, .channel_cnt = kChannels, .offset = kHead});
        benchmark::DoNotOptimize(r(0, 0, 0, 0, 0));
    }
    setRate(state, kPayloads * kDemodValues);
}

void DemodulationDecodeFirstTouch(benchmark::State& state) {
    FreshMemory fresh;
    DemodulationDecode(state);
}

// A capture loop that hands each result's buffer back for the next decode.
void DemodulationDecodeReused(benchmark::State& state) {
    const auto& in = payloads(kDemodLen);
    DemodulationData d;
    d.set_data(in);
    const ferrask::adc::DemodulationLayout layout{.freq_cnt = kFreqs, .channel_cnt = kChannels, .offset = kHead};
    ferrask::adc::DemodulationBuffer spare = ferrask::adc::releaseBuffer(d.get_list(kPayloads, kWindows, layout));
    for (auto _ : state) {
        auto r = d.get_list(kPayloads, kWindows, layout, std::move(spare));
        benchmark::DoNotOptimize(r(0, 0, 0, 0, 0));
        spare = ferrask::adc::releaseBuffer(std::move(r));
    }
    setRate(state, kPayloads * kDemodValues);
}

void memcpyBaseline(benchmark::State& state, std::size_t values) {
    const std::size_t bytes = values * sizeof(double);
    std::vector<std::uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    setRate(state, values);
}

void DemodulationMemcpyBaseline(benchmark::State& state) { memcpyBaseline(state, kPayloads * kDemodValues); }

void plainLoop(const std::vector<Bytes>& in, std::size_t offset, std::size_t values, std::vector<double>& out) {
    double* o = out.data();
    for (const Bytes& p : in)
        for (std::size_t i = 0; i < values; ++i) {
            const auto w = static_cast<std::uint16_t>((p[offset + 2 * i] << 8) | p[offset + 2 * i + 1]);
            *o++ = static_cast<std::int16_t>(w);
        }
}

void DemodulationPlainLoopBaseline(benchmark::State& state) {
    const auto& in = payloads(kDemodLen);
    std::vector<double> out(kPayloads * kDemodValues);
    for (auto _ : state) {
        plainLoop(in, kHead, kDemodValues, out);
        benchmark::ClobberMemory();
    }
    setRate(state, kPayloads * kDemodValues);
}

// ---- average

void AverageDecode(benchmark::State& state) {
    const auto& in = payloads(kAvgLen);
    AvgData d;
    d.set_data(in);
    // one window covering every sample: 2097152 samples at 4 per ns
    const double width = static_cast<double>(kPayloads * kAvgValues) / 4.0;
    for (auto _ : state) {
        auto r = d.get_list(1, width, 1);
        benchmark::DoNotOptimize(r(0));
    }
    setRate(state, kPayloads * kAvgValues);
}

void AverageDecodeFirstTouch(benchmark::State& state) {
    FreshMemory fresh;
    AverageDecode(state);
}

void AverageDecodeReused(benchmark::State& state) {
    const auto& in = payloads(kAvgLen);
    AvgData d;
    d.set_data(in);
    const double width = static_cast<double>(kPayloads * kAvgValues) / 4.0;
    ferrask::adc::AvgResult spare = d.get_list(1, width, 1);
    for (auto _ : state) {
        auto r = d.get_list(1, width, 1, std::move(spare));
        benchmark::DoNotOptimize(r(0));
        spare = std::move(r);
    }
    setRate(state, kPayloads * kAvgValues);
}

void AverageMemcpyBaseline(benchmark::State& state) { memcpyBaseline(state, kPayloads * kAvgValues); }

void AveragePlainLoopBaseline(benchmark::State& state) {
    const auto& in = payloads(kAvgLen);
    std::vector<double> out(kPayloads * kAvgValues);
    for (auto _ : state) {
        plainLoop(in, 0, kAvgValues, out);
        benchmark::ClobberMemory();
    }
    setRate(state, kPayloads * kAvgValues);
}

// ---- raw

// One window covering every frame: 327680 frames of 8 channels at 4 per ns.
constexpr double kRawWidth = static_cast<double>(kPayloads * kRawValues / 8) / 4.0;

void RawDecode(benchmark::State& state) {
    const auto& in = payloads(kRawLen);
    RawData d;
    d.set_data(in);
    for (auto _ : state) {
        auto r = d.get_list(1, kRawWidth, 1);
        benchmark::DoNotOptimize(r(0, 0));
    }
    setRate(state, kPayloads * kRawValues);
}

void RawDecodeFirstTouch(benchmark::State& state) {
    FreshMemory fresh;
    RawDecode(state);
}

void RawDecodeReused(benchmark::State& state) {
    const auto& in = payloads(kRawLen);
    RawData d;
    d.set_data(in);
    auto spare = ferrask::adc::releaseBuffer(d.get_list(1, kRawWidth, 1));
    for (auto _ : state) {
        auto r = d.get_list(1, kRawWidth, 1, std::move(spare));
        benchmark::DoNotOptimize(r(0, 0));
        spare = ferrask::adc::releaseBuffer(std::move(r));
    }
    setRate(state, kPayloads * kRawValues);
}

void RawMemcpyBaseline(benchmark::State& state) { memcpyBaseline(state, kPayloads * kRawValues); }

// Keeps each benchmark's time per iteration (the median of repeated runs
// where there is one) for the ratios printed at the end.
class KeepTimes : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str())))
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            if (median) medians_[run.run_name.str()] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

private:
    std::map<std::string, bool> medians_;
};

}  // namespace

BENCHMARK(DemodulationDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(DemodulationDecodeFirstTouch)->Unit(benchmark::kMillisecond);
BENCHMARK(DemodulationDecodeReused)->Unit(benchmark::kMillisecond);
BENCHMARK(DemodulationMemcpyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(DemodulationPlainLoopBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageDecodeFirstTouch)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageDecodeReused)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageMemcpyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(AveragePlainLoopBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(RawDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(RawDecodeFirstTouch)->Unit(benchmark::kMillisecond);
BENCHMARK(RawDecodeReused)->Unit(benchmark::kMillisecond);
BENCHMARK(RawMemcpyBaseline)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    const char* rows[][2] = {{"DemodulationDecode", "DemodulationMemcpyBaseline"},
                             {"DemodulationDecodeFirstTouch", "DemodulationMemcpyBaseline"},
                             {"DemodulationDecodeReused", "DemodulationMemcpyBaseline"},
                             {"RawDecode", "RawMemcpyBaseline"},
                             {"RawDecodeFirstTouch", "RawMemcpyBaseline"},
                             {"RawDecodeReused", "RawMemcpyBaseline"},
                             {"AverageDecode", "AverageMemcpyBaseline"},
                             {"AverageDecodeFirstTouch", "AverageMemcpyBaseline"},
                             {"AverageDecodeReused", "AverageMemcpyBaseline"}};
    for (const auto& [decode, baseline] : rows)
        if (t.count(decode) && t.count(baseline))
            std::printf("%s rate / memcpy rate %.3f\n", decode, t.at(baseline) / t.at(decode));
    benchmark::Shutdown();
    return 0;
}
