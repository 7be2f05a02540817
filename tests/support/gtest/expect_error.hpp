#pragma once
// Checks on the error a call raises: its kind and its message. A call that
// returns, or raises another kind, fails the test at the line that asked.

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::testsupport {

// Where a check was asked for, taken at the call as a default argument so
// that failures point at the test's line, not at this header.
struct CallSite {
    CallSite(const char* at_file = __builtin_FILE(), int at_line = __builtin_LINE()) : file(at_file), line(at_line) {}
    const char* file;
    int line;
};

namespace detail {

// The readable name of a type, for failure messages.
inline std::string typeName(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return name;
}

inline void expectMessage(std::string_view what, std::string_view message, CallSite where) {
    if (what != message) {
        ADD_FAILURE_AT(where.file, where.line) << "message\n  is: " << what << "\n  expected: " << message;
    }
}

}  // namespace detail

// The error of kind E (or a kind derived from it) that `call` raises;
// nothing, after a test failure, when it raises none or another kind.
template <class E = Error, class F>
std::optional<E> caughtError(F&& call, CallSite where = CallSite()) {
    try {
        call();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE_AT(where.file, where.line)
            << "expected " << detail::typeName(typeid(E)) << ", got " << detail::typeName(typeid(e)) << ": "
            << e.what();
        return std::nullopt;
    }
    ADD_FAILURE_AT(where.file, where.line) << "expected " << detail::typeName(typeid(E)) << ", nothing was raised";
    return std::nullopt;
}

// The message of the error of kind E that `call` raises ("<no error>" after
// a failure), for checks on part of a message.
template <class E = Error, class F>
std::string errorText(F&& call, CallSite where = CallSite()) {
    const auto e = caughtError<E>(std::forward<F>(call), where);
    return e ? std::string(e->what()) : std::string("<no error>");
}

// Expects `call` to raise an error of kind E whose message is `message`.
template <class E = Error, class F>
void expectError(F&& call, std::string_view message, CallSite where = CallSite()) {
    const auto e = caughtError<E>(std::forward<F>(call), where);
    if (e) detail::expectMessage(e->what(), message, where);
}

// Expects `call` to raise an error of kind E whose message contains `text`,
// for messages worded here rather than promised word for word.
template <class E = Error, class F>
void expectErrorMentioning(F&& call, std::string_view text,
                           CallSite where = CallSite()) {
    const auto e = caughtError<E>(std::forward<F>(call), where);
    if (e && std::string_view(e->what()).find(text) == std::string_view::npos) {
        ADD_FAILURE_AT(where.file, where.line)
            << "message\n  is: " << e->what() << "\n  expected to mention: " << text;
    }
}

// Expects an assertion that carries a type error, as argument kind checks
// raise, with message `message`.
template <class F>
void expectKindError(F&& call, std::string_view message, CallSite where = CallSite()) {
    const auto e = caughtError<AssertionError>(std::forward<F>(call), where);
    if (!e) return;
    detail::expectMessage(e->what(), message, where);
    if (e->carried() != ErrorKind::Type) {
        ADD_FAILURE_AT(where.file, where.line) << "the assertion carries no type error";
    }
}

// Kind and message of whatever library error a call raises (kind None and
// no message when it returns), and for an assertion the kind it carries, for
// tables whose rows expect different kinds or none. Errors from outside the
// library pass through.
struct Raised {
    ErrorKind kind = ErrorKind::None;
    std::string message;
    ErrorKind carried = ErrorKind::None;
};

template <class F>
Raised raised(F&& call) {
    try {
        call();
    } catch (const AssertionError& e) {
        return {e.kind(), e.what(), e.carried()};
    } catch (const Error& e) {
        return {e.kind(), e.what()};
    }
    return {};
}

}  // namespace ferrask::testsupport
