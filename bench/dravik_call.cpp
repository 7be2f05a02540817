// A Dravik call against a bare TCP ping-pong of the same bytes.
//
// The service is one thread on loopback that reads a request (4-byte length
// and body), takes its id and answers with a reply of a fixed list of N
// floats under that id. BM_DravikCall makes `waveform(list of N floats)`
// through the client; BM_BarePingPong writes the same request bytes and
// reads the same reply bytes on a plain socket against the same service.
// Reported: calls per second; after the runs, each N's rate as a ratio to
// the bare one, and how the time per element grows from N to 10 N.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <ferrask/dravik.hpp>
#include <ferrask/platform/config.hpp>
#include "service_bench.hpp"

namespace fd = ferrask::drivers;
namespace fb = ferrask::bench;

namespace {

fd::List floats(std::int64_t n) {
    fd::List l;
    l.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) l.emplace_back(0.5 * static_cast<double>(i) + 0.25);
    return l;
}

// The service: HELLO without a key, then a reply of `reply_list` (packed)
// to each request, under the request's id.
class EchoService {
public:
    explicit EchoService(const fd::List& reply_list) : list_(fd::encodeValue(reply_list)) {
        listen_ = fb::listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoService() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        for (;;) {
            const int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const std::uint8_t hello[] = {0, 0, 0, 4, 0x93, 0x00, 0x02, 0xc0};
            fb::writeAll(c, hello, sizeof hello);
            std::vector<std::uint8_t> body, out;
            for (;;) {
                std::uint8_t len[4];
                if (!fb::readExact(c, len, 4)) break;
                const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
                body.resize(n);
                if (!fb::readExact(c, body.data(), n)) break;
                // [3, id, ...]: the id is the third byte onwards; this
                // service only meets ids below 2^32.
                std::size_t idlen = 1;
                const std::uint8_t t = body[2];
                if (t == 0xcc) idlen = 2;
                else if (t == 0xcd) idlen = 3;
                else if (t == 0xce) idlen = 5;
                out.assign(4, 0);
                out.push_back(0x93);
                out.push_back(0x05);
                out.insert(out.end(), body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(idlen));
                out.insert(out.end(), list_.begin(), list_.end());
                const auto m = static_cast<std::uint32_t>(out.size() - 4);
                for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(m >> (24 - 8 * i));
                if (!fb::writeAll(c, out.data(), out.size())) break;
            }
            ::close(c);
        }
    }

    ferrask::Bytes list_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::thread thread_;
};

void BM_DravikCall(benchmark::State& state) {
    const auto list = floats(state.range(0));
    EchoService service(list);
    fd::Dravik d("127.0.0.1", static_cast<std::int64_t>(service.port()));
    const fd::Args args{list};
    for (auto _ : state) {
        auto reply = d.waveform(args);
        benchmark::DoNotOptimize(reply);
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BarePingPong(benchmark::State& state) {
    const auto list = floats(state.range(0));
    EchoService service(list);
    // The client's request for id 1 and the service's reply, as bytes.
    ferrask::Bytes request(4);
    fd::encodeValue(fd::List{3, 1, 0, "waveform", fd::List{list}, fd::Map{}}, request);
    const auto n = static_cast<std::uint32_t>(request.size() - 4);
    for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    const std::size_t reply_size = 4 + 3 + fd::encodeValue(list).size();
    std::vector<std::uint8_t> reply(reply_size);
    const int fd = fb::connectLoopback(service.port());
    std::uint8_t hello[8];
    fb::readExact(fd, hello, sizeof hello);
    for (auto _ : state) {
        fb::writeAll(fd, request.data(), request.size());
        fb::readExact(fd, reply.data(), reply.size());
        benchmark::DoNotOptimize(reply.data());
    }
    ::close(fd);
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DravikCall)->Arg(16)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePingPong)->Arg(16)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return fb::runWithRatios(argc, argv, "BM_DravikCall", "BM_BarePingPong", 1000, 10000, "elements"); }
