/*
 * Turns the editor's channel state into packets for one board and decodes what a readback returns.
 * Each setter changes the editor, then runs play(), which compiles, sends the memory packets if
 * compile() says so, and ends with the register packet. Those sends and reset() go through
 * sendOrRaise, so a refused packet ends the sequence with an exception, while readback() reports a
 * failed exchange as an empty result. The detail helpers take the Corvath base, which lets
 * brondel_old share them.
 */
#include <ferrask/yarro/brondel.hpp>

#include <string>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::yarro {

using namespace brondel_packets;

namespace detail {

std::optional<Bytes> exchangeReadback(infrastructure::Corvath& board, std::span<const std::uint8_t> request,
                                      double timeout) {
    infrastructure::RecvBatch batch;
    if (board.socket_type() == "pivrane") {
        batch = board.recv_send_up(request, READBACK_RECV, 1);
    } else {
        // Armed first: a reply that comes back before the wait starts is
        // kept, one that was already due to an earlier request is not.
        auto armed = board.arm(READBACK_RECV, 1);
        // A refused request gives the same empty result as silence, not an exception as in
        // sendOrRaise.
        if (!board.send(request)) return std::nullopt;
        batch = armed->wait(timeout);
    }
    if (batch.count == 0 || batch.payloads.empty()) return std::nullopt;
    std::span<const std::uint8_t> reply = batch.payloads[0];
    // The span views `batch`, a local, so the bytes must be copied out before it goes away.
    return Bytes(reply.begin(), reply.end());
}

bool readbackLongEnough(const infrastructure::Corvath& board, std::span<const std::uint8_t> reply) {
    if (reply.size() >= READBACK_FIELDS) return true;
    board.logger()->warning(fmt::format("Readback reply from {} has {} bytes, too short for version and count",
                                        board.host(), reply.size()));
    return false;
}

void checkReadbackFields(std::int64_t readback_mode, std::int64_t readback_cycles) {
    if (readback_mode < 0 || readback_mode > 0xFF)
        throw ValueError(fmt::format("readback mode {} is outside 0..255", readback_mode));
    if (readback_cycles < 0 || readback_cycles > 0xFFFF)
        throw ValueError(fmt::format("readback cycles {} is outside 0..65535", readback_cycles));
}

void sendOrRaise(infrastructure::Corvath& board, std::span<const std::uint8_t> packet) {
    if (board.send(packet)) return;
    // Read straight after the failed send, so the text belongs to this packet; the fallback keeps
    // the exception from being blank.
    std::string line = board.lastFailure();
    if (line.empty()) line = "Send packet to board-" + board.host() + " failed";
    throw ConnectionError(line);
}

}  // namespace detail

// `options` is copied into the base, not moved, because the editor is built from it afterwards.
brondel::brondel(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : Corvath(std::move(host), options, factory), yarro_(options) {}

void brondel::memory() {
    auto packets = yarro_.memroyContentIter();
    while (auto p = packets.next()) {
        detail::sendOrRaise(*this, *p);
        logger_->info(fmt::format("Send memory option to {}", host_));
    }
}

void brondel::reg() {
    detail::sendOrRaise(*this, yarro_.getRegistryContent());
    logger_->info(fmt::format("Send registry option to {}", host_));
}

void brondel::reset() {
    yarro_.ibrel().setReset();
    // Built while the flag is set and sent after it is cleared, so a throwing send cannot leave
    // the flag for readback(), which uses the same packet.
    const Bytes packet = yarro_.getResetContent();
    yarro_.ibrel().clearReset();
    detail::sendOrRaise(*this, packet);
    logger_->info(fmt::format("Send reset option to {}", host_));
}

std::optional<ReadbackResult> brondel::readback(std::int64_t readback_mode, std::int64_t readback_cycles,
                                                double timeout) {
    detail::checkReadbackFields(readback_mode, readback_cycles);
    yarro_.ibrel().setReadback(readback_mode);
    yarro_.ibrel().setNumofcycles(readback_cycles);
    const auto reply = detail::exchangeReadback(*this, yarro_.getResetContent(), timeout);
    if (!reply || !detail::readbackLongEnough(*this, *reply)) return std::nullopt;
    return parseReadback(*reply);
}

std::optional<ReadbackResult> brondel::parseReadback(std::span<const std::uint8_t> reply) {
    if (reply.size() < READBACK_FIELDS) return std::nullopt;
    // Needs the size check above. Reply bytes 07 2C 01 00 00 give version "7" and count 0x012C =
    // 300.
    const auto count = static_cast<std::int64_t>(codecs::uFromLE(reply.subspan(1, 4)));
    return ReadbackResult{std::to_string(reply[0]), count};
}

void brondel::play() {
    // The memory packets go before the register packet; if one is refused, the exception skips
    // reg().
    if (yarro_.compile()) memory();
    reg();
}

void brondel::setOutput(std::int64_t channel, bool output) {
    // If the editor throws, play() is not reached; if play() throws, the editor change is not
    // rolled back.
    yarro_.setOutput(channel, output);
    play();
}

void brondel::setBias(std::int64_t channel, double bias) {
    yarro_.setBias(channel, bias);
    play();
}

void brondel::setDynamicBias(std::int64_t channel, std::span<const double> biases, std::span<const double> timeLens,
                             std::int64_t trigger_times) {
    yarro_.setDynamicBias(channel, biases, timeLens, trigger_times);
    play();
}

void brondel::setRunMode(std::int64_t channel, std::int64_t mode) {
    yarro_.setMode(channel, mode);
    play();
}

}  // namespace ferrask::yarro
