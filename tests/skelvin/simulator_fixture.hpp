#pragma once
// Shared by the simulator tests: a 255-entry jump-table configuration (set
// before any member of a derived fixture builds a Skelvin) and a scratch
// folder of the test's own, both undone after each test.
#include <gtest/gtest.h>

#include <ferrask/platform/config.hpp>
#include "support/temp_dir.hpp"

class SimulatorFiles : public ::testing::Test {
protected:
    void TearDown() override { ferrask::platform::config() = ferrask::platform::Config{}; }

    bool configured_ = (ferrask::platform::config().max_jt_index = 255, true);
    ferrask::testsupport::TempDir dir_{"ferrask_sim"};
};
