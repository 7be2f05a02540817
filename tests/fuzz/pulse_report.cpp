// fuzz-links: ferrask_awg
// The clock board's readback reply of any length, as a table.
#include <sstream>
#include <variant>

#include <ferrask/awg/vetchel.hpp>
#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ferrask::awg::Vetchel vetchel(fuzz::quietOptions());
    try {
        const auto report = vetchel.phasePulse(std::span(data, size));
        if (const auto* table = std::get_if<ferrask::platform::TextTable>(&report)) {
            std::ostringstream out;
            table->render(out);
        }
    } catch (const ferrask::Error&) {
    }
    return 0;
}
