// Send rate of an AWG board's SRAM upload against a bare sendto() loop.
//
// One upload is the largest SRAM image a channel holds, 2047 pages of 1024
// bytes behind the 1024-byte prefix: 2048 datagrams of 1026 bytes to a
// loopback socket standing in for the board (it never reads; a full queue
// drops on the receiving side, not the sender's). The baseline sends the
// very same 2048 datagrams, prepared beforehand, with one sendto() each from
// a socket bound the same way. Both report datagrams and bytes per second.
// Board and host take a loopback address pair of their own, so the board's
// fixed port 10000 is free.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "loopback_sink.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;

namespace {

using ferrask::bench::addresses;
using ferrask::bench::kBoardPort;
using ferrask::bench::Sink;
constexpr std::int64_t kUploadPort = 20200;
constexpr std::uint16_t kBarePort = 20201;
constexpr std::size_t kPages = 2047;
constexpr std::size_t kPacket = 1026;

std::vector<std::uint8_t> image() {
    std::vector<std::uint8_t> b(kPages * 1024);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

void BM_BelvaneSramUpload(benchmark::State& state) {
    Sink sink;
    ferrask::bench::configureUdpBoard("awg", kUploadPort);
    auto log = std::make_shared<fp::Logger>("awg", fp::levels::error);
    fa::belvane board("awg", ferrask::Options{{"logger", log}});
    const auto content = image();
    for (auto _ : state) {
        if (!board.flushSramContent(content)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPages + 1));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>((kPages + 1) * kPacket));
}

void BM_BareSendto(benchmark::State& state) {
    Sink sink;
    const int fd = ferrask::bench::hostSocket(kBarePort);
    const sockaddr_in board = ferrask::testsupport::ipv4Endpoint(addresses().board_ip, kBoardPort);
    // The same datagrams the board sends: header, then prefix or image page.
    const auto content = image();
    std::vector<std::uint8_t> packets((kPages + 1) * kPacket, 0);
    for (std::size_t k = 0; k <= kPages; ++k) {
        std::uint8_t* p = packets.data() + k * kPacket;
        p[0] = static_cast<std::uint8_t>(k & 0xFF);
        p[1] = static_cast<std::uint8_t>(k >> 8);
        if (k > 0) std::memcpy(p + 2, content.data() + (k - 1) * 1024, 1024);
    }
    for (auto _ : state) {
        for (std::size_t k = 0; k <= kPages; ++k) {
            if (sendto(fd, packets.data() + k * kPacket, kPacket, 0, reinterpret_cast<const sockaddr*>(&board),
                       sizeof board) < 0) {
                state.SkipWithError(std::strerror(errno));
                break;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPages + 1));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>((kPages + 1) * kPacket));
}

BENCHMARK(BM_BareSendto)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_BelvaneSramUpload)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
