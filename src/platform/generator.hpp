#pragma once
// Base of the fixed-length command packets: a zero-filled buffer of pkt_len
// bytes and bounds-checked field writers. A field that would end past the
// packet raises IndexError; a value that the field width cannot hold (as
// either an unsigned or a two's-complement signed number) raises
// OverflowError. Nothing is written in either case. The default byte order
// is little-endian.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::platform {

enum class ByteOrder { Little, Big };

class Generator {
public:
    // `options` are the owning board's keyword options; `logger` is read
    // from them (the shared LOGGER without one).
    explicit Generator(std::size_t pkt_len, const Options& options = {});
    virtual ~Generator() = default;

    std::size_t pkt_len() const noexcept { return payload_.size(); }

    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setField(std::size_t offset, T value) { write(offset, 1, wide(value), ByteOrder::Little); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setDoubleBytes(std::size_t offset, T value, ByteOrder order = ByteOrder::Little) {
        write(offset, 2, wide(value), order);
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setThreeBytes(std::size_t offset, T value) { write(offset, 3, wide(value), ByteOrder::Little); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setWord(std::size_t offset, T value, ByteOrder order = ByteOrder::Little) {
        write(offset, 4, wide(value), order);
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setLongLong(std::size_t offset, T value) { write(offset, 8, wide(value), ByteOrder::Little); }

    // One byte by index, and a run of bytes from `offset`; both bounds-checked.
    void setByte(std::size_t index, std::uint8_t value);
    void setBytes(std::size_t offset, std::span<const std::uint8_t> bytes);
    std::uint8_t byteAt(std::size_t index) const;

    // The whole packet; the buffer is left as it is for the next build.
    Bytes getPayload() const { return payload_; }
    const Bytes& payload() const noexcept { return payload_; }
    const LoggerPtr& logger() const noexcept { return logger_; }

protected:
    Bytes payload_;
    LoggerPtr logger_;

private:
    template <typename T>
    static __int128 wide(T value) { return static_cast<__int128>(value); }
    void write(std::size_t offset, std::size_t width, __int128 value, ByteOrder order);
};

}  // namespace ferrask::platform
