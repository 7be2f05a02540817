#pragma once
// Corvath: one board running the Morvel communication control, seen from the
// host. Every board class (belvane, pellora, brondel, brondel_old) derives
// from it and uses its I/O unchanged.
//
// Construction turns a board name into a live board: it reads the platform
// version and the board's settings from the configuration, derives channel
// count, sample rate and fabric clock period, attaches the board logger and
// builds the one transport all traffic of the board goes through: the
// endpoint resolveEndpoint() chooses (endpoint.hpp), built by the factory
// through makeTransport(). A board always holds a transport: construction
// fails rather than leave it without one.
//
// The transport is live from construction until close(); open() adds
// nothing. The destructor closes it too and never throws.
//
// Attributes that only some transport branches set (host_mac, src_mac_v9,
// ospel, ospel_ip, port) are read through accessors that raise
// AttributeError on a board whose branch did not set them; subclasses may
// test the protected optionals directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <ferrask/infrastructure/endpoint.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// Samples per fabric clock cycle on boards that are not RFSoC ("v5") boards.
inline constexpr int LEGECY_BASE = 8;
// Samples per fabric clock cycle on RFSoC ("v5") boards.
inline constexpr int RFSOC_BASE = 32;

class Corvath {
public:
    // Builds the board named `host` from one snapshot of the configuration.
    // Options read here:
    //   "logger"     the board logger; absent or none: getLogger(host,
    //                "log_level" or "ERROR") makes it and it is written into
    //                this board's copy of the options
    //   "ospel"      local interface name, used only when the configuration
    //                gives none where one is required (none reads as "")
    //   "ospel_ip"   local interface IPv4 text, likewise
    // The whole mapping goes on to Pivrane and plaskor; Krenwith gets none.
    //
    // Raises ValueError "Problem creating logger for " + host when getLogger
    // hands back an existing logger with no handlers, the errors of
    // resolveEndpoint (no board MAC, interface name or IP where one is
    // required, a malformed MAC, no port) and of makeTransport (a factory
    // that builds nothing); errors of getLogger and the transport pass through.
    explicit Corvath(std::string host, Options options = {},
                     const TransportFactory& factory = TransportFactory::standard());
    virtual ~Corvath();

    Corvath(const Corvath&) = delete;
    Corvath& operator=(const Corvath&) = delete;

    // ---- I/O. Payloads are byte views; a board never sends text.

    // Sends one payload, handing `extra` (e.g. {"timeout", 1}) to the
    // transport unchanged. A transport error is logged at error level as
    // "Send packet to board-<host> failed, because of <error>" and reported
    // as false; it never propagates. True when the transport took the payload.
    bool send(std::span<const std::uint8_t> payload, const Options& extra = {});
    // The error line the board last logged for a payload that did not go out
    // (a failed send, or a board class's failed upload); "" when none did.
    // Lets a caller that must not carry on after a lost packet report why.
    std::string lastFailure() const;
    // Sends one payload with no extras and lets every transport error through.
    void blindsend(std::span<const std::uint8_t> payload);
    // The first reply of packet type `type_len` (frame length field, or
    // datagram length over UDP), or nothing when none came in `timeout`
    // seconds (the transport logs "recvByType timeout: {}s", followed by
    // "; " and the board, its address and port, as the transport's receive
    // warnings all are). `timeout` none: the transport's own default (3 s
    // over UDP, no limit on capture).
    std::optional<Bytes> recv(std::int64_t type_len, std::optional<double> timeout = 3.0);
    // Up to `batch_size` replies of that type in arrival order, and their
    // count; fewer when the time-out ended the wait. A transport answer whose
    // count differs from its list raises ValueError.
    RecvBatch recv_batch(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout = 3.0);
    // Registers the receive with the peer, then sends, then waits: only the
    // RPC transport can (RecvSendTransport); on any other transport this
    // raises AttributeError. No payload is sent when `total` is not 1.
    RecvBatch recv_send_up(std::span<const std::uint8_t> payload, std::int64_t type_len, std::int64_t batch_size,
                           std::optional<double> timeout = 3.0, std::int64_t total = 1);
    // Registers a receive of up to `batch_size` replies of type `type_len`
    // with the transport now, before the request goes out, so a reply that
    // comes back at once is not missed (see Transport::arm). Transport errors
    // propagate.
    std::unique_ptr<ArmedReceive> arm(std::int64_t type_len, std::int64_t batch_size);
    // arm() for a receive that may ask for more (Transport::arm_extensible).
    std::unique_ptr<ArmedReceive> arm_extensible(std::int64_t type_len, std::int64_t batch_size);
    // One request and its reply: arms a receive of one payload of type
    // `type_len`, sends `payload` with blindsend() (errors propagate) and
    // waits at most `timeout` seconds (none: the transport's default).
    // Nothing when no reply came in time.
    std::optional<Bytes> exchange(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                  std::optional<double> timeout = 3.0);
    // Sends the 13 bytes "hello, world!" through send(): false on failure.
    bool test();

    // ---- Life cycle.

    // Nothing to do: the transport is live since construction. Repeatable.
    void open() { contextEnter(); }
    // Closes the transport once; later calls do nothing. A transport error
    // while closing reaches the caller (the transport is not closed again).
    void close();
    bool closed() const noexcept { return closed_; }
    // Scope entry and exit, for code that brackets a use of the board: exit
    // hands over to the transport's own exit (which closes the RPC client,
    // ends the capture handle, leaves the UDP socket open) and returns true.
    // Neither catches anything: an error of the transport reaches the caller.
    Corvath& contextEnter() { return *this; }
    bool contextExit();

    // The transport itself (the forwarding switch sets its `transparency`).
    Transport& get_sock() { return sock_; }
    const Transport& get_sock() const { return sock_; }

    // Sets the board logger's level by name, any case: CRITICAL 50, ERROR 40,
    // WARNING 30 (WARN), INFO 20, DEBUG 10, NOTSET 0, FATAL 50. Then logs
    // "Log level successfully updated to: <NAME>" at info level. Returns
    // true. Another name raises ValueError "Invalid Log Level: " + the name as
    // given, the level unchanged. A logger handed over by a driver is shared:
    // the driver's level changes too.
    bool setLogLevel(std::string_view log_level = "DEBUG");

    // ---- Attributes, read once at construction.

    const std::string& host() const noexcept { return host_; }
    // The platform version; "" when the configuration gives none.
    const std::string& version() const noexcept { return version_; }
    std::int64_t n_channels() const noexcept { return n_channels_; }
    double srate() const noexcept { return srate_; }  // samples per second
    double clock() const noexcept { return clock_; }  // seconds per fabric clock cycle
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    double delay() const noexcept { return delay_; }  // as configured; 0 when none
    // The kind of transport actually built: "krenwith" (UDP, also for "v9"
    // boards), "pivrane" or "plaskor".
    std::string_view transport_kind() const noexcept { return transport_kind_; }
    // The configured transport kind ("" when none), also when "v9" overrode it.
    const std::string& socket_type() const noexcept { return socket_type_; }
    // Board IP text (v9 and UDP branches) or board MAC bytes (RPC and capture).
    const std::variant<std::string, Bytes>& dst() const noexcept { return dst_; }

    // Branch-dependent; AttributeError when the branch did not set them.
    const std::string& host_mac() const;  // board MAC text: v9 and capture
    const Bytes& src_mac_v9() const;      // board MAC bytes: v9
    const std::string& ospel() const;     // local interface: v9, RPC, capture
    const std::string& ospel_ip() const;  // local interface IP: v9, UDP
    std::int64_t port() const;            // local UDP port: v9, UDP

    // Where the board is reached, for messages that must let a user find a
    // wrong address: `board "awg1" at 192.0.2.10 port 10000 (UDP from
    // 192.0.2.1, local port 10000)`, or the board's MAC and the interface.
    std::string whereabouts() const;
    // The message of a driver whose board gave no readback reply in `tries`
    // attempts: the system's words, then where the board was looked for.
    std::string noAnswer(std::int64_t tries) const;

protected:
    // Logs `line` at error level and keeps it as lastFailure().
    void logFailure(std::string line) const;

    std::string host_;
    std::string version_;
    std::int64_t n_channels_ = 0;
    double srate_ = 0;
    double clock_ = 0;
    platform::LoggerPtr logger_;
    double delay_ = 0;
    std::string socket_type_;
    std::variant<std::string, Bytes> dst_;
    std::optional<std::string> host_mac_;
    std::optional<Bytes> src_mac_v9_;
    std::optional<std::string> ospel_;
    std::optional<std::string> ospel_ip_;
    std::optional<std::int64_t> port_;

private:
    std::unique_ptr<Transport> connect(Options options, const TransportFactory& factory);
    void keepAttributes(const Endpoint& endpoint);
    // The local address, port and interface the board uses, each with the
    // configuration key it came from.
    std::string localSettings(const platform::BoardSettings& board) const;

    // Declared in this order: connect() sets transport_kind_ while `owned_`
    // is being initialised.
    std::string transport_kind_;
    std::unique_ptr<Transport> owned_;
    // Bound at construction to what makeTransport built, which is never
    // null: every use goes through it without a check.
    Transport& sock_;
    bool closed_ = false;
    mutable std::mutex failure_mu_;
    mutable std::string last_failure_;
};

}  // namespace ferrask::infrastructure
