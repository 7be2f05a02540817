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

// A counted repeat becomes a 32-bit counter maximum: a larger count is
// refused when the program is compiled, naming its segment, for a wave
// that loops on itself and for a cycle segment alike.
TEST_F(CompilerTest, CountsBeyondACounterAreRefusedAtCompile) {
    struct Case {
        const char* count;
        bool refused;
    };
    const Case cases[] = {{"4294967295", false}, {"4294967296", true}, {"18446744073709551615", true},
                          {"9223372036854775807", true}};
    for (const Case& c : cases) {
        for (const std::string& program :
             {R"({"w1": {"type": "wave", "waveType": "w1", "count": )" + std::string(c.count) + "}}",
              R"({"w1": {"type": "wave", "waveType": "w1"}, "c": {"type": "cycle", "toSeg": "w1", "count": )" +
                  std::string(c.count) + "}}"}) {
            SCOPED_TRACE(program);
            Compiler compiler(oneWave(), out);
            const auto r = raised([&] { compiler.compile(Json::parse(program)); });
            if (!c.refused) {
                EXPECT_EQ(r.kind, ErrorKind::None) << r.message;
                continue;
            }
            EXPECT_EQ(r.kind, ErrorKind::Value);
            EXPECT_NE(r.message.find("count超出计数器范围(最大4294967295)，当前为" + std::string(c.count)),
                      std::string::npos)
                << r.message;
            EXPECT_EQ(r.message.rfind("[", 0), 0u) << "the segment is named first: " << r.message;
        }
    }
}
