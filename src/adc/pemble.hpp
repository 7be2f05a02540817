#pragma once
// The ADC board's 1026-byte mix-table packet: a 2-byte big-endian packet
// number (written by the caller with setDoubleBytes(PKT_NUM, number,
// ByteOrder::Big)) and one 1024-byte piece of a mix table. Bytes a call does
// not write keep what the previous packet held.

#include <cstdint>
#include <span>

#include <ferrask/platform/generator.hpp>

namespace ferrask::adc {

namespace pemble {
inline constexpr std::size_t MIX_TABLE_LEN = 1026;
inline constexpr std::size_t PKT_NUM = 0;
inline constexpr std::size_t PIECE_LEN = 1024;
}  // namespace pemble

class MixTable : public platform::Generator {
public:
    explicit MixTable(const Options& options = {});

    // Copies `content` to bytes 2 .. 1 + its length; the bytes after it keep
    // their values. More than 1024 bytes raises ValueError, nothing copied.
    void set_payload(std::span<const std::uint8_t> content);
};

}  // namespace ferrask::adc
