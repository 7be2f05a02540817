/*
 * Copies one piece of a mix table in behind the packet number, which the caller writes separately;
 * an oversized piece is refused before the copy.
 */
#include <ferrask/adc/pemble.hpp>

#include <fmt/format.h>

namespace ferrask::adc {

using namespace pemble;

MixTable::MixTable(const Options& options) : Generator(MIX_TABLE_LEN, options) {}

void MixTable::set_payload(std::span<const std::uint8_t> content) {
    if (content.size() > PIECE_LEN)
        throw ValueError(fmt::format("a mix-table piece holds at most {} bytes, not {}", PIECE_LEN, content.size()));
    setBytes(PKT_NUM + 2, content);
}

}  // namespace ferrask::adc
