#pragma once
// Jelvar: a TCP link to the local service on port 5080. Text messages go out
// as UTF-8; raw bytes come back.
//
// A message is always written whole (partial writes are continued), and a
// peer that has gone away raises ConnectionError rather than ending the
// process with SIGPIPE.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

class Jelvar {
public:
    static constexpr std::uint16_t kPort = 5080;

    // Connects to 127.0.0.1:5080; options are ignored. A refused or failed
    // connection raises ConnectionError ("[Errno 111] Connection refused").
    explicit Jelvar(const Options& options = {});

    // Writes `payload` (text, sent as its UTF-8 bytes) completely. Bytes are
    // not text: they do not compile. A broken or closed connection raises
    // ConnectionError.
    void send(std::string_view payload);
    void send(const Bytes&) = delete;
    void send(std::span<const std::uint8_t>) = delete;
    void send(std::nullptr_t) = delete;

    // One read of at most `size` bytes: possibly fewer, and empty once the
    // peer has closed. Waits for data, at most `wait` seconds when given
    // (then ConnectionError "timed out").
    Bytes recv_resp(std::size_t size, std::optional<double> wait = std::nullopt);

    // Closes the connection; again does nothing.
    void close();

    Jelvar& contextEnter() { return *this; }
    // Leaves the connection open: only close() closes it.
    bool contextExit() { return true; }

    double timeout = 3;  // kept for callers that read it; nothing here uses it
    std::string ip = "localhost";
    std::uint16_t port = kPort;

private:
    net::Fd sock_;
};

}  // namespace ferrask::infrastructure
