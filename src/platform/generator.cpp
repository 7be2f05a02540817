/*
 * Stores integers byte by byte in a fixed-size packet buffer. The typed setters in the header
 * widen their value to __int128 and pass a width to write(), which checks position, then range,
 * before touching the payload. Single bytes and runs have their own bounds checks.
 */
#include <ferrask/platform/generator.hpp>

#include <fmt/format.h>

namespace ferrask::platform {

Generator::Generator(std::size_t pkt_len, const Options& options)
    : payload_(pkt_len, 0), logger_(optionLogger(options)) {}

void Generator::write(std::size_t offset, std::size_t width, __int128 value, ByteOrder order) {
    // Compared by subtraction, since offset + width could wrap around for a huge offset.
    if (offset > payload_.size() || width > payload_.size() - offset)
        throw IndexError(fmt::format("field of {} bytes at offset {} lies outside the {}-byte packet", width,
                                     offset, payload_.size()));
    const unsigned bits = static_cast<unsigned>(8 * width);
    // Signed and unsigned ranges are accepted together: one byte takes -128 to 255, so -1 and 255
    // both store 0xFF.
    const __int128 umax = (static_cast<__int128>(1) << bits) - 1;
    const __int128 smin = -(static_cast<__int128>(1) << (bits - 1));
    if (value < smin || value > umax)
        throw OverflowError(fmt::format("value does not fit a {}-byte field at offset {}", width, offset));
    const auto u = static_cast<unsigned __int128>(value);
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<std::uint8_t>(u >> (8 * i));
        // i counts from the least significant byte: a two-byte 0x1234 at offset 4 puts 0x34 at 4
        // and 0x12 at 5 in little-endian, the reverse in big-endian.
        const std::size_t at = order == ByteOrder::Little ? offset + i : offset + width - 1 - i;
        payload_[at] = byte;
    }
}

void Generator::setByte(std::size_t index, std::uint8_t value) {
    if (index >= payload_.size())
        throw IndexError(fmt::format("byte {} lies outside the {}-byte packet", index, payload_.size()));
    payload_[index] = value;
}

void Generator::setBytes(std::size_t offset, std::span<const std::uint8_t> bytes) {
    // An empty run at offset == size passes.
    if (offset > payload_.size() || bytes.size() > payload_.size() - offset)
        throw IndexError(fmt::format("{} bytes at offset {} lie outside the {}-byte packet", bytes.size(), offset,
                                     payload_.size()));
    std::copy(bytes.begin(), bytes.end(), payload_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint8_t Generator::byteAt(std::size_t index) const {
    if (index >= payload_.size())
        throw IndexError(fmt::format("byte {} lies outside the {}-byte packet", index, payload_.size()));
    return payload_[index];
}

}  // namespace ferrask::platform
