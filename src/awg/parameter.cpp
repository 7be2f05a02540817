#include <ferrask/awg/parameter.hpp>

#include <array>

namespace ferrask::awg {

using namespace parameter;

Parameter::Parameter(const Options& options) : Generator(PKT_LEN, options) {}

std::pair<int, int> Parameter::enableBit(int key, std::size_t pkt_len) {
    if (key < READBACK || static_cast<std::size_t>(key) > pkt_len - 1 || key % 2 != 0)
        throw AssertionError("字段超出范围");
    const int byte = ENABLE_BASE + (key - READBACK) / 16;
    // Keys 70..78 would set a bit of the readback byte, not of the bitmap.
    if (byte >= ENABLE_BASE + ENABLE_BYTES) throw ValueError("使能字段超出范围，需为6-68的偶数");
    return {byte, ((key - READBACK) / 2) % 8};
}

void Parameter::enable(int key) {
    const auto [byte, bit] = enableBit(key, pkt_len());
    // A bit left over from an earlier build in another bitmap byte would make
    // the board take that stale field again.
    std::array<std::uint8_t, ENABLE_BYTES> bitmap{};
    bitmap[static_cast<std::size_t>(byte - ENABLE_BASE)] = static_cast<std::uint8_t>(1u << bit);
    setBytes(ENABLE_BASE, bitmap);
}

Bytes Parameter::readback(int channel) {
    setField(CHANNEL, channel);
    setField(READBACK, 1);
    enable(READBACK);
    return getPayload();
}

void Parameter::setValue(int key, std::int64_t value, int channel, int width) {
    setField(CHANNEL, channel);
    if (width != 2 && width != 4 && width != 8) throw ValueError("字节长度设置错误，需为2,4,8");
    // An 8-byte field's enable key lies 2 below it; for a key under 8 that is
    // below the bitmap anyway, and key - 2 must not overflow for the smallest ints.
    if (width == 8 && key < READBACK + 2) throw AssertionError("字段超出范围");
    const int enable_key = width == 8 ? key - 2 : key;
    enableBit(enable_key, pkt_len());
    setField(READBACK, 0);
    switch (width) {
        case 2: setDoubleBytes(static_cast<std::size_t>(key), value); break;
        case 4: setWord(static_cast<std::size_t>(key), value); break;
        default: setLongLong(static_cast<std::size_t>(key), value); break;
    }
    enable(enable_key);
}

const std::map<int, std::string>& Parameter::opt_name_dict() {
    static const std::map<int, std::string> names = {
        {READBACK, "readback"}, {AMPLITUDE, "amplitude"}, {OFFSET, "offset"}, {DDS_FREQ, "dds_fd"},
        {DDS_PHASE, "phase"},
    };
    return names;
}

std::string Parameter::decodeOptName(int key) {
    const auto& names = opt_name_dict();
    const auto it = names.find(key);
    return it == names.end() ? "unknown" : it->second;
}

}  // namespace ferrask::awg
