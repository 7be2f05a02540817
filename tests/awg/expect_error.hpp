#pragma once
// Checks that a call raises one error kind with one exact message.

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"

namespace ferrask::testing {

template <typename E, typename F>
void expectError(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// An assertion that carries a type error, as argument kind checks raise.
template <typename F>
void expectKindError(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an assertion carrying a type error: " << message;
    } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.carried(), ErrorKind::Type);
    }
}

}  // namespace ferrask::testing
