#pragma once
// A man in the middle for our length-prefixed service protocols (4-byte
// big-endian length, then the message): listens on a loopback port, opens a
// connection to the real service for each client, and passes messages
// through whole. The handshake (the first `handshake_from_service` messages
// from the service and `handshake_from_client` from the client) always goes
// through unchanged; once armed, the relay tampers with the next message in
// one direction:
//
//   Rewrite   flips the low bit of the byte `rewrite_offset` bytes from the
//             end of the message (33: the last byte of a body that a 32-byte
//             tag follows, where an integer reply keeps its low byte)
//   Replay    passes it on, then sends it again
//   Drop      never passes it on
//   Reorder   holds it back and passes it on after the next one
//
// Each tampering happens once per arming.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tcp_service.hpp"

namespace ferrask::testsupport {

class MessageRelay {
public:
    enum class Tamper { Rewrite, Replay, Drop, Reorder };
    enum class Direction { ToClient, ToService };

    struct Settings {
        std::string ip = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free one
        std::uint16_t service_port = 0;
        int handshake_from_service = 2;  // HELLO, WELCOME
        int handshake_from_client = 1;   // AUTH
        std::size_t rewrite_offset = 33;  // bytes from the end of the message
    };

    explicit MessageRelay(Settings settings);
    ~MessageRelay();

    std::uint16_t port() const { return server_->port(); }
    // Tampers with the next message after the handshake in `d`.
    void arm(Tamper t, Direction d);
    // Whether the armed tampering has been done.
    bool done() const { return done_.load(); }
    // Messages passed on (tampered ones included) in each direction.
    int passed(Direction d) const { return d == Direction::ToClient ? to_client_.load() : to_service_.load(); }

private:
    void session(TcpSession& client);

    Settings settings_;
    std::mutex mu_;
    std::optional<std::pair<Tamper, Direction>> armed_;
    std::atomic<bool> done_{false};
    std::atomic<int> to_client_{0}, to_service_{0};
    std::unique_ptr<TcpService> server_;
};

}  // namespace ferrask::testsupport
