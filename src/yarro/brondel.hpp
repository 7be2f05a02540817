#pragma once
// brondel: one slow-DAC board of the current hardware. Eight channels hold
// static bias levels or play dynamic bias sequences on triggers. The board
// keeps its channel state in a YarroEditor and turns it into traffic: every
// channel setter changes the editor and plays at once, so a single call
// reaches the board.
//
// Packets: 769-byte memory packets (the compiled operation table), the
// 17-byte register packet, the 7-byte reset/readback packet; the board
// answers a readback with a 70-byte reply:
//
//   0      version (unsigned byte)
//   1..4   count (unsigned, little-endian)
//   5..69  not read
//
// Each packet sent logs one info line: "Send memory option to <host>",
// "Send registry option to <host>", "Send reset option to <host>". A packet
// the transport refuses is logged by the board base and raises
// ConnectionError with that line (it names the board); its own info line is
// not logged and nothing after it is sent, so `play`, `reset` and every
// setter fail instead of reporting a board they never reached.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/yarro/wendrake.hpp>

namespace ferrask::yarro {

namespace brondel_packets {
// Packet type (length) of the readback reply.
inline constexpr std::int64_t READBACK_RECV = 70;
// Bytes of the reply that are read: version and count.
inline constexpr std::size_t READBACK_FIELDS = 5;
}  // namespace brondel_packets

// A slow-DAC readback. The two hardware generations report it in different
// shapes and their callers rely on each: the current board gives the version
// as decimal text and the count as a number; the hardware-1.0 board gives the
// version as a number and the count as the 4 reply bytes as received.
struct ReadbackResult {
    using RawCount = std::array<std::uint8_t, 4>;
    std::variant<std::string, std::int64_t> version;
    std::variant<std::int64_t, RawCount> count;
    bool operator==(const ReadbackResult&) const = default;
};

class brondel : public infrastructure::Corvath {
public:
    // Builds the board base (settings, logger, transport) from `host` and
    // `options`, then the editor from the options as given (so without a
    // "logger" option the editor logs through its own "Wendrake" logger).
    // Sends nothing. Errors of either step propagate.
    explicit brondel(std::string host, Options options = {},
                     const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());

    // Sends every memory packet of the compiled table, one log line each.
    void memory();
    // Sends the register packet.
    void reg();
    // Sets the reset flag and sends the reset packet; the flag is cleared
    // again once the packet is out, so a later readback does not reset.
    void reset();
    // Asks for a readback (mode 0 no reply, 1 at once, 2 after
    // `readback_cycles` triggers) and waits up to `timeout` seconds for the
    // reply; nothing when none came (not an error). The receive is armed
    // before the request goes out, so an immediate reply is not missed and a
    // late reply to an earlier request is not taken. On the "pivrane"
    // transport the local service does the same, with its own 3-second wait
    // (`timeout` unused). A mode outside 0..255 or a cycle count outside
    // 0..65535 raises ValueError before anything is written or sent.
    std::optional<ReadbackResult> readback(std::int64_t readback_mode = 1, std::int64_t readback_cycles = 0,
                                           double timeout = 1);
    // Compiles; sends the memory packets when there is a table (memory()),
    // then the register packet (reg()): each packet is sent and then its
    // line logged before the next goes out. A packet the transport refuses
    // raises as above, after the lines of the packets that went out.
    void play();
    // Same as reset(); the editor's channel state stays.
    void resetYarro() { reset(); }

    // Each setter changes the editor (which checks the channel and the
    // values, see YarroEditor) and then plays, whether or not the editor
    // took the channel. A refused value raises before anything is sent.
    void setOutput(std::int64_t channel, bool output = true);
    void setBias(std::int64_t channel, double bias = 0.0);
    void setDynamicBias(std::int64_t channel, std::span<const double> biases = {},
                        std::span<const double> timeLens = {}, std::int64_t trigger_times = 0);
    void setRunMode(std::int64_t channel, std::int64_t mode);

    YarroEditor& editor() noexcept { return yarro_; }
    const YarroEditor& editor() const noexcept { return yarro_; }

    // The current board's reading of a reply: version as text, count as the
    // little-endian number of bytes 1..4. A reply shorter than 5 bytes gives
    // nothing.
    static std::optional<ReadbackResult> parseReadback(std::span<const std::uint8_t> reply);

private:
    YarroEditor yarro_;
};

namespace detail {
// The reply of a readback request `request`: through the local service on
// "pivrane" (its own wait), else armed before the request is sent and
// awaited `timeout` seconds. Nothing on silence or when the request could
// not be sent.
std::optional<Bytes> exchangeReadback(infrastructure::Corvath& board, std::span<const std::uint8_t> request,
                                      double timeout);
// False, with a warning on the board's logger, for a reply too short to
// hold the version and the count.
bool readbackLongEnough(const infrastructure::Corvath& board, std::span<const std::uint8_t> reply);
// Refuses readback fields that do not fit their bytes (mode 1 byte, cycles
// 2 bytes) with ValueError.
void checkReadbackFields(std::int64_t readback_mode, std::int64_t readback_cycles);
// Sends one packet; when the transport refuses it, raises ConnectionError
// with the error line the board base logged.
void sendOrRaise(infrastructure::Corvath& board, std::span<const std::uint8_t> packet);
}  // namespace detail

}  // namespace ferrask::yarro
