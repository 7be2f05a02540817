/*
 * Builds a wire for each test and keeps the test's thread in the wire's namespace, which makes
 * TearDown the mirror image of SetUp.
 */
#include "support/gtest/wire_test.hpp"

#include <cstdlib>
#include <string_view>

namespace ferrask::testsupport {

// --- WireTest -------------------------------------------------------------------

void WireTest::SetUp() {
    try {
        wire_ = std::make_unique<TestWire>();
    } catch (const WireUnavailable& e) {
        const char* require = std::getenv("FERRASK_REQUIRE_WIRE");
        if (require && std::string_view(require) == "1") FAIL() << "no test wire: " << e.what();
        GTEST_SKIP() << "no test wire: " << e.what();
    }
    entered_.emplace(wire_->ns().enter());
}

void WireTest::TearDown() {
    // The thread goes home first, while the wire it entered through still exists.
    entered_.reset();
    wire_.reset();
}

}  // namespace ferrask::testsupport
