#!/bin/sh
# Builds the libFuzzer harnesses of tests/fuzz with clang (ASan + UBSan,
# build-fuzz/) and runs each, starting from its seeds in tests/fuzz/seeds/.
#
#   sh scripts/fuzz.sh                   a campaign: each harness until it has
#                                        run FERRASK_FUZZ_RUNS inputs (default
#                                        1000000)
#   sh scripts/fuzz.sh --smoke           each harness for FERRASK_FUZZ_SECONDS
#                                        (default 10), as CI does
#   sh scripts/fuzz.sh [...] name ...    only the named harnesses
#
# Harnesses run FERRASK_JOBS at a time. Inputs found along the way collect
# in build-fuzz/corpus/<name>/ (kept between runs); a crash leaves its input
# in build-fuzz/crashes/ and fails the script. One line per harness: inputs
# run, rate, result; its full output in logs/fuzz/<name>.log.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
if [ "$smoke" = 1 ]; then
  limit="-max_total_time=${FERRASK_FUZZ_SECONDS:-10}"
else
  limit="-runs=${FERRASK_FUZZ_RUNS:-1000000}"
fi
root=$PWD/build-fuzz

# One harness (the script runs itself for each, in parallel): one summary
# line in logs/fuzz/<name>.line.
if [ -n "${FERRASK_FUZZ_ONE:-}" ]; then
  name=$FERRASK_FUZZ_ONE
  corpus=$root/corpus/$name
  seeds=$PWD/tests/fuzz/seeds/$name
  mkdir -p "$corpus" "$seeds"
  log=logs/fuzz/$name.log
  t0=$(date +%s)
  rc=0
  # Corpus folders are given as absolute paths: harnesses may change the
  # working folder.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:max_malloc_fill_size=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$root/tests/fuzz/fuzz_$name" $limit -print_final_stats=1 -max_len=65536 -timeout=10 \
      -artifact_prefix="$root/crashes/$name-" "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  secs=$(( $(date +%s) - t0 ))
  {
    if [ "$rc" = 0 ]; then
      echo "  ok    $name: ${runs:-?} inputs in $secs s (${rate:-?}/s), no crash (log $log)"
    else
      echo "  FAIL  $name: crash after ${runs:-?} inputs (log $log):"
      grep -E 'ERROR:|SUMMARY:|Test unit written|deadly signal|uncaught' "$log" | head -n 8 | sed 's/^/        /'
    fi
  } > "logs/fuzz/$name.line"
  exit 0
fi

step setup "packages" sh scripts/setup.sh
echo "fuzz harnesses (build-fuzz/, clang)"
step fuzz-configure "configure" env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DFERRASK_FUZZ=ON -DFERRASK_TESTS=OFF -DFERRASK_BENCH=OFF -DFERRASK_WERROR="$werror"
step fuzz-build "build" cmake --build build-fuzz -j"$jobs" --target fuzzers

if [ $# -gt 0 ]; then
  names="$*"
else
  names=$(for f in tests/fuzz/*.cpp; do basename "$f" .cpp; done)
fi
mkdir -p "$root/crashes" logs/fuzz
for name in $names; do
  [ -x "$root/tests/fuzz/fuzz_$name" ] || { echo "  FAIL  no harness $name"; exit 1; }
  rm -f "logs/fuzz/$name.line"
done
mode=""
[ "$smoke" = 1 ] && mode=--smoke
# FERRASK_JOBS harnesses at a time, the next starting as soon as one ends.
# shellcheck disable=SC2086
printf '%s\n' $names | xargs -P "$jobs" -I{} env FERRASK_FUZZ_ONE={} sh scripts/fuzz.sh $mode
failed=0
for name in $names; do
  if [ -f "logs/fuzz/$name.line" ]; then cat "logs/fuzz/$name.line"; else echo "  FAIL  $name: did not run"; failed=1; fi
  grep -q '^  FAIL' "logs/fuzz/$name.line" 2>/dev/null && failed=1
done
exit "$failed"
