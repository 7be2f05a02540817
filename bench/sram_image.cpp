// Building an SRAM image from array waveforms with markers, against a plain
// memcpy of the same number of bytes in the same run, on one thread and on
// N (the image's own thread count for large images, up to 4).
//
// The image is 64 MiB: 256 distinct waves of 131072 samples (1 MiB of
// normalised doubles each, so the sources never fit in cache), each with a
// full-length marker array and a marker table entry. After the runs the
// program checks that the N-thread image is byte-identical to the
// single-thread one and prints each image rate with its ratio to the memcpy
// of the same thread count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <ferrask/sram/sram.hpp>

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

unsigned threadCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void BM_SramImage(benchmark::State& state) {
    fs::Sram& s = image();
    s.setImageThreads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        ferrask::Bytes content = s.getSramContent();
        benchmark::DoNotOptimize(content.data());
        if (content.size() != kImageBytes) state.SkipWithError("wrong image size");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The image into a buffer kept from the previous run.
void BM_SramImageReused(benchmark::State& state) {
    fs::Sram& s = image();
    s.setImageThreads(static_cast<unsigned>(state.range(0)));
    ferrask::Bytes content;
    for (auto _ : state) {
        s.getSramContent(content);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The same bytes copied into a buffer that already exists, split into
// equal parts over the same number of threads (started per run, as the
// image's are).
void BM_Memcpy(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> src(kImageBytes, 1), dst(kImageBytes, 0);
    const std::size_t part = kImageBytes / threads;
    auto copy = [&](std::size_t t) {
        const std::size_t n = t + 1 == threads ? kImageBytes - t * part : part;
        std::memcpy(dst.data() + t * part, src.data() + t * part, n);
    };
    for (auto _ : state) {
        {
            std::vector<std::jthread> pool;
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(copy, t);
            copy(0);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// One copy into a fresh allocation, as an image that is returned must be:
// includes the page faults of the new buffer.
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

void threadArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1);
    if (threadCount() > 1) b->Arg(threadCount());
    b->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
}

BENCHMARK(BM_SramImage)->Apply(threadArgs);
BENCHMARK(BM_SramImageReused)->Apply(threadArgs);
BENCHMARK(BM_Memcpy)->Apply(threadArgs);
BENCHMARK(BM_MemcpyFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual, and the time of each benchmark kept for the
// ratio: the median when the runs are repeated, else the one run's mean.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            const double s = r.GetAdjustedRealTime() / 1e3;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    seconds[name] = s;
                    medians.insert(name);
                }
            } else if (!medians.count(name)) {
                seconds[name] = s;  // replaced by the median if one follows
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    std::set<std::string> medians;
};

std::string key(const char* name, unsigned threads) {
    return std::string(name) + "/threads:" + std::to_string(threads) + "/min_time:2.000/real_time";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::Sram& s = image();  // built once, outside the timed runs
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const unsigned n = threadCount();
    s.setImageThreads(1);
    const ferrask::Bytes single = s.getSramContent();
    s.setImageThreads(n);
    ferrask::Bytes parallel(single.size(), 0xA5);
    s.getSramContent(parallel);
    std::cout << "image on " << n << " threads " << (parallel == single ? "is" : "is NOT")
              << " byte-identical to the single-thread image\n";

    const auto& t = reporter.seconds;
    const double mib = static_cast<double>(kImageBytes) / (1 << 20);
    for (const char* name : {"BM_SramImageReused", "BM_SramImage"}) {
        for (unsigned threads : {1u, n}) {
            if (!t.count(key(name, threads)) || !t.count(key("BM_Memcpy", threads))) continue;
            const double img = t.at(key(name, threads));
            const double cpy = t.at(key("BM_Memcpy", threads));
            std::cout << name << " on " << threads << " thread(s): " << mib / img << " MiB/s, memcpy on " << threads
                      << ": " << mib / cpy << " MiB/s, image rate / memcpy rate " << cpy / img << "\n";
            if (threads == n && n == 1) break;
        }
    }
    benchmark::Shutdown();
    return parallel == single ? 0 : 1;
}
