#!/bin/sh
# Runs the threaded transport and board tests under ThreadSanitizer.
# Not part of CI (it would add a third full build); run it after changing
# anything that threads touch.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DFERRASK_TSAN=ON -DFERRASK_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target test_infrastructure
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(Krenwith|Jelvar|Stirra|Corvath|UdpBoard|EmulatedBoard|Halvick)'
