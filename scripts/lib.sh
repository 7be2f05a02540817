# Shared by the scripts: quiet configure/build steps whose full output goes
# to a log file, printed only when a step fails.
# FERRASK_JOBS sets the number of parallel build jobs (default: the number of
# processors), FERRASK_TEST_JOBS the tests run at a time (default: twice
# that). FERRASK_WERROR=ON makes compiler warnings errors (the project's CI
# sets it; a user's build only warns).
jobs=${FERRASK_JOBS:-$(nproc)}
# Tests run twice as many at a time: many spend most of their time waiting
# on a socket or a peer, and each must hold on a loaded machine anyway.
test_jobs=${FERRASK_TEST_JOBS:-$((jobs * 2))}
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
  exec 3>"$1"
  _tty=0
  if [ -t 1 ]; then _tty=1; fi
  _p0=$(date +%s)
  _next=0
  _shown=0
  # A shell loop, not awk: awk may read a pipe in blocks and show progress
  # late.
  while IFS= read -r _line || [ -n "$_line" ]; do
    printf '%s\n' "$_line" >&3
    case $_line in
      "note: "*)
        if [ "$_shown" = 1 ]; then printf '\r\033[K'; _shown=0; fi
        printf '        %s\n' "${_line#note: }"
        ;;
      \[[0-9]*/[0-9]*\]\ *)
        _nm=${_line%%]*}
        _nm=${_nm#?}
        _n=${_nm%/*}
        _m=${_nm#*/}
        case "$_n:$_m" in *[!0-9:]* | :* | *:) continue ;; esac
        [ "$_m" -gt 0 ] || continue
        # The build tool may first run a short phase of its own (re-checking
        # globs) with a total of its own.
        if [ "$_m" != "${_mlast:-}" ]; then _next=0; _mlast=$_m; fi
        _pct=$((100 * _n / _m))
        if [ "$_tty" = 1 ]; then
          printf '\r        %s: %3d%% (%d/%d, %d s)' "$2" "$_pct" "$_n" "$_m" $(($(date +%s) - _p0))
          _shown=1
        elif [ "$_pct" -ge "$_next" ]; then
          printf '        %s: %3d%% (%d/%d, %d s)\n' "$2" "$_pct" "$_n" "$_m" $(($(date +%s) - _p0))
          while [ "$_next" -le "$_pct" ]; do _next=$((_next + 5)); done
        fi
        ;;
    esac
  done
  if [ "$_shown" = 1 ]; then printf '\r\033[K'; fi
  exec 3>&-
}

# Sets _cpu_s to the CPU seconds used so far by the script's finished
# children (user + system), which, beside the wall time, tell what a step
# costs on fewer cores. (`times` must run in this shell: a command
# substitution's subshell does not count the script's children.)
_cpu() {
  times >logs/.times
  _cpu_s=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%d", t
  }' logs/.times)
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
  _cpu
  _c0=$_cpu_s
  rm -f "$_log.rc"
  { _r=0; "$@" 2>&1 || _r=$?; echo "$_r" >"$_log.rc"; } | _progress "$_log" "$_what"
  _rc=$(cat "$_log.rc" 2>/dev/null || echo 1)
  rm -f "$_log.rc"
  if [ "$_rc" = 0 ]; then
    _cpu
    echo "  ok    $_what ($(( $(date +%s) - _t0 )) s, $((_cpu_s - _c0)) CPU-s, log $_log)"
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
  _cpu
  _c0=$_cpu_s
  _rc=0
  ctest --test-dir "$_dir" --no-tests=error --output-on-failure -j"$test_jobs" "$@" >"$_log" 2>&1 || _rc=$?
  _summary=$(grep -E 'tests passed|No tests were found' "$_log" | tail -n 1)
  if [ "$_rc" = 0 ]; then
    _cpu
    echo "  ok    $_what: $_summary ($(( $(date +%s) - _t0 )) s, $((_cpu_s - _c0)) CPU-s, log $_log)"
  else
    echo "  FAIL  $_what: ${_summary:-ctest failed} (log $_log)"
    sed -n '/The following tests FAILED/,$p' "$_log" | sed 's/^/        /'
    grep -E 'No tests were found|Could not find|Errors while running' "$_log" | sed 's/^/        /' || true
    not_run
  fi
  return "$_rc"
}
