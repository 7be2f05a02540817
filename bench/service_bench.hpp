#pragma once
// What the service-protocol benchmarks share: a loopback TCP pair, exact
// reads and writes, and a reporter that prints each run's rate as a ratio to
// its same-run baseline.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ferrask::bench {

// A listening socket on 127.0.0.1 at a free port.
inline int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) std::perror("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool readExact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

inline bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Prints, after the runs, each benchmark's rate over its baseline's of the
// same argument: `pairs` maps a benchmark's name to its baseline's.
class BaselineRatios : public benchmark::ConsoleReporter {
public:
    explicit BaselineRatios(std::map<std::string, std::string> pairs) : pairs_(std::move(pairs)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                time_[name] = r.GetAdjustedRealTime();
                median_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !median_.count(name)) {
                time_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // "<name>/<arg>: <ratio> of <baseline>" for every pair measured.
    void printRatios() const {
        for (const auto& [name, t] : time_) {
            const auto slash = name.find('/');
            const std::string base = name.substr(0, slash);
            const auto it = pairs_.find(base);
            if (it == pairs_.end()) continue;
            const auto b = time_.find(it->second + (slash == std::string::npos ? "" : name.substr(slash)));
            if (b == time_.end() || t <= 0) continue;
            std::cout << name << ": " << b->second / t << " of " << b->first << " (rate ratio)\n";
        }
    }
    // Time per iteration of `name`, or -1.
    double time(const std::string& name) const {
        const auto it = time_.find(name);
        return it == time_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, std::string> pairs_;
    std::map<std::string, double> time_;
    std::set<std::string> median_;
};

// Runs the benchmarks, then prints `name`'s ratios to `baseline` and how its
// time grows from argument `small` to `large` (`what`: the unit counted).
// `also` names more benchmarks whose ratio to the same baseline is printed
// (a bound the main one cannot pass, say).
inline int runWithRatios(int argc, char** argv, const std::string& name, const std::string& baseline, int small,
                         int large, const char* what, const std::vector<std::string>& also = {}) {
    benchmark::Initialize(&argc, argv);
    std::map<std::string, std::string> pairs{{name, baseline}};
    for (const auto& a : also) pairs.emplace(a, baseline);
    BaselineRatios reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    const double t1 = reporter.time(name + "/" + std::to_string(small));
    const double t10 = reporter.time(name + "/" + std::to_string(large));
    if (t1 > 0 && t10 > 0)
        std::cout << name << " time " << large << " / " << small << " " << what << ": " << t10 / t1 << " ("
                  << static_cast<double>(large) / small << " is linear)\n";
    benchmark::Shutdown();
    return 0;
}

}  // namespace ferrask::bench
