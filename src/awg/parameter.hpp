#pragma once
// The AWG board's 80-byte per-channel parameter packet. Each build sets one
// field (or asks for a readback) and names it in the enable bitmap, so the
// board takes exactly that field from the packet.
//
// Layout: byte 0 channel, byte 1 zero, bytes 2..5 enable bitmap, byte 6
// readback flag, byte 7 zero, bytes 8..29 the fields below (little-endian),
// bytes 30..79 zero. The field at even offset `key` is enabled by bit
// ((key - 6) / 2) % 8 of byte 2 + (key - 6) / 16, so keys 6..68 map into the
// bitmap; an 8-byte field at `key` is enabled by the bit of key - 2.
//
// One Parameter lives as long as its board and is reused for every build;
// nothing is cleared between builds except what a build names: the bitmap
// always carries exactly the one bit of the current build, and the readback
// flag is raised only by readback() and dropped again by the next setValue(),
// so a field write that follows a readback is not mistaken for another
// readback request.

#include <cstdint>
#include <map>
#include <string>

#include <ferrask/platform/generator.hpp>

namespace ferrask::awg {

// Offsets of the fields (the module constants the drivers pass as keys).
namespace parameter {
inline constexpr int CHANNEL = 0;
inline constexpr int READBACK = 6;
inline constexpr int AMPLITUDE = 8;
inline constexpr int OFFSET = 10;
inline constexpr int RESET_TRIGGER = 12;
inline constexpr int DDS_FREQ = 14;
inline constexpr int DDS_PHASE = 18;
inline constexpr int OUTPUT_FREQ = 22;

inline constexpr std::size_t PKT_LEN = 80;
// First byte and size of the enable bitmap.
inline constexpr int ENABLE_BASE = 2;
inline constexpr int ENABLE_BYTES = 4;
}  // namespace parameter

class Parameter : public platform::Generator {
public:
    explicit Parameter(const Options& options = {});

    // Makes `key` the one enabled field. A key outside 6..pkt_len-1 or odd
    // raises AssertionError "字段超出范围"; an even key past 68, whose bit
    // would fall on the readback byte, raises ValueError
    // "使能字段超出范围，需为6-68的偶数". Nothing is written on failure.
    void enable(int key);

    // The readback request for `channel`: channel byte, readback flag 1, the
    // readback enable bit. Returns the whole packet.
    Bytes readback(int channel = 0);

    // Writes `value` as a field of `width` bytes (2, 4 or 8) at `key` for
    // `channel`, and enables it. The channel byte is written first; a width
    // other than 2, 4, 8 then raises ValueError "字节长度设置错误，需为2,4,8".
    // The enable key (key, or key - 2 for width 8) is tested before the field
    // is written, so a bad key leaves the bitmap and the neighbouring bytes
    // alone. A value the field cannot hold raises the writer's OverflowError.
    // Take the packet with getPayload().
    void setValue(int key, std::int64_t value, int channel, int width = 2);

    // Log name of a field offset, "unknown" for offsets without one.
    static std::string decodeOptName(int key);
    static const std::map<int, std::string>& opt_name_dict();

private:
    // Bitmap byte and bit of `key`, after the range tests of enable().
    static std::pair<int, int> enableBit(int key, std::size_t pkt_len);
};

}  // namespace ferrask::awg
