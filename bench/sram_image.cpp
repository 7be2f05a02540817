// Building an SRAM image from array waveforms with markers, against a plain
// memcpy of the same number of bytes in the same run.
//
// The image is 64 MiB: 256 distinct waves of 131072 samples (1 MiB of
// normalised doubles each, so the sources never fit in cache), each with a
// full-length marker array and a marker table entry. After the runs the
// program prints the image rate and its ratio to memcpy.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "sram/sram.hpp"

namespace fs = ferrask::sram;
namespace fw = ferrask::wave;

namespace {

constexpr std::size_t kImageBytes = std::size_t{64} << 20;
constexpr std::size_t kWaves = 256;
constexpr std::size_t kSamplesPerWave = kImageBytes / 2 / kWaves;

fs::Sram& image() {
    static fs::Sram* sram = [] {
        auto* s = new fs::Sram();
        fs::MarkerSettings markers;
        for (std::size_t w = 0; w < kWaves; ++w) {
            std::vector<double> samples(kSamplesPerWave);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = std::sin(1e-3 * static_cast<double>(i + w));
            fw::Markers marks(kSamplesPerWave);
            for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = (i / 64) % 2;
            fw::CulmoreOptions options;
            options.name = "wave" + std::to_string(w + 1);
            options.marker = std::move(marks);
            s->addWave(std::make_shared<fw::Culmore>(std::move(samples), std::move(options)), 1, false);
            markers.set(static_cast<std::int64_t>(w), {s->currentAddress() - 1, 1});
        }
        s->set_marker_setttings(std::move(markers));
        return s;
    }();
    return *sram;
}

void BM_SramImage(benchmark::State& state) {
    const fs::Sram& s = image();
    for (auto _ : state) {
        ferrask::Bytes content = s.getSramContent();
        benchmark::DoNotOptimize(content.data());
        if (content.size() != kImageBytes) state.SkipWithError("wrong image size");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The image into a buffer kept from the previous run.
void BM_SramImageReused(benchmark::State& state) {
    const fs::Sram& s = image();
    ferrask::Bytes content;
    for (auto _ : state) {
        s.getSramContent(content);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The same copy into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> src(kImageBytes, 1), dst(kImageBytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kImageBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The same copy into a fresh allocation, as an image that is returned
// must be: includes the page faults of the new buffer.
void BM_MemcpyFreshBuffer(benchmark::State& state) {
    std::vector<std::uint8_t> src(kImageBytes, 1);
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[kImageBytes]);
        std::memcpy(dst.get(), src.data(), kImageBytes);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

BENCHMARK(BM_SramImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SramImageReused)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemcpyFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual, and the mean time of each benchmark kept for the
// ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    image();  // built once, outside the timed runs
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds;
    if (t.count("BM_SramImage/min_time:2.000") && t.count("BM_Memcpy/min_time:2.000")) {
        const double img = t.at("BM_SramImage/min_time:2.000");
        const double cpy = t.at("BM_Memcpy/min_time:2.000");
        const double mib = static_cast<double>(kImageBytes) / (1 << 20);
        std::cout << "image: " << mib / img << " MiB/s, memcpy: " << mib / cpy << " MiB/s, ratio image/memcpy "
                  << img / cpy;
        if (t.count("BM_MemcpyFreshBuffer/min_time:2.000"))
            std::cout << ", image/memcpy-into-fresh-buffer " << img / t.at("BM_MemcpyFreshBuffer/min_time:2.000");
        std::cout << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
