#pragma once
// The 14-byte layer-2 frame header with which every frame transport addresses
// a board: destination MAC, source MAC, then the payload length as a 16-bit
// big-endian number. Receivers read that length back as the packet type, since
// boards are told apart by the length of their replies.
//
//   offset 0   6 bytes  destination MAC
//   offset 6   6 bytes  source MAC
//   offset 12  2 bytes  payload length (the packet type, `type_len`)
//   offset 14  n bytes  payload, unchanged
//
// Nothing is appended: a short frame is not extended to the Ethernet minimum.
// A receiver takes every byte behind the header as the payload, so a reply
// that the network padded to 60 bytes comes back with its padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

inline constexpr std::size_t FRAME_HEADER_LEN = 14;
inline constexpr std::size_t FRAME_DST_OFFSET = 0;
inline constexpr std::size_t FRAME_SRC_OFFSET = 6;
inline constexpr std::size_t FRAME_TYPE_OFFSET = 12;
inline constexpr std::size_t FRAME_TYPE_LEN = 2;
// The length field is 16 bits wide.
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 65535;

using FrameHeader = std::array<std::uint8_t, FRAME_HEADER_LEN>;
using PacketType = std::array<std::uint8_t, FRAME_TYPE_LEN>;

// The header of a frame of `payload_len` payload bytes from `src` to `dst`.
// An address shorter than 6 bytes is zero-filled at its end, a longer one is
// cut to 6. A length above 65535 raises OverflowError.
FrameHeader frameHeader(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::size_t payload_len);

// Header and payload as one new byte string (for callers that need the frame
// in one piece; the raw socket sends the two parts without joining them).
Bytes buildFrame(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                 std::span<const std::uint8_t> payload);

// The length field a receiver waits for: `type_len` as 16-bit big-endian.
// A value outside 0 to 65535 raises OverflowError.
PacketType packetType(std::int64_t type_len);

// A received frame cut at the header's fields, as views into it. A frame that
// ends inside a field leaves that field short (and the later ones empty);
// nothing is read past the frame, and a short field never equals a whole one.
struct FrameView {
    std::span<const std::uint8_t> dst;
    std::span<const std::uint8_t> src;
    std::span<const std::uint8_t> type;
    std::span<const std::uint8_t> payload;
};
FrameView splitFrame(std::span<const std::uint8_t> frame);

}  // namespace ferrask::infrastructure
