#include <ferrask/infrastructure/pivrane.hpp>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

using Clock = std::chrono::steady_clock;

namespace {

// Longest MessagePack-RPC response kept while it is incomplete: the service
// answers a registration with a request id only.
constexpr std::size_t kMaxRpcResponse = 1u << 20;
// Time a service has to answer a call that does not wait for packets.
constexpr double kCallTime = 3.0;
// Longest single take from the message queue, so that several receivers on
// one object take turns.
constexpr double kTakeSlice = 0.25;
// Lists of unknown requests kept while registrations are answered.
constexpr std::size_t kMaxUnclaimed = 16;
// Given-up registrations whose late list is still looked for.
constexpr std::size_t kMaxAbandoned = 256;
// Payloads of given-up receives kept for the next receive of their type:
// per type, and in bytes over all.
constexpr std::size_t kMaxKept = 4096;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
// The most a frame's 16-bit length field can say.
constexpr std::size_t kMaxPayload = 65535;

[[noreturn]] void bad(const std::string& why) { throw ValueError("protocol violation: " + why); }

// A message-RPC call that brought no result: for a call the service may
// not take, its refusal.
class NoResult : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The service answered with an error: the connection is fine, the service
// said no.
class RefusedCall : public NoResult {
public:
    using NoResult::NoResult;
};

// The answer never came: the service closed the connection, or did not
// answer in time. The connection is closed, so what the call may have
// registered there is dropped with it.
class CallLost : public NoResult {
public:
    using NoResult::NoResult;
};

// Strings and byte strings of the result point into `data`, which must
// outlive it: nothing is copied while decoding.
msgpack::object_handle unpackAll(std::span<const std::uint8_t> data) {
    if (data.empty()) bad("an empty message");
    const std::size_t cap = std::min<std::size_t>(data.size(), UINT32_MAX);
    msgpack::unpack_limit limit(cap, cap / 2 + 1, cap, cap, cap, 8);
    std::size_t off = 0;
    msgpack::object_handle oh;
    try {
        oh = msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), off,
                             [](msgpack::type::object_type, std::size_t, void*) { return true; }, nullptr, limit);
    } catch (const std::exception& e) {
        bad(std::string("malformed MessagePack: ") + e.what());
    }
    if (off != data.size()) bad("bytes after the message");
    return oh;
}

std::int64_t asInt(const msgpack::object& o, const char* what) {
    if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(o.via.u64);
    if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
    bad(fmt::format("{} is not an integer", what));
}

std::string asText(const msgpack::object& o, const char* what) {
    if (o.type != msgpack::type::STR) bad(fmt::format("{} is not text", what));
    return std::string(o.via.str.ptr, o.via.str.size);
}

[[maybe_unused]] Bytes asBytes(const msgpack::object& o, const char* what) {
    if (o.type != msgpack::type::BIN) bad(fmt::format("{} is not a byte string", what));
    const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
    return Bytes(p, p + o.via.bin.size);
}


Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

std::string secondsText(double s) {
    if (s == std::trunc(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
    return fmt::format("{}", s);
}

bool pollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(left)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) net::throwOsError(errno);
    }
}

}  // namespace

namespace {

// Bytes read from a service and not yet taken. Unlike a vector it leaves its
// room unwritten until a read fills it: a large message is written once, by
// the read, and not cleared first.
class InBuffer {
public:
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }
    // Drops the first `n` bytes.
    void dropFront(std::size_t n) {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    // Room for `n` more bytes behind the held ones; commit() counts what was
    // written there.
    std::uint8_t* room(std::size_t n) {
        if (capacity_ - size_ < n) {
            const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
            auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
            data_ = std::move(fresh);
            capacity_ = capacity;
        }
        return data_.get() + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    // A buffer grown for a rare huge message does not keep its room for ever.
    void trim() {
        if (size_ == 0 && capacity_ > kKeep) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    static constexpr std::size_t kKeep = std::size_t{64} << 20;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The bytes of the last element of the array `body`, as they were sent.
std::span<const std::uint8_t> lastElement(std::span<const std::uint8_t> body, std::uint32_t elements) {
    std::size_t pos = body[0] == 0xdc ? 3 : body[0] == 0xdd ? 5 : 1;
    for (std::uint32_t i = 0; i + 1 < elements; ++i) pos += *messagePackExtent(body.subspan(pos));
    return body.subspan(pos);
}

// decodeManagerMessage with the REPLY value left where it is: `value`
// points into `body`.
ManagerMessage decodeManager(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& value) {
    // A REPLY, the message that carries the bulk, is walked over rather
    // than unpacked: its value stays where it lies for whoever reads it.
    if (body.size() >= 2 && body[0] == 0x93 && body[1] == 0x05) {
        const auto id_len = messagePackExtent(body.subspan(2));
        if (!id_len) bad("malformed MessagePack: the message ends early");
        const auto rest = body.subspan(2 + *id_len);
        const auto value_len = messagePackExtent(rest);
        if (!value_len) bad("malformed MessagePack: the message ends early");
        if (*value_len != rest.size()) bad("bytes after the message");
        ManagerMessage out;
        out.kind = 5;
        out.id = asInt(unpackAll(body.subspan(2, *id_len)).get(), "the request id");
        value = rest;
        return out;
    }
    auto oh = unpackAll(body);
    const auto& m = oh.get();
    if (m.type != msgpack::type::ARRAY || m.via.array.size == 0) bad("a message is not an array");
    const auto* f = m.via.array.ptr;
    const std::uint32_t n = m.via.array.size;
    ManagerMessage out;
    out.kind = asInt(f[0], "the message kind");
    auto expect = [&](std::uint32_t want) {
        if (n != want) bad(fmt::format("message kind {} with {} fields", out.kind, n));
    };
    switch (out.kind) {
    case 0:
        expect(3);
        if (const auto v = asInt(f[1], "the protocol version"); v != PIVRANE_PROTOCOL_VERSION)
            bad(fmt::format("protocol version {} (this client speaks {})", v, PIVRANE_PROTOCOL_VERSION));
        out.bytes = asBytes(f[2], "the nonce");
        if (out.bytes.size() != NONCE_LEN) bad("a nonce not of 32 bytes");
        break;
    case 2:
        expect(2);
        out.bytes = asBytes(f[1], "the proof");
        break;
    case 5:
        expect(3);
        out.id = asInt(f[1], "the request id");
        value = lastElement(body, 3);
        break;
    case 6:
        expect(4);
        out.id = asInt(f[1], "the request id");
        out.error_kind = asText(f[2], "the error kind");
        out.error_text = asText(f[3], "the error text");
        break;
    default:
        bad(fmt::format("unknown message kind {}", out.kind));
    }
    return out;
}

}  // namespace

ManagerMessage decodeManagerMessage(std::span<const std::uint8_t> body) {
    std::span<const std::uint8_t> value;
    ManagerMessage m = decodeManager(body, value);
    m.value.assign(value.begin(), value.end());
    return m;
}

QueueItem decodeQueueItem(std::span<const std::uint8_t> value) {
    // [request id, [bin, ...]], read in place: the payloads go from the
    // message straight into the one buffer of the result.
    const auto shape = [] { bad("a message-queue item is not [request id, [payloads]]"); };
    std::size_t pos = 0;
    // The count of the array whose head is at pos, or nothing for another
    // kind; moves pos past the head.
    auto arrayCount = [&]() -> std::optional<std::size_t> {
        if (pos >= value.size()) bad("malformed MessagePack: the item ends early");
        const std::uint8_t t = value[pos];
        std::size_t width = 0;
        if (t >= 0x90 && t <= 0x9f) {
            ++pos;
            return std::size_t{t} & 0x0f;
        }
        if (t == 0xdc) width = 2;
        else if (t == 0xdd) width = 4;
        else return std::nullopt;
        if (value.size() - pos < 1 + width) bad("malformed MessagePack: the item ends early");
        const auto n = codecs::uFromBE(value.subspan(pos + 1, width));
        pos += 1 + width;
        return static_cast<std::size_t>(n);
    };
    if (value.empty()) bad("an empty message");
    if (arrayCount() != std::optional<std::size_t>(2)) shape();
    const auto id_len = messagePackExtent(value.subspan(pos));
    if (!id_len) bad("malformed MessagePack: the item ends early");
    QueueItem out;
    out.request = asInt(unpackAll(value.subspan(pos, *id_len)).get(), "the request id");
    pos += *id_len;
    const auto count = arrayCount();
    if (!count) shape();
    // Each payload takes at least two bytes: a count beyond that is a lie.
    if (*count > (value.size() - pos) / 2) bad("malformed MessagePack: the item ends early");
    // First the sizes, so that the result's buffer is sized once; then the
    // copies.
    const std::size_t first = pos;
    std::size_t bytes = 0;
    auto next = [&]() -> std::span<const std::uint8_t> {
        if (pos >= value.size()) bad("malformed MessagePack: the item ends early");
        const std::uint8_t t = value[pos];
        if (t < 0xc4 || t > 0xc6) bad("a payload is not a byte string");
        const std::size_t width = std::size_t{1} << (t - 0xc4);
        if (value.size() - pos < 1 + width) bad("malformed MessagePack: the item ends early");
        const auto n = codecs::uFromBE(value.subspan(pos + 1, width));
        pos += 1 + width;
        if (n > value.size() - pos) bad("malformed MessagePack: the item ends early");
        const auto payload = value.subspan(pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        return payload;
    };
    for (std::size_t i = 0; i < *count; ++i) bytes += next().size();
    if (pos != value.size()) bad("bytes after the message");
    out.payloads.reserve(*count, bytes);
    pos = first;
    for (std::size_t i = 0; i < *count; ++i) out.payloads.push_back(next());
    return out;
}

std::optional<std::size_t> messagePackExtent(std::span<const std::uint8_t> data) {
    std::size_t pos = 0;
    std::uint64_t objects = 1;  // still to be walked over
    // Reads an n-byte big-endian count at pos + 1; nothing when it is not
    // all there yet.
    auto count = [&](std::size_t n) -> std::optional<std::uint64_t> {
        if (data.size() - pos < 1 + n) return std::nullopt;
        return codecs::uFromBE(data.subspan(pos + 1, n));
    };
    while (objects > 0) {
        if (pos >= data.size()) return std::nullopt;
        --objects;
        const std::uint8_t t = data[pos];
        std::size_t head = 1;      // type byte, count, extension type
        std::uint64_t body = 0;    // bytes of a string, binary or extension
        std::uint64_t inner = 0;   // objects inside an array or map
        // Width in bytes of the count behind the type byte, and the bytes
        // between the count and the body; 0: no count.
        std::size_t width = 0, gap = 0;
        if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) {
        } else if (t <= 0x8f) {
            inner = 2u * (t & 0x0f);
        } else if (t <= 0x9f) {
            inner = t & 0x0f;
        } else if (t <= 0xbf) {
            body = t & 0x1f;
        } else if (t == 0xc1) {
            bad("malformed MessagePack: byte 0xc1");
        } else if (t <= 0xc6) {  // bin 8/16/32
            width = std::size_t{1} << (t - 0xc4);
        } else if (t <= 0xc9) {  // ext 8/16/32
            width = std::size_t{1} << (t - 0xc7);
            gap = 1;
        } else if (t <= 0xcb) {  // float 32/64
            body = t == 0xca ? 4 : 8;
        } else if (t <= 0xd3) {  // uint and int 8-64
            body = std::uint64_t{1} << ((t - 0xcc) & 3);
        } else if (t <= 0xd8) {  // fixext 1-16
            head = 2;
            body = std::uint64_t{1} << (t - 0xd4);
        } else if (t <= 0xdb) {  // str 8/16/32
            width = std::size_t{1} << (t - 0xd9);
        } else {  // array 16/32, map 16/32
            width = (t == 0xdc || t == 0xde) ? 2 : 4;
        }
        if (width > 0) {
            const auto c = count(width);
            if (!c) return std::nullopt;
            head += width + gap;
            if (t >= 0xdc) inner = t <= 0xdd ? *c : 2 * *c;
            else body = *c;
        }
        if (data.size() - pos < head || data.size() - pos - head < body) return std::nullopt;
        pos += head + static_cast<std::size_t>(body);
        objects += inner;
    }
    return pos;
}

namespace {

// Seconds as float 64, none as nil. Always float 64: the packer would write
// a whole number of seconds as an integer.
void packSeconds(msgpack::sbuffer& b, msgpack::packer<msgpack::sbuffer>& pk, std::optional<double> seconds) {
    if (!seconds) {
        pk.pack_nil();
        return;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &*seconds, 8);
    char f[9] = {static_cast<char>(0xcb)};
    for (int i = 0; i < 8; ++i) f[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    b.write(f, sizeof f);
}

// The head of a request: [0, msgid, method, [ ...n_args ]], the arguments
// to follow.
void packRequestHead(msgpack::packer<msgpack::sbuffer>& pk, std::uint32_t msgid, std::string_view method,
                     std::uint32_t n_args) {
    pk.pack_array(4);
    pk.pack(0);
    pk.pack(msgid);
    pk.pack(method);
    pk.pack_array(n_args);
}

}  // namespace

Bytes encodeRecvRequest(std::uint32_t msgid, std::span<const std::uint8_t> dst, std::int64_t type_len,
                        std::int64_t batch_size, std::optional<double> timeout, std::string_view method,
                        std::optional<std::int64_t> spare) {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    packRequestHead(pk, msgid, method, spare ? 5 : 4);
    pk.pack_bin(static_cast<std::uint32_t>(dst.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(dst.data()), dst.size());
    pk.pack(type_len);
    pk.pack(batch_size);
    packSeconds(b, pk, timeout);
    if (spare) pk.pack(*spare);
    return Bytes(b.data(), b.data() + b.size());
}

namespace {

// A request whose arguments are all integers.
Bytes encodeIntRequest(std::uint32_t msgid, std::string_view method, std::initializer_list<std::int64_t> args) {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    packRequestHead(pk, msgid, method, static_cast<std::uint32_t>(args.size()));
    for (const std::int64_t a : args) pk.pack(a);
    return Bytes(b.data(), b.data() + b.size());
}

}  // namespace

Bytes encodeExtendRequest(std::uint32_t msgid, std::int64_t request, std::int64_t more) {
    return encodeIntRequest(msgid, "extend", {request, more});
}

Bytes encodeSettleRequest(std::uint32_t msgid, std::int64_t request, std::optional<double> timeout) {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    packRequestHead(pk, msgid, "settle", 2);
    pk.pack(request);
    packSeconds(b, pk, timeout);
    return Bytes(b.data(), b.data() + b.size());
}

Bytes encodeWithdrawRequest(std::uint32_t msgid, std::int64_t request) {
    return encodeIntRequest(msgid, "withdraw", {request});
}

std::optional<RpcResponse> decodeRpcResponse(std::span<const std::uint8_t> data) {
    // A response may reach us in any number of pieces: decode only once all
    // of it is here, so the size limits below hold for the whole of it.
    const auto extent = messagePackExtent(data);
    if (!extent) return std::nullopt;
    data = data.first(*extent);
    const std::size_t cap = std::min<std::size_t>(data.size(), UINT32_MAX);
    msgpack::unpack_limit limit(cap, cap / 2 + 1, cap, cap, cap, 8);
    std::size_t off = 0;
    msgpack::object_handle oh;
    try {
        oh = msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), off, nullptr, nullptr, limit);
    } catch (const std::exception& e) {
        bad(std::string("malformed MessagePack: ") + e.what());
    }
    const auto& m = oh.get();
    if (m.type != msgpack::type::ARRAY || m.via.array.size != 4) bad("a response is not a 4-element array");
    const auto* f = m.via.array.ptr;
    if (asInt(f[0], "the message type") != 1) bad("not a response");
    const std::int64_t msgid = asInt(f[1], "the message id");
    if (msgid < 0 || msgid > UINT32_MAX) bad("message id out of range");
    RpcResponse r;
    r.msgid = static_cast<std::uint32_t>(msgid);
    r.consumed = off;
    if (f[2].type != msgpack::type::NIL) {
        r.failed = true;
        if (f[2].type == msgpack::type::STR) {
            r.error = asText(f[2], "the error");
        } else {
            // Whatever the service sends as its error, its text form: a list
            // or map says more than its type would.
            std::ostringstream text;
            text << f[2];
            r.error = text.str();
        }
    } else if (f[3].type != msgpack::type::NIL) {
        r.result = asInt(f[3], "the result");
    }
    return r;
}

// One TCP connection to a local service, used by one thread at a time. A
// connection that fails is opened again (and the key proven again) by the
// next call; one closed on purpose stays closed.
class Pivrane::ServiceConnection {
public:
    // `msgids`: the message ids of a service reached over several
    // connections, counted across all of them (none: this connection's
    // own count).
    ServiceConnection(std::int64_t port, const char* service, std::optional<std::string> key = std::nullopt,
                      std::atomic<std::uint32_t>* msgids = nullptr)
        : service_(service), port_(port), key_(std::move(key)), msgids_(msgids) {
        if (port < 0 || port > 65535) throw OverflowError(fmt::format("{} port must be 0-65535, not {}", service, port));
        open();
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        fd_.reset();
    }

    // Open, not closed by us, and not closed (or written to out of turn)
    // by the service while it sat idle. One that is not is closed for good.
    bool usable() {
        std::lock_guard lk(mu_);
        if (!closed_ && fd_.valid()) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return true;
        }
        closed_ = true;
        fd_.reset();
        return false;
    }

private:
    void open() {
        rx_.clear();
        consumed_ = 0;
        send_tags_.reset();
        recv_tags_.reset();
        fd_ = net::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) net::throwOsError(errno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const int err = errno;
            fd_.reset();
            throw ConnectionError(fmt::format("cannot reach the {} at 127.0.0.1:{}: [Errno {}] {}", service_, port_, err,
                                              std::strerror(err)));
        }
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (key_) authenticate(*key_);
    }

    // Before each call: a connection that failed is opened again.
    void ensureOpen() {
        if (closed_) throw ConnectionError(fmt::format("the connection to the {} is closed", service_));
        if (!fd_.valid()) open();
    }

    // HELLO, AUTH, WELCOME.
    void authenticate(const std::string& key) {
        const auto deadline = after(kCallTime);
        const ManagerMessage hello = readManager(deadline);
        if (hello.kind != 0) fail("the queue manager did not greet");
        Bytes nc(NONCE_LEN);
        if (RAND_bytes(nc.data(), static_cast<int>(nc.size())) != 1) throw SystemError("no random bytes for the nonce");
        const Bytes proof = nonceProof(key, "pivrane-queue client", hello.bytes, nc);
        writeManager([&](msgpack::packer<msgpack::sbuffer>& pk) {
            pk.pack_array(3);
            pk.pack(1);
            packBin(pk, proof);
            packBin(pk, nc);
        });
        const ManagerMessage welcome = readManager(deadline);
        if (welcome.kind == 6) fail("the queue manager refused the key (" + welcome.error_text + ")");
        const Bytes want = nonceProof(key, "pivrane-queue service", hello.bytes, nc);
        if (welcome.kind != 2 || welcome.bytes.size() != want.size() ||
            CRYPTO_memcmp(welcome.bytes.data(), want.data(), want.size()) != 0)
            fail("the queue manager could not prove the key");
        const auto keys = sessionKeys(key, "pivrane-queue", hello.bytes, nc);
        send_tags_ = std::make_unique<MessageTags>(keys.client_to_service);
        recv_tags_ = std::make_unique<MessageTags>(keys.service_to_client);
    }

public:
    // A queue-manager call: the reply's value, or nothing for an "Empty"
    // error (a take that timed out). Other errors raise ConnectionError.
    // With `on_value`, the value goes to it where it lies (valid only during
    // the call) and the result holds no copy.
    std::optional<Bytes> call(const std::string& method, const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& args,
                              std::uint32_t n_args, Clock::time_point deadline,
                              const std::function<void(std::span<const std::uint8_t>)>& on_value = {}) {
        std::lock_guard lk(mu_);
        ensureOpen();
        const std::int64_t id = next_id_++;
        writeManager([&](msgpack::packer<msgpack::sbuffer>& pk) {
            pk.pack_array(4);
            pk.pack(3);
            pk.pack(id);
            pk.pack(method);
            pk.pack_array(n_args);
            if (args) args(pk);
        });
        std::span<const std::uint8_t> value;
        const ManagerMessage reply = readManager(deadline, value);
        if (reply.kind == 6 && reply.id == 0)
            fail(fmt::format("the queue manager ended the session: {}: {}", reply.error_kind, reply.error_text));
        if ((reply.kind != 5 && reply.kind != 6) || reply.id != id) fail("the queue manager answered out of turn");
        if (reply.kind == 6) {
            if (reply.error_kind == "Empty") return std::nullopt;
            throw ConnectionError(fmt::format("queue manager {} failed: {}: {}", method, reply.error_kind, reply.error_text));
        }
        if (on_value) {
            on_value(value);
            return Bytes();
        }
        return Bytes(value.begin(), value.end());
    }

    // A MessagePack-RPC call whose result is an integer; `encode` writes the
    // request for the message id it is given.
    std::int64_t rpc(const char* method, const std::function<Bytes(std::uint32_t)>& encode) {
        std::lock_guard lk(mu_);
        ensureOpen();
        const auto msgid = msgids_ ? ++*msgids_ : static_cast<std::uint32_t>(next_id_++);
        const Bytes b = encode(msgid);
        writeAll(b.data(), b.size(), after(kCallTime));
        const auto deadline = after(kCallTime);
        for (;;) {
            std::optional<RpcResponse> r;
            try {
                r = decodeRpcResponse(rx_.span());
            } catch (const ValueError& e) {
                fail(std::string("the message-RPC service sent a malformed response: ") + e.what());
            }
            if (r) {
                rx_.dropFront(r->consumed);
                if (r->msgid != msgid) fail("the message-RPC service answered out of turn");
                if (r->failed) throw RefusedCall(fmt::format("message-RPC {} failed: {}", method, r->error));
                if (!r->result) fail("the message-RPC service gave no request id");
                return *r->result;
            }
            if (rx_.size() > kMaxRpcResponse) fail("the message-RPC service sent an oversized response");
            readSome(deadline);
        }
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        // The stream is out of step: nothing later on it could be trusted.
        // The next call starts a new one.
        reset();
        throw ConnectionError(why);
    }
    // The service closed the connection or did not answer in time.
    [[noreturn]] void lost(const std::string& why) {
        reset();
        throw CallLost(why);
    }
    void reset() {
        fd_.reset();
        rx_.clear();
        consumed_ = 0;
    }

    static void packBin(msgpack::packer<msgpack::sbuffer>& pk, const Bytes& b) {
        pk.pack_bin(static_cast<std::uint32_t>(b.size()));
        pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
    }

    void writeManager(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& fill) {
        msgpack::sbuffer b;
        b.write("\0\0\0\0", 4);
        msgpack::packer<msgpack::sbuffer> pk(b);
        fill(pk);
        const std::size_t body = b.size() - 4;
        const std::size_t n = body + (send_tags_ ? TAG_LEN : 0);
        if (n > PIVRANE_MAX_MESSAGE) throw ValueError(fmt::format("a message of {} bytes is above the limit", n));
        if (send_tags_) {
            std::uint8_t tag[TAG_LEN];
            send_tags_->tag({reinterpret_cast<const std::uint8_t*>(b.data()) + 4, body}, std::span<std::uint8_t, TAG_LEN>(tag));
            b.write(reinterpret_cast<const char*>(tag), TAG_LEN);
        }
        auto* p = reinterpret_cast<std::uint8_t*>(b.data());
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
        writeAll(p, b.size(), after(kCallTime));
    }

    void writeAll(const std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
        if (!fd_.valid()) throw ConnectionError(fmt::format("the connection to the {} is closed", service_));
        std::size_t sent = 0;
        while (sent < n) {
            const ssize_t r = ::send(fd_.get(), p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!pollUntil(fd_.get(), POLLOUT, deadline)) lost(fmt::format("sending to the {} timed out", service_));
            } else {
                lost(fmt::format("sending to the {} failed: [Errno {}] {}", service_, errno, std::strerror(errno)));
            }
        }
    }

    // The message last read leaves the buffer.
    void dropConsumed() {
        rx_.dropFront(consumed_);
        consumed_ = 0;
        rx_.trim();
    }

    // Reads what has come, straight into the buffer, with room for at least
    // `missing` more bytes (the rest of the message being read).
    void readSome(Clock::time_point deadline, std::size_t missing = 0) {
        if (!fd_.valid()) throw ConnectionError(fmt::format("the connection to the {} is closed", service_));
        if (!pollUntil(fd_.get(), POLLIN, deadline)) lost(fmt::format("the {} did not answer in time", service_));
        const std::size_t room = std::max<std::size_t>(missing, 65536);
        const ssize_t r = ::recv(fd_.get(), rx_.room(room), room, MSG_DONTWAIT);
        if (r > 0) {
            rx_.commit(static_cast<std::size_t>(r));
        } else if (r == 0) {
            lost(fmt::format("the {} closed the connection", service_));
        } else if (errno != EAGAIN && errno != EINTR) {
            lost(fmt::format("reading from the {} failed: [Errno {}] {}", service_, errno, std::strerror(errno)));
        }
    }

    ManagerMessage readManager(Clock::time_point deadline) {
        std::span<const std::uint8_t> value;
        return readManager(deadline, value);
    }

    // The next message; a REPLY's `value` points into rx_ until the next
    // read.
    ManagerMessage readManager(Clock::time_point deadline, std::span<const std::uint8_t>& value) {
        dropConsumed();
        // Body bytes of this message hashed so far: a keyed message is
        // checked piece by piece as it comes, so a large reply's check is
        // mostly done when its last byte arrives.
        std::size_t hashed = 0;
        bool hashing = false;
        for (;;) {
            if (rx_.size() >= 4) {
                const auto n = static_cast<std::uint32_t>(codecs::uFromBE(rx_.span().first(4)));
                if (n == 0 || n > PIVRANE_MAX_MESSAGE)
                    fail(fmt::format("the queue manager sent a message of {} bytes (limit {})", n, PIVRANE_MAX_MESSAGE));
                const std::size_t body = recv_tags_ ? (n > TAG_LEN ? n - TAG_LEN : 0) : n;
                if (recv_tags_) {
                    if (!hashing) {
                        recv_tags_->begin();
                        hashing = true;
                    }
                    const std::size_t here = std::min(rx_.size() - 4, body);
                    recv_tags_->add({rx_.data() + 4 + hashed, here - hashed});
                    hashed = here;
                }
                if (rx_.size() >= 4 + std::size_t{n}) {
                    if (recv_tags_ && !recv_tags_->end({rx_.data() + 4 + body, n - body}))
                        fail(fmt::format("message {} from the {} failed its check: it was altered, replayed, "
                                         "reordered or follows a lost one; the connection is closed",
                                         recv_tags_->count() - 1, service_));
                    ManagerMessage m;
                    try {
                        m = decodeManager({rx_.data() + 4, body}, value);
                    } catch (const ValueError& e) {
                        fail(std::string("the queue manager sent a malformed message: ") + e.what());
                    }
                    consumed_ = 4 + std::size_t{n};
                    return m;
                }
                readSome(deadline, 4 + std::size_t{n} - rx_.size());
                continue;
            }
            readSome(deadline, 4 - rx_.size());
        }
    }

    const char* service_;
    std::int64_t port_;
    std::optional<std::string> key_;  // proven at every (re)connection; never logged
    // Tags of the keyed session after the handshake, one counter per
    // direction.
    std::unique_ptr<MessageTags> send_tags_, recv_tags_;
    bool closed_ = false;
    net::Fd fd_;
    InBuffer rx_;
    std::size_t consumed_ = 0;  // bytes of rx_ the last message took
    std::int64_t next_id_ = 1;
    std::atomic<std::uint32_t>* msgids_ = nullptr;
    std::mutex mu_;
};

// The connections to the message-RPC service. A registration keeps the one
// it was made on, and the calls about it go there, until the service is
// done with it (its list came) or it is given up; the "settle" probe
// borrows an idle one. Message ids count across all of them.
class Pivrane::RpcPool {
public:
    explicit RpcPool(std::int64_t port) : port_(port) { idle_.push_back(open()); }

    // An idle connection, or a new one. ConnectionError once closed.
    Connection lease() {
        {
            std::lock_guard lk(mu_);
            if (closed_) throw ConnectionError("the connection to the message-RPC service is closed");
            while (!idle_.empty()) {
                Connection c = std::move(idle_.back());
                idle_.pop_back();
                if (c->usable()) return c;
            }
        }
        return open();
    }
    // A connection whose registration is over, for the next call.
    void giveBack(Connection c) noexcept {
        if (!c) return;
        std::lock_guard lk(mu_);
        if (!closed_ && idle_.size() < kKeepIdle) idle_.push_back(std::move(c));
        else c->close();
    }
    void close() {
        std::vector<Connection> all;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            idle_.clear();
            for (const auto& w : all_)
                if (auto c = w.lock()) all.push_back(std::move(c));
            all_.clear();
        }
        for (const auto& c : all) c->close();
    }

private:
    static constexpr std::size_t kKeepIdle = 4;

    Connection open() {
        auto c = std::make_shared<ServiceConnection>(port_, "message-RPC service", std::nullopt, &msgids_);
        std::lock_guard lk(mu_);
        if (closed_) {
            c->close();
            throw ConnectionError("the connection to the message-RPC service is closed");
        }
        std::erase_if(all_, [](const std::weak_ptr<ServiceConnection>& w) { return w.expired(); });
        all_.push_back(c);
        return c;
    }

    std::int64_t port_;
    std::atomic<std::uint32_t> msgids_{0};
    std::mutex mu_;
    bool closed_ = false;
    std::vector<Connection> idle_;
    std::vector<std::weak_ptr<ServiceConnection>> all_;
};

Pivrane::Pivrane(Bytes dst_mac, std::string interface_name, const Options& options, const OspelSystem& sys)
    : Halvick(std::move(dst_mac), std::move(interface_name), options, "Pivrane", sys), dst_b(dst) {
    const auto& s = platform::config().services;
    if (!s.pivrane_authkey || s.pivrane_authkey->empty())
        throw ValueError("no key for the queue manager: set services.pivrane_authkey");
    const std::int64_t manager_port = s.pivrane_manager_port.value_or(PIVRANE_MANAGER_PORT);
    const std::int64_t rpc_port = s.pivrane_rpc_port.value_or(PIVRANE_RPC_PORT);

    send_conn_ = std::make_unique<ServiceConnection>(manager_port, "queue manager", *s.pivrane_authkey);
    auto handle = [](const std::optional<Bytes>& v, const char* what) {
        if (!v) throw ConnectionError(fmt::format("queue manager {} gave nothing", what));
        auto oh = unpackAll(*v);
        try {
            return asInt(oh.get(), "a queue handle");
        } catch (const ValueError& e) {
            throw ConnectionError(fmt::format("queue manager {}: {}", what, e.what()));
        }
    };
    msg_queue_ = handle(send_conn_->call(
                            "login",
                            [&](msgpack::packer<msgpack::sbuffer>& pk) {
                                pk.pack_bin(static_cast<std::uint32_t>(dst_b.size()));
                                pk.pack_bin_body(reinterpret_cast<const char*>(dst_b.data()), dst_b.size());
                            },
                            1, after(kCallTime)),
                        "login");
    send_queue_ = handle(send_conn_->call("get_send_queue", nullptr, 0, after(kCallTime)), "get_send_queue");
    // Takes from the message queue block; they get a connection of their
    // own so that sends never wait behind them.
    recv_conn_ = std::make_unique<ServiceConnection>(manager_port, "queue manager", *s.pivrane_authkey);
    rpc_ = std::make_unique<RpcPool>(rpc_port);
}

Pivrane::~Pivrane() = default;

bool Pivrane::contextExit() {
    // Waits in progress end within a slice of their take; new receives
    // fail on the closed message-RPC client.
    closed_ = true;
    rpc_->close();
    return true;
}

void Pivrane::send(std::span<const std::uint8_t> payload, const Options& extra) {
    send(payload, extra.getInt("total", 1, "total must be an integer"));
}

void Pivrane::send(std::span<const std::uint8_t> payload, std::int64_t total) {
    if (payload.empty()) return;
    if (total != 1) throw ValueError(fmt::format("total must be 1, not {}: a frame would wait in the cache unsent", total));
    if (payload.size() > kMaxPayload)
        throw OverflowError(fmt::format("a payload of {} bytes does not fit a frame: its 16-bit length field carries at most {} bytes",
                                        payload.size(), kMaxPayload));
    const FrameHeader header = frameHeader(dst, src, payload.size());
    Bytes frame;
    frame.reserve(header.size() + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    send_base(frame, true);
}

void Pivrane::send_base(std::span<const std::uint8_t> frame, bool flush_tag) {
    std::lock_guard lk(send_mu_);
    send_cache_.emplace_back(frame.begin(), frame.end());
    if (!flush_tag) return;
    std::vector<Bytes> list;
    list.swap(send_cache_);
    send_conn_->call(
        "put",
        [&](msgpack::packer<msgpack::sbuffer>& pk) {
            pk.pack(send_queue_);
            pk.pack_array(static_cast<std::uint32_t>(list.size()));
            for (const auto& f : list) {
                pk.pack_bin(static_cast<std::uint32_t>(f.size()));
                pk.pack_bin_body(reinterpret_cast<const char*>(f.data()), f.size());
            }
        },
        2, after(kCallTime));
}

// A receive registered with the message-RPC service.
//
// A batch receive (arm(), the receive calls) makes one "recv" request: the
// service gathers until the batch is full or its time-out passes without a
// new payload, so a batch that keeps coming keeps the request going. A wait
// takes that request's list; a later wait asks again for what the batch
// still lacks. An armed receive registers before its time-out is known
// (nil) and settles it at the service when it waits ("settle"), so that its
// silence clock starts with the wait; a service that does not take
// "settle" gets the member time-out at registration instead. An extensible
// receive (arm_extensible()) asks the service to hold its request after
// the list, with up to `spare` frames that come meanwhile, and resumes that
// request for what the batch lacks after an extension ("extend"), so those
// frames are its own; when the service no longer holds it, or refuses, it
// asks afresh as a batch receive does.
//
// A listening receive (listen()) makes "listen" requests, which end a fixed
// time after they were made, so that a watch waiting in slices sees what
// came within about a request's time however steadily reports stream in;
// see keepListening(). A service that does not take "listen" is asked with
// a "recv" of one payload and no time-out per report, two at a time, so
// that a report that comes while the list of one is on its way is the
// next one's.
//
// Payloads that a given-up receive's list brought (kept by take()) come
// before the request's own list: a wait that they fill gives its request
// up.
//
// A request that was not answered when the receive ends (given up, failed,
// cancelled or destroyed) is given up at the service (abandon()): left
// registered, it would take the frames meant for the receives made after
// it.
class Pivrane::Armed : public ArmedReceive {
public:
    Armed(Pivrane& p, std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout, bool listening,
          std::optional<std::int64_t> spare, std::optional<Registered> first, bool settling)
        : p_(p),
          type_len_(type_len),
          left_(first ? batch_size : 0),
          timeout_(timeout),
          listening_(listening),
          settling_(settling),
          spare_(spare),
          service_wait_(std::max(0.0, timeout.value_or(3.0))),
          follow_timeout_(timeout ? std::optional<double>(std::max(*timeout, kFollowUpMin)) : std::nullopt),
          follow_wait_(std::max(service_wait_, kFollowUpMin)) {
        if (first) {
            per_report_ = listening && !first->listens;
            holds_ = first->holds;
            if (per_report_) cur_ = Request{std::move(*first), Clock::time_point::max(), kLongest, std::nullopt};
            else cur_ = Request{std::move(*first), after(service_wait_), std::min(service_wait_, kLongest), timeout};
        }
    }
    ~Armed() override {
        drop(cur_, true);
        drop(next_, true);
        drop(held_, true);
    }

    RecvBatch wait(std::optional<double> timeout) override {
        if (listening_) {
            const double seconds = timeout ? std::max(0.0, *timeout) : service_wait_ + PIVRANE_LOCAL_WAIT;
            const bool again = std::exchange(waited_, true);
            return collect(seconds, again || per_report_);
        }
        if (settling_) {
            // The service gathers under this wait's time-out (none: without
            // limit), and this side waits as a batch receive with it does.
            std::optional<double> service;
            if (timeout) service = std::isnan(*timeout) ? 0.0 : std::max(0.0, *timeout);
            std::optional<double> seconds;
            if (service) seconds = batchBound(*service, left_);
            return gather(seconds, false, service);
        }
        // A service that cannot be told the wait's time-out gathers under
        // the member one. A silence of `timeout` before each payload can add
        // up to that much per payload still awaited. None: the service's own
        // time-out, and the margin it needs to deliver; without one there is
        // no limit.
        std::optional<double> seconds;
        if (timeout) seconds = std::max(0.0, *timeout) * static_cast<double>(std::max<std::int64_t>(left_, 1));
        else if (timeout_) seconds = batchBound(*timeout_, left_);
        return gather(seconds, false, timeout_);
    }
    void cancel() override { cancelled_ = true; }
    // The next wait resumes the held request for what the batch lacks, or
    // asks the service again.
    void extend(std::int64_t more) override {
        if (more > 0) left_ = more > INT64_MAX - left_ ? INT64_MAX : left_ + more;
    }

    // One wait of at most `seconds` (none: no limit) for the batch; with
    // `swallow`, a failing take counts as a time-out.
    RecvBatch waitFor(std::optional<double> seconds, bool swallow) { return gather(seconds, swallow, timeout_); }

    // The longest a batch of `batch_size` with a silence time-out of
    // `timeout` can take at the service, plus the local margin.
    static double batchBound(double timeout, std::int64_t batch_size) {
        return std::max(0.0, timeout) * static_cast<double>(std::max<std::int64_t>(batch_size, 1)) + PIVRANE_LOCAL_WAIT;
    }

private:
    // Follow-up requests gather at least this long, so that a short member
    // time-out does not turn listening into a stream of registrations.
    static constexpr double kFollowUpMin = 0.5;
    // Times past this (an endless time-out) count as this, as in after().
    static constexpr double kLongest = 1e9;

    struct Request {
        Registered reg;
        Clock::time_point ends;  // listening: when the service gives its list at the latest
        double seconds = 0;      // listening: its time at the service
        std::optional<double> heard;  // the time-out the service gathers under
    };

    // One wait of at most `seconds` (none: no limit) for the list of the
    // current request, which gathers at the service under `service`: a
    // new request is registered with it, one registered or resumed with
    // another is settled to it first (when settling_).
    RecvBatch gather(std::optional<double> seconds, bool swallow, std::optional<double> service) {
        RecvBatch out;
        if (left_ <= 0 || cancelled_) return out;
        if (!cur_ && held_) {
            // A failed connection leaves it held: the destructor gives it up.
            if (p_.resume(held_->reg, type_len_, left_)) cur_ = std::move(held_);
            held_.reset();
        }
        if (!cur_) {
            cur_ = Request{p_.request(false, type_len_, left_, service, spare_), {}, 0, service};
            holds_ = cur_->reg.holds;
        } else if (settling_ && cur_->heard != service) {
            // A request whose list came first keeps what it had: settled
            // again when an extension resumes it.
            if (p_.settle(cur_->reg, service)) cur_->heard = service;
        }
        const auto end = seconds ? after(*seconds) : Clock::time_point::max();
        std::string why;
        for (;;) {
            bool own = true;
            std::optional<PayloadList> list;
            try {
                list = p_.take(cur_->reg.id, type_len_, left_, end, cancelled_, why, own);
            } catch (const Error& e) {
                if (!swallow) throw;
                why = e.what();
            }
            if (!list) break;
            append(out, std::move(*list));
            if (own) {
                // The service keeps a request that holds: it is resumed, or
                // given up, later.
                if (holds_) {
                    p_.forget(cur_->reg.id);
                    held_ = std::exchange(cur_, std::nullopt);
                } else {
                    drop(cur_, false);
                }
                return out;
            }
            // Payloads of a given-up receive filled the batch: this request
            // still gathers at the service, for nobody.
            if (left_ <= 0) {
                drop(cur_, true);
                return out;
            }
        }
        if (!cancelled_ && !p_.closed_ && !quiet_)
            p_.logger->error(p_.withPeer(fmt::format("Recv packet timeout in {}s, because of {}",
                                                     secondsText(seconds.value_or(0)), why)));
        return out;
    }

    RecvBatch collect(double seconds, bool listen_on) {
        const auto end = after(seconds);
        RecvBatch out;
        std::string why;
        bool timed_out = false;
        while (left_ > 0 && !cancelled_) {
            if (listen_on) keepListening();
            if (!cur_) break;
            auto until = end;
            if (listen_on && !per_report_) {
                until = std::min(until, overdueAt(*cur_));
                if (!next_) until = std::min(until, followUpAt(*cur_));
            }
            bool own = true;
            auto list = p_.take(cur_->reg.id, type_len_, left_, until, cancelled_, why, own);
            if (list) {
                append(out, std::move(*list));
                if (own) {
                    retire(false);
                    if (left_ <= 0) drop(cur_, true);
                }
                if (!listen_on || out.count > 0) return out;
                continue;
            }
            if (p_.closed_) break;
            if (Clock::now() >= end) {
                timed_out = true;
                break;
            }
        }
        if (timed_out && !cancelled_ && !quiet_)
            p_.logger->error(
                p_.withPeer(fmt::format("Recv packet timeout in {}s, because of {}", secondsText(seconds), why)));
        return out;
    }

    // Before the current request ends, the next is registered; a current
    // request whose list is long overdue is given up. Per report, the next
    // is registered at once.
    void keepListening() {
        if (cur_ && !per_report_ && Clock::now() >= overdueAt(*cur_)) {
            p_.logger->error(fmt::format("Receive request {} brought no list in {}s after its end; listening on",
                                         cur_->reg.id, secondsText(PIVRANE_LOCAL_WAIT)));
            retire(true);
        }
        if (!cur_) cur_ = followUp();
        if (!next_ && (per_report_ || Clock::now() >= followUpAt(*cur_))) next_ = followUp();
    }

    Request followUp() {
        if (per_report_) return Request{p_.request(false, type_len_, 1, std::nullopt), Clock::time_point::max(), kLongest, {}};
        Registered r = p_.request(true, type_len_, left_, follow_timeout_);
        if (!r.listens) {
            per_report_ = true;
            return Request{std::move(r), Clock::time_point::max(), kLongest, {}};
        }
        return Request{std::move(r), after(follow_wait_), std::min(follow_wait_, kLongest), follow_timeout_};
    }
    static Clock::time_point followUpAt(const Request& r) {
        return r.ends - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.seconds / 2));
    }
    static Clock::time_point overdueAt(const Request& r) {
        return r.ends + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(PIVRANE_LOCAL_WAIT));
    }

    // Keeps what the batch still lacks; what a list brings beyond it (two
    // overlapping requests both asked for the rest) is kept for the next
    // receive of the type.
    void append(RecvBatch& out, PayloadList&& list) {
        if (out.count == 0 && static_cast<std::int64_t>(list.size()) <= left_) {
            // The common case, a whole list for an empty batch: it becomes
            // the batch.
            out.count = static_cast<std::int64_t>(list.size());
            left_ -= out.count;
            out.payloads = std::move(list);
            return;
        }
        std::size_t i = 0;
        for (; i < list.size() && left_ > 0; ++i) {
            out.payloads.push_back(list[i]);
            ++out.count;
            --left_;
        }
        if (i < list.size()) p_.keepForLater(type_len_, list, i);
    }
    // The current request is done (its list came) or given up; the next
    // takes its place.
    void retire(bool give_up) {
        drop(cur_, give_up);
        cur_ = std::exchange(next_, std::nullopt);
    }
    void drop(std::optional<Request>& r, bool give_up) noexcept {
        if (!r) return;
        if (give_up) {
            p_.abandon(r->reg);
        } else {
            p_.forget(r->reg.id);
            p_.finished(r->reg);
        }
        r.reset();
    }

    Pivrane& p_;
    std::int64_t type_len_;
    std::int64_t left_;
    std::optional<double> timeout_;  // what the service hears for a batch request
    bool listening_;
    bool settling_;                      // each wait tells the service its time-out
    std::optional<std::int64_t> spare_;  // what an extensible receive asks the service to hold
    bool holds_ = false;                 // the service keeps cur_ after its list
    bool per_report_ = false;            // listening with a "recv" of one payload per report
    std::optional<Request> held_;        // a request the service holds since its list came
    double service_wait_;
    std::optional<double> follow_timeout_;
    double follow_wait_;
    std::optional<Request> cur_, next_;
    bool waited_ = false;
    std::atomic<bool> cancelled_{false};
};

Pivrane::Registered Pivrane::request(bool listening, std::int64_t type_len, std::int64_t batch_size,
                                     std::optional<double> timeout, std::optional<std::int64_t> spare) {
    // The service may put the list before its answer is read here, and
    // another receive on this object may take it meanwhile: while the
    // answer is outstanding, lists of unknown requests are kept.
    {
        std::lock_guard lk(live_mu_);
        ++registering_;
    }
    Registered r;
    try {
        r.conn = rpc_->lease();
        auto ask = [&](const char* method, std::int64_t batch, std::optional<double> t,
                       std::optional<std::int64_t> with) {
            return r.conn->rpc(method, [&](std::uint32_t msgid) {
                return encodeRecvRequest(msgid, dst_b, type_len, batch, t, method, with);
            });
        };
        // An optional form first, while the service may take it; when it is
        // refused, the plain "recv". When that fails as well, the refusal
        // was about something else: that failure is raised, and the
        // optional form is asked again next time.
        auto optionalFirst = [&](Optional call, const auto& form, const auto& plain) {
            std::string why;
            try {
                r.id = form();
                answered(call);
                return true;
            } catch (const NoResult& e) {
                if (knownToTake(call)) throw;
                why = e.what();
            }
            // A refusal by closing leaves the connection closed: the plain
            // form goes on another.
            if (!r.conn->usable()) r.conn = rpc_->lease();
            r.id = plain();
            refused(call, why);
            return false;
        };
        // Per report, as the service's own "recv" gathers: one payload, no
        // time limit.
        auto perReport = [&] { return ask("recv", 1, std::nullopt, std::nullopt); };
        if (listening && mayAsk(kListen)) {
            r.listens = optionalFirst(kListen, [&] { return ask("listen", batch_size, timeout, std::nullopt); }, perReport);
        } else if (listening) {
            r.id = perReport();
        } else if (spare && mayAsk(kSpare) && mayAsk(kExtend)) {
            r.holds = optionalFirst(kSpare, [&] { return ask("recv", batch_size, timeout, spare); },
                                    [&] { return ask("recv", batch_size, timeout, std::nullopt); });
        } else {
            r.id = ask("recv", batch_size, timeout, std::nullopt);
        }
    } catch (...) {
        // Nothing of it is registered where the call was refused; where its
        // answer was lost, the closed connection takes the registration with it.
        if (r.conn) r.conn->close();
        std::lock_guard lk(live_mu_);
        registered(std::nullopt, type_len);
        throw;
    }
    std::lock_guard lk(live_mu_);
    registered(r.id, type_len);
    return r;
}

void Pivrane::registered(std::optional<std::int64_t> id, std::int64_t type_len) {
    --registering_;
    if (id) {
        live_[*id] = type_len;
        if (const auto it = unclaimed_.find(*id); it != unclaimed_.end()) {
            stash_[*id] = std::move(it->second);
            unclaimed_.erase(it);
        }
    }
    if (registering_ > 0) return;
    for (const auto& kept : unclaimed_)
        logger->debug(fmt::format("Dropped the late list of receive request {}", kept.first));
    unclaimed_.clear();
}

void Pivrane::answered(Optional call) noexcept {
    Takes unknown = Takes::Unknown;
    takes_[call].compare_exchange_strong(unknown, Takes::Yes);
}

void Pivrane::refused(Optional call, const std::string& why) {
    // What the transport does without each call; `spare` and "extend" make
    // one note between them.
    static constexpr std::array<const char*, kOptionalCalls> kWithout{
        "takes no open-ended receive ({}): the overflow watch asks with a receive per report",
        "holds no frames between receives ({}): an extended receive asks afresh",
        "holds no frames between receives ({}): an extended receive asks afresh",
        "takes no time-out at the wait ({}): armed receives are registered with the transport's time-out",
        "takes no withdrawal ({}): a receive that gives up closes its connection, and a list still put for it "
        "goes to the next receive of its type",
    };
    if (takes_[call].exchange(Takes::No) == Takes::No) return;
    if ((call == kSpare || call == kExtend) && holding_noted_.exchange(true)) return;
    logger->info(fmt::format("The message-RPC service {}", fmt::format(fmt::runtime(kWithout[call]), why)));
}

bool Pivrane::settles() {
    if (takes_[kSettle] != Takes::Unknown) return knownToTake(kSettle);
    Connection conn = rpc_->lease();
    try {
        // No receive has id 0: a service that knows the call answers 0 and
        // changes nothing.
        conn->rpc("settle", [&](std::uint32_t msgid) { return encodeSettleRequest(msgid, 0, std::nullopt); });
    } catch (const NoResult& e) {
        rpc_->giveBack(std::move(conn));
        refused(kSettle, e.what());
        return false;
    }
    rpc_->giveBack(std::move(conn));
    answered(kSettle);
    return knownToTake(kSettle);
}

bool Pivrane::settle(Registered& r, std::optional<double> timeout) {
    try {
        return r.conn->rpc("settle", [&](std::uint32_t msgid) { return encodeSettleRequest(msgid, r.id, timeout); }) == 1;
    } catch (const RefusedCall& e) {
        // The wait goes on under its own bound; later armed receives are
        // registered with the member time-out.
        refused(kSettle, e.what());
        return true;
    }
}

bool Pivrane::resume(Registered& r, std::int64_t type_len, std::int64_t more) {
    // Live before the call: the service may put the list at once, and
    // another receive's take must keep it rather than drop it as late.
    {
        std::lock_guard lk(live_mu_);
        live_[r.id] = type_len;
    }
    std::string why;
    try {
        const bool holding =
            r.conn->rpc("extend", [&](std::uint32_t msgid) { return encodeExtendRequest(msgid, r.id, more); }) == 1;
        answered(kExtend);
        if (holding) return true;
        // It holds no longer: nothing of it is left at the service.
        forget(r.id);
        finished(r);
        return false;
    } catch (const NoResult& e) {
        if (knownToTake(kExtend)) {
            forget(r.id);
            throw;
        }
        why = e.what();
    } catch (...) {
        forget(r.id);
        throw;
    }
    forget(r.id);
    refused(kExtend, why);
    abandon(r);
    return false;
}

void Pivrane::finished(Registered& r) noexcept { rpc_->giveBack(std::exchange(r.conn, nullptr)); }

void Pivrane::abandon(Registered& r) noexcept {
    Connection conn = std::exchange(r.conn, nullptr);
    if (!conn) return;
    try {
        {
            // Whatever list the service still puts for it holds frames the
            // board sent: they go to the next receive of the type.
            std::lock_guard lk(live_mu_);
            if (const auto it = live_.find(r.id); it != live_.end()) {
                const std::int64_t type_len = it->second;
                live_.erase(it);
                if (const auto s = stash_.find(r.id); s != stash_.end()) {
                    keepLocked(type_len, s->second);
                    stash_.erase(s);
                }
                abandoned_[r.id] = type_len;
                while (abandoned_.size() > kMaxAbandoned) abandoned_.erase(abandoned_.begin());
            }
        }
        if (!closed_ && mayAsk(kWithdraw)) {
            std::string failure;
            try {
                const bool was = conn->rpc("withdraw", [&](std::uint32_t msgid) {
                    return encodeWithdrawRequest(msgid, r.id);
                }) == 1;
                answered(kWithdraw);
                if (was) {
                    std::lock_guard lk(live_mu_);
                    abandoned_.erase(r.id);
                }
                rpc_->giveBack(std::move(conn));
                return;
            } catch (const NoResult& e) {
                if (knownToTake(kWithdraw)) failure = e.what();
                else refused(kWithdraw, e.what());
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty())
                logger->warning(fmt::format("Could not withdraw receive request {}: {}; its connection is closed",
                                            r.id, failure));
        }
    } catch (...) {
    }
    // The service drops what was registered on a connection that closes.
    conn->close();
}

std::unique_ptr<Pivrane::Armed> Pivrane::register_(std::int64_t type_len, std::int64_t batch_size,
                                                   std::optional<double> timeout, bool listening, bool extensible,
                                                   bool armed) {
    packetType(type_len);  // OverflowError outside 0-65535
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    // What comes between a full batch and its extension: at most another
    // batch.
    std::optional<std::int64_t> spare;
    if (extensible && batch_size >= 1) spare = batch_size;
    // An armed receive's time-out is its wait's: it is registered without
    // one, and the wait settles it, where the service takes that.
    const bool settling = armed && batch_size >= 1 && settles();
    if (settling) timeout = std::nullopt;
    std::optional<Registered> first;
    if (batch_size >= 1) first = request(listening, type_len, batch_size, timeout, spare);
    return std::make_unique<Armed>(*this, type_len, batch_size, timeout, listening, spare, std::move(first), settling);
}

std::unique_ptr<ArmedReceive> Pivrane::arm(std::int64_t type_len, std::int64_t batch_size) {
    return register_(type_len, batch_size, timeout, false, false, true);
}

std::unique_ptr<ArmedReceive> Pivrane::arm_extensible(std::int64_t type_len, std::int64_t batch_size) {
    return register_(type_len, batch_size, timeout, false, true, true);
}

std::unique_ptr<ArmedReceive> Pivrane::listen(std::int64_t type_len, std::int64_t /*hold*/) {
    auto armed = register_(type_len, kListenBatch, timeout, true);
    armed->setQuiet(true);
    return armed;
}

void Pivrane::forget(std::int64_t request) {
    std::lock_guard lk(live_mu_);
    live_.erase(request);
    stash_.erase(request);
}

void Pivrane::keepForLater(std::int64_t type_len, const PayloadList& payloads, std::size_t from) {
    std::lock_guard lk(live_mu_);
    keepLocked(type_len, payloads, from);
}

void Pivrane::keepLocked(std::int64_t type_len, const PayloadList& payloads, std::size_t from) {
    auto& kept = backlog_[type_len];
    for (std::size_t i = from; i < payloads.size(); ++i) {
        const auto p = payloads[i];
        kept.emplace_back(p.begin(), p.end());
        backlog_bytes_ += p.size();
    }
    // Bounded like a socket's buffer: the oldest go first.
    std::size_t dropped = 0;
    while (!kept.empty() && (kept.size() > kMaxKept || backlog_bytes_ > kMaxKeptBytes)) {
        backlog_bytes_ -= kept.front().size();
        kept.pop_front();
        ++dropped;
    }
    if (dropped > 0)
        logger->debug(fmt::format("Dropped {} payloads of packet type {} that no receive took", dropped, type_len));
    if (kept.empty()) backlog_.erase(type_len);
}

std::optional<PayloadList> Pivrane::take(std::int64_t request, std::int64_t type_len, std::int64_t room,
                                         Clock::time_point deadline, const std::atomic<bool>& cancel, std::string& why,
                                         bool& own) {
    auto stashed = [&]() -> std::optional<PayloadList> {
        std::lock_guard lk(live_mu_);
        if (const auto kept = backlog_.find(type_len); kept != backlog_.end() && room > 0) {
            PayloadList out;
            auto& q = kept->second;
            while (!q.empty() && static_cast<std::int64_t>(out.size()) < room) {
                out.push_back(q.front());
                backlog_bytes_ -= q.front().size();
                q.pop_front();
            }
            if (q.empty()) backlog_.erase(kept);
            own = false;
            return out;
        }
        auto it = stash_.find(request);
        if (it == stash_.end()) return std::nullopt;
        auto list = std::move(it->second);
        stash_.erase(it);
        own = true;
        return list;
    };
    why = "no list on the message queue";
    for (;;) {
        if (auto s = stashed()) return s;
        if (cancel) {
            why = "the receive was cancelled";
            return std::nullopt;
        }
        if (closed_) {
            why = "the transport was closed";
            return std::nullopt;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        {
            std::unique_lock lk(turn_mu_);
            if (!turn_cv_.wait_until(lk, std::min(deadline, after(kTakeSlice)), [&] { return !turn_taken_; }))
                continue;
            turn_taken_ = true;
        }
        struct Turn {
            Pivrane& p;
            ~Turn() {
                {
                    std::lock_guard lk(p.turn_mu_);
                    p.turn_taken_ = false;
                }
                p.turn_cv_.notify_one();
            }
        } turn{*this};
        if (auto s = stashed()) return s;
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        const double slice = std::min(left, kTakeSlice);
        QueueItem list;
        const auto item = recv_conn_->call(
            "get",
            [&](msgpack::packer<msgpack::sbuffer>& pk) {
                pk.pack(msg_queue_);
                pk.pack(slice);
            },
            2, after(slice + kCallTime),
            [&](std::span<const std::uint8_t> value) {
                try {
                    list = decodeQueueItem(value);
                } catch (const ValueError& e) {
                    throw ConnectionError(std::string("the message queue held a malformed list: ") + e.what());
                }
            });
        if (!item) continue;
        if (list.request == request) {
            own = true;
            return std::move(list.payloads);
        }
        std::lock_guard live_lk(live_mu_);
        if (live_.count(list.request)) {
            stash_[list.request] = std::move(list.payloads);
        } else if (const auto given_up = abandoned_.find(list.request); given_up != abandoned_.end()) {
            // The list of a receive that gave up: its payloads are frames
            // the board sent, which the next receive of the type takes.
            const std::int64_t type = given_up->second;
            abandoned_.erase(given_up);
            if (list.payloads.empty()) {
                logger->debug(fmt::format("Dropped the late list of receive request {}", list.request));
            } else {
                logger->debug(fmt::format("Kept the late list of receive request {} for the next receive of its type",
                                          list.request));
                keepLocked(type, list.payloads);
            }
        } else if (registering_ > 0) {
            // Perhaps the list of a registration not answered yet. A few are
            // kept; beyond them the oldest request's goes.
            if (unclaimed_.size() >= kMaxUnclaimed) {
                logger->debug(fmt::format("Dropped the late list of receive request {}", unclaimed_.begin()->first));
                unclaimed_.erase(unclaimed_.begin());
            }
            unclaimed_[list.request] = std::move(list.payloads);
        } else {
            logger->debug(fmt::format("Dropped the late list of receive request {}", list.request));
        }
    }
}

RecvBatch Pivrane::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout) {
    // The service hears `timeout` as given (none: nil, no limit there); this
    // side waits as long as that silence time-out can keep a batch of this
    // size going, plus 3 s, and without limit when none is given.
    auto armed = register_(type_len, batch_size, timeout, false);
    std::optional<double> seconds;
    if (timeout) seconds = Armed::batchBound(*timeout, batch_size);
    return armed->waitFor(seconds, false);
}

std::optional<Bytes> Pivrane::recv_by_type(std::int64_t type_len, std::optional<double> timeout) {
    auto b = recv_batch_by_type(type_len, 1, timeout);
    if (b.count == 0) return std::nullopt;
    const auto first = b.payloads.front();
    return Bytes(first.begin(), first.end());
}

RecvBatch Pivrane::recv_send(std::span<const std::uint8_t> payload, std::int64_t type_len, std::int64_t batch_size,
                             std::optional<double> timeout, std::int64_t total) {
    auto armed = register_(type_len, batch_size, timeout, false);
    send(payload, total);
    return armed->waitFor(PIVRANE_LOCAL_WAIT, true);
}

}  // namespace ferrask::infrastructure
