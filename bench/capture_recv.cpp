// Receive rate of plaskor's batch receive against a bare pcap_dispatch loop
// on the same veth wire, in the same run.
//
// A peer on the far end of a veth pair sends kCount frames of 1040 bytes
// (14-byte header + 1026-byte payload) as fast as it can (sendmmsg on a
// packet socket, 64 at a time) to a receiver that is already capturing.
// Reported per benchmark: frames per second (items_per_second, counted from
// the peer's first send to the receiver's return, the closing silence taken
// off) and frames lost per run. Both receivers ask for the same kernel
// buffer and capture length, so their rings hold as many frames. The wire
// lives in a network namespace made for the run. After the runs it prints
// plaskor's median rate as a ratio to the bare loop's and the frames each
// lost per run.

#include <benchmark/benchmark.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <ferrask/infrastructure/plaskor.hpp>
#include "flood.hpp"
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/pcap_handler.hpp>
#include "support/test_wire.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
namespace fb = ferrask::bench;
using fb::Clock;

namespace {

constexpr int kCount = 1'000'000;
constexpr std::uint16_t kType = 1026;
constexpr double kSilence = 0.5;  // seconds of quiet that end a receive
constexpr int kBufferBytes = 64 << 20;

ts::TestWire* g_wire = nullptr;

// The board: kCount frames of kType to the host, once started.
std::unique_ptr<fb::Flood> boardFlood() {
    return std::make_unique<fb::Flood>(
        fb::packetSocketOn(g_wire->peerEnd().index),
        ts::ethFrame(g_wire->hostEnd().mac, g_wire->peerEnd().mac, kType, std::vector<std::uint8_t>(kType, 0x5A)), kCount);
}

fb::FloodTotals totalsFor(const char* row) { return fb::FloodTotals{kCount, kType + 14u, kSilence, row}; }

void BM_PlaskorRecvBatch(benchmark::State& state) {
    auto in = g_wire->ns().enter();
    auto logger = std::make_shared<fp::Logger>("bench", fp::levels::error);
    const auto board = g_wire->peerEnd().mac;
    auto totals = totalsFor("plaskor");
    for (auto _ : state) {
        fi::plaskor p(std::vector<std::uint8_t>(board.begin(), board.end()), g_wire->hostEnd().name,
                      ferrask::Options{{"logger", logger}}, fi::OspelSystem::host(),
                      [](const auto& device, const auto& host_mac) {
                          return std::make_unique<fp::PcapHandler>(device, host_mac, kBufferBytes);
                      });
        p.run();
        const auto peer = boardFlood();
        auto armed = p.arm(kType, kCount);  // before the peer starts
        peer->start();
        const auto batch = armed->wait(kSilence);
        const auto end = Clock::now();
        peer->join();
        totals.add(state, batch.count, peer->started(), end);
    }
    totals.report(state);
}

// The floor: a capture handle opened the same way (capture length, buffer,
// immediate mode, inbound only), pcap_dispatch counting matching frames.
void BM_BarePcapDispatch(benchmark::State& state) {
    auto in = g_wire->ns().enter();
    auto totals = totalsFor("bare pcap_dispatch");
    for (auto _ : state) {
        char err[PCAP_ERRBUF_SIZE];
        pcap_t* h = pcap_create(g_wire->hostEnd().name.c_str(), err);
        pcap_set_snaplen(h, fp::PcapHandler::captureLength(g_wire->hostEnd().name));
        pcap_set_immediate_mode(h, 1);
        pcap_set_buffer_size(h, kBufferBytes);
        if (pcap_activate(h) < 0) std::fprintf(stderr, "pcap: %s\n", pcap_geterr(h));
        pcap_setdirection(h, PCAP_D_IN);
        pcap_setnonblock(h, 1, err);
        const auto peer = boardFlood();
        struct Count {
            long long n = 0;
            ts::MacAddress from;
        } count{0, g_wire->peerEnd().mac};
        peer->start();
        const int fd = pcap_get_selectable_fd(h);
        while (count.n < kCount) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(kSilence * 1000)) <= 0) break;
            pcap_dispatch(
                h, -1,
                [](unsigned char* user, const pcap_pkthdr* hdr, const unsigned char* bytes) {
                    auto* c = reinterpret_cast<Count*>(user);
                    if (hdr->caplen == kType + 14u && std::equal(c->from.begin(), c->from.end(), bytes + 6)) ++c->n;
                },
                reinterpret_cast<unsigned char*>(&count));
        }
        const auto end = Clock::now();
        peer->join();
        pcap_close(h);
        totals.add(state, count.n, peer->started(), end);
    }
    totals.report(state);
}

BENCHMARK(BM_BarePcapDispatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaskorRecvBatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
    fb::printFloodSummary("bare pcap_dispatch", {"plaskor"});
    benchmark::Shutdown();
    return 0;
}
