#pragma once
// A stand-in for the service on a board's host, speaking the remote-object
// protocol of the Dravik client (length-prefixed MessagePack, see
// src/dravik_rpc.hpp and docs/protocols.md) with its own decoder and
// encoder, built on msgpack-c directly. With a key, every message after the
// handshake is tagged and checked (sealed_session.hpp); a message from the
// client that fails its check is answered with an AuthenticationError for
// request 0 and ends the session.
//
// It records every request (calls, attribute reads, releases) with its
// arguments rendered as text, and answers through a script: a function from
// the recorded request to a reply. Without a script every call answers nil.
// The root offers three attributes as remote objects, each read making a
// new one: "waveforms", "arrays" and "restart_service" (calling that object
// records a call of "restart_service"); other attributes answer an
// AttributeError.
//
// Rendering of values: nil, true/false, integers, doubles as fmt prints
// them, text in single quotes (unescaped), bytes as b<hex>, lists [a, b],
// maps {k: v}, complex c(re,im), tuples (a, b), sets set{a, b}, numeric
// arrays nd<dtype>[shape], remote references ref<id>, other extension
// types ext<type>.

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tcp_service.hpp"

namespace ferrask::testsupport {

using HostBytes = std::vector<std::uint8_t>;
using HostPacker = msgpack::packer<msgpack::sbuffer>;

struct HostRequest {
    std::string op;            // "CALL", "GETATTR", "RELEASE"
    std::uint64_t object = 0;  // 0: the root
    std::string name;          // operation or attribute ("" for a call of the object itself)
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> kwargs;
    std::vector<HostBytes> raw_args;  // each positional argument's MessagePack form
};

struct HostReply {
    enum class Kind { Value, Error, Silent, Raw, Close };
    Kind kind = Kind::Value;
    HostBytes packed{0xc0};  // the value's MessagePack form (nil)
    std::string error_kind, error_text;
    HostBytes raw;  // written as is, framing included
    std::chrono::milliseconds delay{0};

    static HostReply nil() { return {}; }
    // A value written by `fill` with a msgpack packer.
    static HostReply value(const std::function<void(HostPacker&)>& fill);
    static HostReply error(std::string kind, std::string text);
    // No answer at all; the session goes on with the next request.
    static HostReply silent();
    // These bytes instead of an answer (a test's malformed message).
    static HostReply rawBytes(HostBytes bytes);
    // Closes the connection instead of answering.
    static HostReply close();
    HostReply after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
};

// The 4-byte big-endian length prefix followed by `body`.
HostBytes hostFrame(const HostBytes& body);
// The MessagePack form of what `fill` packs.
HostBytes hostPack(const std::function<void(HostPacker&)>& fill);

class BoardHostService {
public:
    using Script = std::function<HostReply(const HostRequest&)>;

    struct Settings {
        std::string ip = "127.0.0.1";
        std::uint16_t port = 0;          // 0: a free port
        std::optional<std::string> key;  // shared key the service asks for
        Script script;                   // none: nil for every call
    };

    explicit BoardHostService(Settings settings);
    ~BoardHostService();

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->accepted(); }
    int liveConnections() const { return server_->live(); }

    void setScript(Script script);
    // Replies from now on: written whole (0), split after byte `at` (> 0) or
    // a byte at a time (-1); see TcpSession::writeInPieces.
    void setReplySplit(int at) { reply_split_at_ = at; }
    std::vector<HostRequest> requests();
    // Requests with op "CALL" and this name.
    std::vector<HostRequest> calls(const std::string& name);
    // Waits until `n` requests satisfy `pred`; false after `timeout`.
    bool waitFor(std::size_t n, const std::function<bool(const HostRequest&)>& pred, std::chrono::milliseconds timeout);
    // Sessions that failed the key check.
    int refusedKeys() const { return refused_keys_.load(); }
    // Messages from a client whose tag was wrong (each ends its session).
    int refusedMessages() const { return refused_messages_.load(); }

    void stop() { server_->stop(); }

private:
    void session(TcpSession& s);
    HostReply answer(const HostRequest& r);

    Settings settings_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HostRequest> requests_;
    std::uint64_t next_object_ = 100;
    std::vector<std::pair<std::uint64_t, std::string>> objects_;
    std::atomic<int> refused_keys_{0};
    std::atomic<int> reply_split_at_{0};
    std::atomic<int> refused_messages_{0};
    std::unique_ptr<TcpService> server_;
};

}  // namespace ferrask::testsupport
