/*
 * Puts the test's thread inside a new network namespace before the test body and takes it back out
 * afterwards, releasing things in the reverse of the order they were made.
 */
#include "support/gtest/network_test.hpp"

#include <cstdlib>
#include <string_view>

namespace ferrask::testsupport {

void NetworkTest::SetUp() {
    try {
        ns_ = std::make_unique<NetNamespace>();
    } catch (const NamespaceUnavailable& e) {
        const char* require = std::getenv("FERRASK_REQUIRE_WIRE");
        if (require && std::string_view(require) == "1") FAIL() << "no private network: " << e.what();
        GTEST_SKIP() << "no private network: " << e.what();
    }
    entered_.emplace(ns_->enter());
}

void NetworkTest::TearDown() {
    entered_.reset();
    ns_.reset();
}

void WireTest::SetUp() {
    NetworkTest::SetUp();
    // A skip or FAIL() only returns from the base SetUp, leaving ns_ null, so netns() must not be
    // reached then.
    if (IsSkipped() || HasFatalFailure()) return;
    wire_ = std::make_unique<TestWire>(netns());
}

void WireTest::TearDown() {
    wire_.reset();
    NetworkTest::TearDown();
}

}  // namespace ferrask::testsupport
