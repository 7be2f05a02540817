#pragma once
// JSON read from outside the program (programs, SRAM configurations, boards
// files, replies). Everything that walks a JSON value (copies, dumps, the
// compilers) recurses once per nesting level, so the nesting of outside
// text is bounded while it is parsed: a few kilobytes of brackets must not
// be able to overflow the stack.

#include <cstddef>
#include <istream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrask::platform {

// Arrays and objects nested deeper than this are refused. Real programs and
// configurations nest a handful of levels.
inline constexpr int kMaxJsonDepth = 128;

// Throws ValueError "JSON嵌套层数超过上限<max>" (the limit named).
[[noreturn]] void throwJsonTooDeep(int maxDepth);

namespace detail {
// The same limit as a callback for J::parse, for callers that parse with
// nlohmann directly (reference parses in tests).
template <class J>
auto depthGuard(int maxDepth) {
    return [maxDepth](int depth, typename J::parse_event_t event, J&) {
        // `depth` counts the containers already open around this one.
        if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= maxDepth)
            throwJsonTooDeep(maxDepth);
        return true;
    };
}
}  // namespace detail

// What a key given twice in one object does: keep the value of its last
// occurrence (as J::parse does) or refuse the text. Settings files refuse:
// there a repeated name is a copy-and-paste slip that would silently drop
// one entry.
enum class RepeatedKeys { keepLast, refuse };

namespace detail {
// Built by one SAX pass (json_input.cpp): members are appended in the order
// read and duplicate keys are found through a hash index once an object
// grows, so parsing stays linear in the number of keys.
nlohmann::ordered_json parseText(std::string_view text, int maxDepth, std::type_identity<nlohmann::ordered_json>,
                                 RepeatedKeys repeated = RepeatedKeys::keepLast);
nlohmann::json parseText(std::string_view text, int maxDepth, std::type_identity<nlohmann::json>,
                                 RepeatedKeys repeated = RepeatedKeys::keepLast);
nlohmann::ordered_json parseText(std::istream& in, int maxDepth, std::type_identity<nlohmann::ordered_json>,
                                 RepeatedKeys repeated = RepeatedKeys::keepLast);
nlohmann::json parseText(std::istream& in, int maxDepth, std::type_identity<nlohmann::json>,
                                 RepeatedKeys repeated = RepeatedKeys::keepLast);
}  // namespace detail

// Parses `text` as J (nlohmann::json or nlohmann::ordered_json), giving
// what J::parse gives: a repeated key keeps the place of its first
// occurrence and the value of its last.
// ValueError (above) when nesting exceeds maxDepth; with RepeatedKeys::refuse
// also ValueError "key \"<key>\" given twice in \"<enclosing key>\"" (or
// "at the top level", "in an array element"). Other faults of the
// text raise J::exception as J::parse does, for the caller to word:
// parse_error for syntax, out_of_range for a number no double holds.
template <class J = nlohmann::ordered_json>
J parseJson(std::string_view text, int maxDepth = kMaxJsonDepth, RepeatedKeys repeated = RepeatedKeys::keepLast) {
    return detail::parseText(text, maxDepth, std::type_identity<J>{}, repeated);
}

template <class J = nlohmann::ordered_json>
J parseJson(std::istream& in, int maxDepth = kMaxJsonDepth, RepeatedKeys repeated = RepeatedKeys::keepLast) {
    return detail::parseText(in, maxDepth, std::type_identity<J>{}, repeated);
}

// For values built in memory by a caller: the same limit, checked without
// recursion. ValueError as above.
template <class J>
void checkJsonDepth(const J& value, int maxDepth = kMaxJsonDepth) {
    std::vector<std::pair<const J*, int>> stack{{&value, 1}};
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (depth > maxDepth) throwJsonTooDeep(maxDepth);
        for (const J& child : *v)
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
}

}  // namespace ferrask::platform
