// fuzz-links: ferrask_platform
// Board replies to register commands: the readback reply and the filter
// overflow report, of any length.
#include <sstream>

#include <nlohmann/json.hpp>

#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/registry.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ferrask::platform::Registry registry;
    const std::optional<ferrask::Bytes> reply = ferrask::Bytes(data, data + size);
    try {
        if (auto doc = registry.parseReadBack(reply)) (void)doc->dump();
    } catch (const ferrask::Error&) {
    }
    try {
        std::ostringstream out;
        for (const auto& r : registry.parseOverFlow(reply)) out << r;
    } catch (const ferrask::Error&) {
    }
    return 0;
}
