/*
 * Plays the services a board client talks to, with real sockets and a real wire. A manager session
 * proves both sides hold the key, then serves queue calls over sealed messages; an RPC session
 * registers receive requests. The mover thread takes frame lists from queue 1 and sends them on
 * the wire, while the capture thread sorts incoming frames into the pending requests and puts
 * finished lists on the board's queue, where a manager "get" picks them up. Sessions and threads
 * meet in the queues and the pending list under mu_, and cv_ is notified after changes.
 * PivraneBoard is the far end of the wire: it records frames and answers from a script.
 */
#include "support/pivrane_services.hpp"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "support/sealed_session.hpp"

namespace ferrask::testsupport {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Clock = std::chrono::steady_clock;

// The clamp turns a negative time-out into zero and keeps a huge one from overflowing the clock's
// integer ticks when it is converted and added to now().
Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::clamp(s, 0.0, 1e9)));
}

// Returns a copy of the packed bytes, since the buffer ends with this call.
PvBytes packedBody(const std::function<void(Packer&)>& fill) {
    msgpack::sbuffer b;
    Packer pk(b);
    fill(pk);
    return PvBytes(b.data(), b.data() + b.size());
}

// The message with its length prefix; tagged once the session is sealed.
PvBytes framed(const PvBytes& body, SealedSession* sealed) {
    // Sealing comes first, so the length prefix counts the sealed message and not the bare body.
    const PvBytes m = sealed ? sealed->seal(body) : body;
    PvBytes out(4 + m.size());
    const auto n = static_cast<std::uint32_t>(m.size());
    // Most significant byte first: a message of 300 bytes gets the prefix 00 00 01 2C.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    std::copy(m.begin(), m.end(), out.begin() + 4);
    return out;
}

PvBytes frameOf(const std::function<void(Packer&)>& fill, SealedSession* sealed = nullptr) {
    return framed(packedBody(fill), sealed);
}

void packBin(Packer& pk, const PvBytes& b) {
    pk.pack_bin(static_cast<std::uint32_t>(b.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
}

// Anything but a binary object gives an empty result. In the handshake an empty digest then fails
// the length comparison, so a wrongly typed answer needs no case of its own.
PvBytes binOf(const msgpack::object& o) {
    if (o.type != msgpack::type::BIN) return {};
    return PvBytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size);
}

// HMAC-SHA256 over the label, ns and nc, joined without separators. The order has to match the
// client's, and the differing labels keep the client's digest from equalling the service's for the
// same pair of nonces.
PvBytes hmacOf(const std::string& key, const std::string& label, const PvBytes& ns, const PvBytes& nc) {
    PvBytes msg(label.begin(), label.end());
    msg.insert(msg.end(), ns.begin(), ns.end());
    msg.insert(msg.end(), nc.begin(), nc.end());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
    return PvBytes(out, out + len);
}

// Reads one length-prefixed message into body. False means the stream ended or the length was out
// of range; body may then hold partial data and must not be used.
bool readBody(TcpSession& s, PvBytes& body) {
    std::uint8_t len[4];
    if (!s.readExact(len, 4)) return false;
    const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    // Checked before the resize, so a garbled prefix cannot ask for gigabytes: the range is 1 byte
    // to 64 MiB, that is 67108864 bytes.
    if (n == 0 || n > (64u << 20)) return false;
    body.resize(n);
    return s.readExact(body.data(), n);
}

// A message of a sealed session: false at the end of the stream, and for a
// message whose tag is wrong, which is answered with an AuthenticationError
// for request 0 and ends the session.
bool readSealed(TcpSession& s, PvBytes& body, SealedSession& sealed, std::atomic<int>& refused) {
    if (!readBody(s, body)) return false;
    auto opened = sealed.open(body);
    if (!opened) {
        ++refused;
        // The refusal itself goes out sealed, as the session's keys are already agreed; only the
        // incoming message failed.
        s.write(frameOf(
            [&](Packer& pk) {
                pk.pack_array(4);
                pk.pack(6);
                pk.pack(0);
                pk.pack(std::string("AuthenticationError"));
                pk.pack("message " + std::to_string(sealed.received() - 1) + " from the client failed its check");
            },
            &sealed));
        return false;
    }
    // From here body holds the opened message without its seal, which is what the caller unpacks.
    body = std::move(*opened);
    return true;
}

}  // namespace

// The order matters: the wire and the send queue exist before the mover and capture threads start,
// because those threads use them from their first pass.
PivraneServices::PivraneServices(const NetNamespace& ns, const WireEnd& host_end, Settings settings)
    : settings_(std::move(settings)), silent_(settings_.silent), late_by_ms_(settings_.late_by.count()) {
    queues_[1];  // the send queue
    wire_ = std::make_unique<WirePeer>(ns, host_end);
    manager_ = std::make_unique<TcpService>(settings_.ip, settings_.manager_port, [this](TcpSession& s) { managerSession(s); });
    rpc_ = std::make_unique<TcpService>(settings_.ip, settings_.rpc_port, [this](TcpSession& s) { rpcSession(s); });
    mover_ = std::thread([this] { moverLoop(); });
    capture_ = std::thread([this] { captureLoop(); });
}

// The two services are stopped while the worker threads still run, then stop_ ends the loops. Both
// threads are joined before the members they use are destroyed. A notification that falls between
// waits costs little, since the loops wait in slices of 10 ms.
PivraneServices::~PivraneServices() {
    manager_->stop();
    rpc_->stop();
    stop_ = true;
    cv_.notify_all();
    mover_.join();
    capture_.join();
}

// Takes mu_ itself, so it must not be called with the lock held; code that already holds it pushes
// to events_ directly. Notifying after the unlock lets a woken waiter take the lock at once.
void PivraneServices::record(const std::string& e) {
    {
        std::lock_guard lk(mu_);
        events_.push_back(e);
    }
    cv_.notify_all();
}

// Returns a copy made under the lock, so a test can walk it while sessions go on adding events.
std::vector<std::string> PivraneServices::events() {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<PivraneRecvRequest> PivraneServices::recvRequests() {
    std::lock_guard lk(mu_);
    return recv_requests_;
}

// Holds only the ids that were still pending when the call came. A withdraw for an unknown or
// finished request leaves an event but no entry here.
std::vector<std::int64_t> PivraneServices::withdrawn() {
    std::lock_guard lk(mu_);
    return withdrawn_;
}

// Pairs of request id and new batch size, added only when the extend found a holding request.
std::vector<std::pair<std::int64_t, std::int64_t>> PivraneServices::extended() {
    std::lock_guard lk(mu_);
    return extended_;
}

// Lists well-formed settle calls, also those that came too late; gathering is set on the ones that
// found their request still gathering.
std::vector<PivraneServices::Settled> PivraneServices::settled() {
    std::lock_guard lk(mu_);
    return settled_;
}

// Works once: the next RPC request on whichever session takes the value and clears it, and that
// request is not carried out. The bytes must be one complete packed object, because they are
// copied unchanged into the error place of the response. A second call before then replaces the
// first.
void PivraneServices::failNextRpcWith(PvBytes error_value) {
    std::lock_guard lk(mu_);
    rpc_error_next_ = std::move(error_value);
}

std::vector<std::pair<std::int64_t, std::vector<PvBytes>>> PivraneServices::deliveredItems() {
    std::lock_guard lk(mu_);
    return delivered_items_;
}

// Filled only when drops_on_close is set, with the requests still pending as their session ended.
std::vector<std::int64_t> PivraneServices::droppedOnClose() {
    std::lock_guard lk(mu_);
    return dropped_on_close_;
}

// The lists as taken from the send queue, noted before sending, so frames the wire then refused
// are included.
std::vector<std::vector<PvBytes>> PivraneServices::sentLists() {
    std::lock_guard lk(mu_);
    return sent_;
}

// Polls every 5 ms without holding mu_, so pred may call the getters above. The last check after
// the deadline means a zero time-out still tests the condition once.
bool PivraneServices::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The caller must hold mu_. The same address gets the same handle each time, so a repeated login
// and a delivery for that address meet in one queue, whichever comes first.
std::int64_t PivraneServices::queueFor(const PvBytes& dst) {
    const std::string key(dst.begin(), dst.end());
    auto it = board_queues_.find(key);
    if (it != board_queues_.end()) return it->second;
    const std::int64_t h = next_queue_++;
    board_queues_[key] = h;
    queues_[h];
    return h;
}

// The handshake runs in the clear: the service sends a nonce, the client answers with its digest
// and own nonce, and the service replies with its digest. Later messages are sealed under both
// nonces and are handled one at a time, in order, until a read or write fails.
void PivraneServices::managerSession(TcpSession& s) {
    std::optional<SealedSession> sealed;
    PvBytes ns(32);
    // A fresh nonce for each session makes a digest from an earlier session useless here.
    RAND_bytes(ns.data(), 32);
    if (!s.write(frameOf([&](Packer& pk) {
            pk.pack_array(3);
            pk.pack(0);
            pk.pack(2);
            packBin(pk, ns);
        })))
        return;
    PvBytes body;
    if (!readBody(s, body)) return;
    {
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size());
        const auto& m = oh.get();
        bool ok = m.type == msgpack::type::ARRAY && m.via.array.size == 3;
        PvBytes nc;
        if (ok) {
            nc = binOf(m.via.array.ptr[2]);
            const PvBytes want = hmacOf(settings_.key, "pivrane-queue client", ns, nc);
            const PvBytes got = binOf(m.via.array.ptr[1]);
            // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from
            // both sides. It takes the same time wherever the bytes differ.
            ok = got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
        }
        if (!ok) {
            ++refused_keys_;
            // Sent unsealed and for request 0: there is no sealed session yet and no request to
            // name.
            s.write(frameOf([](Packer& pk) {
                pk.pack_array(4);
                pk.pack(6);
                pk.pack(0);
                pk.pack(std::string("AuthenticationError"));
                pk.pack(std::string("digest received was wrong"));
            }));
            return;
        }
        // Shows the client that the service holds the key too; the other label makes it differ
        // from the digest the client sent.
        const PvBytes mine = hmacOf(settings_.key, "pivrane-queue service", ns, nc);
        if (!s.write(frameOf([&](Packer& pk) {
                pk.pack_array(2);
                pk.pack(2);
                packBin(pk, mine);
            })))
            return;
        // Made only after the digest reply has gone out in the clear. From this point readSealed
        // and the replies below share this one object.
        sealed.emplace(settings_.key, "pivrane-queue", ns, nc);
    }
    while (readSealed(s, body, *sealed, refused_messages_)) {
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size());
        const auto& m = oh.get();
        const auto* f = m.via.array.ptr;
        const std::int64_t id = f[1].as<std::int64_t>();
        const std::string method = f[2].as<std::string>();
        const auto& args = f[3];
        record(method);
        // Errors are four-element arrays carrying the request id, a kind and a text. The result is
        // that of the write, so false means the connection is gone, not that the call failed.
        auto error = [&](const std::string& kind, const std::string& text) {
            return s.write(frameOf(
                [&](Packer& pk) {
                    pk.pack_array(4);
                    pk.pack(6);
                    pk.pack(id);
                    pk.pack(kind);
                    pk.pack(text);
                },
                &*sealed));
        };
        // The callback must pack exactly one object, since the array header already promises three
        // elements.
        auto replyWith = [&](const std::function<void(Packer&)>& value) {
            return s.write(frameOf(
                [&](Packer& pk) {
                    pk.pack_array(3);
                    pk.pack(5);
                    pk.pack(id);
                    value(pk);
                },
                &*sealed));
        };
        bool ok = true;
        if (method == "login") {
            if (settings_.refuse_login) {
                ok = error("RemoteError", "login refused");
            } else {
                std::int64_t h;
                {
                    // The lock covers only the lookup; the reply is written after it is released,
                    // so a slow client does not hold up the capture thread.
                    std::lock_guard lk(mu_);
                    h = queueFor(binOf(args.via.array.ptr[0]));
                }
                ok = replyWith([&](Packer& pk) { pk.pack(h); });
            }
        } else if (method == "get_send_queue") {
            // The fixed handle of the queue that moverLoop empties onto the wire.
            ok = replyWith([](Packer& pk) { pk.pack(1); });
        } else if (method == "put") {
            const std::int64_t h = args.via.array.ptr[0].as<std::int64_t>();
            msgpack::sbuffer item;
            // The item is packed again into bytes of its own, because the unpacked object goes
            // away with this request. A "get" can later send those bytes as they are.
            msgpack::pack(item, args.via.array.ptr[1]);
            {
                std::lock_guard lk(mu_);
                queues_[h].emplace_back(item.data(), item.data() + item.size());
            }
            cv_.notify_all();
            ok = replyWith([](Packer& pk) { pk.pack_nil(); });
        } else if (method == "get") {
            const std::int64_t h = args.via.array.ptr[0].as<std::int64_t>();
            const auto& t = args.via.array.ptr[1];
            // A nil time-out waits without an end. Otherwise it is in seconds, and since the queue
            // is looked at before the clock, a time-out of 0 still returns an item that is already
            // there.
            const auto end = t.type == msgpack::type::NIL
                                 ? Clock::time_point::max()
                                 : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(t.as<double>()));
            std::optional<PvBytes> item;
            {
                std::unique_lock lk(mu_);
                while (!stop_ && !s.stopping()) {
                    auto& q = queues_[h];
                    if (!q.empty()) {
                        item = std::move(q.front());
                        q.pop_front();
                        break;
                    }
                    if (Clock::now() >= end) break;
                    // Waits in short slices because s.stopping() can change without a notification
                    // on cv_.
                    cv_.wait_for(lk, std::chrono::milliseconds(10));
                }
            }
            if (item) {
                // Only two of the three promised elements are packed here; the stored item,
                // already packed, is appended as the third. For request 7 the body is 93 05 07
                // followed by the item's bytes.
                PvBytes body = packedBody([&](Packer& pk) {
                    pk.pack_array(3);
                    pk.pack(5);
                    pk.pack(id);
                });
                body.insert(body.end(), item->begin(), item->end());
                ok = s.write(framed(body, &*sealed));
            } else {
                ok = error("Empty", "");
            }
        } else {
            ok = error("AttributeError", "no method " + method);
        }
        if (!ok) return;
    }
}

// Requests arrive as packed arrays holding a message id, a method and its arguments. Each answer
// has an error place and a result place, one of them nil. A "recv" or "listen" is answered with
// its request id straight away; the frames come later through the board's queue.
void PivraneServices::rpcSession(TcpSession& s) {
    const int session = ++sessions_;
    // However the session ends, what was registered on it and is still
    // gathering or holding goes with it.
    struct DropOnClose {
        PivraneServices& svc;
        int session;
        // Runs on each way out of the session, closing on purpose included. Only pending_ is
        // searched, so lists already moved to late_ are still delivered.
        ~DropOnClose() {
            if (!svc.settings_.drops_on_close) return;
            {
                std::lock_guard lk(svc.mu_);
                std::erase_if(svc.pending_, [&](const Pending& q) {
                    if (q.session != session) return false;
                    svc.dropped_on_close_.push_back(q.req.id);
                    return true;
                });
            }
            svc.cv_.notify_all();
        }
    } drop_on_close{*this, session};
    msgpack::unpacker unp;
    std::uint8_t buf[4096];
    for (;;) {
        // Whatever has arrived, a byte at a time is enough for tiny requests.
        if (!s.readExact(buf, 1)) return;
        unp.reserve_buffer(1);
        std::memcpy(unp.buffer(), buf, 1);
        unp.buffer_consumed(1);
        msgpack::object_handle oh;
        // The unpacker keeps an unfinished request between bytes, so next() stays false until the
        // last byte is in. Requests sent back to back are answered in order.
        while (unp.next(oh)) {
            const auto& m = oh.get();
            const auto* f = m.via.array.ptr;
            const auto msgid = f[1].as<std::uint32_t>();
            const auto& p = f[3];
            // The exchange clears the flag, so one request is lost. It happens before the method
            // is looked at, so nothing is registered or recorded for it.
            if (rpc_drop_next_.exchange(false)) {
                s.close();
                return;
            }
            const std::string method = f[2].as<std::string>();
            msgpack::sbuffer out;
            Packer pk(out);
            // Only the head is packed here. Each branch below must add exactly two objects, first
            // the error and then the result, or the client cannot parse the answer.
            pk.pack_array(4);
            pk.pack(1);
            pk.pack(msgid);
            std::optional<PvBytes> refuse;
            {
                std::lock_guard lk(mu_);
                // Taken before the method is examined, so the prepared error hits whatever request
                // comes next.
                refuse = std::exchange(rpc_error_next_, std::nullopt);
            }
            // A service that knows only the four-argument "recv".
            const bool beyond = settings_.old_service == PivraneOldService::PartCallsOnly &&
                                !(method == "recv" && p.via.array.size == 4);
            if (beyond && !refuse) record("refused " + method);
            // The client sees the connection end instead of an error text; the refusal was
            // recorded just above, so a test can still tell it happened.
            if (beyond && !refuse && settings_.refusal == PivraneRefusal::CloseConnection) {
                s.close();
                return;
            }
            if (refuse) {
                out.write(reinterpret_cast<const char*>(refuse->data()), refuse->size());
                pk.pack_nil();
            } else if (beyond) {
                pk.pack(method == "recv" ? std::string("recv() takes 4 positional arguments but 5 were given")
                                         : "no method " + method);
                pk.pack_nil();
            } else if (method == "withdraw") {
                const std::int64_t id = p.via.array.ptr[0].as<std::int64_t>();
                bool held = false;
                {
                    std::lock_guard lk(mu_);
                    events_.push_back("withdraw");
                    // Matches gathering and holding requests alike. One whose list has already
                    // left pending_ is not found, and the answer is 0.
                    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                                 [&](const Pending& q) { return q.req.id == id; });
                    if (it != pending_.end()) {
                        pending_.erase(it);
                        withdrawn_.push_back(id);
                        held = true;
                    }
                }
                cv_.notify_all();
                pk.pack_nil();
                pk.pack(held ? 1 : 0);
            } else if (method == "settle" && settings_.old_service == PivraneOldService::No) {
                const auto* a = p.via.array.ptr;
                // The size is tested first so that a[1] exists. A negative integer is refused by
                // its type, while a negative float passes and is clamped to zero by seconds().
                const bool number = p.via.array.size == 2 &&
                                    (a[1].type == msgpack::type::NIL || a[1].type == msgpack::type::FLOAT64 ||
                                     a[1].type == msgpack::type::FLOAT32 ||
                                     a[1].type == msgpack::type::POSITIVE_INTEGER);
                if (!number || a[0].type != msgpack::type::POSITIVE_INTEGER) {
                    pk.pack(std::string("settle takes a request id and a time-out in seconds or nil"));
                    pk.pack_nil();
                } else {
                    Settled st;
                    st.id = a[0].as<std::int64_t>();
                    if (a[1].type != msgpack::type::NIL) st.timeout = a[1].as<double>();
                    {
                        std::lock_guard lk(mu_);
                        events_.push_back("settle");
                        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) {
                            // Only a gathering "recv" can be settled; a "listen" or a holding
                            // request gets the answer 0.
                            return q.req.id == st.id && q.req.method == "recv" && !q.holding;
                        });
                        if (it != pending_.end()) {
                            // The silence clock starts again now, under the
                            // new time-out.
                            it->req.timeout = st.timeout;
                            // After a settle with 0.5 the list goes out half a second from now
                            // unless a payload arrives, and captureLoop then restarts the clock
                            // with the same 0.5. With nil it waits for a full batch.
                            it->deadline = st.timeout ? Clock::now() + seconds(*st.timeout) : Clock::time_point::max();
                            st.gathering = true;
                        }
                        settled_.push_back(st);
                    }
                    cv_.notify_all();
                    pk.pack_nil();
                    pk.pack(st.gathering ? 1 : 0);
                }
            } else if (method == "extend" && (settings_.old_service == PivraneOldService::No ||
                                              settings_.old_service == PivraneOldService::KnowsNoSettle)) {
                const auto* a = p.via.array.ptr;
                // The length is checked before the elements are touched, and a count of 0 is
                // refused.
                if (p.via.array.size != 2 || a[0].type != msgpack::type::POSITIVE_INTEGER ||
                    a[1].type != msgpack::type::POSITIVE_INTEGER || a[1].via.u64 < 1) {
                    pk.pack(std::string("extend takes a request id and a count of 1 or more"));
                    pk.pack_nil();
                } else {
                    const auto id = a[0].as<std::int64_t>();
                    const auto more = a[1].as<std::int64_t>();
                    bool held = false;
                    {
                        std::lock_guard lk(mu_);
                        events_.push_back("extend");
                        // A request that is still gathering cannot be extended; it must have
                        // delivered a list and be holding.
                        const auto it = std::find_if(pending_.begin(), pending_.end(),
                                                     [&](const Pending& q) { return q.req.id == id && q.holding; });
                        if (it != pending_.end()) {
                            // The held frames first, then what comes, under
                            // the silence rule counted from now.
                            it->holding = false;
                            it->req.batch_size = more;
                            // With 3 frames held and an extension of 2, two move over and the
                            // third stays held. The batch is then full, so the list goes out on a
                            // coming pass of captureLoop and the request holds again, with that
                            // third frame kept.
                            while (!it->held.empty() && static_cast<std::int64_t>(it->payloads.size()) < more) {
                                it->payloads.push_back(std::move(it->held.front()));
                                it->held.pop_front();
                            }
                            it->deadline = it->req.timeout ? Clock::now() + seconds(*it->req.timeout)
                                                           : Clock::time_point::max();
                            extended_.emplace_back(id, more);
                            held = true;
                        }
                    }
                    cv_.notify_all();
                    pk.pack_nil();
                    pk.pack(held ? 1 : 0);
                }
            } else if ((method == "recv" || method == "listen") && p.via.array.size == 5 &&
                       (method == "listen" || settings_.old_service == PivraneOldService::RefusesSpare)) {
                // This branch comes before the type check below, so a "listen" with a fifth
                // argument is refused whatever its value. Holding is therefore reached only
                // through "recv".
                pk.pack(method + "() takes 4 positional arguments but 5 were given");
                pk.pack_nil();
            } else if ((method == "recv" || method == "listen") &&
                       (p.via.array.size == 5 && p.via.array.ptr[4].type != msgpack::type::POSITIVE_INTEGER)) {
                pk.pack(std::string("spare must be a count of frames, 0 or more"));
                pk.pack_nil();
            } else if (method == "recv" || method == "listen") {
                PivraneRecvRequest r;
                r.method = method;
                r.dst = binOf(p.via.array.ptr[0]);
                r.type_len = p.via.array.ptr[1].as<std::int64_t>();
                r.batch_size = p.via.array.ptr[2].as<std::int64_t>();
                if (p.via.array.ptr[3].type != msgpack::type::NIL) r.timeout = p.via.array.ptr[3].as<double>();
                if (p.via.array.size == 5) r.spare = p.via.array.ptr[4].as<std::int64_t>();
                {
                    std::lock_guard lk(mu_);
                    // The id, the log entries and the pending entry are made under one lock, so
                    // captureLoop cannot meet a request that the logs do not show yet.
                    r.id = next_request_++;
                    recv_requests_.push_back(r);
                    events_.push_back(method);
                    // A "recv" without a time-out gathers until its batch is
                    // full; a "listen" without one, 3 s.
                    const std::optional<double> wait = method == "listen" ? r.timeout.value_or(3.0) : r.timeout;
                    Pending pend;
                    pend.req = r;
                    pend.session = session;
                    pend.deadline = wait ? Clock::now() + seconds(*wait) : Clock::time_point::max();
                    // A spare room above zero is what makes captureLoop keep the request after its
                    // list is delivered; otherwise the request ends there.
                    if (settings_.old_service == PivraneOldService::No ||
                        settings_.old_service == PivraneOldService::KnowsNoSettle)
                        pend.spare_room = r.spare.value_or(0);
                    // When silent, the request is logged and answered with an id, but nothing
                    // gathers for it and no list will come.
                    if (!silent_) pending_.push_back(std::move(pend));
                }
                cv_.notify_all();
                // Puts the answer after the list itself, so the client meets a list for an id it
                // has not been told yet.
                if (hold_next_recv_.exchange(false)) {
                    // Until the list is put and some taker has emptied the
                    // board's queue, then a moment for it to read the list.
                    std::unique_lock lk(mu_);
                    // Bounds the wait, so a list that is never taken delays the answer by about 10
                    // s instead of blocking the session.
                    const auto give_up = Clock::now() + std::chrono::seconds(10);
                    const auto taken = [&] {
                        return std::find(delivered_ids_.begin(), delivered_ids_.end(), r.id) != delivered_ids_.end() &&
                               queues_[queueFor(r.dst)].empty();
                    };
                    while (!taken() && !stop_ && Clock::now() < give_up) cv_.wait_for(lk, std::chrono::milliseconds(5));
                    // Released before the sleep, so the capture thread and the manager sessions
                    // can go on meanwhile.
                    lk.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                // Goes on to the next request on the same connection, which stays open; the lost
                // request still gathers and delivers.
                if (lose_next_recv_.exchange(false)) continue;  // registered, never answered
                pk.pack_nil();
                pk.pack(r.id);
            } else {
                pk.pack(std::string("no method ") + method);
                pk.pack_nil();
            }
            if (!s.writeInPieces({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}, rpc_split_at_))
                return;
        }
    }
}

// Packs the id and the payloads in the form a "put" item has in the queue, so "get" treats both
// alike. It takes mu_ itself, so the caller must have released it.
void PivraneServices::deliver(Pending p) {
    msgpack::sbuffer item;
    Packer pk(item);
    pk.pack_array(2);
    pk.pack(p.req.id);
    pk.pack_array(static_cast<std::uint32_t>(p.payloads.size()));
    for (const auto& pl : p.payloads) packBin(pk, pl);
    {
        std::lock_guard lk(mu_);
        queues_[queueFor(p.req.dst)].emplace_back(item.data(), item.data() + item.size());
        delivered_ids_.push_back(p.req.id);
        delivered_items_.emplace_back(p.req.id, p.payloads);
    }
    // Raised after the list is in the queue, so whoever sees the new count finds the list already
    // there or taken.
    ++delivered_;
    cv_.notify_all();
}

// Handles one list per pass. The wait has no condition: a notification or 10 ms ends it, and the
// queue is then looked at again, so a stray wake-up does no harm.
void PivraneServices::moverLoop() {
    while (!stop_) {
        std::optional<PvBytes> item;
        {
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, std::chrono::milliseconds(10));
            auto& q = queues_[1];
            if (!q.empty()) {
                item = std::move(q.front());
                q.pop_front();
            }
        }
        if (!item) continue;
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(item->data()), item->size());
        const auto& list = oh.get();
        std::vector<PvBytes> frames;
        for (std::uint32_t i = 0; i < list.via.array.size; ++i) frames.push_back(binOf(list.via.array.ptr[i]));
        {
            std::lock_guard lk(mu_);
            // Recorded before sending, so by the time a frame shows up on the wire its list is
            // already visible in sentLists().
            sent_.push_back(frames);
        }
        // Sent without the lock, so the wire cannot hold up the sessions.
        for (const auto& fr : frames) {
            try {
                wire_->send(fr);
            } catch (const std::exception&) {
                // A frame the wire refuses (longer than its MTU) is lost, as
                // on a real link.
            }
        }
    }
}

// Each pass waits up to 10 ms for a frame, gives it to at most one request, then collects the
// requests that are finished. The short wait also lets time-outs run out when no frames come.
void PivraneServices::captureLoop() {
    while (!stop_) {
        auto frame = wire_->recv(std::chrono::milliseconds(10));
        std::vector<Pending> due;
        std::vector<Pending> ripe_late;
        {
            std::lock_guard lk(mu_);
            if (frame) ++frames_seen_;
            // 14 bytes is the Ethernet header: destination, source and type. Shorter frames are
            // counted but matched with nothing.
            if (frame && frame->size() >= 14) {
                // The frame's source is compared with the request's dst, because a receive names
                // the board whose answers it wants.
                const PvBytes src(frame->begin() + 6, frame->begin() + 12);
                // The type is big-endian: bytes 88 B5 give 0x88B5, or 34997.
                const std::int64_t type = ((*frame)[12] << 8) | (*frame)[13];
                auto ours = [&](const Pending& p) { return p.req.dst == src && p.req.type_len == type; };
                bool taken = false;
                for (auto& p : pending_) {
                    // The oldest request with room wins, so two receives for the same board fill
                    // one after the other. Stored payloads leave out the header.
                    if (!p.holding && ours(p) && static_cast<std::int64_t>(p.payloads.size()) < p.req.batch_size) {
                        p.payloads.emplace_back(frame->begin() + 14, frame->end());
                        // A "recv" time-out bounds the silence: it starts
                        // again with every payload stored.
                        if (p.req.method == "recv" && p.req.timeout) p.deadline = Clock::now() + seconds(*p.req.timeout);
                        taken = true;
                        break;
                    }
                }
                // No gathering receive wants it: the oldest holding one with
                // room keeps it for its extension.
                for (auto& p : pending_) {
                    if (taken) break;
                    // Frames beyond the spare room are dropped, unless a later holding request for
                    // the same board has space.
                    if (p.holding && ours(p) && static_cast<std::int64_t>(p.held.size()) < p.spare_room) {
                        p.held.emplace_back(frame->begin() + 14, frame->end());
                        taken = true;
                    }
                }
            }
            const auto now = Clock::now();
            const long late = late_by_ms_.load();
            for (auto it = pending_.begin(); it != pending_.end();) {
                const bool full = static_cast<std::int64_t>(it->payloads.size()) >= it->req.batch_size;
                // A holding request is passed over until it is extended. Without lateness a full
                // batch goes at once; with it, even a full one waits for its deadline. For a
                // "recv" of 1 with time-out 1.0 s and lateness 200 ms, a frame at 0.3 s moves the
                // deadline to 1.3 s and the list goes out at about 1.5 s.
                if (it->holding || !((late == 0 && full) || now >= it->deadline)) {
                    ++it;
                    continue;
                }
                // Copied if the request stays to hold frames, moved if it is about to be erased.
                Pending list = it->spare_room > 0 ? *it : std::move(*it);
                if (late > 0) late_.emplace_back(it->deadline + std::chrono::milliseconds(late), std::move(list));
                else due.push_back(std::move(list));
                if (it->spare_room > 0) {
                    // It stays, holding what comes until it is extended.
                    it->payloads.clear();
                    it->holding = true;
                    ++it;
                } else {
                    it = pending_.erase(it);
                }
            }
            for (auto it = late_.begin(); it != late_.end();) {
                if (now >= it->first) {
                    ripe_late.push_back(std::move(it->second));
                    it = late_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Delivered after the lock is released, because deliver() takes mu_ itself.
        for (auto& p : due) deliver(std::move(p));
        for (auto& p : ripe_late) deliver(std::move(p));
    }
}

// The peer and the script are set before the thread starts, as it uses both at once. The script is
// called on that thread without the lock, so state it shares with the test needs its own
// protection. With an empty script the board only records.
PivraneBoard::PivraneBoard(const NetNamespace& ns, const WireEnd& peer_end, Script script)
    : peer_(std::make_unique<WirePeer>(ns, peer_end)), script_(std::move(script)) {
    thread_ = std::thread([this] {
        while (!stop_) {
            auto frame = peer_->recv(std::chrono::milliseconds(10));
            if (!frame) continue;
            {
                std::lock_guard lk(mu_);
                // Recorded before the script's replies go out, so a test that has seen a reply
                // finds its cause in received().
                received_.push_back(*frame);
            }
            cv_.notify_all();
            if (script_)
                for (const auto& reply : script_(*frame)) peer_->send(reply);
        }
    });
}

// The thread is joined before the wire end and the script it uses are destroyed; its 10 ms receive
// wait lets it notice stop_ soon.
PivraneBoard::~PivraneBoard() {
    stop_ = true;
    thread_.join();
}

std::vector<RawFrame> PivraneBoard::received() {
    std::lock_guard lk(mu_);
    return received_;
}

// Counts the frames since the board started, not since the call, so it returns at once if n have
// already come. False means the time ran out first.
bool PivraneBoard::waitForCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

}  // namespace ferrask::testsupport
