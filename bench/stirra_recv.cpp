// Receive rate of stirra's batch receive against a bare recvmmsg() loop on a
// packet socket bound to the same interface, asking for as large a receive
// buffer as the system grants (net.core.rmem_max caps it; stirra's own
// frames land in its receive ring instead), on the same veth wire, in the
// same run. After the runs it prints each row's median rate as a ratio to
// the bare loop's and the frames each lost per run.
//
// A peer on the far end of a veth pair sends kCount frames of 1040 bytes
// (14-byte header + 1026-byte payload) as fast as it can (sendmmsg on a
// packet socket, 64 at a time) to a receiver that is already capturing.
// Reported per benchmark: frames per second (items_per_second, counted from
// the peer's first send to the receiver's return, the closing silence taken
// off) and frames lost per run. The wire lives in a network namespace made
// for the run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <ferrask/infrastructure/stirra.hpp>
#include "flood.hpp"
#include <ferrask/platform/logging.hpp>
#include "support/test_wire.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
namespace fb = ferrask::bench;
using fb::Clock;

namespace {

constexpr int kCount = 200'000;
constexpr std::uint16_t kType = 1026;
constexpr double kSilence = 0.5;  // seconds of quiet that end a receive

ts::TestWire* g_wire = nullptr;

// The board: kCount frames of kType to the host, once started.
std::unique_ptr<fb::Flood> boardFlood() {
    return std::make_unique<fb::Flood>(
        fb::packetSocketOn(g_wire->peerEnd().index),
        ts::ethFrame(g_wire->hostEnd().mac, g_wire->peerEnd().mac, kType, std::vector<std::uint8_t>(kType, 0x5A)), kCount);
}

fb::FloodTotals totalsFor(const char* row) { return fb::FloodTotals{kCount, kType + 14u, kSilence, row}; }

void BM_StirraRecvBatch(benchmark::State& state) {
    auto in = g_wire->ns().enter();
    auto logger = std::make_shared<fp::Logger>("bench", fp::levels::error);
    const auto board = g_wire->peerEnd().mac;
    auto totals = totalsFor("stirra batch");
    for (auto _ : state) {
        fi::stirra s(std::vector<std::uint8_t>(board.begin(), board.end()), g_wire->hostEnd().name,
                     ferrask::Options{{"logger", logger}});
        const auto peer = boardFlood();
        peer->start();
        const auto batch = s.recv_batch_by_type(kType, kCount, kSilence);
        const auto end = Clock::now();
        peer->join();
        totals.add(state, batch.count, peer->started(), end);
    }
    totals.report(state);
}

// The same into one batch kept across runs, after an untimed first run, as
// a capture loop would: one transport, and no receive allocates or touches
// fresh memory. A run's frames are all taken (the batch asks for all of
// them) or, when some were lost, the receive ends on the silence after the
// last, so nothing is left queued for the next run.
void BM_StirraRecvInto(benchmark::State& state) {
    auto in = g_wire->ns().enter();
    auto logger = std::make_shared<fp::Logger>("bench", fp::levels::error);
    const auto board = g_wire->peerEnd().mac;
    auto totals = totalsFor("stirra kept batch");
    fi::RecvBatch batch;
    // Kept means resident: a first run that lost frames would leave the end
    // of the room untouched, and the timed runs would pay its first writes.
    batch.payloads.reserveBatch(kCount, kType);
    batch.payloads.prefault(0, batch.payloads.byteCapacity());
    fi::stirra s(std::vector<std::uint8_t>(board.begin(), board.end()), g_wire->hostEnd().name,
                 ferrask::Options{{"logger", logger}});
    bool warm = false;
    while (!warm || state.KeepRunning()) {
        const auto peer = boardFlood();
        peer->start();
        s.recv_batch_into(batch, kType, kCount, kSilence);
        const auto end = Clock::now();
        peer->join();
        if (warm) totals.add(state, batch.count, peer->started(), end);
        warm = true;
    }
    totals.report(state);
}

// The floor: a packet socket bound to the interface, poll() and recvmmsg()
// into fixed buffers, matching frames only counted.
void BM_BareRecvmmsg(benchmark::State& state) {
    auto in = g_wire->ns().enter();
    const auto board = g_wire->peerEnd().mac;
    auto totals = totalsFor("bare recvmmsg");
    for (auto _ : state) {
        const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        const int rcvbuf = 0x40000000;  // the system grants at most its maximum
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) std::perror("SO_RCVBUF");
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = g_wire->hostEnd().index;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::perror("bind");
        const auto peer = boardFlood();
        peer->start();
        constexpr int kSlots = 64;
        std::vector<std::uint8_t> buf(kSlots * 4096);
        std::vector<iovec> iov(kSlots);
        std::vector<mmsghdr> msgs(kSlots);
        std::vector<sockaddr_ll> from(kSlots);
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
            const int n = recvmmsg(fd, msgs.data(), static_cast<unsigned>(std::min<long long>(kSlots, kCount - received)),
                                   MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                const auto* f = buf.data() + i * 4096;
                if (msgs[i].msg_len == kType + 14u && std::equal(board.begin(), board.end(), f + 6)) ++received;
            }
        }
        const auto end = Clock::now();
        peer->join();
        close(fd);
        totals.add(state, received, peer->started(), end);
    }
    totals.report(state);
}

BENCHMARK(BM_BareRecvmmsg)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StirraRecvBatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StirraRecvInto)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
int main(int argc, char** argv) {
    std::unique_ptr<ts::TestWire> wire;
    try {
        wire = std::make_unique<ts::TestWire>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no test wire: %s\n", e.what());
        return 1;
    }
    g_wire = wire.get();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    fb::printFloodSummary("bare recvmmsg", {"stirra batch", "stirra kept batch"});
    benchmark::Shutdown();
    return 0;
}
