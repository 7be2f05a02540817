/*
 * Speaks the client side of a message protocol over one TCP socket: it connects, greets, sends
 * length-prefixed requests and matches replies to calls by request id. Connection::open() runs
 * connectTo() and then greet(), which, when a key is in use, proves it both ways and installs the
 * tag objects for all later messages. Several threads may call at once: request() registers a
 * slot, writes through writeMessage(), and then either reads for everybody or waits for the thread
 * that does. mu_ guards the slots, the reader flag and the break reason, while write_mu_ guards
 * the send buffer; the receive buffer has no lock and belongs to the one thread that is reading. A
 * break is final: markBroken() records the first reason, and calls still without a reply fail with
 * it.
 */
#include <ferrask/dravik_rpc.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/codecs/transcoding.hpp>

namespace ferrask::drivers {

namespace net = infrastructure::net;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void bad(const std::string& why) { throw ValueError("protocol violation: " + why); }

std::int64_t intField(const List& m, std::size_t i, const char* what) {
    if (!m[i].is<std::int64_t>()) bad(fmt::format("{} is not an integer", what));
    return m[i].as<std::int64_t>();
}

std::string textField(const List& m, std::size_t i, const char* what) {
    if (!m[i].is<std::string>()) bad(fmt::format("{} is not text", what));
    return m[i].as<std::string>();
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool pollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew in each round, so interrupted waits do not extend the
        // deadline. Once it has passed nothing is polled, and a time-out of 0 therefore fails at
        // the first wait.
        const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Rounded up, because 0.3 ms cut to 0 would make poll() return at once and the loop spin
        // until the deadline. A wait beyond INT_MAX milliseconds is done in several rounds.
        const int ms = left >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(left));
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        // Also true for an error or hang-up on the descriptor; the caller learns of those from its
        // next socket call.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) net::throwOsError(errno);
    }
}

Clock::time_point deadlineAfter(double seconds) {
    // Far-future deadlines are clamped so the addition cannot overflow.
    const double s = std::min(seconds, 1e9);
    // With a nanosecond clock the cap of 1e9 seconds is 1e18 ticks, within the 9.2e18 that a
    // signed 64-bit count can hold.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string secondsText(double s) {
    // Whole numbers print without a fraction, 600.0 as "600" and 0.5 as "0.5". The bound keeps the
    // cast within the integer's range.
    if (s == std::trunc(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
    return fmt::format("{}", s);
}

}  // namespace

// Turns one message body into a typed record, checking the field count before any field past the
// kind is read. Violations found here raise ValueError, which readMessage() turns into a broken
// connection. `remote` builds the handles for remote objects found inside the value.
ServiceMessage decodeServiceMessage(std::span<const std::uint8_t> body, const RemoteFactory& remote) {
    Value v = decodeValue(body, remote);
    if (!v.is<List>()) bad("a message is not an array");
    List& m = std::get<List>(v.v);
    if (m.empty()) bad("an empty message");
    ServiceMessage out;
    const std::int64_t kind = intField(m, 0, "the message kind");
    // Must run before the fields of a kind are indexed, as intField() and textField() do not check
    // the length themselves.
    auto expect = [&](std::size_t n) {
        if (m.size() != n) bad(fmt::format("message kind {} with {} fields", kind, m.size()));
    };
    switch (kind) {
    case static_cast<std::int64_t>(MessageKind::Hello): {
        expect(3);
        out.kind = MessageKind::Hello;
        if (const auto v = intField(m, 1, "the protocol version"); v != PROTOCOL_VERSION)
            bad(fmt::format("protocol version {} (this client speaks {})", v, PROTOCOL_VERSION));
        // A nonce of none is valid and means that the service asks for no authentication; greet()
        // decides whether that fits the client's settings.
        if (m[2].is<Bytes>()) {
            if (m[2].as<Bytes>().size() != NONCE_LEN) bad("a nonce not of 32 bytes");
            out.nonce = m[2].as<Bytes>();
        } else if (!m[2].isNone()) {
            bad("a nonce that is no byte string");
        }
        break;
    }
    case static_cast<std::int64_t>(MessageKind::Welcome):
        expect(2);
        out.kind = MessageKind::Welcome;
        if (m[1].is<Bytes>()) out.proof = m[1].as<Bytes>();
        else if (!m[1].isNone()) bad("a proof that is no byte string");
        break;
    case static_cast<std::int64_t>(MessageKind::Reply):
        expect(3);
        out.kind = MessageKind::Reply;
        out.id = intField(m, 1, "the request id");
        // Moved out of the decoded array, which is local and goes away on return, so a large reply
        // is not copied.
        out.value = std::move(m[2]);
        break;
    case static_cast<std::int64_t>(MessageKind::Error):
        expect(4);
        out.kind = MessageKind::Error;
        out.id = intField(m, 1, "the request id");
        out.error_kind = textField(m, 2, "the error kind");
        out.error_text = textField(m, 3, "the error text");
        break;
    default:
        bad(fmt::format("unknown message kind {}", kind));
    }
    return out;
}

namespace {

// Raises the service's error as this library's error of the same kind.
[[noreturn]] void raiseRemote(const std::string& kind, const std::string& text) {
    if (kind == "ValueError") throw ValueError(text);
    if (kind == "TypeError") throw TypeError(text);
    if (kind == "KeyError") throw KeyError(text);
    if (kind == "IndexError") throw IndexError(text);
    if (kind == "AssertionError") throw AssertionError(text);
    if (kind == "OverflowError") throw OverflowError(text);
    if (kind == "AttributeError") throw AttributeError(text);
    if (kind == "ConnectionError") throw ConnectionError(text);
    if (kind == "SystemError" || kind == "OSError") throw SystemError(text);
    if (kind == "FileNotFoundError") throw FileNotFoundError(text);
    if (kind == "NotImplementedError") throw NotImplementedError(text);
    if (kind == "ZeroDivisionError") throw ZeroDivisionError(text);
    if (kind == "TimeoutError") throw TimeoutError(text);
    // An unknown kind keeps its name in the error. Known kinds lose their origin: a TimeoutError
    // raised inside the service has the same class here as a reply that did not come in time.
    throw RemoteError(kind, text);
}

int connectTo(const std::string& host, std::int64_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // The resolver's own text, then which name it could not resolve: a
    // misspelt host reads the same as a network fault otherwise.
    if (rc != 0)
        throw ConnectionError(fmt::format("[Errno {}] {} (board-host service host \"{}\", port {})", rc,
                                          ::gai_strerror(rc), host, port));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // Reported only if the resolver's list yields no other error; each failed address overwrites
    // it, so the caller sees the last failure.
    int last_err = ECONNREFUSED;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // The socket is non-blocking from the start, so connecting, sending and receiving wait in
        // pollUntil(), where the deadline applies.
        net::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            last_err = errno;
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last_err = errno;
                continue;
            }
            // Writable means only that the attempt has ended; SO_ERROR below tells whether it
            // succeeded. All addresses share one deadline, so running out of time ends the search
            // instead of moving on to the next address.
            if (!pollUntil(fd.get(), POLLOUT, deadline)) throw TimeoutError("connecting to the board-host service timed out");
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_err = err;
                continue;
            }
        }
        // Ownership of the descriptor passes to the caller, which puts it into the Connection.
        return fd.release();
    }
    net::throwOsError(last_err);
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& host, std::int64_t port, const ConnectOptions& options) {
    // Checked first because deadlineAfter() cannot convert NaN to clock ticks. A time-out of 0
    // passes this check.
    if (!std::isfinite(options.timeout) || options.timeout < 0)
        throw ValueError(fmt::format("the request time-out must be a number of seconds, not {}", options.timeout));
    if (port < 0 || port > 65535) throw OverflowError("port must be 0-65535.");
    const auto deadline = deadlineAfter(options.timeout);
    std::shared_ptr<Connection> c(new Connection(connectTo(host, port, deadline), options));
    // Must follow the creation of the shared pointer: readMessage() calls weak_from_this(), which
    // would yield nothing inside the constructor. greet() starts a new deadline of the same
    // length, so opening can take longer than one time-out.
    c->greet();
    return c;
}

Connection::Connection(int fd, ConnectOptions options) : fd_(fd), options_(std::move(options)) {}

Connection::~Connection() = default;

// Takes mu_, so it must not be called with that lock held. The same goes for markBroken().
bool Connection::broken() const {
    std::lock_guard lk(mu_);
    return broken_.has_value();
}

// Requires that broken_ is set. The reason does not change once it is there.
void Connection::throwBroken() const { throw ConnectionError(*broken_); }

void Connection::markBroken(const std::string& why) {
    {
        std::lock_guard lk(mu_);
        // The first reason wins. A later failure is often just a result of the shutdown below and
        // would hide the cause.
        if (!broken_) broken_ = why;
    }
    // Wakes a writer blocked on a full socket; the descriptor itself stays
    // until the connection goes, so no other file can take its number.
    ::shutdown(fd_.get(), SHUT_RDWR);
    cv_.notify_all();
}

// Reads the service's hello and settles whether both sides use a key. Neither having one ends the
// greeting at once, without tags; only one having it breaks the connection. With a key on both
// sides the client sends its proof and nonce, checks the service's proof and derives the session
// keys. Both reads share one deadline.
void Connection::greet() {
    const auto deadline = deadlineAfter(options_.timeout);
    ServiceMessage hello;
    if (!readMessage(hello, deadline)) throw TimeoutError("the board-host service did not greet in time (timed out)");
    if (hello.kind != MessageKind::Hello) {
        markBroken("the board-host service did not greet");
        throwBroken();
    }
    if (!hello.nonce && !options_.key) return;
    if (!hello.nonce) {
        markBroken("the board-host service does not authenticate, but a key is set for it");
        throwBroken();
    }
    if (!options_.key) {
        markBroken("the board-host service asks for a key, and none is set (dravik_authkey)");
        throwBroken();
    }
    Bytes nc(NONCE_LEN);
    if (RAND_bytes(nc.data(), static_cast<int>(nc.size())) != 1) throw SystemError("no random bytes for the nonce");
    // Sent without a tag, as the tag objects do not exist yet; the hello and the welcome are read
    // without one for the same reason. The client's nonce travels along because the service needs
    // it to compute its own proof.
    writeValue(List{static_cast<std::int64_t>(MessageKind::Auth),
                      infrastructure::nonceProof(*options_.key, "ferrask-rpc client", *hello.nonce, nc), nc});
    ServiceMessage welcome;
    if (!readMessage(welcome, deadline)) throw TimeoutError("the board-host service did not accept the key in time (timed out)");
    if (welcome.kind == MessageKind::Error) {
        markBroken("the board-host service refused the key: " + welcome.error_text);
        throwBroken();
    }
    // Same key and nonces as in the client's proof, but another label. Labels and nonce order are
    // part of the protocol and have to match what the service uses.
    const Bytes expected = infrastructure::nonceProof(*options_.key, "ferrask-rpc service", *hello.nonce, nc);
    // The size is compared first, since CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    if (welcome.kind != MessageKind::Welcome || !welcome.proof || welcome.proof->size() != expected.size() ||
        CRYPTO_memcmp(welcome.proof->data(), expected.data(), expected.size()) != 0) {
        markBroken("the board-host service could not prove the key");
        throwBroken();
    }
    // Reached only after the service's proof has matched. Each direction gets a key of its own,
    // and from here on every message written or read carries a tag.
    const auto keys = infrastructure::sessionKeys(*options_.key, "ferrask-rpc", *hello.nonce, nc);
    send_tags_ = std::make_unique<infrastructure::MessageTags>(keys.client_to_service);
    recv_tags_ = std::make_unique<infrastructure::MessageTags>(keys.service_to_client);
}

// Sends one frame: four length bytes, the body and, once keys are agreed, a tag. write_mu_ is held
// from encoding to the last byte, which keeps frames whole and the order of tagging equal to the
// order on the wire. An exception from `encode` or the size check comes before anything is tagged
// or sent, so the connection remains usable.
template <class Encode>
void Connection::writeMessage(const Encode& encode) {
    std::lock_guard lk(write_mu_);
    // One buffer for every message: a call's request is encoded straight
    // into it, its room kept for the next.
    tx_.resize(4);
    encode(tx_);
    const std::size_t body = tx_.size() - 4;
    // The length on the wire counts body and tag but not the four length bytes, and the limit
    // applies to that sum.
    const std::size_t n = body + (send_tags_ ? infrastructure::TAG_LEN : 0);
    if (n > MAX_MESSAGE) throw ValueError(fmt::format("a request of {} bytes is above the {} byte limit", n, MAX_MESSAGE));
    // Most significant byte first: a length of 300 is written as 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) tx_[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    if (send_tags_) {
        tx_.resize(4 + n);
        // The tag covers the body alone. The resize above may move the buffer, so the pointers are
        // taken after it.
        send_tags_->tag({tx_.data() + 4, body},
                        std::span<std::uint8_t, infrastructure::TAG_LEN>(tx_.data() + 4 + body, infrastructure::TAG_LEN));
    }
    const auto deadline = deadlineAfter(options_.timeout);
    std::size_t sent = 0;
    while (sent < tx_.size()) {
        // MSG_NOSIGNAL makes a closed peer an error code instead of a SIGPIPE that would end the
        // process. One call may take only part of the frame, hence the running offset.
        const ssize_t r = ::send(fd_.get(), tx_.data() + sent, tx_.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!pollUntil(fd_.get(), POLLOUT, deadline)) {
                // Half a message on the wire: nothing sent later could be read.
                markBroken("sending to the board-host service timed out");
                throw TimeoutError("sending to the board-host service timed out");
            }
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // Saved first because markBroken() makes a system call that can overwrite errno.
            const int err = errno;
            markBroken(fmt::format("[Errno {}] {}", err, std::strerror(err)));
            net::throwOsError(err);
        }
    }
    // A rare huge request does not keep its room for ever.
    if (tx_.capacity() > (std::size_t{1} << 24)) Bytes().swap(tx_);
}

void Connection::writeValue(const Value& message) {
    writeMessage([&](Bytes& out) { encodeValue(message, out, true); });
}

// Delivers the next complete message, or false when the deadline passes first. Bytes that have
// already arrived stay in rx_ after a false return, so a later reader continues in the middle of
// the message. Only one thread may be in here at a time, which reading_ in request() ensures;
// during the greeting no other thread has the connection yet.
bool Connection::readMessage(ServiceMessage& out, Clock::time_point deadline) {
    for (;;) {
        const std::size_t have = rx_.size() - rx_start_;
        const std::uint8_t* at = rx_.data() + rx_start_;
        std::size_t want = 4;
        if (have >= 4) {
            const auto n = static_cast<std::uint32_t>(codecs::uFromBE(std::span(at, 4)));
            // Refused before any room is made for it, so a bad length cannot cause a huge
            // allocation.
            if (n == 0 || n > MAX_MESSAGE) {
                const auto why = fmt::format("the board-host service sent a message of {} bytes (limit {})", n, MAX_MESSAGE);
                markBroken(why);
                throw ConnectionError(why);
            }
            want = 4 + std::size_t{n};
            if (have >= want) {
                std::size_t body = n;
                if (recv_tags_) {
                    // A frame no longer than a tag leaves an empty body, and all its bytes go to
                    // the check as the tag; the subtraction cannot wrap around.
                    body = n > infrastructure::TAG_LEN ? n - infrastructure::TAG_LEN : 0;
                    // The tag is checked before the body is decoded, so a message that fails it
                    // creates no remote objects and completes no call.
                    if (!recv_tags_->check({at + 4, body}, {at + 4 + body, n - body})) {
                        const auto why = fmt::format(
                            "message {} from the board-host service failed its check: it was altered, replayed, "
                            "reordered or follows a lost one; the connection is closed",
                            recv_tags_->count() - 1);
                        markBroken(why);
                        throw ConnectionError(why);
                    }
                }
                // Captured weakly, so the factory by itself does not prolong the connection's
                // life.
                std::weak_ptr<Connection> self = weak_from_this();
                RemoteFactory factory = [self](std::uint64_t id) -> RemoteRef {
                    auto conn = self.lock();
                    if (!conn) throw ConnectionError("the connection is gone");
                    return std::make_shared<RemoteObject>(conn, id);
                };
                try {
                    out = decodeServiceMessage({at + 4, body}, factory);
                } catch (const ValueError& e) {
                    const auto why = std::string("the board-host service sent a malformed message: ") + e.what();
                    markBroken(why);
                    throw ConnectionError(why);
                }
                // Only the offset moves, so several small messages from one recv() are decoded
                // without shifting the buffer each time.
                rx_start_ += want;
                if (rx_start_ == rx_.size()) {
                    rx_.clear();
                    rx_start_ = 0;
                }
                return true;
            }
        }
        // Looked at only when no complete message is buffered: messages that arrived before a
        // break are still delivered.
        if (broken()) throwBroken();
        if (!pollUntil(fd_.get(), POLLIN, deadline)) return false;
        // Room for the rest of this message (at least 64 KiB), read straight
        // into place; what was decoded before moves to the front first.
        if (rx_start_ > 0) {
            // Invalidates `at`, which the next round computes again. `have` remains right, as only
            // consumed bytes are removed.
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_start_));
            rx_start_ = 0;
        }
        const std::size_t old = rx_.size();
        // With 10 bytes of a 100,000 byte frame present, the room is 99,990; for a small frame it
        // is 65,536, which may bring in following messages too.
        const std::size_t room = std::max<std::size_t>(want > have ? want - have : 0, 65536);
        rx_.resize(old + room);
        const ssize_t r = ::recv(fd_.get(), rx_.data() + old, room, 0);
        // Cuts the buffer back to what really arrived. Without this the unused room would be taken
        // for message bytes.
        rx_.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
        if (r > 0) {
            continue;
        } else if (r == 0) {
            const std::string why = rx_.empty() ? "the board-host service closed the connection"
                                                : "the board-host service closed the connection inside a message";
            markBroken(why);
            throw ConnectionError(why);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int err = errno;
            markBroken(fmt::format("[Errno {}] {}", err, std::strerror(err)));
            net::throwOsError(err);
        }
    }
}

// Sends one request and waits for the reply with its id. There is no dedicated reader thread: the
// first waiter to find reading_ false reads for all, storing each reply in the slot of its call,
// and the rest sleep on cv_. When the reader leaves, it wakes them and one takes over. The time
// for the reply starts after the request has been written.
template <class Encode>
Value Connection::request(const Encode& encode, const char* op, const std::string* name) {
    std::int64_t id;
    {
        std::lock_guard lk(mu_);
        if (broken_) throwBroken();
        id = next_id_++;
        // Creates the empty slot before sending. Another thread may read the reply before this one
        // gets to wait, and a reply without a slot is dropped.
        pending_[id];
    }
    struct Forget {
        Connection* c;
        std::int64_t id;
        ~Forget() {
            // Declared before the lock so that it is destroyed after the unlock. An unclaimed
            // reply may hold remote objects, and their destructors call release(), which takes mu_
            // again.
            typename decltype(c->pending_)::node_type node;
            std::lock_guard lk(c->mu_);
            node = c->pending_.extract(id);
        }
    } forget{this, id};
    writeMessage([&](Bytes& out) { encode(out, id); });

    const auto deadline = deadlineAfter(options_.timeout);
    std::unique_lock lk(mu_);
    for (;;) {
        auto& slot = pending_[id];
        // Tested before the break and the deadline, so a reply that is already in is returned even
        // if the connection has failed since or the time has just run out.
        if (slot) {
            ServiceMessage m = std::move(*slot);
            // Unlocked before raising or returning, so that whatever `m` still holds is destroyed
            // without mu_.
            lk.unlock();
            if (m.kind == MessageKind::Error) raiseRemote(m.error_kind, m.error_text);
            return std::move(m.value);
        }
        if (broken_) throwBroken();
        // Ends this call only. The connection remains in use, and the service may still carry out
        // the operation.
        if (Clock::now() >= deadline)
            throw TimeoutError(fmt::format("the board-host service did not answer {} within {} s (timed out)",
                                           name ? "'" + *name + "'" : std::string(op), secondsText(options_.timeout)));
        if (reading_) {
            // Woken after each reading turn: the reply may be in, the connection may be broken, or
            // the reader's place may be free. The loop tests all three again.
            cv_.wait_until(lk, deadline);
            continue;
        }
        // No one reads: this thread reads for every waiter until its own
        // reply is in or its time is up.
        reading_ = true;
        // Released while reading, so other threads can register and send requests, and
        // readMessage() can call broken().
        lk.unlock();
        std::optional<ServiceMessage> got;
        try {
            ServiceMessage m;
            if (readMessage(m, deadline)) got = std::move(m);
            if (got && got->kind != MessageKind::Reply && got->kind != MessageKind::Error)
                markBroken("the board-host service sent a greeting in the middle of the session");
            if (got && got->kind == MessageKind::Error && got->id == 0)
                markBroken(fmt::format("the board-host service ended the session: {}: {}", got->error_kind,
                                       got->error_text));
        } catch (...) {
            // The flag must be cleared on failure too, otherwise the other callers would sleep
            // until their deadlines with nobody reading. They wake and find the break reason.
            lk.lock();
            reading_ = false;
            cv_.notify_all();
            throw;
        }
        lk.lock();
        reading_ = false;
        // A greeting or session-ending message has set broken_ just above and is not stored; the
        // next round raises it for this caller and the others.
        if (got && !broken_) {
            // A reply whose call gave up finds no slot and is dropped.
            if (auto it = pending_.find(got->id); it != pending_.end()) it->second = std::move(*got);
        }
        cv_.notify_all();
        // Dropping a reply may release remote objects, which takes the lock.
        lk.unlock();
        got.reset();
        lk.lock();
    }
}

// The request is an array of six fields: kind, request id, object, operation name, positional
// arguments and options. Without a name the object itself is called, as RemoteObject's call
// operator does.
Value Connection::call(std::uint64_t object, const std::optional<std::string>& name, const Args& args,
                       const Kwargs& kwargs) {
    // Written straight into the send buffer: no copy of the arguments.
    return request(
        [&](Bytes& out, std::int64_t id) {
            // The count must equal the number of values encoded below, as nothing else marks the
            // end of the array.
            encodeArrayHead(6, out);
            encodeValue(static_cast<std::int64_t>(MessageKind::Call), out);
            encodeValue(id, out);
            encodeValue(static_cast<std::int64_t>(object), out);
            if (name) encodeValue(*name, out);
            else encodeValue(Value(), out);
            encodeArrayHead(args.size(), out);
            for (const auto& a : args) encodeValue(a, out, true);
            encodeMapHead(kwargs.size(), out);
            for (const auto& [k, v] : kwargs) {
                encodeValue(k, out);
                encodeValue(v, out, true);
            }
        },
        "a call", name ? &*name : nullptr);
}

// A reply holding a remote object comes back as a handle tied to this connection, and such a
// handle can be passed to asRemote().
Value Connection::getattr(std::uint64_t object, const std::string& name) {
    return request(
        [&](Bytes& out, std::int64_t id) {
            encodeValue(List{static_cast<std::int64_t>(MessageKind::GetAttr), id, static_cast<std::int64_t>(object), name},
                        out, true);
        },
        "a read", &name);
}

// Tells the service that a handle is gone; there is no request id, and no answer is awaited. It
// takes mu_ and then write_mu_, so a remote object must not be destroyed while either is held. A
// full socket can delay it up to the time-out.
void Connection::release(std::uint64_t object) noexcept {
    if (broken()) return;
    try {
        writeValue(List{static_cast<std::int64_t>(MessageKind::Release), static_cast<std::int64_t>(object)});
    } catch (...) {
        // The service forgets the object with the connection anyway.
    }
}

RemoteObject::~RemoteObject() { conn_->release(id_); }

Value RemoteObject::call(const std::string& name, const Args& args, const Kwargs& kwargs) {
    return conn_->call(id_, name, args, kwargs);
}

Value RemoteObject::operator()(const Args& args, const Kwargs& kwargs) {
    return conn_->call(id_, std::nullopt, args, kwargs);
}

Value RemoteObject::getattr(const std::string& name) { return conn_->getattr(id_, name); }

std::shared_ptr<RemoteObject> asRemote(const Value& v) {
    if (v.is<RemoteRef>()) {
        // The cast guards against a reference of another class, which ends in the same TypeError
        // as a value that is no reference at all.
        if (auto r = std::dynamic_pointer_cast<RemoteObject>(v.as<RemoteRef>())) return r;
    }
    throw TypeError("'" + typeName(v) + "' is not a remote object");
}

}  // namespace ferrask::drivers
