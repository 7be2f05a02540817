/*
 * Requests are edited in place in the state kept by the Generator base, so a field one call leaves
 * unset carries over to the next.
 */
#include <ferrask/adc/wistrel.hpp>

#include <nlohmann/json.hpp>

namespace ferrask::adc {

using namespace wistrel;

ADCReadBack::ADCReadBack(const Options& options) : Generator(READBACK_SEND, options) {}

Bytes ADCReadBack::readback() {
    setField(RESET, 0);
    setField(READ, READBACK);
    return getPayload();
}

Bytes ADCReadBack::readdata() {
    setField(RESET, 0);
    setField(READ, READDATA);
    return getPayload();
}

Bytes ADCReadBack::reset() {
    setField(RESET, 1);
    return getPayload();
}

nlohmann::ordered_json ADCReadBack::parse_readback(std::span<const std::uint8_t> payload) {
    nlohmann::ordered_json r;
    // Indexing an empty span is undefined, hence the test; a first byte of 0x2A gives {"build":
    // 42}.
    r["build"] = payload.empty() ? 0 : payload[0];
    return r;
}

}  // namespace ferrask::adc
