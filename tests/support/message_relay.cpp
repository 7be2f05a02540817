/*
 * Relays length-prefixed messages between a client and the real service, altering one message when
 * armed. Each accepted client gets its own session with two pumps, one per direction, the downward
 * one on an extra thread. The pumps share a stop flag, while armed_, done_ and the counters are
 * shared by all sessions of the relay.
 */
#include "support/message_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ferrask::testsupport {

namespace {

using Message = std::vector<std::uint8_t>;

// Reads one whole message (prefix included); false at the end of the
// stream, on an error, or once the session stops.
bool readMessage(TcpSession& from, Message& out) {
    out.resize(4);
    if (!from.readExact(out.data(), 4)) return false;
    // The prefix is big-endian and does not count itself: 00 00 01 02 means 258 bytes, so `out`
    // ends up 262 long.
    const std::uint32_t n = (std::uint32_t{out[0]} << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
    // Refuses lengths above 64 MiB before allocating for them, which ends the session.
    if (n > (64u << 20)) return false;
    out.resize(4 + std::size_t{n});
    return from.readExact(out.data() + 4, n);
}

}  // namespace

MessageRelay::MessageRelay(Settings settings) : settings_(std::move(settings)) {
    server_ = std::make_unique<TcpService>(settings_.ip, settings_.port, [this](TcpSession& s) { session(s); });
}

MessageRelay::~MessageRelay() { server_->stop(); }

void MessageRelay::arm(Tamper t, Direction d) {
    std::lock_guard lk(mu_);
    armed_ = {t, d};
    done_ = false;
}

void MessageRelay::session(TcpSession& client) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(settings_.service_port);
    inet_pton(AF_INET, settings_.ip.c_str(), &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        return;
    }
    std::atomic<bool> stop{false};
    TcpSession service(up, stop);
    // One pump per direction; either ending ends the session.
    auto pump = [&](TcpSession& from, TcpSession& to, Direction d, int handshake) {
        // Local to the pump, so a held message is lost if the session ends before another follows.
        std::optional<Message> held;
        int seen = 0;
        Message m;
        while (readMessage(from, m)) {
            std::vector<Message> out;
            std::optional<Tamper> tamper;
            // With a handshake of 2, messages 0 and 1 pass and the third is the first that can be
            // altered.
            if (seen++ >= handshake) {
                std::lock_guard lk(mu_);
                if (armed_ && armed_->second == d) {
                    tamper = armed_->first;
                    // Cleared under the lock, so one arming hits one message even with several
                    // sessions running.
                    armed_.reset();
                }
            }
            if (!tamper) {
                out.push_back(m);
                // With A held and B arriving, B goes out first and then A, and `held` is empty
                // again.
                if (held) out.push_back(*std::exchange(held, std::nullopt));
            } else {
                switch (*tamper) {
                case Tamper::Rewrite:
                    // The size check keeps the flip out of the length prefix: at offset 33 the
                    // shortest message altered has 37 bytes, and byte 4 changes. Shorter ones pass
                    // unchanged but still use up the arming.
                    if (m.size() >= 4 + settings_.rewrite_offset) m[m.size() - settings_.rewrite_offset] ^= 0x01;
                    out.push_back(m);
                    break;
                case Tamper::Replay:
                    out.push_back(m);
                    out.push_back(m);
                    break;
                case Tamper::Drop:
                    break;
                case Tamper::Reorder:
                    held = m;
                    break;
                }
                // Set before the writes below, so done() can be true before the message has gone
                // out.
                done_ = true;
            }
            for (const auto& o : out) {
                if (!to.write(o)) {
                    stop = true;
                    break;
                }
                (d == Direction::ToClient ? to_client_ : to_service_)++;
            }
            if (stop) break;
        }
        // The opposite pump reads from the session closed here, so both directions end together.
        stop = true;
        to.close();
    };
    std::thread down([&] {
        pump(service, client, Direction::ToClient, settings_.handshake_from_service);
    });
    pump(client, service, Direction::ToService, settings_.handshake_from_client);
    stop = true;
    // The thread refers to locals of this function and must end before they do.
    down.join();
    ::close(up);
}

}  // namespace ferrask::testsupport
