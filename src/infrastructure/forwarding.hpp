#pragma once
// The forwarding frame: how a frame reaches a board that sits behind a transit
// device. The board's complete frame (the inner frame) travels behind a 14-byte
// outer header addressed to the transit device and a 20-byte forwarding header:
//
//   offset 0   6  outer destination  the transit device's MAC
//   offset 6   6  outer source       the host interface's MAC
//   offset 12  2  outer length       length of the inner frame (the forwarding
//                                    header is not counted)
//   offset 14  8  magic              first 8 bytes of VNRH_FLAG: "VNRH", 4 zeros
//   offset 22  2  zero
//   offset 24  2  time-out           ceiling of the time-out in seconds, BE
//   offset 26  8  reserved           zero
//   offset 34  …  inner frame        unchanged (board MAC, host MAC, length,
//                                    payload)
//
// Replies from the transit device come back in the same layout. This module is
// the low part of the forwarding switch: the frame transports use it directly,
// so it depends on nothing above the platform layer. Which transit device
// serves a board comes from platform::QueryTransparent; the transports are
// handed it once, when forwarding is switched on (transitDevice below).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// "VNRH" and 16 zero bytes; its length is the forwarding header's.
inline constexpr std::array<std::uint8_t, 20> VNRH_FLAG{'V', 'N', 'R', 'H'};
inline constexpr std::size_t VNRH_MAGIC_LEN = 8;  // the part that is written and checked
inline constexpr std::size_t FORWARDING_HEADER_LEN = VNRH_FLAG.size();
inline constexpr std::size_t FORWARDING_PREFIX_LEN = FRAME_HEADER_LEN + FORWARDING_HEADER_LEN;  // 34
inline constexpr std::size_t FORWARDING_TIMEOUT_OFFSET = FRAME_HEADER_LEN + 10;                // 24

using ForwardingPrefix = std::array<std::uint8_t, FORWARDING_PREFIX_LEN>;

// MacFromBytes and MacToBytes, which the transit lookup uses, come with
// mac.hpp.

// The forwarding header's time-out field for `timeout` seconds: its ceiling as
// 16-bit big-endian. NaN raises ValueError; an infinity, or a ceiling below 0
// or above 65535, raises OverflowError.
std::array<std::uint8_t, 2> forwardingTimeoutField(double timeout);

// The transit device that serves the board with MAC text `board_mac`, as
// the outer header carries it (fitMac), or nothing when the configuration
// names none. A transit MAC text that does not parse raises the errors of
// MacToBytes.
std::optional<codecs::MacAddress> transitDevice(const std::string& board_mac);

// The 34 bytes that go in front of an inner frame of `inner_len` bytes from
// `src` through the transit device `transit`: the outer header and the
// forwarding header. Raises OverflowError for an inner frame over 65535
// bytes, and the errors of forwardingTimeoutField. Lets a sender write prefix
// and inner frame in one gather write.
ForwardingPrefix forwardingPrefix(std::span<const std::uint8_t> transit, std::span<const std::uint8_t> src,
                                  std::size_t inner_len, double timeout = 0);

// The whole forwarding frame through `transit` for the inner frame `payload`
// (header included), as a new byte string. Same errors as forwardingPrefix.
Bytes forwardingFrame(std::span<const std::uint8_t> transit, std::span<const std::uint8_t> src,
                      std::span<const std::uint8_t> payload, double timeout = 0);

// forwardingFrame through the transit device the configuration names for
// the board `dst`, looked up on this call. Raises TypeError when it names
// none, and the errors of forwardingFrame.
Bytes pack(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
           std::span<const std::uint8_t> payload, double timeout = 0);

// The forwarding time-out carried by a transport send's extra options: the
// option "timeout" in seconds, 0 when absent. A none value or one that is no
// number raises TypeError.
double forwardingTimeout(const Options& extra);

// Each received forwarding frame (outer header already removed, so it starts
// at the forwarding header) without its first 34 bytes: the payload behind
// the inner header. Nothing is checked; 34 bytes or fewer give an empty one.
std::vector<Bytes> unpack(std::span<const Bytes> payload);

// True when `forwarding_header` (the bytes behind the outer header) opens
// with the first 8 bytes of VNRH_FLAG.
bool hasVnrhMagic(std::span<const std::uint8_t> forwarding_header);

}  // namespace ferrask::infrastructure
