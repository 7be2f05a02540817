#pragma once
// The service side of the keyed sessions of our two service protocols (the
// board-host service and the queue manager), written apart from the
// library's code so that the stand-ins check the client rather than agree
// with it by construction.
//
// After the handshake both directions use a key of their own, derived with
// HKDF-SHA256 (input key: the shared key; salt: service nonce then client
// nonce; info: "<label> client to service" or "<label> service to client").
// Every message's body is followed by HMAC-SHA256(direction key, message
// number as 8 bytes big-endian, body); numbers start at 0 in each direction
// and are never sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrask::testsupport {

using SealBytes = std::vector<std::uint8_t>;

class SealedSession {
public:
    static constexpr std::size_t kTag = 32;

    // `label`: "ferrask-rpc" or "pivrane-queue".
    SealedSession(const std::string& key, const std::string& label, const SealBytes& ns, const SealBytes& nc);

    // The body of the next message to the client with its tag behind it.
    SealBytes seal(const SealBytes& body);
    // The body of the next message from the client (`sealed`: body and
    // tag), or nothing when its tag is wrong. Counts the message either way.
    std::optional<SealBytes> open(const SealBytes& sealed);
    // Messages checked so far.
    std::uint64_t received() const { return received_; }

private:
    SealBytes to_client_, from_client_;
    std::uint64_t sent_ = 0, received_ = 0;
};

}  // namespace ferrask::testsupport
