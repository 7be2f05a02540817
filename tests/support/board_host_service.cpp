/*
 * Plays the service end of a remote-object session over TCP. session() greets the client, checks
 * the key when one is set, then loops: read a frame, decode it into a HostRequest, record it, and
 * send the reply that the script or the built-in attributes give. Messages are sealed only once
 * the key check has passed, so the greeting and the handshake go out plain. Requests, object names
 * and the script are shared between sessions and tests under mu_; cv_ wakes waitFor() after each
 * record.
 */
#include "support/board_host_service.hpp"

#include <cstring>

#include <fmt/format.h>

#include "support/sealed_session.hpp"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace ferrask::testsupport {

namespace {

// Upper bound on the length prefix, tested before the body is sized, so a garbled prefix ends the
// session instead of asking for up to 4 GiB.
constexpr std::uint32_t kMaxRequest = 64u << 20;

std::string hex(const char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", static_cast<unsigned char>(p[i]));
    return s;
}

// Declared ahead because renderItems() and renderExt() call back into it for nested values.
std::string render(const msgpack::object& o);

// Reads the array member of the union directly, so the caller must have checked that the object is
// an ARRAY. An empty array gives an empty string.
std::string renderItems(const msgpack::object& arr) {
    std::string s;
    for (std::uint32_t i = 0; i < arr.via.array.size; ++i) {
        if (i) s += ", ";
        s += render(arr.via.array.ptr[i]);
    }
    return s;
}

// A type or size that matches none of the forms below falls through to the plain ext text at the
// end, so an unexpected extension is still recorded.
std::string renderExt(const msgpack::object& o) {
    const auto type = o.via.ext.type();
    const char* data = o.via.ext.data();
    const std::size_t n = o.via.ext.size;
    // The payload is the real part followed by the imaginary part; memcpy is used because the
    // bytes in a message need not be aligned for a double.
    if (type == 3 && n == 16) {
        double re, im;
        std::memcpy(&re, data, 8);  // little-endian host
        std::memcpy(&im, data + 8, 8);
        return fmt::format("c({},{})", re, im);
    }
    // These payloads are MessagePack themselves. The handle owns what `a` refers to, so the text
    // must be built before this block ends.
    if (type == 4 || type == 5 || type == 1) {
        msgpack::object_handle inner = msgpack::unpack(data, n);
        const auto& a = inner.get();
        if (a.type != msgpack::type::ARRAY) return fmt::format("ext{}", type);
        if (type == 4) return "(" + renderItems(a) + ")";
        if (type == 5) return "set{" + renderItems(a) + "}";
        // Only the first two elements are rendered; the third is left out, so arrays that differ
        // only there give the same text. The raw arguments keep the difference.
        if (a.via.array.size == 3) return "nd" + render(a.via.array.ptr[0]) + render(a.via.array.ptr[1]);
    }
    if (type == 2 && n == 8) {
        std::uint64_t id = 0;
        // The id is big-endian: payload bytes ending in 01 02, with zeros before them, give 258.
        for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(data[i]);
        return fmt::format("ref{}", id);
    }
    return fmt::format("ext{}", type);
}

std::string render(const msgpack::object& o) {
    switch (o.type) {
    case msgpack::type::NIL:
        return "nil";
    case msgpack::type::BOOLEAN:
        return o.via.boolean ? "true" : "false";
    case msgpack::type::POSITIVE_INTEGER:
        return std::to_string(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
        return std::to_string(o.via.i64);
    // msgpack-c stores both widths in f64 when it unpacks, so one member serves both cases.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
        return fmt::format("{}", o.via.f64);
    case msgpack::type::STR:
        return "'" + std::string(o.via.str.ptr, o.via.str.size) + "'";
    case msgpack::type::BIN:
        return "b" + hex(o.via.bin.ptr, o.via.bin.size);
    case msgpack::type::ARRAY:
        return "[" + renderItems(o) + "]";
    case msgpack::type::MAP: {
        std::string s = "{";
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            if (i) s += ", ";
            s += render(o.via.map.ptr[i].key) + ": " + render(o.via.map.ptr[i].val);
        }
        return s + "}";
    }
    case msgpack::type::EXT:
        return renderExt(o);
    }
    return "?";
}

// Encodes the object again instead of cutting it out of the message, so the bytes are msgpack-c's
// own choice of encoding and may differ from what the client sent for the same value.
HostBytes packedOf(const msgpack::object& o) {
    msgpack::sbuffer b;
    msgpack::pack(b, o);
    return HostBytes(b.data(), b.data() + b.size());
}

// HMAC-SHA256 over the label, then ns, then nc. The order is part of the protocol, and the label
// keeps the client's proof and the service's proof different although key and nonces are the same.
HostBytes hmacOf(const std::string& key, const std::string& label, const HostBytes& ns, const HostBytes& nc) {
    HostBytes msg(label.begin(), label.end());
    msg.insert(msg.end(), ns.begin(), ns.end());
    msg.insert(msg.end(), nc.begin(), nc.end());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
    return HostBytes(out, out + len);
}

// Any other type gives an empty result, which then fails the size comparison of the key check
// instead of needing an error path of its own.
HostBytes binOf(const msgpack::object& o) {
    if (o.type != msgpack::type::BIN) return {};
    return HostBytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size);
}

}  // namespace

HostBytes hostPack(const std::function<void(HostPacker&)>& fill) {
    msgpack::sbuffer b;
    HostPacker pk(b);
    fill(pk);
    return HostBytes(b.data(), b.data() + b.size());
}

HostBytes hostFrame(const HostBytes& body) {
    // Sized once and filled: inserting after a 4-byte start trips a false
    // bounds warning of some optimisers.
    HostBytes out(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 300 bytes gets the prefix 00 00 01 2C.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The kind stays at its default, Value; only the packed form is replaced.
HostReply HostReply::value(const std::function<void(HostPacker&)>& fill) {
    HostReply r;
    r.packed = hostPack(fill);
    return r;
}

HostReply HostReply::error(std::string kind, std::string text) {
    HostReply r;
    r.kind = Kind::Error;
    r.error_kind = std::move(kind);
    r.error_text = std::move(text);
    return r;
}

HostReply HostReply::silent() {
    HostReply r;
    r.kind = Kind::Silent;
    return r;
}

HostReply HostReply::rawBytes(HostBytes bytes) {
    HostReply r;
    r.kind = Kind::Raw;
    r.raw = std::move(bytes);
    return r;
}

HostReply HostReply::close() {
    HostReply r;
    r.kind = Kind::Close;
    return r;
}

// The server is created in the body, when the other members already exist, because its handler
// uses them through `this` as soon as a client connects.
BoardHostService::BoardHostService(Settings settings) : settings_(std::move(settings)) {
    server_ = std::make_unique<TcpService>(settings_.ip, settings_.port, [this](TcpSession& s) { session(s); });
}

// Stops the server while the mutex, the records and the script that session() uses still exist.
BoardHostService::~BoardHostService() { server_->stop(); }

// Takes effect with the next call that is answered; a script already running goes on as the copy
// that answer() took.
void BoardHostService::setScript(Script script) {
    std::lock_guard lk(mu_);
    settings_.script = std::move(script);
}

std::vector<HostRequest> BoardHostService::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

// Filters the copy from requests(), so mu_ is not held here. Calls through a remote object carry
// the combined name: attribute "load" of a "waveforms" object is found as "waveforms.load".
std::vector<HostRequest> BoardHostService::calls(const std::string& name) {
    std::vector<HostRequest> out;
    for (auto& r : requests())
        if (r.op == "CALL" && r.name == name) out.push_back(r);
    return out;
}

// Counts over all requests recorded so far, not just new ones, so a request that came before the
// wait counts too. `pred` runs with mu_ held and must not call requests() or calls(), which lock
// it again.
bool BoardHostService::waitFor(std::size_t n, const std::function<bool(const HostRequest&)>& pred,
                               std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        std::size_t k = 0;
        for (const auto& r : requests_) k += pred(r) ? 1 : 0;
        return k >= n;
    });
}

// The script is copied under the lock but run outside it, so it may take its time or call
// requests() and setScript() without a deadlock.
HostReply BoardHostService::answer(const HostRequest& r) {
    Script script;
    {
        std::lock_guard lk(mu_);
        script = settings_.script;
    }
    if (!script) return HostReply::nil();
    return script(r);
}

void BoardHostService::session(TcpSession& s) {
    // Greeting, and the key check when the service has a key; with a key,
    // every later message in both directions carries its tag.
    std::optional<SealedSession> sealed;
    // Looks at `sealed` on each call, so the same lambda sends plain messages during the handshake
    // and sealed ones afterwards.
    auto sendBody = [&](TcpSession& to, const std::function<void(HostPacker&)>& fill) {
        const HostBytes body = hostPack(fill);
        return to.write(hostFrame(sealed ? sealed->seal(body) : body));
    };
    // Stays empty without a key, which turns the greeting's third element into nil. With a key it
    // is fresh random data, so a proof made for one session does not fit another.
    HostBytes ns;
    if (settings_.key) {
        ns.resize(32);
        RAND_bytes(ns.data(), 32);
    }
    if (!sendBody(s, [&](HostPacker& pk) {
            pk.pack_array(3);
            pk.pack(0);
            pk.pack(2);
            if (ns.empty()) {
                pk.pack_nil();
            } else {
                pk.pack_bin(32);
                pk.pack_bin_body(reinterpret_cast<const char*>(ns.data()), 32);
            }
        }))
        return;

    // False means that the session is over: the stream ended, the length was zero or above the
    // limit, or the tag did not match. The callers just return.
    auto readBody = [&](HostBytes& body) {
        std::uint8_t len[4];
        if (!s.readExact(len, 4)) return false;
        const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
        if (n == 0 || n > kMaxRequest) return false;
        body.resize(n);
        if (!s.readExact(body.data(), n)) return false;
        if (!sealed) return true;
        auto opened = sealed->open(body);
        if (!opened) {
            ++refused_messages_;
            sendBody(s, [&](HostPacker& pk) {
                pk.pack_array(4);
                pk.pack(6);
                pk.pack(0);
                pk.pack(std::string("AuthenticationError"));
                pk.pack(fmt::format("message {} from the client failed its check", sealed->received() - 1));
            });
            return false;
        }
        body = std::move(*opened);
        return true;
    };

    HostBytes body;
    if (settings_.key) {
        if (!readBody(body)) return;
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size());
        const auto& m = oh.get();
        // The type and size tests come first because the elements are read straight from the
        // union.
        bool ok = m.type == msgpack::type::ARRAY && m.via.array.size == 3 &&
                  m.via.array.ptr[0].type == msgpack::type::POSITIVE_INTEGER && m.via.array.ptr[0].via.u64 == 1;
        HostBytes proof, nc;
        if (ok) {
            proof = binOf(m.via.array.ptr[1]);
            nc = binOf(m.via.array.ptr[2]);
            const HostBytes want = hmacOf(*settings_.key, "ferrask-rpc client", ns, nc);
            // The sizes are compared first since CRYPTO_memcmp reads want.size() bytes from both
            // sides.
            ok = proof.size() == want.size() && CRYPTO_memcmp(proof.data(), want.data(), want.size()) == 0;
        }
        if (!ok) {
            ++refused_keys_;
            sendBody(s, [](HostPacker& pk) {
                pk.pack_array(4);
                pk.pack(6);
                pk.pack(0);
                pk.pack(std::string("AuthenticationError"));
                pk.pack(std::string("the key does not match"));
            });
            return;
        }
        const HostBytes mine = hmacOf(*settings_.key, "ferrask-rpc service", ns, nc);
        if (!sendBody(s, [&](HostPacker& pk) {
                pk.pack_array(2);
                pk.pack(2);
                pk.pack_bin(static_cast<std::uint32_t>(mine.size()));
                pk.pack_bin_body(reinterpret_cast<const char*>(mine.data()), mine.size());
            }))
            return;
        // Set only after the service's own proof has been sent, so that proof goes out plain; from
        // here sendBody seals and readBody opens.
        sealed.emplace(*settings_.key, "ferrask-rpc", ns, nc);
    }

    while (readBody(body)) {
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size());
        const auto& m = oh.get();
        if (m.type != msgpack::type::ARRAY || m.via.array.size < 2) return;
        const auto* f = m.via.array.ptr;
        const std::uint64_t kind = f[0].via.u64;
        HostRequest r;
        std::uint64_t id = 0;
        // The elements are kind, id, object, name, positional arguments and keyword arguments. A
        // name that is not text leaves r.name empty, which stands for a call of the object itself.
        if (kind == 3 && m.via.array.size == 6) {
            r.op = "CALL";
            id = f[1].via.u64;
            r.object = f[2].via.u64;
            if (f[3].type == msgpack::type::STR) r.name.assign(f[3].via.str.ptr, f[3].via.str.size);
            for (std::uint32_t i = 0; i < f[4].via.array.size; ++i) {
                r.args.push_back(render(f[4].via.array.ptr[i]));
                r.raw_args.push_back(packedOf(f[4].via.array.ptr[i]));
            }
            for (std::uint32_t i = 0; i < f[5].via.map.size; ++i) {
                const auto& kv = f[5].via.map.ptr[i];
                r.kwargs.emplace_back(std::string(kv.key.via.str.ptr, kv.key.via.str.size), render(kv.val));
            }
        } else if (kind == 4 && m.via.array.size == 4) {
            r.op = "GETATTR";
            id = f[1].via.u64;
            r.object = f[2].via.u64;
            r.name.assign(f[3].via.str.ptr, f[3].via.str.size);
        } else if (kind == 7) {
            r.op = "RELEASE";
            r.object = f[1].via.u64;
        } else {
            // An unknown kind, or a known one with the wrong number of elements, ends the session
            // without a reply.
            return;
        }

        std::optional<std::uint64_t> new_object;
        {
            // Naming, registering and recording share one lock, so a test never sees a request
            // with a half-resolved name and two sessions cannot get the same object id.
            std::lock_guard lk(mu_);
            // With object 100 registered as "arrays", an empty name becomes "arrays" and "get"
            // becomes "arrays.get". An id that is not registered keeps the name as sent. Entries
            // stay after a RELEASE, so later calls still resolve.
            if (r.op == "CALL" && r.object != 0) {
                // A call of a remote object is recorded under the object's
                // name, a call of one of its attributes as "object.attribute".
                for (const auto& [oid, oname] : objects_)
                    if (oid == r.object) r.name = r.name.empty() ? oname : oname + "." + r.name;
            }
            if (r.op == "GETATTR" && r.object == 0 &&
                (r.name == "waveforms" || r.name == "arrays" || r.name == "restart_service")) {
                new_object = next_object_++;
                objects_.emplace_back(*new_object, r.name);
            }
            requests_.push_back(r);
        }
        // Comes before the reply, so waitFor() can see a request whose answer is delayed or never
        // sent.
        cv_.notify_all();
        // A release carries no request id, so there is nothing to answer.
        if (r.op == "RELEASE") continue;

        HostReply reply;
        if (r.op == "GETATTR") {
            if (new_object) {
                // The id as 8 big-endian bytes, the form that renderExt() prints as ref: id 100 is
                // seven zero bytes and then 0x64.
                HostBytes ref(8);
                for (int i = 0; i < 8; ++i) ref[i] = static_cast<std::uint8_t>(*new_object >> (8 * (7 - i)));
                reply = HostReply::value([&](HostPacker& pk) {
                    pk.pack_ext(8, 2);
                    pk.pack_ext_body(reinterpret_cast<const char*>(ref.data()), 8);
                });
            } else {
                reply = HostReply::error("AttributeError", "no attribute '" + r.name + "'");
            }
        } else {
            reply = answer(r);
        }
        // Applies to every kind of reply, Silent and Close included. Sleeping in 5 ms steps lets a
        // stopping service cut a long delay short.
        if (reply.delay.count() > 0) {
            const auto end = std::chrono::steady_clock::now() + reply.delay;
            while (std::chrono::steady_clock::now() < end && !s.stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        switch (reply.kind) {
        case HostReply::Kind::Silent:
            continue;
        case HostReply::Kind::Close:
            return;
        case HostReply::Kind::Raw:
            // Skips both framing and sealing, even in a session with a key.
            if (!s.write(reply.raw)) return;
            continue;
        case HostReply::Kind::Error:
            if (!sendBody(s, [&](HostPacker& pk) {
                    pk.pack_array(4);
                    pk.pack(6);
                    pk.pack(id);
                    pk.pack(reply.error_kind);
                    pk.pack(reply.error_text);
                }))
                return;
            continue;
        case HostReply::Kind::Value: {
            // Packs only the array head and its first two elements; the value is already
            // MessagePack and is appended as the third.
            HostBytes out = hostPack([&](HostPacker& pk) {
                pk.pack_array(3);
                pk.pack(5);
                pk.pack(id);
            });
            out.insert(out.end(), reply.packed.begin(), reply.packed.end());
            // Only value replies follow the split setting; the greeting, errors and raw bytes are
            // written with a plain write.
            if (!s.writeInPieces(hostFrame(sealed ? sealed->seal(out) : out), reply_split_at_)) return;
            continue;
        }
        }
    }
}

}  // namespace ferrask::testsupport
