#pragma once
// GoogleTest fixtures that give each test a network of its own (netns.hpp):
// the test's thread runs inside a fresh network namespace, loopback up, from
// SetUp to TearDown, so everything the test opens or starts stays inside.
//
// Where the machine cannot make a namespace the test is skipped with the
// reason, or fails when the environment variable FERRASK_REQUIRE_WIRE is 1
// (CI runs as root: there the network tests must run). A fixture that
// overrides SetUp calls the base first and returns when it skipped or failed:
//
//   void SetUp() override {
//       ts::NetworkTest::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//   }

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/test_wire.hpp"

namespace ferrask::testsupport {

// Loopback in a namespace of the test's own: any 127.0.0.0/8 address and any
// port are free.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const NetNamespace& netns() const { return *ns_; }

private:
    std::unique_ptr<NetNamespace> ns_;
    std::optional<NetNamespace::Entered> entered_;
};

// The same namespace with a raw Ethernet wire in it (test_wire.hpp).
class WireTest : public NetworkTest {
protected:
    void SetUp() override;
    void TearDown() override;
    TestWire& wire() { return *wire_; }

private:
    std::unique_ptr<TestWire> wire_;
};

}  // namespace ferrask::testsupport
