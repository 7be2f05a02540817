#pragma once
// Time bounds that tests assert on. Sanitizers slow every thread hand-off
// and system call several times over, so a bound that shows a prompt answer
// in a plain build is stretched there rather than dropped.

#include <chrono>

namespace ferrask::testsupport {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `bound` as asserted in a plain build, stretched under a sanitizer.
template <class Rep, class Period>
constexpr auto timeBound(std::chrono::duration<Rep, Period> bound) {
    return bound * kSanitizerSlowdown;
}

}  // namespace ferrask::testsupport
