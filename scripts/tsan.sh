#!/bin/sh
# Runs every threaded test program under ThreadSanitizer (build-tsan/).
# Only those programs are built: a test folder counts as threaded when its
# tests start threads, use the thread pool, set a library call's thread count
# (...Threads(n)), or use the transports, peers or emulated boards (which
# run threads of their own). Output goes to logs/.
#
#   FERRASK_JOBS=N       parallel build jobs (default: nproc)
#   FERRASK_TEST_JOBS=N  tests run at a time (default: twice the jobs)
#   FERRASK_WERROR=ON    warnings are errors (as in CI)
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
plan setup tsan-configure tsan-build tsan-run
step setup "packages" sh scripts/setup.sh test

programs=""
for d in tests/*/; do
  name=$(basename "$d")
  case "$name" in support|fuzz) continue ;; esac
  if grep -qlE 'std::(j?thread|async)|Threads\(|platform/pool|infrastructure/|support/(emulated|udp_peer|test_wire|recording|netns|gtest/network_test)|wire_test' "$d"*.cpp 2>/dev/null; then
    programs="$programs test_$name"
  fi
done
[ -n "$programs" ] || { echo "  FAIL  no threaded test program found"; exit 1; }

echo "ThreadSanitizer build (build-tsan/):$programs"
step tsan-configure "configure" cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DFERRASK_TSAN=ON -DFERRASK_TESTS=ON -DFERRASK_BENCH=OFF \
  -DFERRASK_WERROR="$werror"
# shellcheck disable=SC2086
step tsan-build "build" cmake --build build-tsan -j"$jobs" --target $programs
# Programs not built here are listed by ctest as <name>_NOT_BUILT; the
# examples' own checks (label "example") need programs not built here.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
run_ctest tsan-run "tests" build-tsan -E '_NOT_BUILT$' -LE '^example$'
