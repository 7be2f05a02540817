#pragma once
// An emulated board on UDP loopback: the peer that a board object built on
// the UDP transport talks to in tests.
//
// It binds the board's address (ip, 10000), runs a background thread that
// records every datagram it receives and answers each one with the replies a
// script returns for it, sent from the board's own address to the sender. The
// AWG, ADC and slow-DAC emulators grow from it by giving it a script that
// decodes the request and builds the board's answer.
//
//   EmulatedBoard board(addr.board_ip, replyTo(70, Bytes(70, 1)));
//   ... the board object sends a readback request ...
//   board.waitForCount(1, 0.5);
//   board.received()[0].data            // what the host sent
//
// Modes come from the script: no replies is a silent board; a reply's
// `delay_s` makes it late; replies of other lengths in front of the real one
// are noise that a receive by packet type must skip.
//
// Bounds: at most kMaxRecords datagrams are kept (later ones are counted in
// dropped() and still answered); a reply's delay is capped at kMaxDelay
// seconds; the thread looks at its stop request at least every 20 ms, also
// while it waits out a delay. stop() (and the destructor) ends and joins it.
//
// Addresses: the board port is fixed at 10000. Tests run in a network
// namespace of their own (gtest/network_test.hpp), so only the boards of one
// test need distinct addresses: uniqueLoopbackPair() hands out a fresh pair
// per call. The pairs are also derived from the process id, which keeps the
// examples and benchmarks, run on the machine's own loopback, apart.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrask::testsupport {

using Bytes = std::vector<std::uint8_t>;

// A board address and a host address for the board object to bind to.
struct LoopbackPair {
    std::string board_ip;
    std::string host_ip;
};
// A fresh pair on every call (up to 126 per process); throws std::runtime_error
// beyond that.
LoopbackPair uniqueLoopbackPair();

// Bytes of a text, without a terminating zero.
Bytes bytesOf(std::string_view text);

struct ReceivedDatagram {
    Bytes data;
    std::string from_ip;
    std::uint16_t from_port = 0;
};

struct BoardReply {
    Bytes data;
    // Seconds to wait before sending, counted from the previous reply to the
    // same request (or from its arrival). Capped at kMaxDelay.
    double delay_s = 0;
};

class EmulatedBoard {
public:
    static constexpr std::uint16_t kBoardPort = 10000;
    static constexpr std::size_t kMaxRecords = 4096;
    static constexpr double kMaxDelay = 2.0;

    // Called on the board's thread for every datagram, with its index among
    // all datagrams received (0 for the first); returns the replies, in
    // order. An exception it throws is kept (scriptError()) and the datagram
    // gets no reply.
    using Script = std::function<std::vector<BoardReply>(const ReceivedDatagram& request, std::size_t index)>;

    // Binds (ip, port) and starts the thread. A bind failure throws
    // std::runtime_error naming the address.
    explicit EmulatedBoard(std::string ip, Script script = {}, std::uint16_t port = kBoardPort);
    ~EmulatedBoard();
    EmulatedBoard(const EmulatedBoard&) = delete;
    EmulatedBoard& operator=(const EmulatedBoard&) = delete;

    // Replaces the script from the next datagram on; an empty one is silent.
    void setScript(Script script);
    // Ends and joins the thread and closes the socket; again does nothing.
    void stop();

    // Copies of what has been recorded, in arrival order.
    std::vector<ReceivedDatagram> received() const;
    std::size_t count() const;
    std::size_t dropped() const;
    // Waits until at least `n` datagrams have arrived or `timeout_s` passed.
    bool waitForCount(std::size_t n, double timeout_s) const;
    // The first error a script threw, or nothing.
    std::optional<std::string> scriptError() const;

    // An unsolicited datagram from the board's address.
    void sendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data);

    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }

private:
    void run(std::stop_token stop);
    bool pause(std::stop_token& stop, double seconds);

    std::string ip_;
    std::uint16_t port_;
    int fd_ = -1;

    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    Script script_;
    std::vector<ReceivedDatagram> records_;
    std::size_t total_ = 0;
    std::size_t dropped_ = 0;
    std::optional<std::string> script_error_;

    std::jthread thread_;  // last: starts after everything above exists
};

// ---- Ready-made scripts.

// Never answers.
EmulatedBoard::Script silent();
// Answers every datagram with the same replies.
EmulatedBoard::Script replyAlways(std::vector<BoardReply> replies);
// Answers only datagrams of `request_length` bytes, with `reply`, after
// `delay_s`, behind one noise datagram of every length in `noise_lengths`
// (filled with 0xEE).
EmulatedBoard::Script replyTo(std::size_t request_length, Bytes reply, double delay_s = 0,
                              std::vector<std::size_t> noise_lengths = {});

}  // namespace ferrask::testsupport
