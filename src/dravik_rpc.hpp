#pragma once
// The remote-object connection between the Dravik client and the service on
// a board's host.
//
// Protocol (ours; the board-host service speaks it). TCP, default port 9904.
// Every message is a 4-byte big-endian length N (1 <= N <= MAX_MESSAGE)
// followed by N bytes holding one MessagePack array (values as in
// dravik_value.hpp):
//
//   [0, 2, nonce | nil]                 HELLO    service -> client, first message;
//                                                nonce (bin, 32 bytes) when the
//                                                service wants a key
//   [1, proof, client_nonce]            AUTH     client -> service
//   [2, proof | nil]                    WELCOME  service -> client
//   [3, id, object, name | nil, [args...], {kwargs}]
//                                       CALL     client -> service: call the
//                                                attribute `name` of `object`,
//                                                or `object` itself when nil
//   [4, id, object, name]               GETATTR  client -> service
//   [5, id, value]                      REPLY    service -> client
//   [6, id, kind, text]                 ERROR    service -> client; kind is the
//                                                error's class name ("ValueError");
//                                                id 0: the service ends the session
//   [7, object]                         RELEASE  client -> service, no answer:
//                                                the client dropped its last
//                                                reference to `object`
//
// Object 0 is the service itself (the root). Objects that the service keeps
// (its `waveforms`, its numeric-array module, bound operations) reach the
// client as remote references (ext 2) and live until released. The client
// hands the service plain data only, so the service never reaches into the
// client's objects.
//
// Keys: with a shared key, HELLO carries a random 32-byte nonce Ns; the
// client answers AUTH with HMAC-SHA256(key, "ferrask-rpc client" Ns Nc) and
// its own random nonce Nc, and the service proves the key back in WELCOME
// with HMAC-SHA256(key, "ferrask-rpc service" Ns Nc). A client with a key
// refuses a service that asks for none, and the other way round. Keys come
// from the settings and are never logged.
//
// With a key, every message after WELCOME, in both directions, is its body
// followed by a 32-byte tag, and the length counts both: the tag is
// HMAC-SHA256 over the message's number in its direction (from 0, 8 bytes
// big-endian, never sent) and the body, under a key of that direction
// derived from the shared key and both nonces (infrastructure/hmac.hpp,
// label "ferrask-rpc"). A message whose tag is wrong (rewritten, replayed,
// reordered, or following a lost one) closes the connection: every waiting
// and later call fails with ConnectionError saying so. The service answers
// such a message from the client with an ERROR for id 0 and closes. Without
// a key nothing is tagged. See docs/protocols.md.
//
// Requests carry ids, so several threads may use one connection: each call
// waits for the reply with its own id, and a reply that comes after its call
// gave up is dropped. The thread that waits reads for all of them, one at a
// time; nothing runs in the background.
//
// A message from the service that breaks the protocol (length 0 or above
// MAX_MESSAGE, MessagePack that does not decode, a kind or shape not listed
// above, values that are not plain data) closes the connection: every
// waiting and later call fails with ConnectionError naming the fault.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <ferrask/dravik_value.hpp>
#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

inline constexpr std::uint32_t MAX_MESSAGE = 64u << 20;  // bytes
inline constexpr std::size_t NONCE_LEN = infrastructure::NONCE_LEN;
inline constexpr std::int64_t PROTOCOL_VERSION = 2;

enum class MessageKind : std::int64_t { Hello = 0, Auth = 1, Welcome = 2, Call = 3, GetAttr = 4, Reply = 5, Error = 6, Release = 7 };

// A message the client accepts from the service.
struct ServiceMessage {
    MessageKind kind = MessageKind::Reply;
    std::int64_t id = 0;            // REPLY, ERROR
    Value value;                    // REPLY
    std::string error_kind;         // ERROR
    std::string error_text;         // ERROR
    std::optional<Bytes> nonce;     // HELLO
    std::optional<Bytes> proof;     // WELCOME
};

// Decodes one message body (without its length prefix). Raises ValueError
// for anything the protocol does not allow from the service.
ServiceMessage decodeServiceMessage(std::span<const std::uint8_t> body, const RemoteFactory& remote);

// The error the service raised, for kinds this library has no class for.
class RemoteError : public Error {
public:
    RemoteError(std::string remote_kind, const std::string& text)
        : Error(ErrorKind::System, remote_kind + ": " + text), remote_kind_(std::move(remote_kind)) {}
    const std::string& remote_kind() const noexcept { return remote_kind_; }

private:
    std::string remote_kind_;
};

struct ConnectOptions {
    double timeout = 600;            // seconds a request (and connecting) may take
    std::optional<std::string> key;  // shared key; none: no authentication
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Connects to `host` (name or address) and `port`, and completes the
    // greeting. Raises ConnectionError ("[Errno N] ..." from the system, with
    // the host and port when the host does not resolve; a refused key; a
    // protocol fault), TimeoutError when the service does not
    // greet within the time-out, ValueError for a non-finite or negative
    // time-out and OverflowError for a port outside 0-65535.
    static std::shared_ptr<Connection> open(const std::string& host, std::int64_t port, const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Calls attribute `name` of `object` (the object itself when none) and
    // waits for the reply. Raises what the service raised (see
    // raiseRemote), ConnectionError when the connection is or gets broken,
    // TimeoutError when no reply came within the time-out.
    Value call(std::uint64_t object, const std::optional<std::string>& name, const Args& args, const Kwargs& kwargs);
    // Reads attribute `name` of `object`.
    Value getattr(std::uint64_t object, const std::string& name);
    // Tells the service that the client dropped `object`. Never throws.
    void release(std::uint64_t object) noexcept;

    bool broken() const;
    double timeout() const { return options_.timeout; }

private:
    Connection(int fd, ConnectOptions options);
    void greet();
    // Sends the message that `encode` appends for a new request id and
    // waits for its reply.
    template <class Encode>
    Value request(const Encode& encode, const char* op, const std::string* name);
    // Writes the message that `encode` appends to the buffer it is given.
    template <class Encode>
    void writeMessage(const Encode& encode);
    void writeValue(const Value& message);
    // Reads one message until `deadline`; false when the deadline passed.
    // Raises ConnectionError (and marks the connection broken) on a fault.
    bool readMessage(ServiceMessage& out, std::chrono::steady_clock::time_point deadline);
    void markBroken(const std::string& why);
    [[noreturn]] void throwBroken() const;

    infrastructure::net::Fd fd_;
    ConnectOptions options_;
    // Bytes read and not yet decoded start at rx_start_; only the reading
    // thread touches them.
    Bytes rx_;
    std::size_t rx_start_ = 0;
    Bytes tx_;  // the message being written, kept for the next; under write_mu_

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t next_id_ = 1;
    bool reading_ = false;
    std::optional<std::string> broken_;
    std::map<std::int64_t, std::optional<ServiceMessage>> pending_;
    std::mutex write_mu_;
    // Tags of a keyed session: outgoing ones under write_mu_, so that they
    // count messages in the order they go out; incoming ones on the reading
    // thread.
    std::unique_ptr<infrastructure::MessageTags> send_tags_;
    std::unique_ptr<infrastructure::MessageTags> recv_tags_;
};

// An object the service keeps, reached through the connection that produced
// it; released at the service when the last copy goes.
class RemoteObject : public RemoteHandle {
public:
    RemoteObject(std::shared_ptr<Connection> conn, std::uint64_t id) : conn_(std::move(conn)), id_(id) {}
    ~RemoteObject() override;
    std::uint64_t id() const override { return id_; }

    Value call(const std::string& name, const Args& args = {}, const Kwargs& kwargs = {});
    Value operator()(const Args& args = {}, const Kwargs& kwargs = {});
    Value getattr(const std::string& name);

private:
    std::shared_ptr<Connection> conn_;
    std::uint64_t id_;
};

// The remote object held in `v`; TypeError "<kind> is not a remote object".
std::shared_ptr<RemoteObject> asRemote(const Value& v);

}  // namespace ferrask::drivers
