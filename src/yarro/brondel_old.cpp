/*
 * Drives a board whose register packet serves play, reset and readback alike, unlike brondel with
 * its separate reset packet. Each operation first stores its fields in the editor, then sends
 * getRegistryContent() through the shared detail helpers. No info lines are logged here.
 */
#include <ferrask/yarro/brondel_old.hpp>

namespace ferrask::yarro {

brondel_old::brondel_old(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : Corvath(std::move(host), options, factory), yarro_(options) {}

void brondel_old::memory() {
    auto packets = yarro_.memroyContentIter();
    while (auto p = packets.next()) detail::sendOrRaise(*this, *p);
}

void brondel_old::reg(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles) {
    yarro_.reg(delay, readback_mode, readback_cycles);
    detail::sendOrRaise(*this, yarro_.getRegistryContent());
}

void brondel_old::reset() {
    // Readback mode and cycle count are 0 here; the third argument, 1, marks the packet as a
    // reset.
    yarro_.reg_without_compile(0, 0, 1);
    detail::sendOrRaise(*this, yarro_.getRegistryContent());
}

std::optional<ReadbackResult> brondel_old::readback(std::int64_t readback_mode, std::int64_t readback_cycles,
                                                    double timeout) {
    yarro_.reg_without_compile(readback_mode, readback_cycles);
    const auto reply = detail::exchangeReadback(*this, yarro_.getRegistryContent(), timeout);
    if (!reply || !detail::readbackLongEnough(*this, *reply)) return std::nullopt;
    return parseReadback(*reply);
}

std::optional<ReadbackResult> brondel_old::parseReadback(std::span<const std::uint8_t> reply) {
    if (reply.size() < brondel_packets::READBACK_FIELDS) return std::nullopt;
    // Filled member by member: built in one expression, the string
    // alternative trips a false uninitialised-use warning of g++ 12.
    ReadbackResult result;
    result.version = std::int64_t{reply[0]};
    // The count stays as raw bytes: 07 2C 01 00 00 gives version 7 and {2C, 01, 00, 00}, not 300.
    // Both members hold other variant alternatives than brondel's result, so the two never compare
    // equal.
    result.count = ReadbackResult::RawCount{reply[1], reply[2], reply[3], reply[4]};
    return result;
}

void brondel_old::play(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles) {
    // Checked first: a refused field must not leave memory packets sent.
    YarroEditor_OLD::checkRegFields(delay, readback_mode, readback_cycles, 0);
    // The table goes out before the register packet, and a refused memory packet throws before
    // reg() touches the editor's fields.
    if (yarro_.compile()) memory();
    reg(delay, readback_mode, readback_cycles);
}

}  // namespace ferrask::yarro
