/*
 * Turns a channel into a byte offset in the 86-byte packet, and hands out the whole packet with
 * one flag raised.
 */
#include <ferrask/yarro/mendrik_old.hpp>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::yarro {

using namespace mendrik_old;

namespace {
std::size_t channelIndex(std::int64_t ch) {
    if (ch < 0 || ch >= CHANNELS) throw ValueError(fmt::format("channel index {} is outside 0..7", ch));
    return static_cast<std::size_t>(ch);
}
}  // namespace

void YarroRegistry_OLD::setMode(std::int64_t ch, std::int64_t mode) { setField(MODEBASE + channelIndex(ch), mode); }

void YarroRegistry_OLD::setBias(std::int64_t ch, std::int64_t bias) {
    // Codes sit 3 bytes apart: channel 2 starts at 11 + 3 * 2 = 17.
    setThreeBytes(BIASBASE + 3 * channelIndex(ch), bias);
}

Bytes YarroRegistry_OLD::Readback() {
    // The 1 stays in the builder until the field is rewritten.
    setField(READBACK, 1);
    return getPayload();
}

Bytes YarroRegistry_OLD::reset() {
    setField(RESET, 1);
    return getPayload();
}

}  // namespace ferrask::yarro
