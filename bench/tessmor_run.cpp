// The AWG driver's run() on one channel, sender side, against a bare
// sendmmsg() of the very datagrams it sends, in the same run.
//
// The wave fills a tenth of a channel's SRAM and all of it (2047 pages of
// 1024 bytes behind the prefix page). Each run builds the image and the
// program, then sends amplitude, offset, every SRAM page, the jump table,
// the DDS table and the run register to a loopback socket standing in for
// the board (it never reads; a full queue drops on the receiving side, not
// the sender's). The caller's samples are made afresh outside the timing
// and handed over by move, as a script that computes its wave does.
//
// The baseline sends the same datagrams, recorded once from the driver and
// laid out beforehand, with sendmmsg() from a socket bound the same way.
// Both count datagrams and bytes. After the runs the program prints, per
// size, the run's rate over the bare send's, and how the time per datagram
// of each grows from a tenth to a full image (1.0 is flat).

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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/tessmor.hpp>
#include "loopback_sink.hpp"
#include "support/recording_transport.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;

namespace {

using ferrask::bench::addresses;
using ferrask::bench::kBoardPort;
using ferrask::bench::Sink;
constexpr std::int64_t kRunPort = 20210;
constexpr std::uint16_t kBarePort = 20211;
// The samples of a full channel: one page short of 2047 pages of 512
// two-byte samples, as the program's closing address takes room too.
constexpr std::size_t kFullSamples = 2046 * 512;

std::size_t samplesFor(std::int64_t tenths) { return kFullSamples * static_cast<std::size_t>(tenths) / 10 / 32 * 32; }

void configure() { ferrask::bench::configureUdpBoard("awg", kRunPort); }

std::vector<double> samples(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.8 * std::sin(1e-3 * static_cast<double>(i));
    return w;
}

const ferrask::Options kQuiet{{"log_level", "ERROR"}};
const std::vector<std::int64_t> kChannel0{0};

// The datagrams one run sends, recorded from the driver itself.
const std::vector<ferrask::Bytes>& datagrams(std::int64_t tenths) {
    static std::map<std::int64_t, std::vector<ferrask::Bytes>> made;
    auto& d = made[tenths];
    if (d.empty()) {
        configure();
        ts::RecordingFactory recorder;
        std::ostringstream out;
        fd::Tessmor t("awg", kQuiet, recorder.factory(), out);
        t.run({.wave = samples(samplesFor(tenths)), .channel = kChannel0});
        for (const auto& s : recorder.last->sent) d.push_back(s.payload);
    }
    return d;
}

using ferrask::bench::count;

void BM_TessmorRun(benchmark::State& state) {
    const auto& d = datagrams(state.range(0));
    const auto wave = samples(samplesFor(state.range(0)));
    Sink sink;
    configure();
    std::ostringstream out;
    fd::Tessmor t("awg", kQuiet, ferrask::infrastructure::TransportFactory::standard(), out);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> mine = wave;
        state.ResumeTiming();
        t.run({.wave = std::move(mine), .channel = kChannel0});
    }
    count(state, d);
}

void BM_BareSendmmsg(benchmark::State& state) {
    const auto& d = datagrams(state.range(0));
    Sink sink;
    const int fd = ferrask::bench::hostSocket(kBarePort);
    sockaddr_in board = ts::ipv4Endpoint(addresses().board_ip, kBoardPort);
    std::vector<iovec> iov(d.size());
    std::vector<mmsghdr> msgs(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        iov[i] = {const_cast<std::uint8_t*>(d[i].data()), d[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &board;
        msgs[i].msg_hdr.msg_namelen = sizeof board;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state) {
        std::size_t at = 0;
        while (at < msgs.size()) {
            const unsigned n = static_cast<unsigned>(std::min<std::size_t>(msgs.size() - at, 1024));
            const int sent = sendmmsg(fd, msgs.data() + at, n, 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                state.SkipWithError(std::strerror(errno));
                break;
            }
            at += static_cast<std::size_t>(sent);
        }
    }
    close(fd);
    count(state, d);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("tenths")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_BareSendmmsg)->Apply(sizes);
BENCHMARK(BM_TessmorRun)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    return ferrask::bench::runWithRatios(argc, argv, [](const ferrask::bench::RatioReporter& reporter) {
        const auto at = [&](const char* name, int tenths) {
            return reporter.at(std::string(name) + "/tenths:" + std::to_string(tenths));
        };
        for (int tenths : {1, 10}) {
            std::cout << "run of " << tenths << "/10 SRAM (" << datagrams(tenths).size()
                      << " datagrams): rate / bare sendmmsg rate "
                      << at("BM_BareSendmmsg", tenths) / at("BM_TessmorRun", tenths) << "\n";
        }
        const double per = static_cast<double>(datagrams(1).size()) / static_cast<double>(datagrams(10).size());
        for (const char* name : {"BM_TessmorRun", "BM_BareSendmmsg"}) {
            std::cout << name << ": time per datagram at a full image / at a tenth " << at(name, 10) / at(name, 1) * per
                      << "\n";
        }
    });
}
