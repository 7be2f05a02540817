#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/json_input.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/json_outcome.hpp"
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

// An object of `n` distinct keys, then repeats of its first, middle and last
// key and of a key added after them: each repeat keeps the key's first place
// and gives it the last value.
std::string withRepeats(int n) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    t += "\"k0\": \"first\", \"k" + std::to_string(n / 2) + "\": {\"middle\": [1]}, ";
    t += "\"k" + std::to_string(n - 1) + "\": [\"last\"], \"new\": 1, \"k0\": null, \"new\": {\"again\": 2}}";
    return t;
}

// Parses `text` with parseJson and with J::parse (same depth limit), from a
// string and from a stream, and expects the same value, kinds and key order,
// or the same exception and text.
template <class J>
void expectSameAsNlohmann(const std::string& text, int maxDepth) {
    const std::string want = ts::jsonOutcome<J>([&] { return J::parse(text, fp::detail::depthGuard<J>(maxDepth)); });
    EXPECT_EQ(ts::jsonOutcome<J>([&] { return fp::parseJson<J>(text, maxDepth); }), want);
    std::istringstream in(text);
    EXPECT_EQ(ts::jsonOutcome<J>([&] { return fp::parseJson<J>(in, maxDepth); }), want);
}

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

TEST(JsonInput, ParsesAsNlohmannDoes) {
    struct Case {
        std::string text;
        int maxDepth = fp::kMaxJsonDepth;
    };
    std::vector<Case> cases = {
        {"{}"}, {"[]"}, {"null"}, {" true "}, {"false"}, {"\"\""}, {""}, {"   "},
        {R"({"a": [1, {"b": {"c": []}}, "x"], "d": {}, "": {"": ""}})"},
        {R"([{"z": 1, "a": 2, "m": 3}, {"a": 1}])"},
        // Repeated keys in small objects, with values of other kinds.
        {R"({"a": 1, "b": 2, "a": 3})"},
        {R"({"a": {"x": 1}, "b": 0, "a": [2, {"y": 3}]})"},
        {R"({"a": [1], "a": {"y": {"z": 1, "z": 2}}, "a": "s"})"},
        {R"([{"a": 1, "a": 2}, {"a": 3}])"},
        // Escapes: "\u0061" is the key "a".
        {R"({"\u0061": 1, "a": 2, "\u00e9\ud83d\ude00": "\n\t\"\\\/"})"},
        {"{\"中文\": \"é😀\"}"},
        {R"("\ud800")"}, {R"("\ud800\u0041")"}, {R"("\u12G4")"}, {"\"\xff\""}, {"\"\xc3\""}, {"\"a\tb\""},
        // Numbers of every kind, and where one kind gives way to another.
        {"0"}, {"-0"}, {"-0.0"}, {"0.1"}, {"1E+2"}, {"-1"}, {"1e308"}, {"1.7976931348623157e308"}, {"4.9e-324"},
        {"1e-400"}, {"18446744073709551615"}, {"18446744073709551616"}, {"9223372036854775807"},
        {"-9223372036854775808"}, {"-9223372036854775809"},
        {"[1, -1, 1.0, 18446744073709551615, -0, 2.5e-3]"},
        // Numbers no double holds.
        {"1e309"}, {"[-1e999]"}, {R"({"a": 2E424})"}, {R"({"a": 1, "b": [0, 1.8e308]})"},
        // Malformed texts.
        {R"({"a": })"}, {R"({"a" 1})"}, {"[1,]"}, {"{,}"}, {"[1 2]"}, {"01"}, {"1."}, {".5"}, {"+1"}, {"-"},
        {"tru"}, {"nul"}, {R"("abc)"}, {R"({"a": 1}x)"}, {R"({"a": 1}{)"}, {"["}, {"{"}, {R"({"a": 1,})"},
        {R"({"a": 1 "b": 2})"}, {"1 2"}, {"/* c */ 1"}, {R"({1: 2})"}, {"[\"a\"]]"}, {"\x00"},
        // The nesting limit: exactly at it, one beyond, and refused before
        // the syntax fault that follows the bracket beyond it.
        {nested(fp::kMaxJsonDepth)}, {nested(fp::kMaxJsonDepth + 1)},
        {std::string(fp::kMaxJsonDepth, '[') + "x"}, {std::string(fp::kMaxJsonDepth + 1, '[') + "x"},
        {"1", 0}, {"[]", 0}, {"{}", 1}, {"[[]]", 1}, {R"({"a": {"b": []}})", 3}, {R"({"a": {"b": [[]]}})", 3},
    };
    // Repeats on both sides of any size at which an object could start
    // being indexed.
    for (int n : {1, 2, 3, 15, 16, 17, 23, 24, 25, 26, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 1000})
        cases.push_back({withRepeats(n)});
    cases.push_back({"[" + withRepeats(100) + ", " + withRepeats(40) + "]"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        expectSameAsNlohmann<ordered_json>(c.text, c.maxDepth);
        expectSameAsNlohmann<nlohmann::json>(c.text, c.maxDepth);
    }
}

TEST(JsonInput, LargeProgramParsesAsNlohmannDoes) {
    // One key per segment, as in a large sequence program, with repeats.
    // nlohmann keeps a repeated key where it first stood, with its last
    // value; its own parse is quadratic in the keys of an ordered object,
    // so the expected text is written out here instead.
    constexpr int kSegments = 50000, kKeys = 40000;
    const auto segment = [](int i) { return (i * 7919) % kKeys; };
    std::string text = "{";
    std::vector<int> last(kKeys, -1);
    std::vector<int> order;
    for (int i = 0; i < kSegments; ++i) {
        text += fmt::format(R"("seg{}": {{"waveType": "X", "count": {}, "name": "abc"}}, )", segment(i), i);
        if (last[static_cast<std::size_t>(segment(i))] < 0) order.push_back(segment(i));
        last[static_cast<std::size_t>(segment(i))] = i;
    }
    text += R"("end": true})";
    std::string expected = "{";
    for (const int key : order)
        expected += fmt::format(R"("seg{}":{{"waveType":"X","count":{},"name":"abc"}},)", key, last[static_cast<std::size_t>(key)]);
    expected += R"("end":true})";
    EXPECT_EQ(fp::parseJson(text).dump(), expected);
    // The same rule, checked against nlohmann itself on a smaller program.
    std::string small = "{";
    for (int i = 0; i < 2000; ++i) small += fmt::format(R"("seg{}": {}, )", (i * 7919) % 1500, i);
    small += R"("end": true})";
    EXPECT_EQ(fp::parseJson(small).dump(), ordered_json::parse(small).dump());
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
