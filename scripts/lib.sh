# Shared by the scripts: quiet configure/build steps whose full output goes
# to a log file, printed only when a step fails.
# FERRASK_JOBS sets the number of parallel build and test jobs (default:
# the number of processors).
jobs=${FERRASK_JOBS:-$(nproc)}
mkdir -p logs

# step <log name> <what> <command...>: runs the command with its output in
# logs/<log name>.log; prints one line, and the log's tail on failure.
step() {
  _log="logs/$1.log"
  _what=$2
  shift 2
  _t0=$(date +%s)
  if "$@" >"$_log" 2>&1; then
    echo "  ok    $_what ($(( $(date +%s) - _t0 )) s, log $_log)"
  else
    _rc=$?
    echo "  FAIL  $_what (log $_log):"
    tail -n 40 "$_log" | sed 's/^/        /'
    return "$_rc"
  fi
}

# run_ctest <log name> <what> <build dir> [ctest args...]: runs the tests,
# prints ctest's summary line and the names of failed tests. A run that
# finds no test fails.
run_ctest() {
  _log="logs/$1.log"
  _what=$2
  _dir=$3
  shift 3
  _t0=$(date +%s)
  _rc=0
  ctest --test-dir "$_dir" --no-tests=error --output-on-failure -j"$jobs" "$@" >"$_log" 2>&1 || _rc=$?
  _summary=$(grep -E 'tests passed|No tests were found' "$_log" | tail -n 1)
  if [ "$_rc" = 0 ]; then
    echo "  ok    $_what: $_summary ($(( $(date +%s) - _t0 )) s, log $_log)"
  else
    echo "  FAIL  $_what: ${_summary:-ctest failed} (log $_log)"
    sed -n '/The following tests FAILED/,$p' "$_log" | sed 's/^/        /'
    grep -E 'No tests were found|Could not find|Errors while running' "$_log" | sed 's/^/        /' || true
  fi
  return "$_rc"
}
