#pragma once
// Pivrane: the frame transport of boards reached through two services on the
// same host, which do the network input and output. A queue manager carries
// frames out (Pivrane puts lists of complete frames on one send queue) and
// payloads in (the board's message queue); a message-RPC service takes the
// receive requests (which board, which packet type, how many, how long).
//
// Settings (platform/config.hpp, services.*):
//   pivrane_authkey        the queue manager's key; required, never logged
//   pivrane_manager_port   queue manager on 127.0.0.1, default 17689
//   pivrane_rpc_port       message-RPC service on 127.0.0.1, default 18888
//
// Queue-manager protocol (docs/protocols.md has it byte for byte). TCP;
// every message a 4-byte big-endian length N (1 <= N <= PIVRANE_MAX_MESSAGE)
// and N bytes of one MessagePack array, after the handshake followed by its
// 32-byte tag (N counts both):
//   [0, 2, nonce]              HELLO    manager -> client, nonce 32 bytes
//   [1, proof, client_nonce]   AUTH     proof = HMAC-SHA256(key,
//                                       "pivrane-queue client" nonce client_nonce)
//   [2, proof]                 WELCOME  proof = HMAC-SHA256(key,
//                                       "pivrane-queue service" nonce client_nonce)
//   [3, id, method, [args]]    REQUEST  client -> manager
//   [5, id, value]             REPLY
//   [6, id, kind, text]        ERROR    ("Empty": a take that timed out;
//                                       id 0: the manager ends the session)
// Methods: login(board MAC bin) -> handle of the board's message queue;
// get_send_queue() -> handle of the send queue; put(handle, item) -> nil;
// get(handle, timeout seconds | nil) -> item.
// Tags: HMAC-SHA256 over the message's number in its direction (from 0
// after WELCOME, 8 bytes big-endian, never sent) and its body, under a key
// per direction derived from the key and both nonces (infrastructure/
// hmac.hpp, label "pivrane-queue"). A message whose tag is wrong (rewritten,
// replayed, reordered or following a lost one) ends the connection with a
// ConnectionError that says so; the manager answers such a message with an
// ERROR for id 0 and closes. A failed connection is opened again, and the
// key proven again, by the next call.
// Send-queue item: an array of frames (bin), oldest first.
// Message-queue item: [request id, [payload bin, ...]].
//
// Message-RPC protocol: MessagePack-RPC over TCP (a stream of MessagePack
// arrays, no length prefix, no key: anyone on this host who can reach the
// port can register receives or answer in the service's place; the frames
// themselves come over the queue manager). Requests [0, msgid, method,
// [args]], responses [1, msgid, error | nil, result]:
//   recv     [dst bin, type_len, batch_size, timeout | nil(, spare)]
//            -> request id (1 or more). The service answers once the
//            receive is registered and then puts one item on the board's
//            message queue: the payloads of up to batch_size frames from
//            dst whose length field is type_len, gathered until the batch
//            is full or `timeout` seconds pass without one more (the
//            time-out bounds the silence before the first payload and
//            between two, not the whole receive); nil: until the batch is
//            full. Without `spare` (or 0) that item ends the receive. With
//            spare > 0 the receive stays registered after each list and
//            holds up to `spare` further frames of its board and type for
//            an extension.
//   settle   [request id, timeout | nil] -> 1 when that receive was still
//            gathering: from now on it gathers under `timeout` in place of
//            the one it was registered (or last settled) with, its silence
//            clock starting at this call; else 0 (nothing changes). An
//            armed receive registers with nil, since its wait's time-out is
//            not known yet, and its wait settles it.
//   extend   [request id, more] -> 1 when that receive was holding: it
//            gathers `more` payloads again (the held ones first, in
//            arrival order) under its time-out, counted from this call, and
//            puts a further item under the same id; else 0.
//   listen   the four arguments of recv; gathers until the batch is full
//            or `timeout` seconds after the registration (nil: 3 s),
//            however steadily frames come. The watch's open-ended receive
//            uses it.
//   withdraw [request id] -> 1 when the receive was still registered,
//            gathering or holding (it is dropped with what it gathered or
//            held, and puts no item), else 0.
// Receives of one board and type whose times overlap share its frames:
// each frame goes to the oldest gathering receive that still has room, and
// only when none has room to the oldest holding one with room, so no frame
// is handed out twice. A registration belongs to the connection it was
// made on: the service drops it when that connection closes.
//
// Only the four-argument "recv" is a service's duty. `spare`, "listen",
// "settle", "extend" and "withdraw" are asked for until the service answers
// or refuses them (an error response, a closed connection, no answer in
// time); a refusal is noted once, and from then on the client does without:
// an extension asks afresh, the watch's receive asks for one report at a
// time ("recv" of one, no time-out, two registered at once), armed
// receives are registered with the member `timeout`, and a receive given
// up closes its connection instead of withdrawing. Whether the service
// takes "settle" is asked once, before the first armed receive, as
// `settle [0, nil]` (no receive has id 0: a service that knows the call
// answers 0).
//
// Each registration keeps a connection of its own until the service is
// done with it, so that closing it drops that registration only; a call
// whose answer was lost closes its connection, so its registration, which
// cannot be named, goes too. Receives are matched to their request id; a
// receive that ends without its list gives its request up (withdrawn, or
// its connection closed), so that it does not take the frames of the
// receives made after it. A list that still comes for a request given up
// holds frames the board sent: its payloads go to the next receive of the
// same type, ahead of that receive's own. A receive given a time-out waits
// locally as long as that silence time-out can keep its batch going (see
// recv_batch_by_type); one given none waits until its list comes, it is
// cancelled or the transport is closed. A list that comes for a request
// whose registration is still being answered (another thread took it from
// the queue first) is kept until the registration resolves. Sends on one
// object are serialised.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ferrask/infrastructure/halvick.hpp>
#include <ferrask/infrastructure/recv_send.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

inline constexpr std::uint32_t PIVRANE_MAX_MESSAGE = 64u << 20;
inline constexpr std::int64_t PIVRANE_PROTOCOL_VERSION = 2;
inline constexpr std::int64_t PIVRANE_MANAGER_PORT = 17689;
inline constexpr std::int64_t PIVRANE_RPC_PORT = 18888;
// The local wait of recv_send, and the margin the other receives add to the
// service's time-out.
inline constexpr double PIVRANE_LOCAL_WAIT = 3.0;

// ---- wire decoders (what the services send), for tests and fuzzing

// One queue-manager message body. Raises ValueError for anything the
// protocol does not allow from the manager.
struct ManagerMessage {
    std::int64_t kind = 0;  // 0 HELLO, 2 WELCOME, 5 REPLY, 6 ERROR
    std::int64_t id = 0;
    Bytes bytes;            // HELLO nonce, WELCOME proof
    std::string error_kind, error_text;
    Bytes value;            // REPLY: the value's MessagePack form
};
ManagerMessage decodeManagerMessage(std::span<const std::uint8_t> body);

// A message-queue item: the request id and its payloads. ValueError for
// another shape.
struct QueueItem {
    std::int64_t request = 0;
    PayloadList payloads;  // one buffer for all of them
};
QueueItem decodeQueueItem(std::span<const std::uint8_t> value);

// ---- what the client sends the message-RPC service

// The request `msgid` registering a receive (timeout as float 64, none as
// nil); `method` "recv" or "listen". With `spare`, a "recv" carries it as
// its fifth argument.
Bytes encodeRecvRequest(std::uint32_t msgid, std::span<const std::uint8_t> dst, std::int64_t type_len,
                        std::int64_t batch_size, std::optional<double> timeout, std::string_view method = "recv",
                        std::optional<std::int64_t> spare = std::nullopt);
// The request `msgid` making the holding receive `request` gather `more`
// payloads.
Bytes encodeExtendRequest(std::uint32_t msgid, std::int64_t request, std::int64_t more);
// The request `msgid` settling the time-out of the receive `request`
// (float 64, none as nil).
Bytes encodeSettleRequest(std::uint32_t msgid, std::int64_t request, std::optional<double> timeout);
// The request `msgid` withdrawing the receive `request`.
Bytes encodeWithdrawRequest(std::uint32_t msgid, std::int64_t request);

// Bytes taken by the first MessagePack object in `data`, nothing while it is
// incomplete. ValueError for a byte no object starts with.
std::optional<std::size_t> messagePackExtent(std::span<const std::uint8_t> data);

// The first MessagePack-RPC response in `data`: nothing while it is
// incomplete; else the response and the bytes it took. ValueError for
// anything else.
struct RpcResponse {
    std::uint32_t msgid = 0;
    bool failed = false;
    std::string error;    // when failed: the error's text, or the text form of a non-text value
    std::optional<std::int64_t> result;
    std::size_t consumed = 0;
};
std::optional<RpcResponse> decodeRpcResponse(std::span<const std::uint8_t> data);

class Pivrane : public Halvick, public RecvSendTransport {
public:
    // In order: Halvick (ValueError "网络设备状态异常" for an interface
    // without a MAC); the key from the settings (ValueError when none is
    // set); the queue manager reached and the key proven (ConnectionError
    // when it is unreachable, refuses the key or cannot prove it back);
    // login(dst) and get_send_queue() (their failure as ConnectionError);
    // the message-RPC client connected (ConnectionError). Whatever fails,
    // nothing stays open.
    Pivrane(Bytes dst, std::string ospel, const Options& options = {}, const OspelSystem& sys = OspelSystem::host());
    ~Pivrane() override;

    // Frames `payload` (board MAC, interface MAC, 16-bit length) and puts it
    // on the send queue as a list of one frame. An empty payload does
    // nothing; `total` (extra option "total", default 1) other than 1
    // raises ValueError, one of 65536 bytes or more OverflowError saying
    // the limit, before anything is queued. Other options are ignored.
    // Sends go on after close(): only the message-RPC client is closed.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;
    void send(std::span<const std::uint8_t> payload, std::int64_t total);
    // Adds `frame` to the cache; with `flush_tag` puts the whole cache on the
    // send queue, oldest first, and empties it.
    void send_base(std::span<const std::uint8_t> frame, bool flush_tag = false);

    // Registers a receive of up to `batch_size` payloads of `type_len` with
    // the service (`timeout` passed on unchanged, none as nil) and takes its
    // list. The service ends the receive at a silence of `timeout` before
    // the first payload or between two, so a batch may take up to
    // batch_size times the time-out: this side waits that long plus 3 s,
    // then logs "Recv packet timeout in {}s, because of {}" at error level,
    // gives the request up and returns an empty batch. With no time-out it
    // waits until the list comes or the transport is closed (then: an empty
    // batch). type_len outside 0-65535 raises OverflowError, a NaN time-out
    // ValueError, before anything is sent; batch_size below 1 gives an
    // empty batch at once. Service failures, and a receive after close(),
    // raise ConnectionError.
    RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                 std::optional<double> timeout) override;
    // The first payload of such a batch of one, or nothing.
    std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout) override;
    // Called without a time-out: none goes to the service, and the wait has
    // no limit.
    using Transport::recv_by_type;
    using Transport::recv_batch_by_type;

    // Registers the receive, then sends, then waits 3 s whatever `timeout`
    // is; when nothing came, or the take failed, logs "Recv packet timeout
    // in 3s, because of {}" at error level, gives the request up and
    // returns an empty batch (a failed check of the queue manager's
    // messages, like any failed take, ends the same way). Errors of the
    // registration and the send propagate.
    RecvBatch recv_send(std::span<const std::uint8_t> payload, std::int64_t type_len, std::int64_t batch_size,
                        std::optional<double> timeout, std::int64_t total) override;

    // Registers a receive with the message-RPC service now, with no
    // time-out yet (nil): the service keeps every frame of its type from
    // now on, so a reply that comes before the wait is not lost. A wait(t)
    // first settles the request's time-out at the service to t (none: nil,
    // no limit), so the service gathers under the silence rule of a batch
    // receive counted from the wait: t before the first payload and between
    // two. This side waits for the list as recv_batch_by_type does: at most
    // t per payload still awaited plus 3 s (none: without limit), then logs
    // "Recv packet timeout in {}s, because of {}" (not when quiet) and
    // returns what it has. A wait that ends short leaves a later wait to
    // ask again, with its own time-out, for what the batch still lacks.
    // cancel() and close() end a wait within a quarter second. The request
    // is given up when the receive is destroyed without its list; what the
    // service still puts for it goes to the next receive of the type. With
    // a service
    // that does not take "settle", the request is registered with the
    // member `timeout` instead, and a wait with none waits as
    // recv_batch_by_type with the member time-out. Registration and queue
    // failures raise.
    std::unique_ptr<ArmedReceive> arm(std::int64_t type_len, std::int64_t batch_size) override;
    // arm() whose request asks the service to hold, after each list, up to
    // batch_size further frames of its type: extend() then makes the next
    // wait resume that same request ("extend"), which hands out the held
    // frames first, so nothing that came while the batch was full is lost.
    // A request the service no longer holds is asked for afresh; a service
    // that refuses `spare` or "extend" (one written before them) is asked
    // as arm() asks it, for the rest of the object's life, and loses what
    // comes between two requests as arm() does. Each wait settles the
    // time-out of the request it waits on, as arm()'s do. The held request
    // is given up when the receive is destroyed.
    std::unique_ptr<ArmedReceive> arm_extensible(std::int64_t type_len, std::int64_t batch_size) override;

    // The watch's open-ended receive: "listen" requests with the member
    // `timeout` (at least half a second) as their fixed time at the service.
    // Its first wait takes the first request's list; later waits keep it
    // listening for as long as it lives: while a wait runs, it registers
    // the follow-up request once the current one is in the second half of
    // its time, so the two overlap and, frames going to the oldest, none
    // falls between them. A wait ends at its own time-out, which counts
    // from the call, or as soon as a list with payloads came. Gaps remain
    // only when no wait runs through that second half. A request whose list
    // has not come 3 s after its end is given up, with an error logged
    // (also when quiet), and the follow-up takes over. A service that does
    // not take "listen" is asked with a "recv" of one payload and no
    // time-out per report, two registered at a time, so that a report that
    // comes while the list of one is on its way is the other's. `hold` is
    // not used: what a request gathers is kept.
    std::unique_ptr<ArmedReceive> listen(std::int64_t type_len, std::int64_t hold) override;

    // Closes the message-RPC client; returns true. A wait in progress
    // returns what it holds (nothing) within a quarter second; later
    // receives raise ConnectionError. The queue-manager connections go with
    // the object, so sends still go out.
    bool contextExit() override;

    // The board's key at both services (the same 6 bytes as dst).
    Bytes dst_b;

    class ServiceConnection;

private:
    class Armed;
    class RpcPool;
    friend class Armed;
    using Connection = std::shared_ptr<ServiceConnection>;

    // Calls the message-RPC service may or may not take beyond "recv" with
    // four arguments: each is asked for until the service answers it (then
    // it takes it) or refuses it, by an error answer, by closing the
    // connection or by no answer in time (then it is never asked again).
    enum Optional : std::uint8_t { kListen, kSpare, kExtend, kSettle, kWithdraw, kOptionalCalls };
    enum class Takes : std::uint8_t { Unknown, Yes, No };
    bool mayAsk(Optional call) const noexcept { return takes_[call] != Takes::No; }
    bool knownToTake(Optional call) const noexcept { return takes_[call] == Takes::Yes; }
    void answered(Optional call) noexcept;
    // The service refused `call` (`why`): noted once at info level.
    void refused(Optional call, const std::string& why);

    // A receive registered at the message-RPC service, on a connection of
    // its own: closing that connection drops it there.
    struct Registered {
        std::int64_t id = 0;
        bool holds = false;    // the service keeps it, holding frames, after each list
        bool listens = false;  // a "listen" (else a "recv")
        Connection conn;       // none once the registration is over
    };
    std::unique_ptr<Armed> register_(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout,
                                     bool listening, bool extensible = false, bool armed = false);
    // Registers a receive: "listen" when `listening` and the service takes
    // it, else "recv" (with `spare` while the service takes it). A refused
    // "listen" is asked as a "recv" of one payload with no time-out.
    Registered request(bool listening, std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout,
                       std::optional<std::int64_t> spare = std::nullopt);
    // The registration's list came and the service is done with it.
    void finished(Registered& r) noexcept;
    // The receive no longer wants `r`: withdrawn where the service takes
    // that, else its connection is closed. A list the service still puts
    // for it goes to the next receive of its type.
    void abandon(Registered& r) noexcept;
    // Makes the holding receive `r` gather `more` payloads again
    // ("extend"). False, and `r` over, when the service no longer holds it
    // or refuses the call. Failures of the connection raise.
    bool resume(Registered& r, std::int64_t type_len, std::int64_t more);
    // Whether the service takes "settle"; asked once ("settle [0, nil]").
    bool settles();
    // Settles the time-out of the gathering receive `r` ("settle"). True
    // when it now gathers under `timeout`, or the service refused the call
    // (later armed receives then register as before "settle"); false when
    // it was not gathering. Failures of the connection raise.
    bool settle(Registered& r, std::optional<double> timeout);
    // The end of a registration that request() asked for (`id`: its
    // result, none when it failed).
    void registered(std::optional<std::int64_t> id, std::int64_t type_len);
    // The list of `request`, or payloads of its type that an abandoned
    // receive was given (`own` false, at most `room`); nothing once
    // `deadline` passed, `cancel` was set or the transport was closed
    // (`why` then says why). Failures of the queue manager raise.
    std::optional<PayloadList> take(std::int64_t request, std::int64_t type_len, std::int64_t room,
                                    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel,
                                    std::string& why, bool& own);
    // Payloads of `type_len` from index `from` on, which no receive of its
    // own asked for, for the next receive of that type (keepLocked: with
    // live_mu_ held).
    void keepForLater(std::int64_t type_len, const PayloadList& payloads, std::size_t from = 0);
    void keepLocked(std::int64_t type_len, const PayloadList& payloads, std::size_t from = 0);
    // The registration `request` is no longer live here.
    void forget(std::int64_t request);

    std::unique_ptr<ServiceConnection> send_conn_;
    std::unique_ptr<ServiceConnection> recv_conn_;
    std::unique_ptr<RpcPool> rpc_;
    std::atomic<bool> closed_{false};
    std::array<std::atomic<Takes>, kOptionalCalls> takes_{};
    std::atomic<bool> holding_noted_{false};
    std::int64_t msg_queue_ = 0;
    std::int64_t send_queue_ = 0;

    std::mutex send_mu_;
    std::vector<Bytes> send_cache_;

    // One receive at a time asks the service's queue; the others wait for
    // their turn (never past their deadline) and look in the stash again.
    // A flag under a condition variable rather than a timed mutex: the
    // thread checker cannot follow a timed lock on the steady clock.
    std::mutex turn_mu_;
    std::condition_variable turn_cv_;
    bool turn_taken_ = false;
    std::mutex live_mu_;
    // Live registrations and their packet types; lists of them taken by
    // another receive wait in stash_.
    std::map<std::int64_t, std::int64_t> live_;
    std::map<std::int64_t, PayloadList> stash_;
    // Registrations given up while the service may still put a list for
    // them (their packet types), and the payloads such lists brought, by
    // type, for the next receive of that type: frames the board sent wait
    // for a receive as they would in a socket.
    std::map<std::int64_t, std::int64_t> abandoned_;
    std::map<std::int64_t, std::deque<Bytes>> backlog_;
    std::size_t backlog_bytes_ = 0;
    // Registrations asked for and not yet answered, and the lists of
    // unknown requests taken meanwhile: one may be the list of such a
    // registration, which the service can put before its answer is read.
    // They are claimed when it is answered, and dropped as late once none
    // is outstanding.
    int registering_ = 0;
    std::map<std::int64_t, PayloadList> unclaimed_;
};

}  // namespace ferrask::infrastructure
