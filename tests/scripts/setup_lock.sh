#!/bin/sh
# scripts/setup.sh against stand-ins for dpkg-query and apt-get: every
# package reads as missing, and apt-get answers as a scenario says (the
# lock held by another package manager for a while, held for good, a
# failure of another kind). Usage: setup_lock.sh <source dir>
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
# apt-get: logs its arguments; the first $LOCKED calls (all, when LOCKED is
# "always") fail as apt does when dpkg's lock is taken; FAIL_OTHER fails
# every call for another reason.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$WORK/apt.calls"
n=$(wc -l <"$WORK/apt.calls")
if [ "${FAIL_OTHER:-0}" = 1 ]; then
  echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease" >&2
  exit 100
fi
if [ "$LOCKED" = always ] || [ "$n" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
exit 0
STUB
# id: the user the scenario runs as.
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo "$AS_UID"
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/id"

failures=0
# scenario <name> <set> <LOCKED> <FAIL_OTHER> <FERRASK_APT_WAIT> <expected status> [<expected text>]
# (as root unless AS_UID says otherwise)
scenario() {
  rm -f "$work/apt.calls"
  touch "$work/apt.calls"
  rc=0
  env PATH="$work/bin:$PATH" WORK="$work" LOCKED="$3" FAIL_OTHER="$4" FERRASK_APT_WAIT="$5" AS_UID="${AS_UID:-0}" \
    sh "$src/scripts/setup.sh" "$2" >"$work/out" 2>&1 || rc=$?
  if [ "$rc" != "$6" ] || { [ -n "${7:-}" ] && ! grep -q "$7" "$work/out"; }; then
    echo "FAIL $1: status $rc (expected $6), output:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

scenario "waits while another apt holds the lock, then installs" test 2 0 60 0 "waiting up to 60 s"
grep -q '^install .*libgtest-dev' "$work/apt.calls" || { echo "FAIL: no install after the lock was freed"; failures=$((failures + 1)); }
scenario "gives up after its bound and says what to do" main always 0 3 1 "still locked by another apt or dpkg"
scenario "another failure is reported at once with advice" main 0 1 600 100 "Check the network"
[ "$(wc -l <"$work/apt.calls")" = 1 ] || { echo "FAIL: a failure that is not the lock was retried"; failures=$((failures + 1)); }
scenario "an unknown package set is refused" nightly 0 0 60 2 "unknown package set"

# The main job's set leaves out what only the tests need.
AS_UID=1000
scenario "a user who is not root is told how to install" main 0 0 60 1 "apt-get install g++"
AS_UID=0
[ ! -s "$work/apt.calls" ] || { echo "FAIL: apt-get ran for a user who is not root"; failures=$((failures + 1)); }
scenario "the main set installs" main 0 0 60 0
install=$(grep '^install' "$work/apt.calls")
case "$install" in
  *" g++ "*) ;;
  *) echo "FAIL: the main set does not install g++: $install"; failures=$((failures + 1)) ;;
esac
case "$install" in
  *libgtest-dev* | *clang*) echo "FAIL: the main set installs test packages: $install"; failures=$((failures + 1)) ;;
esac
[ "$failures" = 0 ]
