// Receive rate of Krenwith's batch receive against a bare recvmmsg() loop.
//
// A peer standing in for the board sends 100 000 datagrams of 1026 bytes as
// fast as it can (sendmmsg, 64 at a time) to a receiver that is already
// waiting. Reported per run: datagrams per second (counted from the peer's
// first send to the receiver's return) and datagrams lost. On a loopback the
// live rate is bounded by the sender; the "queued" runs (argument 1) let the
// peer fill the receive queue first and time only the draining, which shows
// the receiver's own cost. The whole program
// runs in a network namespace of its own when it may, so the board's fixed
// port 10000 is free.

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

constexpr int kCount = 100000;
constexpr std::size_t kLength = 1026;
constexpr double kSilence = 0.5;  // seconds of quiet that end a receive
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kBoard = "127.0.0.2";
constexpr std::uint16_t kHostPort = 20100;

using ferrask::bench::endpoint;

// The board: kCount datagrams to the host's `to_port` from the board's
// address, once started.
std::unique_ptr<fb::Flood> boardFlood(std::uint16_t to_port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in self = endpoint(kBoard, fi::Krenwith::kBoardPort);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("board bind");
    const sockaddr_in to = endpoint(kHost, to_port);
    return std::make_unique<fb::Flood>(fd, std::vector<std::uint8_t>(kLength, 0x5A), kCount,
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

fb::FloodTotals totalsFor() { return fb::FloodTotals{kCount, kLength, kSilence}; }

constexpr int kBuffer = static_cast<int>(fi::Krenwith::kMaxReceiveBuffer);

void BM_KrenwithRecvBatch(benchmark::State& state) {
    auto logger = std::make_shared<ferrask::platform::Logger>("bench", ferrask::platform::levels::error);
    auto totals = totalsFor();
    for (auto _ : state) {
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort);
        Armed armed(*peer, state.range(0) != 0);
        const auto batch = k.recv_batch_by_type(static_cast<std::int64_t>(kLength), kCount, kSilence);
        const auto end = Clock::now();
        armed.join();
        totals.add(state, batch.count, std::chrono::duration<double>(end - armed.from()).count());
    }
    totals.report(state);
}

// The same into one batch kept across runs, as a capture loop would: after
// a first, untimed run its buffer has the batch's size and no receive
// allocates or touches fresh memory.
void BM_KrenwithRecvInto(benchmark::State& state) {
    auto logger = std::make_shared<ferrask::platform::Logger>("bench", ferrask::platform::levels::error);
    auto totals = totalsFor();
    fi::RecvBatch batch;
    {
        // One untimed run first: a capture loop's steady state, buffer grown.
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort);
        Armed armed(*peer, true);
        k.recv_batch_into(batch, static_cast<std::int64_t>(kLength), kCount, kSilence);
    }
    for (auto _ : state) {
        fi::Krenwith k(kBoard, kHostPort, kHost,
                       ferrask::Options{{"logger", logger}, {"receive_buffer", std::int64_t{kBuffer}}});
        const auto peer = boardFlood(kHostPort);
        Armed armed(*peer, state.range(0) != 0);
        k.recv_batch_into(batch, static_cast<std::int64_t>(kLength), kCount, kSilence);
        const auto end = Clock::now();
        armed.join();
        totals.add(state, batch.count, std::chrono::duration<double>(end - armed.from()).count());
    }
    totals.report(state);
}

// The floor: the same socket settings, poll() and recvmmsg() into fixed
// buffers, datagrams only counted.
void BM_BareRecvmmsg(benchmark::State& state) {
    auto totals = totalsFor();
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = kBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        const sockaddr_in self = endpoint(kHost, kHostPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("bind");
        const auto peer = boardFlood(kHostPort);
        Armed armed(*peer, state.range(0) != 0);
        constexpr int kSlots = 64;
        std::vector<std::uint8_t> buf(kSlots * 4096);
        std::vector<iovec> iov(kSlots);
        std::vector<mmsghdr> msgs(kSlots);
        std::vector<sockaddr_in> from(kSlots);
        long long received = 0;
        while (received < kCount) {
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
    totals.report(state);
}

BENCHMARK(BM_KrenwithRecvBatch)->ArgName("queued")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KrenwithRecvInto)->ArgName("queued")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRecvmmsg)->ArgName("queued")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ferrask::bench::privateNetwork();  // before any thread, so every thread shares it
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
