// The road of an IQ capture through the ADC driver, against a bare receive of
// the same result packets in the same run.
//
// A stand-in "v5" board on loopback (its own network namespace when the
// program may make one) counts the demodulation control packets the driver
// sends and, once channels 0 to 5 are programmed, blasts M result packets
// (2 windows, 1090 bytes each, a running count in the 2-byte head that the
// host skips) back as fast as it can. Timed per run:
//   BM_QuorlinCapture   from the board's first result packet to the return
//                       of startcapture (receive, decode, regroup): the
//                       part the blast rate bounds. The whole IQ call
//                       (tables computed, 6 channels programmed) is shown
//                       as the counter "whole_ms".
//   BM_BareReceive      the same blast into a bare socket with the receive
//                       buffer the driver is given: poll() and recvmmsg(),
//                       packets only counted.
// Both sockets get a 64 MiB receive buffer (the driver through its option
// "receive_buffer", forced past net.core.rmem_max when run as root): the
// system's default maximum holds fewer datagrams than a capture of 10 000
// triggers brings, and a receiver the scheduler holds up loses them.
// A capture that loses a packet fails (counted as failed_per_run); a bare
// receive that does counts it in lost_per_run.
// Both at M = 1000 and 10 000 triggers. After the runs the program prints,
// per M, the capture's rate as a ratio to the bare receive's, and how the
// cost per trigger grows from 1000 to 10 000 triggers (1.0 is flat).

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
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include <ferrask/adc/pellora.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/quorlin.hpp>
#include "private_net.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kBoard = "127.0.0.2";
constexpr std::uint16_t kHostPort = 20300;
constexpr std::uint16_t kBarePort = 20301;
constexpr std::size_t kWindows = 2;
constexpr std::size_t kPacket = 2 + kWindows * 16 * 8 * 4 + 64;  // 1090

using ferrask::bench::endpoint;

constexpr std::int64_t kReceiveBuffer = std::int64_t{64} << 20;

// The stand-in board: answers the driver's programming with a blast, or
// blasts at a bare receiver on request.
class Board {
public:
    Board() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in self = endpoint(kBoard, 10000);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("board bind");
        // The driver programs six channels in one burst of some 300 packets.
        int size = 64 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~Board() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Packets per blast.
    void setCount(std::size_t m) { count_ = m; }
    // Blasts at (kHost, port) now, from this thread.
    void blastTo(std::uint16_t port) {
        const sockaddr_in to = endpoint(kHost, port);
        blast(to);
    }
    Clock::time_point started() const { return Clock::time_point(Clock::duration(started_.load())); }

private:
    void run() {
        std::vector<std::uint8_t> buf(2048);
        int controls = 0;
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            // 71 bytes: channel word and control packet; mode 5 is demodulation.
            if (n == 71 && buf[2] == 5 && ++controls == 6) {
                controls = 0;
                blast(from);
            }
        }
    }
    void blast(const sockaddr_in& to) {
        constexpr std::size_t kBurst = 64;
        const std::size_t m = count_;
        std::vector<std::uint8_t> data(m * kPacket, 0);
        for (std::size_t i = 0; i < m; ++i) {
            std::uint8_t* p = data.data() + i * kPacket;
            const auto trigger = static_cast<std::uint16_t>(next_trigger_++);
            p[0] = static_cast<std::uint8_t>(trigger >> 8);
            p[1] = static_cast<std::uint8_t>(trigger);
            for (std::size_t k = 2; k + 1 < kPacket - 64; k += 2) p[k + 1] = static_cast<std::uint8_t>(i + k);
        }
        std::vector<iovec> iov(m);
        std::vector<mmsghdr> msgs(m);
        for (std::size_t i = 0; i < m; ++i) {
            iov[i] = {data.data() + i * kPacket, kPacket};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            msgs[i].msg_hdr.msg_namelen = sizeof to;
        }
        started_ = Clock::now().time_since_epoch().count();
        std::size_t sent = 0;
        while (sent < m) {
            const int n = sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(std::min(kBurst, m - sent)), 0);
            if (n < 0) {
                if (errno == ENOBUFS || errno == EAGAIN) continue;
                std::perror("sendmmsg");
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{1000};
    std::uint32_t next_trigger_ = 65000;  // the first captures wrap past 65535
    std::atomic<Clock::rep> started_{0};
    std::thread thread_;
};

Board& board() {
    static Board b;
    return b;
}

// Mean seconds per trigger of each benchmark, for the ratios printed last.
std::map<std::string, double>& perTrigger() {
    static std::map<std::string, double> m;
    return m;
}

void configure() {
    auto& cfg = fp::config();
    cfg.version = "v5";
    cfg.ospel_ip = kHost;
    fp::BoardSettings s;
    s.socket_type = "krenwith";
    s.ip = kBoard;
    s.port = kHostPort;
    s.net_iface_ip = kHost;
    s.samplerate = 2.56e9;
    s.period = 4.0;
    cfg.boards["bench-adc"] = s;
}

fd::IQCoefficients coefficients() {
    fd::IQCoefficients c;
    for (std::int64_t ch = 0; ch < 2; ++ch) {
        fd::IQChannel record;
        for (std::size_t w = 0; w < kWindows; ++w)
            record.wList.push_back(fd::IQWindow{.Delta = 125e6, .phase = 0.1, .t0 = 1e-6 * static_cast<double>(w),
                                                .weight = {.begin = 0, .end = 400e-9}});
        c.set(ch, record);
    }
    return c;
}

void BM_QuorlinCapture(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0));
    configure();
    board().setCount(m);
    fd::Quorlin adc("bench-adc", ferrask::Options{{"log_level", "CRITICAL"}, {"receive_buffer", kReceiveBuffer}});
    if (const auto* k = dynamic_cast<const ferrask::infrastructure::Krenwith*>(&adc.handle->get_sock()))
        state.counters["rcvbuf_MiB"] = k->receiveBufferSize() / 1048576.0;
    const fd::IQCoefficients c = coefficients();
    const fd::ChannelTimes delays{{0, 0.0}, {1, 0.0}};
    double seconds = 0, whole = 0;
    long long failed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        adc.IQ(c, delays, static_cast<std::int64_t>(m), static_cast<std::int64_t>(kWindows));
        try {
            const auto r = adc.startcapture(0);
            if (!r || r->shape(0) != m) state.SkipWithError("short capture");
        } catch (const ferrask::ValueError&) {
            ++failed;  // a result packet was lost: the socket overflowed
        }
        const auto end = Clock::now();
        const double s = std::chrono::duration<double>(end - board().started()).count();
        state.SetIterationTime(s);
        seconds += s;
        whole += std::chrono::duration<double>(end - t0).count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m * kPacket));
    state.counters["whole_ms"] = 1e3 * whole / runs;
    state.counters["failed_per_run"] = static_cast<double>(failed) / runs;
    perTrigger()["capture/" + std::to_string(m)] = seconds / runs / static_cast<double>(m);
}

void BM_BareReceive(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0));
    board().setCount(m);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The receive buffer the driver is given.
    const int size = static_cast<int>(kReceiveBuffer);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const sockaddr_in self = endpoint(kHost, kBarePort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) std::perror("bind");
    constexpr int kSlots = 64;
    std::vector<std::uint8_t> buf(kSlots * 4096);
    std::vector<iovec> iov(kSlots);
    std::vector<mmsghdr> msgs(kSlots);
    double seconds = 0;
    long long lost = 0;
    for (auto _ : state) {
        std::thread peer([] { board().blastTo(kBarePort); });
        std::size_t received = 0;
        while (received < m) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) break;
            for (int i = 0; i < kSlots; ++i) {
                iov[i] = iovec{buf.data() + i * 4096, 4096};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i)
                if (msgs[i].msg_len == kPacket) ++received;
        }
        const auto end = Clock::now();
        peer.join();
        double s = std::chrono::duration<double>(end - board().started()).count();
        if (received < m) s -= 0.5;  // ended on quiet
        lost += static_cast<long long>(m - received);
        state.SetIterationTime(s);
        seconds += s;
    }
    close(fd);
    const double runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m * kPacket));
    state.counters["lost_per_run"] = static_cast<double>(lost) / runs;
    perTrigger()["bare/" + std::to_string(m)] = seconds / runs / static_cast<double>(m);
}

BENCHMARK(BM_QuorlinCapture)->ArgName("M")->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReceive)->ArgName("M")->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ferrask::bench::privateNetwork();  // before any thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    const auto& t = perTrigger();
    for (const char* m : {"1000", "10000"}) {
        const auto c = t.find(std::string("capture/") + m), b = t.find(std::string("bare/") + m);
        if (c != t.end() && b != t.end())
            std::printf("M = %s: IQ capture rate / bare receive rate %.3f (%.2f us per trigger vs %.2f)\n", m,
                        b->second / c->second, 1e6 * c->second, 1e6 * b->second);
    }
    for (const char* name : {"capture/", "bare/"}) {
        const auto a = t.find(std::string(name) + "1000"), z = t.find(std::string(name) + "10000");
        if (a != t.end() && z != t.end())
            std::printf("%s cost per trigger, 10000 vs 1000 triggers: x%.2f\n", name, z->second / a->second);
    }
    benchmark::Shutdown();
    return 0;
}
