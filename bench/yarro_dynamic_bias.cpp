// The slow-DAC driver's setDynamicBias on current hardware (it compiles the
// sequence and plays it at once: memory packets, then the register packet)
// against a bare sendto() loop of the very datagrams it sends, in the same
// run, at 100 and 1000 steps.
//
// The board is a loopback socket that never reads. The baseline's datagrams
// are recorded once from the driver and laid out beforehand. Both count
// datagrams and bytes. After the runs the program prints, per size, the
// driver's rate over the bare loop's, and how the time per step of each
// grows from 100 to 1000 steps (1.0 is flat). The driver logs at WARNING,
// so the figures hold no log line.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <ferrask/vintrel.hpp>
#include "loopback_sink.hpp"
#include "support/recording_transport.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;

namespace {

using ferrask::bench::addresses;
using ferrask::bench::kBoardPort;
using ferrask::bench::Sink;
constexpr std::int64_t kDriverPort = 20220;
constexpr std::uint16_t kBarePort = 20221;

void configure(const std::string& name) { ferrask::bench::configureUdpBoard(name, kDriverPort); }

struct Steps {
    std::vector<double> levels, lengths;
};
Steps steps(std::size_t n) {
    Steps s;
    for (std::size_t i = 0; i < n; ++i) {
        s.levels.push_back(4.0 * std::sin(0.01 * static_cast<double>(i)));
        s.lengths.push_back(100.0 + static_cast<double>(i % 7) * 20.0);
    }
    return s;
}

const ferrask::Options kQuiet{{"log_level", "WARNING"}};

const std::vector<ferrask::Bytes>& datagrams(std::int64_t n) {
    static std::map<std::int64_t, std::vector<ferrask::Bytes>> made;
    auto& d = made[n];
    if (d.empty()) {
        const std::string name = "dac-rec-" + std::to_string(n);
        configure(name);
        ts::RecordingFactory recorder;
        fd::Vintrel v(name, kQuiet, recorder.factory());
        const auto s = steps(static_cast<std::size_t>(n));
        v.setDynamicBias(1, s.levels, s.lengths);
        for (const auto& p : recorder.last->sent) d.push_back(p.payload);
    }
    return d;
}

using ferrask::bench::count;

void BM_SetDynamicBias(benchmark::State& state) {
    const auto& d = datagrams(state.range(0));
    const auto s = steps(static_cast<std::size_t>(state.range(0)));
    Sink sink;
    const std::string name = "dac-" + std::to_string(state.range(0));
    configure(name);
    fd::Vintrel v(name, kQuiet);
    for (auto _ : state) v.setDynamicBias(1, s.levels, s.lengths);
    count(state, d);
}

void BM_BareSendto(benchmark::State& state) {
    const auto& d = datagrams(state.range(0));
    Sink sink;
    const int fd = ferrask::bench::hostSocket(kBarePort);
    const sockaddr_in board = ts::ipv4Endpoint(addresses().board_ip, kBoardPort);
    for (auto _ : state) {
        for (const auto& p : d) {
            if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&board), sizeof board) < 0) {
                state.SkipWithError(std::strerror(errno));
                break;
            }
        }
    }
    close(fd);
    count(state, d);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("steps")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
}

BENCHMARK(BM_BareSendto)->Apply(sizes);
BENCHMARK(BM_SetDynamicBias)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    return ferrask::bench::runWithRatios(argc, argv, [](const ferrask::bench::RatioReporter& reporter) {
        const auto at = [&](const char* name, int n) {
            return reporter.at(std::string(name) + "/steps:" + std::to_string(n));
        };
        for (int n : {100, 1000}) {
            std::cout << "setDynamicBias of " << n << " steps (" << datagrams(n).size()
                      << " datagrams): rate / bare sendto rate " << at("BM_BareSendto", n) / at("BM_SetDynamicBias", n)
                      << "\n";
        }
        for (const char* name : {"BM_SetDynamicBias", "BM_BareSendto"}) {
            std::cout << name << ": time per step at 1000 / at 100 " << at(name, 1000) / at(name, 100) / 10 << "\n";
        }
    });
}
