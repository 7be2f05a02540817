// How the sequence compiler's time grows with the program: programs of 250,
// 500, 1000 and 2000 jump-table entries, each against a plain copy of the same
// program measured in the same run (a compile copies the program at least
// once, so the copy is the floor).
//
// The programs repeat one block that uses every segment type the compiler
// looks up neighbours for: two waves in a row (with their implicit jump), a
// check aimed at the idle that follows it, trig, fiber, a counted cycle back
// to the first wave and a jump from the second wave. Items are jump-table
// entries. After the runs the program prints, per size, the time per entry,
// the ratio to the copy, and the ratio of the 2000-entry time to the
// 1000-entry time (2.0 for a compiler linear in the program).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <ferrask/platform/config.hpp>
#include <ferrask/skelvin/compiler.hpp>

namespace fk = ferrask::skelvin;

namespace {

constexpr std::int64_t kFragmentLength = 16;  // SRAM addresses per wave

struct Program {
    fk::Json segments;
    fk::SramAddressList addresses;
};

// A program that compiles to exactly `entries` jump-table entries (the
// leading nop and the trailing end included).
Program makeProgram(std::int64_t entries) {
    constexpr std::int64_t kBlock = 9;  // entries per block, implicit jump included
    Program p;
    p.segments = fk::Json::object();
    std::int64_t address = 64;
    auto fragment = [&](const std::string& name) {
        p.addresses.emplace_back(name, fk::AddressRange{address, address + kFragmentLength - 1});
        address += kFragmentLength;
        return name;
    };
    // The nop, the end and a closing wave besides the blocks and the filler.
    const std::int64_t blocks = (entries - 3) / kBlock;
    std::string firstWave;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::string n = std::to_string(b);
        const std::string a = "a" + n, w = "b" + n, idle = "i" + n;
        if (firstWave.empty()) firstWave = a;
        p.segments[a] = {{"type", "wave"}, {"waveType", fragment("fa" + n)}, {"count", -1}, {"dds", {100 + b, 90}}};
        p.segments[w] = {{"type", "wave"}, {"waveType", fragment("fb" + n)}, {"count", 2}, {"toSeg", firstWave}};
        p.segments["c" + n] = {{"type", "check"}, {"daisyChain", 1}, {"n", 0}, {"feedback_ID", 2}, {"toSeg", idle}};
        p.segments[idle] = {{"type", "idle"}, {"count", 10}, {"marker", 1}};
        p.segments["t" + n] = {{"type", "trig"}, {"marker", 0}};
        p.segments["f" + n] = {{"type", "fiber"}, {"index-fiber", 1}, {"value", 7}};
        p.segments["y" + n] = {{"type", "cycle"}, {"toSeg", firstWave}, {"count", 3}};
        p.segments["j" + n] = {{"type", "jump"}, {"fromSeg", w}, {"toSeg", a}};
    }
    for (std::int64_t k = 3 + blocks * kBlock; k < entries; ++k) {
        std::string name = "r";  // appended, not "r" + ...: GCC 12 at -O3 warns falsely on that
        name += std::to_string(k);
        p.segments[name] = {{"type", "idle"}, {"count", 5}};
    }
    // The last check's idle needs a wave after it.
    p.segments["z"] = {{"type", "wave"}, {"waveType", fragment("fz")}, {"count", -1}};
    return p;
}

const Program& program(std::int64_t entries) {
    static std::map<std::int64_t, Program> cache;
    auto it = cache.find(entries);
    if (it == cache.end()) it = cache.emplace(entries, makeProgram(entries)).first;
    return it->second;
}

void BM_Compile(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const Program& p = program(n);
    fk::Compiler compiler(p.addresses, std::cout);
    for (auto _ : state) {
        const fk::Skelvin jt = compiler.compile(p.segments);
        if (jt.length() != n) state.SkipWithError("unexpected number of entries");
        benchmark::DoNotOptimize(&jt);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The floor: one copy of the program.
void BM_CopyProgram(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const Program& p = program(n);
    for (auto _ : state) {
        fk::Json copy = p.segments;
        benchmark::DoNotOptimize(&copy);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// On a shared machine the fastest of several repetitions is the steadiest
// figure (--benchmark_repetitions=N); it stands for the size when present.
double fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Compile)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CopyProgram)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
                micros[name] = r.GetAdjustedRealTime();
                fastestKnown.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !fastestKnown.count(name)) {
                micros[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> micros;  // per iteration
    std::set<std::string> fastestKnown;
};

}  // namespace

int main(int argc, char** argv) {
    // Programs of 2000 entries need the larger jump table.
    ferrask::platform::config().max_jt_index = 2047;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.micros;
    auto time = [&](const char* name, int n) {
        const auto it = t.find(std::string(name) + "/" + std::to_string(n));
        return it == t.end() ? -1.0 : it->second;
    };
    for (int n : {250, 500, 1000, 2000}) {
        const double c = time("BM_Compile", n), copy = time("BM_CopyProgram", n);
        if (c < 0) continue;
        std::cout << "compile " << n << " entries: " << c / n << " us/entry";
        if (copy > 0) std::cout << ", " << c / copy << "x the program copy";
        std::cout << "\n";
    }
    if (time("BM_Compile", 1000) > 0 && time("BM_Compile", 2000) > 0)
        std::cout << "time 2000 / time 1000 entries: " << time("BM_Compile", 2000) / time("BM_Compile", 1000)
                  << " (2.0 is linear)\n";
    benchmark::Shutdown();
    return 0;
}
