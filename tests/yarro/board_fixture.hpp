#pragma once
// A slow-DAC board object (Board: the current or the hardware-1.0 class) on
// its emulated board, built under `name` with a debug logger whose lines
// `sink` keeps.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/options.hpp>
#include "support/gtest/yarro_test.hpp"

namespace yarro_test {

template <class Board>
class BoardOnEmulator : public ferrask::testsupport::YarroTest {
protected:
    BoardOnEmulator(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

    void SetUp() override {
        YarroTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startYarro(name_, version_);
        log->addHandler(sink);
        board = std::make_unique<Board>(name_, ferrask::Options{{"logger", log}});
    }
    void TearDown() override {
        board.reset();
        YarroTest::TearDown();
    }

    std::string name_;
    std::string version_;
    std::shared_ptr<ferrask::platform::Logger> log =
        std::make_shared<ferrask::platform::Logger>(name_, ferrask::platform::levels::debug);
    std::shared_ptr<ferrask::platform::CaptureSink> sink = std::make_shared<ferrask::platform::CaptureSink>();
    std::unique_ptr<Board> board;
};

}  // namespace yarro_test
