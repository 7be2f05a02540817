# Shared by the scripts: quiet configure/build steps whose full output goes
# to a log file, printed only when a step fails.
# FERRASK_JOBS sets the number of parallel build and test jobs (default:
# the number of processors). FERRASK_WERROR=ON makes compiler warnings
# errors (the project's CI sets it; a user's build only warns).
jobs=${FERRASK_JOBS:-$(nproc)}
werror=${FERRASK_WERROR:-OFF}
mkdir -p logs

# plan <log name>...: the steps this script will run, in order. A step that
# fails names the planned steps after it, which the script does not run.
_plan=""
plan() {
  _plan="$*"
}
# Drops the step about to run from the plan (and any before it).
_plan_reach() {
  _rest=""
  _seen=0
  for _s in $_plan; do
    if [ "$_seen" = 1 ]; then _rest="$_rest $_s"; fi
    if [ "$_s" = "$1" ]; then _seen=1; fi
  done
  if [ "$_seen" = 1 ]; then _plan=${_rest# }; fi
}
not_run() {
  if [ -n "$_plan" ]; then
    echo "  not run after this failure: $_plan"
  fi
}

# Copies a step's output into its log and shows how far a build has got:
# the build tool's "[done/total]" lines become a status line that updates in
# place on a terminal, or a line every 5 per cent elsewhere (CI logs). Lines
# starting with "note: " (a step that waits, say) are shown as they come.
_progress() {
  _tty=0
  if [ -t 1 ]; then _tty=1; fi
  awk -v logfile="$1" -v what="$2" -v tty="$_tty" -v t0="$(date +%s)" '
    function now(   t) { "date +%s" | getline t; close("date +%s"); return t }
    { print > logfile }
    /^note: / { if (shown) printf "\r\033[K"; print "        " substr($0, 7); fflush(); shown = 0; next }
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), a, "/")
      if (a[2] + 0 == 0) next
      pct = int(100 * a[1] / a[2])
      if (tty) {
        printf "\r        %s: %3d%% (%d/%d, %d s)", what, pct, a[1], a[2], now() - t0; fflush(); shown = 1
      } else if (pct >= next_pct) {
        printf "        %s: %3d%% (%d/%d, %d s)\n", what, pct, a[1], a[2], now() - t0; fflush()
        while (next_pct <= pct) next_pct += 5
      }
    }
    END { if (shown) printf "\r\033[K" }'
}

# step <log name> <what> <command...>: runs the command with its output in
# logs/<log name>.log; prints one line (and a build's progress), and the
# log's tail and the steps not run on failure.
step() {
  _log="logs/$1.log"
  _plan_reach "$1"
  _what=$2
  shift 2
  _t0=$(date +%s)
  rm -f "$_log.rc"
  { _r=0; "$@" 2>&1 || _r=$?; echo "$_r" >"$_log.rc"; } | _progress "$_log" "$_what"
  _rc=$(cat "$_log.rc" 2>/dev/null || echo 1)
  rm -f "$_log.rc"
  if [ "$_rc" = 0 ]; then
    echo "  ok    $_what ($(( $(date +%s) - _t0 )) s, log $_log)"
  else
    echo "  FAIL  $_what (log $_log):"
    tail -n 40 "$_log" | sed 's/^/        /'
    not_run
    return "$_rc"
  fi
}

# run_ctest <log name> <what> <build dir> [ctest args...]: runs the tests,
# prints ctest's summary line and the names of failed tests. A run that
# finds no test fails.
run_ctest() {
  _log="logs/$1.log"
  _plan_reach "$1"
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
    not_run
  fi
  return "$_rc"
}
