#pragma once
// GoogleTest fixture for the slow-DAC boards and drivers: an emulated slow-DAC
// board on loopback in the test's own network (network_test.hpp), configured
// under a board name for the code under test to find.
//
//   class Dac : public ts::YarroTest {
//       void SetUp() override {
//           ts::YarroTest::SetUp();
//           if (IsSkipped() || HasFatalFailure()) return;
//           startYarro("dac");
//           board = ...;  // the emulated board listens by now
//       }
//       void TearDown() override {
//           board.reset();
//           ts::YarroTest::TearDown();
//       }
//   };

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/emulated_board.hpp"
#include "support/emulated_yarro.hpp"
#include "support/gtest/network_test.hpp"

namespace ferrask::testsupport {

class YarroTest : public NetworkTest {
protected:
    // Configures board `name` on platform `version` and starts its emulation:
    // hardware 1.0 on "v6", current hardware otherwise (whatever `settings`
    // says of it).
    void startYarro(const std::string& name, const std::string& version = "v4", YarroSettings settings = {});
    // Stops the emulation and clears the configuration.
    void TearDown() override;
    // The packets so far, once exactly `n` have come and no more follow.
    std::vector<YarroPacket> exactly(std::size_t n);

    LoopbackPair addr;
    std::unique_ptr<EmulatedYarro> emu;
};

}  // namespace ferrask::testsupport
