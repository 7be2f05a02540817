#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/config.hpp"
#include "platform/errors.hpp"
#include "platform/json_input.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using nlohmann::ordered_json;

namespace {

// `levels` containers, alternately arrays and objects, around a number.
std::string nested(int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += (i % 2 == 0) ? "[" : "{\"k\": ";
        close.insert(0, (i % 2 == 0) ? "]" : "}");
    }
    return open + "1" + close;
}

const std::string kTooDeep = "JSON嵌套层数超过上限128";

}  // namespace

TEST(JsonInput, NestingUpToTheLimitParsesBeyondItIsAValueError) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"1", true},
        {nested(1), true},
        {nested(fp::kMaxJsonDepth), true},
        {nested(fp::kMaxJsonDepth + 1), false},
        // Brackets inside text are no nesting.
        {"[\"" + std::string(5000, '[') + "\"]", true},
        // Deep enough to overflow the stack of anything that recurses.
        {"{\"a\": " + std::string(50000, '[') + std::string(50000, ']') + "}", false},
        {std::string(200000, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.accepted) {
            EXPECT_NO_THROW((void)fp::parseJson(c.text));
            EXPECT_NO_THROW((void)fp::parseJson<nlohmann::json>(c.text));
            std::istringstream in(c.text);
            EXPECT_NO_THROW((void)fp::parseJson(in));
        } else {
            ts::expectError<ferrask::ValueError>([&] { (void)fp::parseJson(c.text); }, kTooDeep);
            std::istringstream in(c.text);
            EXPECT_THROW((void)fp::parseJson<nlohmann::json>(in), ferrask::ValueError);
        }
    }
    // Other faults stay the parser's own, for callers to word.
    EXPECT_THROW((void)fp::parseJson("{\"a\": "), ordered_json::parse_error);
    EXPECT_THROW((void)fp::parseJson("[2E424]"), ordered_json::out_of_range);
}

TEST(JsonInput, InMemoryValuesAreCheckedWithoutRecursion) {
    ordered_json at = 1;
    for (int i = 0; i < fp::kMaxJsonDepth; ++i) at = ordered_json::array({std::move(at)});
    EXPECT_NO_THROW(fp::checkJsonDepth(at));
    EXPECT_NO_THROW(fp::checkJsonDepth(ordered_json(5)));

    ordered_json deep = ordered_json::object();
    ordered_json* leaf = &deep;
    for (int i = 0; i < 100000; ++i) leaf = &((*leaf)["k"] = ordered_json::object());
    EXPECT_THROW(fp::checkJsonDepth(deep), ferrask::ValueError);
    EXPECT_THROW(fp::checkJsonDepth(ordered_json::array({1, ordered_json::array({at})})), ferrask::ValueError);
}

TEST(JsonInput, DeepBoardsFileIsRefused) {
    const ts::TempDir dir("ferrask-boards-deep");
    const auto path = dir / "boards.json";
    std::ofstream(path) << "{\"boards\": " << std::string(60000, '[') << std::string(60000, ']') << "}";
    ts::expectErrorMentioning<ferrask::ValueError>([&] { (void)fp::Config::fromFile(path); }, kTooDeep);
}
