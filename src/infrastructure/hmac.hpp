#pragma once
// The keyed parts of our service protocols: the challenge-response proof of
// the handshake, the session keys derived from it, and the tag that every
// message after the handshake carries.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t TAG_LEN = 32;

// HMAC-SHA256 with `key` over `label`, then the service's nonce `ns`, then
// the client's nonce `nc`. Raises SystemError when the digest fails.
Bytes nonceProof(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc);

// The two keys of one session: HKDF-SHA256 with the shared key as input
// key, salt = ns followed by nc, and info = `label` followed by " client to
// service" or " service to client"; 32 bytes each. Fresh nonces on both
// sides make every session's keys new, so nothing of an earlier session can
// be replayed into it.
struct SessionKeys {
    Bytes client_to_service;
    Bytes service_to_client;
};
SessionKeys sessionKeys(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc);

// One direction of a session. Message n (counted from 0 after the
// handshake) carries HMAC-SHA256(direction key, n as 8 bytes big-endian,
// then the message body). The number is never sent: both ends count, so a
// message rewritten, replayed, reordered or following a lost one fails its
// check.
class MessageTags {
public:
    explicit MessageTags(std::span<const std::uint8_t> key);
    ~MessageTags();
    MessageTags(const MessageTags&) = delete;
    MessageTags& operator=(const MessageTags&) = delete;

    // Writes the tag of the next message into `out` and counts the message.
    void tag(std::span<const std::uint8_t> body, std::span<std::uint8_t, TAG_LEN> out);
    // Whether `tag` belongs to the next message with this body; counts the
    // message either way.
    bool check(std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag);
    // The check of a message read in pieces, so that it is hashed while the
    // rest is still on its way: begin(), add() each piece of the body in
    // order, then end() with the tag; end() counts the message.
    void begin();
    void add(std::span<const std::uint8_t> piece);
    bool end(std::span<const std::uint8_t> tag);
    // The same for a message written in pieces: begin(), add() each piece
    // as it goes, then seal() writes its tag and counts it.
    void seal(std::span<std::uint8_t, TAG_LEN> out);
    // Messages tagged or checked so far.
    std::uint64_t count() const { return next_; }

private:
    void compute(std::span<const std::uint8_t> body, std::uint8_t* out);
    struct Mac;
    std::unique_ptr<Mac> mac_;
    std::uint64_t next_ = 0;
};

}  // namespace ferrask::infrastructure
