#pragma once
// What parsing a text gives, in a form on which two parsers can be compared:
// the value's dump (values, key order, -0.0) with the kind of every value in
// document order (a dump does not tell 5 unsigned from 5 signed), or the
// exception's kind and text.

#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>

namespace ferrask::testsupport {

template <class J, class Parse>
std::string jsonOutcome(Parse&& parse) {
    try {
        const J value = parse();
        std::string kinds;
        std::vector<const J*> pending{&value};
        while (!pending.empty()) {
            const J* v = pending.back();
            pending.pop_back();
            kinds += static_cast<char>('a' + static_cast<int>(v->type()));
            if (v->is_structured())
                for (auto it = v->crbegin(); it != v->crend(); ++it) pending.push_back(&*it);
        }
        return "value " + value.dump() + " kinds " + kinds;
    } catch (const ValueError& e) {
        return std::string("ValueError ") + e.what();
    } catch (const typename J::parse_error& e) {
        return std::string("parse_error ") + e.what();
    } catch (const typename J::out_of_range& e) {
        return std::string("out_of_range ") + e.what();
    } catch (const typename J::exception& e) {
        return std::string("json exception ") + e.what();
    }
}

}  // namespace ferrask::testsupport
