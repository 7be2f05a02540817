// fuzz-links: ferrask_skelvin
// Sequence compiler: a segment program as JSON text, compiled over a fixed
// address list (names the seeds use).
#include <sstream>

#include "fuzz_common.hpp"
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/json_input.hpp>
#include <ferrask/skelvin/compiler.hpp>

using namespace ferrask::skelvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ferrask::platform::config().max_jt_index = 255;
    Json program;
    try {
        program = ferrask::platform::parseJson<Json>(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ferrask::Error&) {
        return 0;
    } catch (const Json::exception&) {
        return 0;  // not JSON, or a number out of range ("2E424")
    }
    std::ostringstream out;
    Compiler compiler(SramAddressList{{"A", {64, 79}},
                                      {"blank_A", {80, 87}},
                                      {"B", {88, 95}},
                                      {"C", {96, 2000}},
                                      {"far", {INT64_MAX - 8, INT64_MAX - 1}}},
                      out);
    try {
        const Skelvin jt = compiler.compile(program);
        (void)jt.getSkelvinContent();
        (void)compiler.get_marker_settings();
    } catch (const ferrask::Error&) {
    }
    return 0;
}
