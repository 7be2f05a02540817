// Pivrane's hand-over of a batch (the service has put the list on the
// board's message queue; recv_batch_by_type returns it) against a bare TCP
// transfer of the same bytes.
//
// Stand-in services on loopback, one thread each: a message-RPC service
// that registers each receive at once, and a queue manager (keyed, tagged)
// whose message queue always holds the answer to the latest receive: N
// payloads of 1024 bytes, sent in slices and tagged as they go. BM_PivraneHandover times recv_batch_by_type(N);
// BM_BareTransfer writes a "get" request of the same size and reads the
// manager's whole reply (same bytes, tag included) on a plain socket.
// BM_TagOnly hashes the reply's body once, the least work each end's tag
// costs; BM_BareTagged is the bare transfer with that hashing on both ends. Reported: frames per second; after the runs, each N's rate as a
// ratio to the bare one (for BM_TagOnly: the ceiling the tags put on the
// hand-over's ratio), and how the time per frame grows from 1 000 to 10 000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <openssl/rand.h>

#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "service_bench.hpp"

namespace fi = ferrask::infrastructure;
namespace fb = ferrask::bench;
using ferrask::Bytes;

namespace {

constexpr std::size_t kPayload = 1024;
constexpr const char* kKey = "bench-key";

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// MessagePack head of an array of n, a bin of n, and a positive integer.
void arrayHead(Bytes& b, std::uint32_t n) {
    if (n < 16) {
        b.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else {
        b.push_back(0xdd);
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, n);
    }
}
void uintOf(Bytes& b, std::uint32_t v) {
    if (v < 128) {
        b.push_back(static_cast<std::uint8_t>(v));
    } else {
        b.push_back(0xce);
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, v);
    }
}

class Services {
public:
    explicit Services(std::uint32_t frames) {
        // The payload list, packed once: [bin 1024] x frames.
        arrayHead(payloads_, frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            payloads_.push_back(0xc5);
            payloads_.push_back(static_cast<std::uint8_t>(kPayload >> 8));
            payloads_.push_back(static_cast<std::uint8_t>(kPayload & 0xff));
            payloads_.insert(payloads_.end(), kPayload, static_cast<std::uint8_t>(i));
        }
        manager_listen_ = fb::listenLoopback(manager_port_);
        rpc_listen_ = fb::listenLoopback(rpc_port_);
        acceptors_.emplace_back([this] { accept(manager_listen_, true); });
        acceptors_.emplace_back([this] { accept(rpc_listen_, false); });
    }
    ~Services() {
        for (int fd : {manager_listen_, rpc_listen_}) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        for (auto& t : acceptors_) t.join();
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : sessions_) t.join();
    }
    std::uint16_t managerPort() const { return manager_port_; }
    std::uint16_t rpcPort() const { return rpc_port_; }

    // The manager's reply to get request `id` with the item of `request`,
    // tagged with `tags`: length, body, tag.
    Bytes reply(std::uint32_t id, std::uint32_t request, fi::MessageTags* tags) const {
        Bytes m{0, 0, 0, 0, 0x93, 0x05};  // the length field is filled in last
        uintOf(m, id);
        m.push_back(0x92);
        uintOf(m, request);
        m.insert(m.end(), payloads_.begin(), payloads_.end());
        const std::size_t body = m.size() - 4;
        m.resize(m.size() + fi::TAG_LEN);
        if (tags) tags->tag({m.data() + 4, body}, std::span<std::uint8_t, fi::TAG_LEN>(m.data() + 4 + body, fi::TAG_LEN));
        put32(m, 0, static_cast<std::uint32_t>(m.size() - 4));
        return m;
    }

    // The same reply written to `c` as a queue manager that hashes while it
    // sends: the body goes in slices, each added to the tag just before it
    // leaves, so the client's check of one slice overlaps the hashing of
    // the next, and the payloads are never copied into a message first.
    bool streamReply(int c, std::uint32_t id, std::uint32_t request, fi::MessageTags& tags) const {
        Bytes head{0, 0, 0, 0, 0x93, 0x05};
        uintOf(head, id);
        head.push_back(0x92);
        uintOf(head, request);
        const std::size_t body = head.size() - 4 + payloads_.size();
        put32(head, 0, static_cast<std::uint32_t>(body + fi::TAG_LEN));
        tags.begin();
        tags.add({head.data() + 4, head.size() - 4});
        if (!fb::writeAll(c, head.data(), head.size())) return false;
        constexpr std::size_t kSlice = 128 * 1024;
        for (std::size_t at = 0; at < payloads_.size(); at += kSlice) {
            const std::size_t n = std::min(kSlice, payloads_.size() - at);
            tags.add({payloads_.data() + at, n});
            if (!fb::writeAll(c, payloads_.data() + at, n)) return false;
        }
        std::uint8_t tag[fi::TAG_LEN];
        tags.seal(std::span<std::uint8_t, fi::TAG_LEN>(tag));
        return fb::writeAll(c, tag, sizeof tag);
    }

private:
    void accept(int listen, bool manager) {
        for (;;) {
            const int c = ::accept(listen, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lk(mu_);
            clients_.push_back(c);
            sessions_.emplace_back([this, c, manager] {
                if (manager) managerSession(c);
                else rpcSession(c);
                ::close(c);
            });
        }
    }

    static bool readMessage(int c, Bytes& body) {
        std::uint8_t len[4];
        if (!fb::readExact(c, len, 4)) return false;
        body.resize((std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
        return fb::readExact(c, body.data(), body.size());
    }
    static bool send(int c, Bytes body, fi::MessageTags* tags) {
        Bytes m(4);
        m.insert(m.end(), body.begin(), body.end());
        if (tags) {
            m.resize(m.size() + fi::TAG_LEN);
            tags->tag({m.data() + 4, body.size()},
                      std::span<std::uint8_t, fi::TAG_LEN>(m.data() + 4 + body.size(), fi::TAG_LEN));
        }
        put32(m, 0, static_cast<std::uint32_t>(m.size() - 4));
        return fb::writeAll(c, m.data(), m.size());
    }

    void managerSession(int c) {
        Bytes ns(fi::NONCE_LEN);
        RAND_bytes(ns.data(), static_cast<int>(ns.size()));
        Bytes hello{0x93, 0x00, 0x02, 0xc4, 0x20};
        hello.insert(hello.end(), ns.begin(), ns.end());
        Bytes body;
        if (!send(c, hello, nullptr) || !readMessage(c, body)) return;
        // AUTH [1, bin32 proof, bin32 nonce]: the client's nonce is last.
        const Bytes nc(body.end() - fi::NONCE_LEN, body.end());
        const Bytes proof = fi::nonceProof(kKey, "pivrane-queue service", ns, nc);
        Bytes welcome{0x92, 0x02, 0xc4, 0x20};
        welcome.insert(welcome.end(), proof.begin(), proof.end());
        if (!send(c, welcome, nullptr)) return;
        const auto keys = fi::sessionKeys(kKey, "pivrane-queue", ns, nc);
        fi::MessageTags out(keys.service_to_client);
        // Requests [3, id, method, args] + tag; their tags are not checked
        // here, and id stays below 128 only in the constructor's calls.
        while (readMessage(c, body)) {
            // [0x94, 3, id, method, ...]
            std::uint32_t id = body[2];
            std::size_t at = 3;
            if (id == 0xce) {
                id = (std::uint32_t{body[3]} << 24) | (body[4] << 16) | (body[5] << 8) | body[6];
                at = 7;
            } else if (id == 0xcc) {
                id = body[3];
                at = 4;
            } else if (id == 0xcd) {
                id = (std::uint32_t{body[3]} << 8) | body[4];
                at = 5;
            }
            const std::string method(reinterpret_cast<const char*>(&body[at + 1]), body[at] & 0x1f);
            Bytes r{0x93, 0x05};
            uintOf(r, id);
            if (method == "get") {
                if (!streamReply(c, id, request_.load(), out)) return;
                continue;
            }
            r.push_back(method == "put" ? 0xc0 : 0x01);
            if (!send(c, r, &out)) return;
        }
    }

    void rpcSession(int c) {
        // [0, msgid, "recv", [bin6, int, int, float64 | nil]]: read a byte
        // at a time up to the time-out's type byte, then its rest.
        std::uint8_t b[64];
        for (;;) {
            std::size_t n = 0;
            if (!fb::readExact(c, b, 3)) return;  // array head, type 0, msgid's first byte
            std::uint8_t msgid_bytes[5] = {b[2]};
            std::size_t msgid_len = 1;
            if (b[2] == 0xcc) msgid_len = 2;
            else if (b[2] == 0xcd) msgid_len = 3;
            else if (b[2] == 0xce) msgid_len = 5;
            if (msgid_len > 1 && !fb::readExact(c, msgid_bytes + 1, msgid_len - 1)) return;
            // "recv" (5), array head (1), bin6 (8).
            if (!fb::readExact(c, b, 14)) return;
            n = 0;
            for (int field = 0; field < 3; ++field) {  // type_len, batch_size, timeout
                if (!fb::readExact(c, b, 1)) return;
                std::size_t more = 0;
                const std::uint8_t t = b[0];
                if (t == 0xcc || t == 0xd0) more = 1;
                else if (t == 0xcd || t == 0xd1) more = 2;
                else if (t == 0xce || t == 0xd2 || t == 0xca) more = 4;
                else if (t == 0xcf || t == 0xd3 || t == 0xcb) more = 8;
                if (more && !fb::readExact(c, b + 1, more)) return;
            }
            (void)n;
            const std::uint32_t id = ++request_;
            Bytes r{0x94, 0x01};
            r.insert(r.end(), msgid_bytes, msgid_bytes + msgid_len);
            r.push_back(0xc0);
            uintOf(r, id);
            if (!fb::writeAll(c, r.data(), r.size())) return;
        }
    }

    Bytes payloads_;
    std::uint16_t manager_port_ = 0, rpc_port_ = 0;
    int manager_listen_ = -1, rpc_listen_ = -1;
    std::atomic<std::uint32_t> request_{0};
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> acceptors_, sessions_;
};

fi::OspelSystem benchSystem() {
    fi::OspelSystem sys = fi::OspelSystem::host();
    sys.interfaces = [] { return fi::InterfaceTable{{"bench0", {{fi::AddressFamily::Link, "02:00:00:00:00:01"}}}}; };
    return sys;
}

// `frames` per iteration, as the run's rate.
void countFrames(benchmark::State& state, std::uint32_t frames) {
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}

void BM_PivraneHandover(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Services services(frames);
    auto& s = ferrask::platform::config().services;
    s.pivrane_authkey = kKey;
    s.pivrane_manager_port = services.managerPort();
    s.pivrane_rpc_port = services.rpcPort();
    auto logger = std::make_shared<ferrask::platform::Logger>("bench", ferrask::platform::levels::error);
    const auto sys = benchSystem();
    fi::Pivrane p(Bytes{2, 0xfe, 0, 0, 0, 2}, "bench0", ferrask::Options{{"logger", logger}}, sys);
    for (auto _ : state) {
        const auto b = p.recv_batch_by_type(70, frames, 1.0);
        if (b.count != frames) state.SkipWithError("short batch");
        benchmark::DoNotOptimize(b.payloads.bytes().data());
    }
    countFrames(state, frames);
}

// A plain loopback service for the bare baselines: it reads each
// length-prefixed request and has `answer` write the reply to its socket;
// fd() is the client's end.
class BareService {
public:
    explicit BareService(std::function<bool(int)> answer) : answer_(std::move(answer)) {
        std::uint16_t port = 0;
        listen_ = fb::listenLoopback(port);
        server_ = std::thread([this] {
            const int c = ::accept(listen_, nullptr, nullptr);
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Bytes body;
            std::uint8_t len[4];
            while (fb::readExact(c, len, 4)) {
                body.resize((std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
                if (!fb::readExact(c, body.data(), body.size()) || !answer_(c)) break;
            }
            ::close(c);
        });
        fd_ = fb::connectLoopback(port);
    }
    ~BareService() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        server_.join();
        ::close(listen_);
    }
    int fd() const { return fd_; }

private:
    std::function<bool(int)> answer_;
    int listen_ = -1;
    int fd_ = -1;
    std::thread server_;
};

// A "get" request as the client sends it: [3, 5, "get", [100, 0.25]] and
// room for its tag, with its length in front.
Bytes getRequest() {
    Bytes request{0, 0, 0, 0, 0x94, 0x05, 0x05, 0xa3, 'g', 'e', 't', 0x92, 0x64, 0xcb, 0x3f, 0xd0, 0, 0, 0, 0, 0, 0};
    request.resize(request.size() + fi::TAG_LEN);
    put32(request, 0, static_cast<std::uint32_t>(request.size() - 4));
    return request;
}

void BM_BareTransfer(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Services services(frames);
    // The same reply bytes for a request of the same size, on a plain
    // socket.
    const Bytes reply = services.reply(5, 1, nullptr);
    BareService bare([&](int c) { return fb::writeAll(c, reply.data(), reply.size()); });
    const Bytes request = getRequest();
    Bytes in(reply.size());
    for (auto _ : state) {
        fb::writeAll(bare.fd(), request.data(), request.size());
        fb::readExact(bare.fd(), in.data(), in.size());
        benchmark::DoNotOptimize(in.data());
    }
    countFrames(state, frames);
}

// What the tags cost alone: one HMAC-SHA256 over the reply's body, as each
// end must compute it. A hand-over whose two ends hash in step cannot beat
// this, so its ratio to the bare transfer is the hand-over's ceiling.
void BM_TagOnly(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Services services(frames);
    const Bytes reply = services.reply(5, 1, nullptr);
    const Bytes key(32, 0x5a);
    fi::MessageTags tags(key);
    std::uint8_t tag[fi::TAG_LEN];
    for (auto _ : state) {
        tags.tag({reply.data() + 4, reply.size() - 4 - fi::TAG_LEN}, std::span<std::uint8_t, fi::TAG_LEN>(tag));
        benchmark::DoNotOptimize(tag);
    }
    countFrames(state, frames);
}

// The bare transfer with the tags' work on both ends and nothing else: the
// service streams and hashes its reply as the stand-in manager does, the
// reader hashes each piece as it arrives and checks the tag. What the
// hand-over could reach if the client did nothing but the protocol's
// hashing.
void BM_BareTagged(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Services services(frames);
    const Bytes key(32, 0x5a);
    fi::MessageTags out(key);
    BareService bare([&](int c) { return services.streamReply(c, 5, 1, out); });
    const Bytes request = getRequest();
    fi::MessageTags in(key);
    Bytes buf;
    for (auto _ : state) {
        fb::writeAll(bare.fd(), request.data(), request.size());
        std::uint8_t len[4];
        fb::readExact(bare.fd(), len, 4);
        const std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
        buf.resize(n);
        const std::size_t body = n - fi::TAG_LEN;
        in.begin();
        std::size_t have = 0;
        while (have < n) {
            const ssize_t k = ::recv(bare.fd(), buf.data() + have, n - have, 0);
            if (k <= 0) break;
            const std::size_t hashed = std::min(have, body);
            have += static_cast<std::size_t>(k);
            in.add({buf.data() + hashed, std::min(have, body) - hashed});
        }
        if (!in.end({buf.data() + body, fi::TAG_LEN})) state.SkipWithError("tag");
        benchmark::DoNotOptimize(buf.data());
    }
    countFrames(state, frames);
}

BENCHMARK(BM_PivraneHandover)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTransfer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTagged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return fb::runWithRatios(argc, argv, "BM_PivraneHandover", "BM_BareTransfer", 1000, 10000, "frames",
                             {"BM_TagOnly", "BM_BareTagged"});
}
