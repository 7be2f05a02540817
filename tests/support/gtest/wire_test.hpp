#pragma once
// GoogleTest fixture over the test wire; the wire itself needs no GoogleTest.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_wire.hpp"

namespace ferrask::testsupport {

// Base fixture: a fresh wire per test, with the test's thread inside its
// namespace from SetUp to TearDown. Skips (see above) when no wire can be built.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TestWire& wire() { return *wire_; }

private:
    std::unique_ptr<TestWire> wire_;
    std::optional<NetNamespace::Entered> entered_;
};

}  // namespace ferrask::testsupport
