/*
 * Carries a board from its name to a live transport and then relays its traffic. Construction runs
 * connect(), which snapshots the configuration, derives channel count, sample rate and clock,
 * settles the logger, resolves an endpoint and has the factory build the transport; later sends
 * and receives go through the reference bound to it. Transport errors leave send() as a logged
 * line and false, while the other I/O calls let them through. The endpoint's fields are copied
 * into optionals, so the accessors, whereabouts() and the error texts know only what the chosen
 * branch supplied.
 */
#include <ferrask/infrastructure/corvath.hpp>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/infrastructure/ospel.hpp>
#include <ferrask/infrastructure/recv_send.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

[[noreturn]] void noAttribute(const char* name) {
    throw AttributeError(fmt::format("'Corvath' object has no attribute '{}'", name));
}

// Returns a reference into the member itself, so it stays good only as long as the board does.
template <class T>
const T& attribute(const std::optional<T>& v, const char* name) {
    if (!v) noAttribute(name);
    return *v;
}

// A configured value that counts as "none configured": absent or 0.
template <class T>
bool unset(const std::optional<T>& v) {
    return !v || *v == 0;
}

}  // namespace

// The transport is built inside the member initialisers so that the
// reference to it is bound once and never null: connect() reads the
// configuration into the members declared before `owned_` and returns the
// transport, or throws.
Corvath::Corvath(std::string host, Options options, const TransportFactory& factory)
    : host_(std::move(host)), owned_(connect(std::move(options), factory)), sock_(*owned_) {
    // The transport's receive warnings name the board as open()'s errors do.
    sock_.describePeer(whereabouts());
}

// Runs while owned_ is being initialised, so sock_, closed_ and failure_mu_ do not exist yet and
// nothing here may call send() or logFailure(). Whatever it writes must be declared before owned_,
// or that member's own initialisation would come later and wipe the value.
std::unique_ptr<Transport> Corvath::connect(Options options, const TransportFactory& factory) {
    const platform::Config config = platform::configSnapshot();
    version_ = config.version.value_or("");
    // A board the configuration does not name has every setting unset.
    const platform::BoardSettings* found = config.board(host_);
    const platform::BoardSettings board = found ? *found : platform::BoardSettings{};

    const bool rfsoc = version_ == "v5";
    const auto channels = board.channels;
    // A configured 0 is replaced just like an absent value: 8 channels for v5, 4 for any other
    // version, including an absent one.
    n_channels_ = unset(channels) ? (rfsoc ? 8 : 4) : *channels;
    const auto rate = board.samplerate;
    srate_ = unset(rate) ? (rfsoc ? 6.08e9 : 2e9) : *rate;
    // Seconds per fabric cycle are samples per cycle over samples per second: 8 / 2e9 gives 4 ns,
    // 32 / 6.08e9 about 5.26 ns. A rate of 0 was replaced above, so it cannot be the divisor.
    clock_ = static_cast<double>(rfsoc ? RFSOC_BASE : LEGECY_BASE) / srate_;

    // The logger goes into the options before the endpoint is resolved, because the capture and
    // RPC endpoints copy the options as they stand at that moment.
    logger_ = platform::optionLogger(options, host_, {.level = "ERROR", .own = true});
    options.set("logger", logger_);

    delay_ = board.delay.value_or(0.0);
    socket_type_ = board.socket_type.value_or("");

    const Endpoint endpoint = resolveEndpoint(host_, config, options);
    // Must precede makeTransport(): when that throws, localSettings() builds its text from the
    // port, address and interface stored here.
    keepAttributes(endpoint);
    transport_kind_ = transportKind(endpoint);
    try {
        return makeTransport(endpoint, factory);
    } catch (const Error& e) {
        // A local address or interface that cannot be used fails deep in
        // the transport ("Cannot assign requested address", "网络设备状态异常"):
        // name the value and the configuration key it came from, kind
        // unchanged. A factory that built nothing is no setting's fault.
        const std::string_view what = e.what();
        // Connection and system errors are put down to a setting, value errors too unless the
        // factory built nothing; any other kind is rethrown as it came.
        const bool setting = e.kind() == ErrorKind::Connection || e.kind() == ErrorKind::System ||
                             (e.kind() == ErrorKind::Value && !what.starts_with("transport factory built no"));
        // An error that already names this board (the local-port check) says
        // enough.
        const bool named = what.find("\"" + host_ + "\"") != std::string_view::npos;
        if (!setting || named) throw;
        throwLike(e, std::string(what) + "; " + localSettings(board));
    }
}

std::string Corvath::localSettings(const platform::BoardSettings& board) const {
    // Spells the path of a per-board key: for host awg1 and key port it gives
    // "boards"."awg1"."port".
    const auto own = [&](std::string_view key) { return fmt::format("\"boards\".\"{}\".\"{}\"", host_, key); };
    std::string out = "board \"" + host_ + "\"";
    // Only the UDP endpoint fills port_, so its presence selects the sentence about the local
    // address and port.
    if (port_) {
        // Follows the resolver's choice: a v7 board takes the address from its own net_iface_ip,
        // other versions from the global key.
        const bool per_board = version_ == "v7" && board.net_iface_ip.has_value();
        out += fmt::format(" binds local address {} (key {}) and local port {} (key {})", ospel_ip_.value_or(""),
                           per_board ? own("net_iface_ip") : "\"ospel_ip\"", *port_, own("port"));
    }
    if (ospel_) {
        const bool per_board = board.net_iface && !board.net_iface->empty();
        out += fmt::format(" uses interface \"{}\" (key {})", *ospel_, per_board ? own("net_iface") : "\"ospel\"");
    }
    return out;
}

// Each overload stores only what its endpoint carries and leaves the other optionals empty, which
// is what makes their accessors raise. std::visit needs an overload for every alternative, so a
// new endpoint type does not compile until it is handled here.
void Corvath::keepAttributes(const Endpoint& endpoint) {
    struct Keep {
        Corvath& b;
        void operator()(const UdpEndpoint& e) const {
            b.dst_ = e.ip;
            b.port_ = e.port;
            b.ospel_ip_ = e.local_ip;
            // The resolver fills the board MAC only for v9; a plain UDP board keeps both MAC
            // members empty.
            if (e.board_mac) {
                b.host_mac_ = *e.board_mac;
                b.src_mac_v9_ = codecs::Mac2Byte(*e.board_mac);
            }
            b.ospel_ = e.ospel;
        }
        void operator()(const CaptureEndpoint& e) const {
            b.dst_ = e.dst;
            b.host_mac_ = e.board_mac;
            b.ospel_ = e.ospel;
        }
        // The MAC is kept only as bytes in dst_, so host_mac() raises on this branch;
        // whereabouts() formats the bytes instead.
        void operator()(const LocalServiceEndpoint& e) const {
            b.dst_ = e.dst;
            b.ospel_ = e.ospel;
        }
        void operator()(const DatagramCaptureEndpoint& e) const {
            b.dst_ = e.dst;
            b.ospel_ = e.ospel;
        }
    };
    std::visit(Keep{*this}, endpoint);
}

Corvath::~Corvath() {
    try {
        close();
    } catch (...) {
        // A destructor has no one to report to; the transport's own
        // destructor still releases what it holds.
    }
}

bool Corvath::send(std::span<const std::uint8_t> payload, const Options& extra) {
    try {
        sock_.send(payload, extra);
        return true;
    } catch (const std::exception& e) {
        // A closed board's transport reports only a bad descriptor; say
        // what the caller can act on.
        const std::string closed =
            closed_ ? "; the board is closed (its driver's open() failed or close() was called)" : "";
        logFailure("Send packet to board-" + host_ + " failed, because of " + e.what() + closed);
        return false;
    }
}

std::string Corvath::noAnswer(std::int64_t tries) const {
    return fmt::format("无法连接至设备, 驱动程序关闭: {} gave no readback reply ({} {})", whereabouts(), tries,
                       tries == 1 ? "try" : "tries");
}

// Text in dst_ means the board is reached by IP. Otherwise the MAC text is preferred, then the
// bytes if there are exactly six; failing both, only the board's name and the interface are given.
std::string Corvath::whereabouts() const {
    std::string out = "board \"" + host_ + "\"";
    if (const auto* ip = std::get_if<std::string>(&dst_)) {
        out += fmt::format(" at {} port {}", *ip, Krenwith::kBoardPort);
        if (port_) out += fmt::format(" (UDP from {}, local port {})", ospel_ip_.value_or("any address"), *port_);
    } else if (host_mac_) {
        out += " with MAC " + *host_mac_;
    } else if (const auto* mac = std::get_if<Bytes>(&dst_); mac && mac->size() == 6) {
        out += " with MAC " + codecs::MacFromBytes(*mac);
    }
    if (ospel_ && !ospel_->empty()) out += " on interface " + *ospel_;
    return out;
}

// Logging comes first because the move empties the line, and it happens outside the lock so that
// no log handler runs while failure_mu_ is held.
void Corvath::logFailure(std::string line) const {
    logger_->error(line);
    std::lock_guard guard(failure_mu_);
    last_failure_ = std::move(line);
}

// Returns a copy made under the lock, since another thread may replace the line at any time.
std::string Corvath::lastFailure() const {
    std::lock_guard guard(failure_mu_);
    return last_failure_;
}

void Corvath::blindsend(std::span<const std::uint8_t> payload) { sock_.send(payload); }

std::optional<Bytes> Corvath::recv(std::int64_t type_len, std::optional<double> timeout) {
    return sock_.recv_by_type(type_len, timeout);
}

namespace {

// Board code indexes the list by the count, so the two must agree.
RecvBatch checked(RecvBatch batch) {
    // Ruling out negatives first keeps the cast meaningful: -1 would become a huge unsigned
    // number.
    if (batch.count < 0 || static_cast<std::uint64_t>(batch.count) != batch.payloads.size()) {
        throw ValueError(fmt::format("transport reported {} payloads for a list of {}", batch.count,
                                     batch.payloads.size()));
    }
    return batch;
}

}  // namespace

RecvBatch Corvath::recv_batch(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout) {
    return checked(sock_.recv_batch_by_type(type_len, batch_size, timeout));
}

RecvBatch Corvath::recv_send_up(std::span<const std::uint8_t> payload, std::int64_t type_len, std::int64_t batch_size,
                                std::optional<double> timeout, std::int64_t total) {
    // Whether the transport can do this is found out at run time, before anything is registered or
    // sent.
    auto* rs = dynamic_cast<RecvSendTransport*>(&sock_);
    if (!rs) throw AttributeError("the transport of board-" + host_ + " has no attribute 'recv_send'");
    return checked(rs->recv_send(payload, type_len, batch_size, timeout, total));
}

std::unique_ptr<ArmedReceive> Corvath::arm(std::int64_t type_len, std::int64_t batch_size) {
    return sock_.arm(type_len, batch_size);
}

std::unique_ptr<ArmedReceive> Corvath::arm_extensible(std::int64_t type_len, std::int64_t batch_size) {
    return sock_.arm_extensible(type_len, batch_size);
}

std::optional<Bytes> Corvath::exchange(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                       std::optional<double> timeout) {
    // Arming has to precede the send, or a reply that comes back at once could arrive with no
    // receive registered for it. If the send throws, unwinding destroys the armed receive.
    const auto armed = sock_.arm(type_len, 1);
    blindsend(payload);
    RecvBatch reply = armed->wait(timeout);
    if (reply.payloads.empty()) return std::nullopt;
    const auto p = reply.payloads.front();
    // Copies the payload into bytes of its own, so the result does not depend on the batch, which
    // ends with this call.
    return Bytes(p.begin(), p.end());
}

bool Corvath::test() {
    // A byte array rather than a string literal, so no terminating zero is sent.
    static constexpr std::uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    return send(kHello);
}

void Corvath::close() {
    if (closed_) return;
    // Set before the transport is closed, so that if closing throws, the destructor does not try a
    // second time.
    closed_ = true;
    sock_.close();
}

// Leaves closed_ alone, so a later close() or the destructor still reaches the transport.
bool Corvath::contextExit() {
    sock_.contextExit();
    return true;
}

bool Corvath::setLogLevel(std::string_view log_level) {
    const auto level = platform::levelFromName(log_level);
    if (!level) throw ValueError("Invalid Log Level: " + std::string(log_level));
    logger_->setLevel(*level);
    // Folds ASCII letters only, whatever the locale: "debug" is reported as "DEBUG".
    std::string upper(log_level);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    logger_->info("Log level successfully updated to: " + upper);
    return true;
}

const std::string& Corvath::host_mac() const { return attribute(host_mac_, "host_mac"); }
const Bytes& Corvath::src_mac_v9() const { return attribute(src_mac_v9_, "src_mac_v9"); }
const std::string& Corvath::ospel() const { return attribute(ospel_, "ospel"); }
const std::string& Corvath::ospel_ip() const { return attribute(ospel_ip_, "ospel_ip"); }

std::int64_t Corvath::port() const { return attribute(port_, "port"); }

}  // namespace ferrask::infrastructure
