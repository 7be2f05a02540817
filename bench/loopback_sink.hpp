#pragma once
// Shared by the send benchmarks: a loopback address pair of the process's
// own, a socket standing in for the board that binds the board's port and
// never reads (a full queue drops on the receiving side, not the sender's),
// the configuration of one UDP board on that pair, and a console reporter
// that keeps each benchmark's time per iteration for the closing ratios.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <ferrask/platform/config.hpp>
#include "support/emulated_board.hpp"
#include "support/udp_peer.hpp"

namespace ferrask::bench {

inline const testsupport::LoopbackPair& addresses() {
    static const auto pair = testsupport::uniqueLoopbackPair();
    return pair;
}

inline constexpr std::uint16_t kBoardPort = 10000;

struct Sink {
    Sink() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in self = testsupport::ipv4Endpoint(addresses().board_ip, kBoardPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("sink bind");
    }
    ~Sink() { close(fd); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    int fd = -1;
};

// A socket bound to the host address at `port`, for a bare baseline loop.
inline int hostSocket(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in self = testsupport::ipv4Endpoint(addresses().host_ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("bare bind");
    return fd;
}

// Board `name` on the pair over UDP, its host side bound at `port`.
inline void configureUdpBoard(const std::string& name, std::int64_t port) {
    auto& cfg = platform::config();
    cfg = platform::Config{};
    cfg.version = "v4";
    cfg.max_jt_index = 255;
    cfg.ospel_ip = addresses().host_ip;
    platform::BoardSettings s;
    s.socket_type = "krenwith";
    s.ip = addresses().board_ip;
    s.port = port;
    s.net_iface_ip = addresses().host_ip;
    cfg.boards[name] = s;
}

// Items and bytes per iteration: the datagrams one iteration sends.
inline void count(benchmark::State& state, const std::vector<Bytes>& datagrams) {
    std::int64_t bytes = 0;
    for (const auto& p : datagrams) bytes += static_cast<std::int64_t>(p.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
}

// Console output as usual; time per iteration in seconds by
// "<function>/<args>" (the median when runs are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    seconds_[name] = r.GetAdjustedRealTime();
                    median_[name] = true;
                }
            } else if (!median_[name]) {
                seconds_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // NaN when the benchmark did not run.
    double at(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? NAN : it->second;
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> median_;
};

// A benchmark program's main: runs what the command line selects, reporting
// to a RatioReporter, then lets `summary` print its ratios from it.
template <class Summary>
int runWithRatios(int argc, char** argv, Summary summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace ferrask::bench
