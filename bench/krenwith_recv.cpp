// Receive rate of Krenwith's batch receive against a bare recvmmsg() loop.
//
// A peer standing in for the board sends 10 000 or 100 000 datagrams of 1026
// bytes as fast as it can (sendmmsg, 64 at a time) to a receiver that is
// already waiting. Reported per run: datagrams per second (counted from the peer's
// first send to the receiver's return) and datagrams lost. On a loopback the
// live rate is bounded by the sender; the "queued" runs (argument 1) let the
// peer fill the receive queue first and time only the draining, which shows
// the receiver's own cost. The whole program
// runs in a network namespace of its own when it may, so the board's fixed
// port 10000 is free. After the runs it prints each receive's rate as a ratio
// to the bare loop's in the same mode and size, and how its cost per
// datagram grows from 10 000 to 100 000 datagrams (1.0 is flat).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/infrastructure/krenwith.hpp>
#include "flood.hpp"
#include "private_net.hpp"
#include <ferrask/platform/logging.hpp>

namespace fi = ferrask::infrastructure;
namespace fb = ferrask::bench;
using fb::Clock;

namespace {

constexpr std::size_t kLength = 1026;
constexpr double kSilence = 0.5;  // seconds of quiet that end a receive
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kBoard = "127.0.0.2";
constexpr std::uint16_t kHostPort = 20100;

using ferrask::bench::endpoint;

// The board: `count` datagrams to the host's `to_port` from the board's
// address, once started.
std::unique_ptr<fb::Flood> boardFlood(std::uint16_t to_port, int count) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in self = endpoint(kBoard, fi::Krenwith::kBoardPort);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("board bind");
    const sockaddr_in to = endpoint(kHost, to_port);
    return std::make_unique<fb::Flood>(fd, std::vector<std::uint8_t>(kLength, 0x5A), count,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Live: the receiver is waiting when the peer starts (20 ms later) and the
// clock runs from the peer's first send. Queued: the peer has sent every
// datagram before the receiver starts, and the clock runs from then.
class Armed {
public:
    Armed(fb::Flood& peer, bool queued) : peer_(peer), queued_(queued) {
        if (queued_) {
            peer_.start();
            peer_.join();
            from_ = Clock::now();
        } else {
            trigger_ = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                peer_.start();
            });
        }
    }
    void join() {
        if (queued_) return;
        trigger_.join();
        peer_.join();
        from_ = peer_.started();
    }
    Clock::time_point from() const { return from_; }

private:
    fb::Flood& peer_;
    bool queued_;
    std::thread trigger_;
    Clock::time_point from_;
};

// Seconds per datagram of each receiver, mode and size, for the ratios
// printed last.
std::map<std::string, double>& perDatagram() {
    static std::map<std::string, double> m;
    return m;
}

std::string rowKey(const char* receiver, const benchmark::State& state) {
    return std::string(receiver) + (state.range(0) ? "/queued/" : "/live/") + std::to_string(state.range(1));
}

// The run totals, and the seconds per datagram that the ratios use.
class Totals {
public:
    explicit Totals(const benchmark::State& state)
        : count_(static_cast<int>(state.range(1))), totals_{count_, kLength, kSilence} {}
    int count() const { return count_; }
    void add(benchmark::State& state, long long got, double seconds) {
        totals_.add(state, got, seconds);
        seconds_ += got < count_ ? seconds - kSilence : seconds;
        received_ += got;
    }
    // Per datagram received: a run that lost some is not counted faster.
    void report(benchmark::State& state, const char* receiver) const {
        totals_.report(state);
        if (received_ > 0) perDatagram()[rowKey(receiver, state)] = seconds_ / static_cast<double>(received_);
    }

private:
    int count_;
    fb::FloodTotals totals_;
    double seconds_ = 0;
    long long received_ = 0;
};

constexpr int kBuffer = static_cast<int>(fi::Krenwith::kMaxReceiveBuffer);

void BM_KrenwithRecvBatch(benchmark::State& state) {
    auto logger = std::make_shared<ferrask::platform::Logger>("bench", ferrask::platform::levels::error);
    Totals totals(state);
    for (auto _ : state) {
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort, totals.count());
        Armed armed(*peer, state.range(0) != 0);
        const auto batch = k.recv_batch_by_type(static_cast<std::int64_t>(kLength), totals.count(), kSilence);
        const auto end = Clock::now();
        armed.join();
        totals.add(state, batch.count, std::chrono::duration<double>(end - armed.from()).count());
    }
    totals.report(state, "fresh");
}

// The same into one batch kept across runs, as a capture loop would: after
// a first, untimed run its buffer has the batch's size and no receive
// allocates or touches fresh memory.
void BM_KrenwithRecvInto(benchmark::State& state) {
    auto logger = std::make_shared<ferrask::platform::Logger>("bench", ferrask::platform::levels::error);
    Totals totals(state);
    fi::RecvBatch batch;
    {
        // One untimed run first: a capture loop's steady state, buffer grown.
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort, totals.count());
        Armed armed(*peer, true);
        k.recv_batch_into(batch, static_cast<std::int64_t>(kLength), totals.count(), kSilence);
    }
    for (auto _ : state) {
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort, totals.count());
        Armed armed(*peer, state.range(0) != 0);
        k.recv_batch_into(batch, static_cast<std::int64_t>(kLength), totals.count(), kSilence);
        const auto end = Clock::now();
        armed.join();
        totals.add(state, batch.count, std::chrono::duration<double>(end - armed.from()).count());
    }
    totals.report(state, "kept");
}

// The floor: the same socket settings, poll() and recvmmsg() into fixed
// buffers, datagrams only counted.
void BM_BareRecvmmsg(benchmark::State& state) {
    Totals totals(state);
    const int count = totals.count();
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = kBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        const sockaddr_in self = endpoint(kHost, kHostPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("bind");
        const auto peer = boardFlood(kHostPort, count);
        Armed armed(*peer, state.range(0) != 0);
        constexpr int kSlots = 64;
        std::vector<std::uint8_t> buf(kSlots * 4096);
        std::vector<iovec> iov(kSlots);
        std::vector<mmsghdr> msgs(kSlots);
        std::vector<sockaddr_in> from(kSlots);
        long long received = 0;
        while (received < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kSilence * 1000)) <= 0) break;
            for (int i = 0; i < kSlots; ++i) {
                iov[i] = iovec{buf.data() + i * 4096, 4096};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int n = recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_len == kLength) ++received;
            }
        }
        const auto end = Clock::now();
        armed.join();
        close(fd);
        totals.add(state, received, std::chrono::duration<double>(end - armed.from()).count());
    }
    totals.report(state, "bare");
}

void rows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"queued", "count"})->ArgsProduct({{0, 1}, {10000, 100000}});
    b->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_KrenwithRecvBatch)->Apply(rows);
BENCHMARK(BM_KrenwithRecvInto)->Apply(rows);
BENCHMARK(BM_BareRecvmmsg)->Apply(rows);

void printRatios() {
    const auto& t = perDatagram();
    const auto at = [&](const std::string& key) {
        const auto it = t.find(key);
        return it == t.end() ? 0.0 : it->second;
    };
    for (const char* mode : {"live", "queued"}) {
        for (const char* count : {"10000", "100000"}) {
            const double bare = at(std::string("bare/") + mode + "/" + count);
            for (const char* receiver : {"fresh", "kept"}) {
                const double own = at(std::string(receiver) + "/" + mode + "/" + count);
                if (own > 0 && bare > 0)
                    std::printf("%s, %s datagrams: %s batch rate / bare recvmmsg rate %.3f\n", mode, count,
                                receiver, bare / own);
            }
        }
        for (const char* receiver : {"fresh", "kept", "bare"}) {
            const double small = at(std::string(receiver) + "/" + mode + "/10000");
            const double large = at(std::string(receiver) + "/" + mode + "/100000");
            if (small > 0 && large > 0)
                std::printf("%s, %s: cost per datagram, 100000 vs 10000 datagrams: x%.2f\n", mode, receiver,
                            large / small);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ferrask::bench::privateNetwork();  // before any thread, so every thread shares it
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    return 0;
}
