#!/bin/sh
# Builds the library and runs the main example job; its files go to out/.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja -DFERRASK_TESTS=OFF -DFERRASK_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target demo
./build/examples/demo
