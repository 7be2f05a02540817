// Parsing a program-like JSON object (one key per segment, each value a small
// object) of 1000 to 16000 keys with parseJson<ordered_json>, against
// nlohmann::json::parse (members in a std::map) on the same text in the same
// run, and against ordered_json::parse under the same nesting limit (what
// parseJson did before it built the value itself). Bytes are text bytes,
// items are keys of the outer object. After the runs the program prints the
// ratio of the 16000-key time to the 8000-key time (2.0 for a parse linear in
// the keys) and the ratio to the std::map parse.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ferrask/platform/json_input.hpp>

namespace fp = ferrask::platform;

namespace {

const std::string& programText(std::int64_t keys) {
    static std::map<std::int64_t, std::string> cache;
    std::string& text = cache[keys];
    if (text.empty()) {
        text = "{";
        for (std::int64_t i = 0; i < keys; ++i)
            text += fmt::format(R"({}"seg{}": {{"waveType": "X", "count": 1, "name": "abc"}})", i ? ", " : "", i);
        text += "}";
    }
    return text;
}

template <class Parse>
void parseRun(benchmark::State& state, Parse parse) {
    const std::string& text = programText(state.range(0));
    for (auto _ : state) {
        auto value = parse(text);
        if (value.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("keys lost");
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ParseJsonOrdered(benchmark::State& state) {
    parseRun(state, [](const std::string& t) { return fp::parseJson<nlohmann::ordered_json>(t); });
}

// The baseline: nlohmann's own parser into std::map members.
void BM_NlohmannStdMap(benchmark::State& state) {
    parseRun(state, [](const std::string& t) { return nlohmann::json::parse(t); });
}

void BM_NlohmannOrdered(benchmark::State& state) {
    parseRun(state, [](const std::string& t) {
        return nlohmann::ordered_json::parse(t, fp::detail::depthGuard<nlohmann::ordered_json>(fp::kMaxJsonDepth));
    });
}

#define JSON_SIZES ->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ParseJsonOrdered) JSON_SIZES;
BENCHMARK(BM_NlohmannStdMap) JSON_SIZES;
BENCHMARK(BM_NlohmannOrdered) JSON_SIZES;

// Keeps the time per iteration of every run, by name.
class TimeKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) perIteration[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double at(const std::string& name, int keys) const {
        const auto it = perIteration.find(name + "/" + std::to_string(keys));
        return it == perIteration.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> perIteration;  // in the run's time unit
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TimeKeeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    for (const char* name : {"BM_ParseJsonOrdered", "BM_NlohmannOrdered", "BM_NlohmannStdMap"}) {
        const double t8 = keeper.at(name, 8000), t16 = keeper.at(name, 16000);
        if (t8 > 0 && t16 > 0) std::cout << name << ": time 16000 / time 8000 keys: " << t16 / t8 << " (2.0 is linear)\n";
    }
    for (int keys : {8000, 16000}) {
        const double ordered = keeper.at("BM_ParseJsonOrdered", keys), map = keeper.at("BM_NlohmannStdMap", keys);
        if (ordered > 0 && map > 0)
            std::cout << "parseJson<ordered_json> / nlohmann::json::parse at " << keys << " keys: " << ordered / map << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
