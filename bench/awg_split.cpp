// Cutting a long wave into SRAM stretches and zero runs (the compressed
// upload's split) against one std::find_if pass over the very same buffer in
// the same run, at 10^7 and 10^8 samples (both far beyond the caches, and
// cut with the same scan step, so the second shows how the time grows).
//
// Before every iteration of either (outside the timing) the wave's cache
// lines are flushed, so both read from memory at both sizes and the figures
// compare the work, not which part of the buffer a cache still held.
//
// The wave alternates 30000 samples of a sine with 20000 zeros, so the split
// finds a zero run every 50000 samples and grows each one window by window.
// The baseline looks for a sample above full scale, which the wave has none
// of, so it reads every sample once. Both report samples and bytes (of
// doubles) per second. After the runs the program prints the split's time
// over the pass's at each size, and the split's time at 10^8 over its time
// at 10^7 (10 is linear).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <ferrask/tessmor.hpp>

namespace {

// continuous_zeros_pts at 2e9 samples per second.
constexpr std::int64_t kZeros = 2000;

const std::vector<double>& wave(std::size_t n) {
    static std::map<std::size_t, std::vector<double>> made;
    auto& w = made[n];
    if (w.empty()) {
        w.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = i % 50000;
            w[i] = at < 30000 ? 0.9 * std::sin(0.001 * static_cast<double>(at) + 0.1) : 0.0;
        }
    }
    return w;
}

void coldCache(const std::vector<double>& w) {
#if defined(__x86_64__) || defined(__i386__)
    const auto* p = reinterpret_cast<const char*>(w.data());
    const std::size_t bytes = w.size() * sizeof(double);
    for (std::size_t at = 0; at < bytes; at += 64) _mm_clflush(p + at);
    _mm_mfence();
#else
    (void)w;
#endif
}

void count(benchmark::State& state, std::size_t n) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(double)));
}

void BM_Split(benchmark::State& state) {
    const auto& w = wave(static_cast<std::size_t>(state.range(0)));
    std::size_t pieces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        coldCache(w);
        state.ResumeTiming();
        const auto p = ferrask::drivers::Tessmor::split(w, kZeros);
        pieces = p.size();
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["pieces"] = static_cast<double>(pieces);
    count(state, w.size());
}
BENCHMARK(BM_Split)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kMillisecond);

void BM_FindIfPass(benchmark::State& state) {
    const auto& w = wave(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        coldCache(w);
        state.ResumeTiming();
        auto it = std::find_if(w.begin(), w.end(), [](double x) { return x > 1.0; });
        benchmark::DoNotOptimize(it);
    }
    count(state, w.size());
}
BENCHMARK(BM_FindIfPass)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kMillisecond);

// The fastest time per iteration of each benchmark over its repetitions.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const auto [it, fresh] = time.try_emplace(r.run_name.str(), r.GetAdjustedRealTime());
            if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> time;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto time = [&](const char* name, const char* n) {
        const auto it = reporter.time.find(std::string(name) + "/" + n);
        return it == reporter.time.end() ? -1.0 : it->second;
    };
    for (const char* n : {"10000000", "100000000"}) {
        const double s = time("BM_Split", n), f = time("BM_FindIfPass", n);
        if (s > 0 && f > 0) std::cout << "split / find_if pass at " << n << " samples: " << s / f << "\n";
    }
    for (const char* name : {"BM_Split", "BM_FindIfPass"}) {
        const double small = time(name, "10000000"), large = time(name, "100000000");
        if (small > 0 && large > 0) {
            std::cout << name << " time 10^8 / 10^7 samples: " << large / small << " (10 is linear)\n";
        }
    }
    benchmark::Shutdown();
    return 0;
}
