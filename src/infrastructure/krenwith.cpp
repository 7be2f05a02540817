#include <ferrask/infrastructure/krenwith.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace detail {

namespace {

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw ValueError("illegal IP address string: " + ip);
    return a;
}

void setOption(int fd, int name, int value) {
    if (setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) != 0) net::throwOsError(errno);
}

}  // namespace

std::int64_t portNumber(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::int64_t value = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
        throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    }
    return value;
}

namespace {

struct Claimed {
    std::uint64_t id;
    in_addr_t addr;  // network order
    in_port_t port;
    in_addr_t board_addr;  // the board the socket talks to, network order
    in_port_t board_port;
    std::string owner;
};

struct Claims {
    std::mutex mu;
    std::vector<Claimed> held;
    std::uint64_t next = 1;
};

Claims& claims() {
    static Claims c;
    return c;
}

}  // namespace

PortClaim::PortClaim(const sockaddr_in& local, const sockaddr_in& board, std::string owner) {
    if (local.sin_port == 0) return;
    owner = owner.empty() ? std::string("another socket") : "\"" + owner + "\"";
    Claims& c = claims();
    std::lock_guard lock(c.mu);
    for (const Claimed& h : c.held) {
        const bool overlaps = h.addr == local.sin_addr.s_addr || h.addr == htonl(INADDR_ANY) ||
                              local.sin_addr.s_addr == htonl(INADDR_ANY);
        if (h.port != local.sin_port || !overlaps) continue;
        if (h.board_addr == board.sin_addr.s_addr && h.board_port == board.sin_port) continue;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        throw ValueError(fmt::format("local address {} port {} of {} is already bound by {} in this process; give "
                                     "each board a \"port\" of its own",
                                     text, ntohs(local.sin_port), owner, h.owner));
    }
    id_ = c.next++;
    c.held.push_back({id_, local.sin_addr.s_addr, local.sin_port, board.sin_addr.s_addr, board.sin_port,
                      std::move(owner)});
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void PortClaim::release() noexcept {
    if (id_ == 0) return;
    Claims& c = claims();
    std::lock_guard lock(c.mu);
    std::erase_if(c.held, [&](const Claimed& h) { return h.id == id_; });
    id_ = 0;
}

BoardUdpSocket::BoardUdpSocket(const std::string& board_ip, std::uint16_t board_port, const std::string& local_ip,
                               std::int64_t local_port, int rcvbuf, bool force, std::string owner) {
    board_ = ipv4(board_ip, board_port);
    if (local_port < 0 || local_port > 65535) throw OverflowError("bind(): port must be 0-65535.");
    const sockaddr_in local = ipv4(local_ip, static_cast<std::uint16_t>(local_port));
    claim_ = PortClaim(local, board_, std::move(owner));
    fd_ = net::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) net::throwOsError(errno);
    setOption(fd_.get(), SO_BROADCAST, 1);
    setOption(fd_.get(), SO_REUSEADDR, 1);
    if (rcvbuf > 0) {
        // Forcing needs CAP_NET_ADMIN; without it the plain request applies.
        if (!force || setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
            setOption(fd_.get(), SO_RCVBUF, rcvbuf);
        }
    }
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) net::throwOsError(errno);
}

int BoardUdpSocket::receiveBufferSize() const {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) net::throwOsError(errno);
    return size;
}

void BoardUdpSocket::send(std::span<const std::uint8_t> payload) const {
    if (!fd_.valid()) net::throwOsError(EBADF);
    for (;;) {
        const ssize_t n = sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&board_),
                                 sizeof board_);
        if (n >= 0) return;
        if (errno != EINTR) net::throwOsError(errno);
    }
}

void BoardUdpSocket::sendBatch(std::span<const GatheredPayload> payloads) const {
    if (!fd_.valid()) net::throwOsError(EBADF);
    // The kernel takes at most this many messages per call.
    constexpr std::size_t kPerCall = 1024;
    constexpr std::size_t kPieces = std::tuple_size_v<decltype(GatheredPayload::pieces)>;
    std::vector<mmsghdr> msgs(std::min(payloads.size(), kPerCall));
    std::vector<iovec> iovs(msgs.size() * kPieces);
    sockaddr_in to = board_;
    for (std::size_t done = 0; done < payloads.size();) {
        const std::size_t n = std::min(payloads.size() - done, kPerCall);
        for (std::size_t i = 0; i < n; ++i) {
            iovec* iov = iovs.data() + i * kPieces;
            std::size_t used = 0;
            for (const auto& piece : payloads[done + i].pieces) {
                if (!piece.empty()) iov[used++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
            }
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = iov;
            msgs[i].msg_hdr.msg_iovlen = used;
        }
        // A short count means the next message failed; the call for it
        // reports the error.
        for (std::size_t at = 0; at < n;) {
            const int sent = sendmmsg(fd_.get(), msgs.data() + at, static_cast<unsigned>(n - at), 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                net::throwOsError(errno);
            }
            at += static_cast<std::size_t>(sent);
        }
        done += n;
    }
}

std::optional<BoardUdpSocket::Read> BoardUdpSocket::readOne(std::span<std::uint8_t> buf, bool wait) const {
    if (!fd_.valid()) net::throwOsError(EBADF);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes the call report the datagram's whole length.
        const ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            return Read{static_cast<std::size_t>(n),
                        from.sin_family == AF_INET && from.sin_addr.s_addr == board_.sin_addr.s_addr};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        net::throwOsError(errno);
    }
}

std::size_t BoardUdpSocket::drain(std::span<std::uint8_t> slots, std::size_t slot_size, std::span<Read> reads,
                                  std::uint8_t* direct, std::size_t each) {
    if (!fd_.valid()) net::throwOsError(EBADF);
    const std::size_t n = reads.size();
    if (msgs_.size() < n) {
        msgs_.resize(n);
        iovs_.resize(2 * n);
        froms_.resize(n);
    }
    if (!direct) each = 0;
    const std::size_t whole = each + slot_size;
    for (std::size_t i = 0; i < n; ++i) {
        iovec* iov = &iovs_[2 * i];
        std::size_t used = 0;
        if (direct) iov[used++] = iovec{direct + i * each, each};
        iov[used++] = iovec{slots.data() + i * slot_size, slot_size};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = iov;
        msgs_[i].msg_hdr.msg_iovlen = used;
        msgs_[i].msg_hdr.msg_name = &froms_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    for (;;) {
        const int got = recvmmsg(fd_.get(), msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got >= 0) {
            for (int i = 0; i < got; ++i) {
                const auto& m = msgs_[static_cast<std::size_t>(i)];
                const auto& from = froms_[static_cast<std::size_t>(i)];
                // msg_len is the whole length with MSG_TRUNC; the flag says it did not fit.
                std::size_t length = m.msg_len;
                if ((m.msg_hdr.msg_flags & MSG_TRUNC) && length <= whole) length = whole + 1;
                reads[static_cast<std::size_t>(i)] =
                    Read{length, from.sin_family == AF_INET && from.sin_addr.s_addr == board_.sin_addr.s_addr};
            }
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        net::throwOsError(errno);
    }
}

}  // namespace detail

namespace detail {

// The socket and the registrations of one Krenwith. Shared with its armed
// receives, so one that outlives the transport finds a closed core rather
// than a dangling one.
class KrenwithCore {
public:
    static constexpr std::size_t kSlots = 64;
    // Waits longer than this (about eleven days) go in slices that are not
    // taken for a silence: the clock's duration would overflow.
    static constexpr double kLongestWait = 1e6;

    struct Reg {
        std::int64_t type = 0;  // datagram length; kAnyType: the first datagram read
        std::int64_t want = 0;  // over the registration's whole life
        std::int64_t accepted = 0;
        // The most it keeps before a wait takes them: a listening receive's
        // bound; a batch holds its whole size.
        std::int64_t hold = INT64_MAX;
        // A listening receive drops what comes while it is full rather than
        // leave it queued: a flood of its type must not fill the socket's
        // queue and crowd out the replies other receives wait for.
        bool listening = false;
        RecvBatch got;
        bool cancelled = false;
        // A raw read ends with nothing on a datagram it must not return
        // (a stranger's, or one too long).
        bool ended = false;
        bool full() const { return ended || accepted >= want || got.count >= hold; }
        // Datagrams it can take now.
        std::int64_t room() const { return full() ? 0 : std::min(want - accepted, hold - got.count); }
    };
    static constexpr std::int64_t kAnyType = -1;

    enum class End { Full, Timeout, Cancelled, Closed };

    KrenwithCore(const std::string& ip, const std::string& local_ip, std::int64_t local_port, int rcvbuf, bool force,
                 std::string owner)
        : sock_(ip, Krenwith::kBoardPort, local_ip, local_port, rcvbuf, force, std::move(owner)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          slots_(kSlots * Krenwith::kMaxDatagram),
          gathered_(Krenwith::kMaxDatagram),
          reads_(kSlots) {
        if (!wake_.valid()) net::throwOsError(errno);
    }

    void send(std::span<const std::uint8_t> payload) const { sock_.send(payload); }
    void sendBatch(std::span<const GatheredPayload> payloads) const { sock_.sendBatch(payloads); }
    int receiveBufferSize() const { return sock_.receiveBufferSize(); }

    // Adds `r` behind the registrations already there. With `drop_queued`,
    // first reads what is queued: older registrations take what is theirs,
    // the rest (replies of `r`'s type to requests sent before) is dropped.
    void add(Reg& r, bool drop_queued, platform::Logger& log) {
        std::lock_guard lk(mu_);
        if (closed_) net::throwOsError(EBADF);
        // Room for the whole batch up front, so the buffer is never copied
        // while it fills.
        r.got.payloads.reserveBatch(std::min(r.want, r.hold), std::min<std::int64_t>(r.type, Krenwith::kMaxDatagram));
        if (drop_queued) {
            // A flood must not keep arm() reading forever: what arrives
            // while it drains is as stale as what was queued, but a bound is
            // a bound.
            for (std::size_t round = 0; round < 1024; ++round) {
                if (drainLocked(kSlots, log) == 0) break;
            }
            signalLocked();
        }
        regs_.push_back(&r);
    }

    void remove(Reg& r) {
        std::lock_guard lk(mu_);
        std::erase(regs_, &r);
    }

    void cancel(Reg& r) {
        std::lock_guard lk(mu_);
        r.cancelled = true;
        signalLocked();
    }

    // Raises what `r` wants by `more`. It stayed registered while full, so
    // whatever of its type came meanwhile is still queued for it, unless
    // another receive read the socket and dropped it as nobody's.
    void extend(Reg& r, std::int64_t more) {
        if (more < 1) return;
        std::lock_guard lk(mu_);
        r.want = more > INT64_MAX - r.want ? INT64_MAX : r.want + more;
    }

    // Takes what `r` holds; `accepted` (when given) receives how many it
    // took over its life.
    RecvBatch take(Reg& r, std::int64_t* accepted = nullptr) {
        std::lock_guard lk(mu_);
        if (accepted) *accepted = r.accepted;
        RecvBatch out = std::move(r.got);
        r.got = RecvBatch{};
        return out;
    }

    // How a wait counts its time-out.
    enum class Clock {
        // One deadline from the call; each wait for the socket takes only
        // what is left of it (a listening receive, a raw read).
        Fixed,
        // From the call, tested before each wait; each wait may take the
        // whole time-out, so a reply behind other traffic is still taken up
        // to about twice the time-out after the call (a single receive).
        PerWait,
        // As PerWait, and restarted after every datagram stored for `r`:
        // the time-out bounds the silence between them (a batch).
        Silence,
    };

    // Waits until `r` is full, cancelled or the core closed, or until its
    // time-out ran out as `clock` counts it.
    End wait(Reg& r, std::optional<double> timeout, Clock clock, platform::Logger& log) {
        net::Deadline deadline(timeout);
        std::unique_lock lk(mu_);
        std::int64_t seen = r.accepted;
        for (;;) {
            if (r.full()) return End::Full;
            if (r.cancelled) return End::Cancelled;
            if (closed_) return End::Closed;
            if (clock == Clock::Silence && r.accepted != seen) {
                deadline.restart();
                seen = r.accepted;
            }
            if (deadline.expired()) return End::Timeout;
            const std::optional<double> bound = clock == Clock::Fixed ? deadline.remaining() : deadline.seconds();
            if (reading_) {
                // Another receive reads the socket and hands over what is
                // ours; it notifies after every read. A whole time-out with
                // no read at all is a silence for this receive too.
                if (!bound) {
                    cv_.wait(lk);
                } else if (*bound > kLongestWait) {
                    cv_.wait_for(lk, std::chrono::duration<double>(kLongestWait));
                } else if (cv_.wait_for(lk, std::chrono::duration<double>(*bound)) == std::cv_status::timeout &&
                           clock != Clock::Fixed && r.accepted == seen && !r.full() && !r.cancelled && !closed_) {
                    return End::Timeout;
                }
                continue;
            }
            // A socket that stayed silent for a whole wait ends the receive,
            // however much of its time-out the clock says is left.
            if (readOnce(lk, bound, log) && clock != Clock::Fixed) return End::Timeout;
        }
    }

    void close() {
        std::unique_lock lk(mu_);
        if (closed_) return;
        closed_ = true;
        signalLocked();
        cv_.notify_all();
        // The reader polls the socket without the lock: let it leave before
        // the descriptor goes away.
        cv_.wait(lk, [&] { return !reading_; });
        sock_.close();
    }

private:
    // Polls the socket (and the wake-up descriptor) as the one reader, at
    // most `bound` seconds, then reads and hands out what is queued. True
    // when the poll ran its whole time with nothing to read. Called and
    // returns with the lock.
    bool readOnce(std::unique_lock<std::mutex>& lk, std::optional<double> bound, platform::Logger& log) {
        reading_ = true;
        const int sockfd = sock_.fd();
        lk.unlock();
        pollfd p[2] = {{sockfd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int ms = net::pollMillis(bound);
        const int rc = poll(p, 2, ms);
        const int err = errno;
        lk.lock();
        reading_ = false;
        cv_.notify_all();
        if (rc < 0) {
            if (err == EINTR) return false;
            net::throwOsError(err);
        }
        // A wait cut into slices is only silent in its last one.
        if (rc == 0) return ms != INT_MAX;
        if (p[1].revents & POLLIN) {
            std::uint64_t n = 0;
            [[maybe_unused]] const auto got = ::read(wake_.get(), &n, sizeof n);
        }
        if ((p[0].revents & (POLLIN | POLLERR)) && !closed_) drainLocked(neededLocked(), log);
        return false;
    }

    // What the registrations still lack, so a read takes no datagram that
    // a later receive could have had.
    std::size_t neededLocked() const {
        std::int64_t need = 0;
        for (const Reg* r : regs_) {
            if (!r->cancelled) need += r->listening ? kSlots : std::min<std::int64_t>(r->room(), kSlots);
            if (need >= static_cast<std::int64_t>(kSlots)) return kSlots;
        }
        return static_cast<std::size_t>(std::max<std::int64_t>(need, 1));
    }

    // The registration the next datagrams most likely belong to: the oldest
    // that still takes any, when it waits for one length that fits. Reads
    // go straight into its batch's room. None: every read goes to the slots.
    Reg* directTargetLocked(std::size_t& n) {
        for (Reg* r : regs_) {
            if (r->full() || r->cancelled) continue;
            if (r->type < 1 || r->type > static_cast<std::int64_t>(Krenwith::kMaxDatagram)) return nullptr;
            const auto each = static_cast<std::size_t>(r->type);
            const std::size_t fit = std::min<std::size_t>(
                {n, static_cast<std::size_t>(r->room()), r->got.payloads.room().size() / each});
            if (fit == 0) return nullptr;
            n = fit;
            return r;
        }
        return nullptr;
    }

    // Reads up to `n` queued datagrams without waiting and hands each to the
    // oldest registration of its type that lacks one. Returns how many were read.
    std::size_t drainLocked(std::size_t n, platform::Logger& log) {
        Reg* const target = directTargetLocked(n);
        std::uint8_t* const direct = target ? target->got.payloads.room().data() : nullptr;
        const std::size_t each = target ? static_cast<std::size_t>(target->type) : 0;
        const std::size_t got =
            sock_.drain(slots_, Krenwith::kMaxDatagram, std::span(reads_.data(), n), direct, each);
        std::size_t placed = 0;  // datagrams of the target kept in place so far
        for (std::size_t i = 0; i < got; ++i) {
            const auto& d = reads_[i];
            const bool fits = d.length <= Krenwith::kMaxDatagram;
            std::span<const std::uint8_t> bytes(slots_.data() + i * Krenwith::kMaxDatagram,
                                                std::min(d.length, Krenwith::kMaxDatagram));
            if (target) {
                std::uint8_t* const landed = direct + i * each;
                if (d.from_board && d.length == each) {
                    // The oldest registration of this length: its own.
                    std::uint8_t* const at = direct + placed * each;
                    if (at != landed) std::memmove(at, landed, each);
                    target->got.payloads.appendWritten(each);
                    ++target->got.count;
                    ++target->accepted;
                    ++placed;
                    continue;
                }
                if (fits) {
                    // Someone else's, or nobody's: whole again before it is handed on.
                    const std::size_t head = std::min(d.length, each);
                    std::memcpy(gathered_.data(), landed, head);
                    std::memcpy(gathered_.data() + head, slots_.data() + i * Krenwith::kMaxDatagram, d.length - head);
                    bytes = std::span<const std::uint8_t>(gathered_.data(), d.length);
                }
            }
            if (d.from_board && !fits) {
                log.warning(fmt::format("Dropped a datagram of {} bytes: longer than the {}-byte receive buffer",
                                        d.length, Krenwith::kMaxDatagram));
            }
            Reg* to = nullptr;
            for (Reg* r : regs_) {
                if (r->full() || r->cancelled) continue;
                if (r->type == kAnyType) {
                    if (d.from_board && fits) {
                        to = r;
                    } else {
                        r->ended = true;
                    }
                    break;
                }
                if (d.from_board && fits && r->type == static_cast<std::int64_t>(d.length)) {
                    to = r;
                    break;
                }
            }
            if (!to) {
                if (log.isEnabledFor(platform::levels::debug)) log.debug("The received packet has a wrong packet type, continue");
                continue;
            }
            to->got.payloads.push_back(bytes);
            ++to->got.count;
            ++to->accepted;
        }
        if (got) cv_.notify_all();
        return got;
    }

    void signalLocked() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
    }

    BoardUdpSocket sock_;
    net::Fd wake_;  // wakes the reader's poll: cancel, close, a hand-over by arm()
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reg*> regs_;  // in registration order
    bool reading_ = false;
    bool closed_ = false;
    std::vector<std::uint8_t> slots_;  // kSlots * kMaxDatagram, reused by every read
    std::vector<std::uint8_t> gathered_;  // one datagram put back together
    std::vector<BoardUdpSocket::Read> reads_;
};

}  // namespace detail

namespace {

using Core = detail::KrenwithCore;

// A registration that lives as long as one receive call.
class Registration {
public:
    Registration(Core& core, std::int64_t type, std::int64_t want, bool drop_queued, platform::Logger& log,
                 RecvBatch into = {})
        : core_(core) {
        reg_.type = type;
        reg_.want = want;
        reg_.got = std::move(into);
        core_.add(reg_, drop_queued, log);
    }
    ~Registration() { core_.remove(reg_); }
    Core::Reg& reg() { return reg_; }

private:
    Core& core_;
    Core::Reg reg_;
};

void warnTimeout(platform::Logger& log, std::optional<double> timeout, const std::string* peer) {
    log.warning(net::withPeer(net::timeoutWarning(timeout.value_or(0)), peer));
}

class KrenwithArmed final : public ArmedReceive {
public:
    // `hold` bounds what it keeps between waits. A batch's wait counts its
    // time-out as the batch receive does, from the call and again from each
    // datagram stored; a listening receive's from the call to wait only.
    // `reuse` becomes the batch it fills; `peer` is named in its warnings.
    KrenwithArmed(std::shared_ptr<Core> core, std::int64_t type, std::int64_t want, platform::LoggerPtr log,
                  std::shared_ptr<const std::string> peer, std::optional<double> timeout,
                  std::int64_t hold = INT64_MAX, bool listening = false, RecvBatch reuse = {})
        : core_(std::move(core)),
          log_(std::move(log)),
          peer_(std::move(peer)),
          timeout_(timeout),
          clock_(listening ? Core::Clock::Fixed : Core::Clock::Silence) {
        reuse.payloads.clear();
        reuse.count = 0;
        reg_.got = std::move(reuse);
        reg_.type = type;
        reg_.want = want;
        reg_.hold = hold;
        reg_.listening = listening;
        quiet_ = listening;
        core_->add(reg_, true, *log_);
    }
    ~KrenwithArmed() override { core_->remove(reg_); }

    RecvBatch wait(std::optional<double> timeout) override {
        const std::optional<double> T = timeout ? timeout : timeout_;
        const auto end = core_->wait(reg_, T, clock_, *log_);
        std::int64_t accepted = 0;
        RecvBatch batch = core_->take(reg_, &accepted);
        if (end == Core::End::Timeout && !quiet_) {
            warnTimeout(*log_, T, peer_.get());
            log_->warning(net::withPeer(net::shortfallWarning(reg_.want, accepted), peer_.get()));
        }
        return batch;
    }
    void cancel() override { core_->cancel(reg_); }
    void extend(std::int64_t more) override { core_->extend(reg_, more); }

private:
    std::shared_ptr<Core> core_;
    platform::LoggerPtr log_;
    std::shared_ptr<const std::string> peer_;
    std::optional<double> timeout_;
    Core::Clock clock_;
    Core::Reg reg_;
};

// Hands out nothing and registers nothing.
class EmptyArmed final : public ArmedReceive {
public:
    RecvBatch wait(std::optional<double>) override { return {}; }
    void cancel() override {}
    void extend(std::int64_t) override {}
};

}  // namespace

Krenwith::Krenwith(std::string board_ip, std::int64_t send_port, const std::string& local_ip, const Options& options)
    : logger(platform::optionLogger(options, "Krenwith")),
      ip(std::move(board_ip)),
      core_([&] {
          const auto forced = net::receiveBufferOption(options);
          return std::make_shared<Core>(ip, local_ip, send_port, forced.value_or(kReceiveBuffer), forced.has_value(),
                                        options.getString("board", logger->name()));
      }()) {}

Krenwith::Krenwith(std::string board_ip, std::string_view send_port, const std::string& local_ip,
                   const Options& options)
    : Krenwith(std::move(board_ip), detail::portNumber(send_port), local_ip, options) {}

Krenwith::~Krenwith() { core_->close(); }

void Krenwith::send(std::span<const std::uint8_t> payload, const Options&) { core_->send(payload); }

void Krenwith::send_batch(std::span<const GatheredPayload> payloads) { core_->sendBatch(payloads); }

int Krenwith::receiveBufferSize() const { return core_->receiveBufferSize(); }

// Receives that find the transport closed while they wait return what they
// hold; a closed transport refuses new ones when they register.

std::optional<Bytes> Krenwith::recv(std::optional<double> wait) {
    Registration r(*core_, Core::kAnyType, 1, false, *logger);
    // A stranger's datagram ends the read with nothing; so does the time-out.
    core_->wait(r.reg(), wait, Core::Clock::Fixed, *logger);
    RecvBatch got = core_->take(r.reg());
    if (got.count == 0) return std::nullopt;
    const auto p = got.payloads.front();
    return Bytes(p.begin(), p.end());
}

std::optional<Bytes> Krenwith::recv_by_type(std::int64_t type_len, std::optional<double> t) {
    const std::optional<double> T = t ? t : timeout;
    Registration r(*core_, type_len, 1, false, *logger);
    const auto end = core_->wait(r.reg(), T, Core::Clock::PerWait, *logger);
    RecvBatch got = core_->take(r.reg());
    if (got.count == 0) {
        if (end == Core::End::Timeout) warnTimeout(*logger, T, peerDescription().get());
        return std::nullopt;
    }
    logger->debug("The given type packet is captured");
    const auto p = got.payloads.front();
    return Bytes(p.begin(), p.end());
}

RecvBatch Krenwith::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size, std::optional<double> t) {
    RecvBatch got;
    recv_batch_into(got, type_len, batch_size, t);
    return got;
}

void Krenwith::recv_batch_into(RecvBatch& out, std::int64_t type_len, std::int64_t batch_size, std::optional<double> t) {
    const std::optional<double> T = t ? t : timeout;
    net::Deadline check(T);  // a NaN time-out is refused before anything else
    out.payloads.clear();
    out.count = 0;
    if (batch_size < 1) return;
    // The registration fills the caller's buffer and hands it back.
    Registration r(*core_, type_len, batch_size, false, *logger, std::move(out));
    const auto end = core_->wait(r.reg(), T, Core::Clock::Silence, *logger);
    out = core_->take(r.reg());
    const auto described = peerDescription();
    if (end == Core::End::Timeout) warnTimeout(*logger, T, described.get());
    if (out.count != batch_size) {
        logger->warning(net::withPeer(net::shortfallWarning(batch_size, out.count), described.get()));
    }
}

std::unique_ptr<ArmedReceive> Krenwith::arm(std::int64_t type_len, std::int64_t batch_size) {
    if (batch_size < 1) return std::make_unique<EmptyArmed>();
    return std::make_unique<KrenwithArmed>(core_, type_len, batch_size, logger, peerDescription(), timeout);
}

std::unique_ptr<ArmedReceive> Krenwith::arm_into(std::int64_t type_len, std::int64_t batch_size, RecvBatch reuse) {
    if (batch_size < 1) return std::make_unique<EmptyArmed>();
    return std::make_unique<KrenwithArmed>(core_, type_len, batch_size, logger, peerDescription(), timeout, INT64_MAX,
                                           false, std::move(reuse));
}

std::unique_ptr<ArmedReceive> Krenwith::listen(std::int64_t type_len, std::int64_t hold) {
    return std::make_unique<KrenwithArmed>(core_, type_len, INT64_MAX, logger, peerDescription(), timeout,
                                           std::max<std::int64_t>(hold, 1), true);
}

void Krenwith::close() { core_->close(); }

}  // namespace ferrask::infrastructure
