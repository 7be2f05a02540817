#!/bin/sh
# Builds the library and runs the main example job; its files go to out/.
# The build's output goes to logs/ (its progress is shown); FERRASK_JOBS=N
# sets the build jobs.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
plan setup run-configure run-build demo adc_demo files
step setup "packages (main job)" sh scripts/setup.sh main
step run-configure "configure (build/)" cmake -S . -B build -G Ninja -DFERRASK_TESTS=OFF -DFERRASK_BENCH=OFF \
  -DFERRASK_WERROR="$werror"
step run-build "build the main job" cmake --build build -j"$jobs" --target demo adc_demo

# job <name> <what> <command...>: runs one program of the main job, its
# output on the console, and ends with an ok line and its times as a step
# does.
job() {
  _plan_reach "$1"
  _name=$1
  _what=$2
  shift 2
  _t0=$(date +%s)
  _cpu
  _c0=$_cpu_s
  _rc=0
  "$@" || _rc=$?
  if [ "$_rc" != 0 ]; then
    echo "  FAIL  $_what: $_name exited with status $_rc"
    not_run
    exit "$_rc"
  fi
  _cpu
  echo "  ok    $_what ($(( $(date +%s) - _t0 )) s, $((_cpu_s - _c0)) CPU-s)"
}
job demo "AWG demo (examples/demo)" ./build/examples/demo
job adc_demo "ADC demo (examples/adc_demo)" ./build/examples/adc_demo
# The jobs exit non-zero when a board channel differs from its images; the
# files they promise must be there too.
_plan_reach files
for f in out/demo.json out/demo.sram out/demo.jt out/demo.png out/awg_transcript.txt out/awg_board_ch0.jt \
  out/adc_iq.png out/adc_avg.png; do
  [ -s "$f" ] || { echo "  FAIL  run.sh: $f was not written" >&2; exit 1; }
done
echo "  ok    the main job's files are in out/"
