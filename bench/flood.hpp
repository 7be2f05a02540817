#pragma once
// What the receive benchmarks share: a board that floods the receiver with
// one message as fast as it can, and the sums that turn runs into rates.

#include <benchmark/benchmark.h>

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferrask::bench {

using Clock = std::chrono::steady_clock;

// The board: a thread that waits until start(), then sends `count` copies of
// `message` on `fd` back to back (sendmmsg, 64 at a time), to `to` when one
// is given. Owns `fd`.
class Flood {
public:
    Flood(int fd, std::vector<std::uint8_t> message, int count, const sockaddr* to = nullptr, socklen_t to_len = 0)
        : fd_(fd), message_(std::move(message)), count_(count) {
        if (to) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(to);
            to_.assign(b, b + to_len);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        start();
        join();
        ::close(fd_);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void start() { go_.store(true, std::memory_order_release); }
    // Returns once every message is sent.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // When the first message went out; valid after join().
    Clock::time_point started() const { return started_; }

private:
    void run() {
        constexpr int kBurst = 64;
        std::vector<iovec> iov(kBurst, iovec{message_.data(), message_.size()});
        std::vector<mmsghdr> msgs(kBurst);
        for (int i = 0; i < kBurst; ++i) {
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (!to_.empty()) {
                msgs[i].msg_hdr.msg_name = to_.data();
                msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
            }
        }
        while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
        started_ = Clock::now();
        int sent = 0;
        while (sent < count_) {
            const int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(std::min(kBurst, count_ - sent)), 0);
            if (n < 0) {
                if (errno == ENOBUFS || errno == EAGAIN) continue;  // the device queue is full: try again
                std::perror("sendmmsg");
                return;
            }
            sent += n;
        }
    }

    int fd_;
    std::vector<std::uint8_t> message_;
    int count_;
    std::vector<std::uint8_t> to_;
    std::atomic<bool> go_{false};
    Clock::time_point started_;
    std::thread thread_;
};

// A raw packet socket that sends on the interface `ifindex`.
inline int packetSocketOn(int ifindex) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) std::perror("packet socket");
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::perror("packet socket bind");
    return fd;
}

// Each repetition's rate and loss per benchmark row, for the summary printed
// after the runs.
struct FloodRow {
    std::vector<double> rates;  // messages per second
    std::vector<double> lost;   // messages lost per run
};
inline std::map<std::string, FloodRow>& floodRows() {
    static std::map<std::string, FloodRow> rows;
    return rows;
}

// Sums over the runs of one benchmark, reported once at its end, so every
// rate column divides all messages by all the time. A run that ends short
// ended on `silence` seconds of quiet, which is no receive work.
struct FloodTotals {
    int count;                // messages sent per run
    std::size_t item_bytes;   // bytes counted per message received
    double silence;
    std::string row{};        // the name the summary gives it
    long long received = 0;
    double seconds = 0;

    void add(benchmark::State& state, long long got, double run_seconds) {
        if (got < count) run_seconds -= silence;
        state.SetIterationTime(run_seconds);
        received += got;
        seconds += run_seconds;
    }
    void add(benchmark::State& state, long long got, Clock::time_point from, Clock::time_point end) {
        add(state, got, std::chrono::duration<double>(end - from).count());
    }
    void report(benchmark::State& state) const {
        state.SetItemsProcessed(received);
        state.SetBytesProcessed(received * static_cast<long long>(item_bytes));
        const double runs = static_cast<double>(state.iterations());
        const double lost = static_cast<double>(static_cast<long long>(count) * state.iterations() - received) / runs;
        state.counters["lost_per_run"] = benchmark::Counter(lost * runs, benchmark::Counter::kAvgIterations);
        if (seconds > 0) {
            FloodRow& r = floodRows()[row];
            r.rates.push_back(static_cast<double>(received) / seconds);
            r.lost.push_back(lost);
        }
    }
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// After the runs: each row's median rate as a ratio to the baseline's
// median rate, and each one's median loss per run beside the baseline's.
inline void printFloodSummary(const std::string& baseline, const std::vector<std::string>& rows) {
    const auto& all = floodRows();
    const auto base = all.find(baseline);
    if (base == all.end()) return;
    const double base_rate = median(base->second.rates);
    const double base_lost = median(base->second.lost);
    for (const auto& name : rows) {
        const auto r = all.find(name);
        if (r == all.end() || base_rate <= 0) continue;
        std::printf("%s: rate %.3f of %s (medians of %zu and %zu repetitions); frames lost per run %.0f, %s %.0f\n",
                    name.c_str(), median(r->second.rates) / base_rate, baseline.c_str(), r->second.rates.size(),
                    base->second.rates.size(), median(r->second.lost), baseline.c_str(), base_lost);
    }
}

}  // namespace ferrask::bench
