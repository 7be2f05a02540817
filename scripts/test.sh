#!/bin/sh
# Builds and runs the whole test suite: a plain build of shared libraries
# (whose installed package is then checked), then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer. Each uses its own
# build folder (build-test/, build-asan/) with the tests switched on, so a
# build/ configured by run.sh cannot turn them off. Build and test output
# goes to logs/; the console gets one line per step and the builds' progress.
#
#   FERRASK_JOBS=N               parallel build jobs (default: nproc)
#   FERRASK_TEST_JOBS=N          tests run at a time (default: twice the jobs)
#   FERRASK_SKIP_SANITIZE=1      the plain build only
#   FERRASK_WERROR=ON            warnings are errors (as in CI)
#   FERRASK_LAYERING_SELF_TEST=1 the layering check also proves, on planted
#                                faults, that it catches them (as in CI)
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
steps="setup layering test-configure test-build test-run package"
if [ "${FERRASK_SKIP_SANITIZE:-0}" != 1 ]; then
  steps="$steps asan-configure asan-build asan-run"
fi
# shellcheck disable=SC2086
plan $steps
step setup "packages" sh scripts/setup.sh test
# Includes and links in layer order.
if [ "${FERRASK_LAYERING_SELF_TEST:-0}" = 1 ]; then
  step layering "layer order of includes and links (and the check's self-test)" sh scripts/layering.sh --self-test
else
  step layering "layer order of includes and links" sh scripts/layering.sh
fi

echo "plain build (build-test/)"
# Shared libraries, as installed; the installed package is checked too.
step test-configure "configure" cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DBUILD_SHARED_LIBS=ON -DFERRASK_TESTS=ON -DFERRASK_BENCH=OFF \
  -DFERRASK_WERROR="$werror"
step test-build "build" cmake --build build-test -j"$jobs"
run_ctest test-run "tests" build-test
step package "installed package: own consumer with CMake and pkg-config, no loader variables, exported symbols" \
  sh scripts/package_check.sh build-test

if [ "${FERRASK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)"
  # Unoptimised with line tables only: the quickest build that still
  # gives file:line in sanitizer reports.
  step asan-configure "configure" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DFERRASK_SANITIZE=ON -DFERRASK_TESTS=ON -DFERRASK_BENCH=OFF \
    -DFERRASK_WERROR="$werror"
  step asan-build "build" cmake --build build-asan -j"$jobs"
  export ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1
  run_ctest asan-run "tests" build-asan
else
  echo "skipped: AddressSanitizer + UndefinedBehaviorSanitizer build and tests (FERRASK_SKIP_SANITIZE=1): the plain half only ran"
fi
