// fuzz-links: ferrask_platform
// JSON read from outside the program: parseJson must give what nlohmann's
// own parser gives under the same nesting limit -- the same value, kinds and
// key order, or the same exception with the same text -- for both value types.
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>

#include "fuzz_common.hpp"
#include <ferrask/platform/json_input.hpp>
#include "support/json_outcome.hpp"

namespace {

template <class J>
void compare(std::string_view text, int maxDepth) {
    namespace fp = ferrask::platform;
    using ferrask::testsupport::jsonOutcome;
    const std::string want = jsonOutcome<J>([&] { return J::parse(text.begin(), text.end(), fp::detail::depthGuard<J>(maxDepth)); });
    const std::string got = jsonOutcome<J>([&] { return fp::parseJson<J>(text, maxDepth); });
    std::istringstream in{std::string(text)};
    const std::string fromStream = jsonOutcome<J>([&] { return fp::parseJson<J>(in, maxDepth); });
    if (got != want || fromStream != want) {
        std::fprintf(stderr, "nlohmann: %s\nparseJson: %s\nfrom a stream: %s\n", want.c_str(), got.c_str(),
                     fromStream.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a small nesting limit now and then, so that inputs
    // reach it without kilobytes of brackets.
    fuzz::Reader r(data, size);
    const std::uint8_t pick = r.byte();
    const int maxDepth = pick < 16 ? pick % 8 : ferrask::platform::kMaxJsonDepth;
    const auto rest = r.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    compare<nlohmann::ordered_json>(text, maxDepth);
    compare<nlohmann::json>(text, maxDepth);
    return 0;
}
