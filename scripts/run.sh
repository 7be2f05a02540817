#!/bin/sh
# Builds the library and runs the main example job; its files go to out/.
# The build's output goes to logs/; FERRASK_JOBS=N sets the build jobs.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
step setup "packages" sh scripts/setup.sh
step run-configure "configure (build/)" cmake -S . -B build -G Ninja -DFERRASK_TESTS=OFF -DFERRASK_BENCH=OFF
step run-build "build the main job" cmake --build build -j"$jobs" --target demo adc_demo
./build/examples/demo
./build/examples/adc_demo
# The jobs exit non-zero when a board channel differs from its images; the
# files they promise must be there too.
for f in out/demo.json out/demo.sram out/demo.jt out/demo.png out/awg_transcript.txt out/awg_board_ch0.jt \
  out/adc_iq.png out/adc_avg.png; do
  [ -s "$f" ] || { echo "run.sh: $f was not written" >&2; exit 1; }
done
