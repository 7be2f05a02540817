// fuzz-links: ferrask_infrastructure
// MAC texts from boards files and options: what parses must print back to
// the same bytes.
#include <cstdlib>

#include "fuzz_common.hpp"
#include <ferrask/infrastructure/forwarding.hpp>
#include <ferrask/platform/errors.hpp>

using namespace ferrask::codecs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ferrask::Bytes bytes;
    try {
        bytes = MacToBytes(text);
    } catch (const ferrask::Error&) {
        return 0;
    }
    const std::string printed = MacFromBytes(bytes);
    if (MacToBytes(printed) != bytes) std::abort();
    return 0;
}
