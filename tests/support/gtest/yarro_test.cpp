/*
 * Configures and starts an emulated board for a test, then undoes both before the test's network
 * goes away.
 */
#include "support/gtest/yarro_test.hpp"

#include <ferrask/platform/config.hpp>

namespace ferrask::testsupport {

void YarroTest::startYarro(const std::string& name, const std::string& version, YarroSettings settings) {
    addr = uniqueLoopbackPair();
    configureUdpYarro(name, addr, version);
    // Overwrites the caller's choice so that configuration and emulation agree on the hardware.
    settings.hardware = version == "v6" ? YarroHardware::V1 : YarroHardware::Current;
    emu = std::make_unique<EmulatedYarro>(addr.board_ip, settings);
}

void YarroTest::TearDown() {
    emu.reset();
    platform::config() = platform::Config{};
    NetworkTest::TearDown();
}

std::vector<YarroPacket> YarroTest::exactly(std::size_t n) {
    // A failed count is recorded without stopping the test, so callers still receive the packets.
    EXPECT_TRUE(emu->settlesAt(n));
    return emu->packets();
}

}  // namespace ferrask::testsupport
