#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "compiler_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace compiler_test;

// A program file of a few hundred kilobytes must not be able to overflow
// the stack of the steps that copy and walk the program.
TEST_F(CompilerTest, DeeplyNestedProgramsAreRefused) {
    const ferrask::testsupport::TempDir dir("ferrask-deep-program");
    const auto path = dir / "program.json";
    std::ofstream(path) << "{\"a\": " << std::string(50000, '[') << std::string(50000, ']') << "}";
    Compiler compiler(oneWave(), out);
    const auto r = raised([&] { compiler.compile(path); });
    EXPECT_EQ(r.kind, ErrorKind::Value);
    EXPECT_EQ(r.message, "JSON嵌套层数超过上限128");

    // Nesting beyond the limit built in memory by a caller (shallow enough
    // for this test to copy it).
    Json deep = 1;
    for (int i = 0; i < 200; ++i) deep = Json::array({std::move(deep)});
    const Json program = {{"w1", {{"type", "wave"}, {"waveType", "w1"}, {"extra", deep}}}};
    EXPECT_EQ(raised([&] { compiler.compile(program); }).kind, ErrorKind::Value);
    Json mutableProgram = program;
    EXPECT_EQ(raised([&] { compiler.compile(mutableProgram); }).kind, ErrorKind::Value);
}
