#pragma once
// The ADC board's 56-byte readback, read-data and reset request, and the
// lengths of the status reply it answers with.

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include <ferrask/platform/generator.hpp>

namespace ferrask::adc {

namespace wistrel {
inline constexpr std::size_t READBACK_SEND = 56;
// Status reply length; over UDP ("krenwith" transport) the datagram is 72.
inline constexpr std::int64_t READBACK_RECV = 70;
inline constexpr std::int64_t READBACK_RECV_UDP = 72;
inline constexpr std::size_t READ = 1;  // offset of the request selector
inline constexpr std::uint8_t READBACK = 0;
inline constexpr std::uint8_t READDATA = 1;
inline constexpr std::size_t RESET = 0;  // offset of the reset flag
}  // namespace wistrel

class ADCReadBack : public platform::Generator {
public:
    explicit ADCReadBack(const Options& options = {});

    // Each returns the whole request. The reset flag (byte 0) is written by
    // every call: 0 for readback() and readdata(), 1 for reset(), so a reset
    // never sticks to later readbacks. The selector (byte 1) is 0 after
    // readback(), 1 after readdata(); reset() leaves it as it was.
    Bytes readback();
    Bytes readdata();
    Bytes reset();

    // {"build": first byte of the reply}, 0 for an empty reply.
    static nlohmann::ordered_json parse_readback(std::span<const std::uint8_t> payload);
};

}  // namespace ferrask::adc
