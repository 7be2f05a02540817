#!/bin/sh
# Builds and runs the whole test suite: a plain build of shared libraries
# (whose installed package is then checked), then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer. Each uses its own
# build folder (build-test/, build-asan/) with the tests switched on, so a
# build/ configured by run.sh cannot turn them off. Build and test output
# goes to logs/; the console gets one line per step.
#
#   FERRASK_JOBS=N            parallel build and test jobs (default: nproc)
#   FERRASK_SKIP_SANITIZE=1   the plain build only
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
step setup "packages" sh scripts/setup.sh
# Includes and links in layer order (and the check itself catching planted faults).
step layering "layer order of includes and links" sh scripts/layering.sh --self-test

echo "plain build (build-test/)"
# Shared libraries, as installed; the installed package is checked too.
step test-configure "configure" cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DBUILD_SHARED_LIBS=ON -DFERRASK_TESTS=ON -DFERRASK_BENCH=OFF
step test-build "build" cmake --build build-test -j"$jobs"
run_ctest test-run "tests" build-test
step package "installed package: consumer project, pkg-config, exported symbols" sh scripts/package_check.sh build-test

if [ "${FERRASK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)"
  # Unoptimised with line tables only: the quickest build that still
  # gives file:line in sanitizer reports.
  step asan-configure "configure" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DFERRASK_SANITIZE=ON -DFERRASK_TESTS=ON -DFERRASK_BENCH=OFF
  step asan-build "build" cmake --build build-asan -j"$jobs"
  export ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1
  run_ctest asan-run "tests" build-asan
fi
