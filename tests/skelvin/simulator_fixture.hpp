#pragma once
// Shared by the simulator tests: a 255-entry jump-table configuration (set
// before any member of a derived fixture builds a Skelvin) and a scratch
// folder of this process, both undone after each test.
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/config.hpp"

class SimulatorFiles : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override {
        ferrask::platform::config() = ferrask::platform::Config{};
        std::filesystem::remove_all(dir_);
    }

    bool configured_ = (ferrask::platform::config().max_jt_index = 255, true);
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("ferrask_sim_" + std::to_string(::getpid()));
};
