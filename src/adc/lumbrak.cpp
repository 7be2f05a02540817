/*
 * Turns lists of integers into the 16-byte records of the feedback table. A call runs in two
 * passes: the first compares list lengths and value ranges and throws on a mismatch, the second
 * writes the records big-endian into the payload inherited from Generator. A refused call of that
 * kind therefore leaves the table as it was.
 */
#include <ferrask/adc/lumbrak.hpp>

#include <fmt/format.h>

namespace ferrask::adc {

using namespace lumbrak;
using platform::ByteOrder;

FeedBack::FeedBack(const Options& options) : Generator(FEEDBACK, options) {}

namespace {

// Accepts both the signed and the unsigned reading of a field: 4 bytes take -2147483648 to
// 4294967295, 2 bytes take -32768 to 65535.
void checkField(const char* name, std::size_t i, std::int64_t value, int width) {
    const std::int64_t lo = -(std::int64_t{1} << (8 * width - 1));
    const std::int64_t hi = (std::int64_t{1} << (8 * width)) - 1;
    if (value < lo || value > hi)
        throw OverflowError(fmt::format("{}[{}] = {} does not fit a {}-byte field", name, i, value, width));
}

}  // namespace

void FeedBack::set_feedback(std::span<const std::int64_t> center_i, std::span<const std::int64_t> center_q,
                            std::span<const std::int64_t> cos, std::span<const std::int64_t> sin,
                            std::span<const std::int64_t> dis_value) {
    // center_i sets the record count; surplus entries in the other lists are ignored.
    const std::size_t n = center_i.size();
    const std::pair<const char*, std::span<const std::int64_t>> others[] = {
        {"center_q", center_q}, {"cos", cos}, {"sin", sin}, {"dis_value", dis_value}};
    for (const auto& [name, list] : others)
        if (list.size() < n)
            throw IndexError(fmt::format("{} has {} entries, center_i {}: no {}[{}]", name, list.size(), n, name,
                                         list.size()));
    for (std::size_t i = 0; i < n; ++i) {
        checkField("center_i", i, center_i[i], 4);
        checkField("center_q", i, center_q[i], 4);
        checkField("cos", i, cos[i], 2);
        checkField("sin", i, sin[i], 2);
        checkField("dis_value", i, dis_value[i], 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Record 2 starts at byte 32, so its cosine is at 40 and its threshold at 44.
        const std::size_t at = RECORD_LEN * i;
        setWord(CENTER_I + at, center_i[i], ByteOrder::Big);
        setWord(CENTER_Q + at, center_q[i], ByteOrder::Big);
        setDoubleBytes(COS + at, cos[i], ByteOrder::Big);
        setDoubleBytes(SIN + at, sin[i], ByteOrder::Big);
        setWord(DIS_VALUE + at, dis_value[i], ByteOrder::Big);
    }
}

}  // namespace ferrask::adc
