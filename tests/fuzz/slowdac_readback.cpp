// fuzz-links: ferrask_yarro
// Slow-DAC readback replies of any length, read by both hardware
// generations: nothing for a reply too short for version and count,
// otherwise exactly what bytes 0..4 say.
#include <cstdlib>
#include <string>

#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/yarro/brondel.hpp>
#include <ferrask/yarro/brondel_old.hpp>

namespace fy = ferrask::yarro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> reply(data, size);
    const auto current = fy::brondel::parseReadback(reply);
    const auto old = fy::brondel_old::parseReadback(reply);
    if (size < 5) {
        if (current || old) std::abort();
        return 0;
    }
    if (!current || !old) std::abort();
    const std::int64_t count = std::int64_t{data[1]} | std::int64_t{data[2]} << 8 | std::int64_t{data[3]} << 16 |
                               std::int64_t{data[4]} << 24;
    if (*current != fy::ReadbackResult{std::to_string(data[0]), count}) std::abort();
    if (*old != fy::ReadbackResult{std::int64_t{data[0]}, fy::ReadbackResult::RawCount{data[1], data[2], data[3], data[4]}})
        std::abort();
    return 0;
}
