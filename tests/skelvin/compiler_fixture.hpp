#pragma once
// Shared set-up of the compiler tests: the board's jump-table size, address
// lists and small helpers to read entries and errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include "support/gtest/expect_error.hpp"

namespace compiler_test {

using ferrask::ErrorKind;
using ferrask::skelvin::AddressRange;
using ferrask::skelvin::Compiler;
using ferrask::skelvin::DdsLoadArgs;
using ferrask::skelvin::Entry;
using ferrask::skelvin::Json;
using MarkerSetting = ferrask::skelvin::MarkerRecord;
using ferrask::skelvin::MarkerSettings;
using ferrask::skelvin::SramAddressList;
using ferrask::testsupport::raised;

// Jump-table programs need the board's maximum entry index.
class CompilerTest : public ::testing::Test {
protected:
    void SetUp() override { ferrask::platform::config().max_jt_index = 255; }
    void TearDown() override { ferrask::platform::config() = ferrask::platform::Config{}; }

    std::ostringstream out;
};

// w1 at 64..79 followed by its blank, as an Sram lays out 128 samples.
inline SramAddressList oneWave() { return {{"w1", {64, 79}}, {"blank_w1", {80, 87}}}; }

inline Entry entry(std::initializer_list<int> bytes) {
    Entry e{};
    std::size_t i = 0;
    for (int b : bytes) e[i++] = static_cast<std::uint8_t>(b);
    return e;
}

inline std::vector<Entry> entries(const ferrask::skelvin::Skelvin& jt) {
    const auto items = jt.opcodeList().items();
    return {items.begin(), items.end()};
}

}  // namespace compiler_test
