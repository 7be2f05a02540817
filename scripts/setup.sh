#!/bin/sh
# Installs the Debian packages the project needs:
#   sh scripts/setup.sh main   what the library and the main job build with
#   sh scripts/setup.sh [test] that and what the tests, benchmarks, sanitizer
#                              and fuzz builds need (the default)
# Idempotent: does nothing (and says nothing) when all are present.
# When another apt or dpkg holds the package manager's lock, it waits for
# it, up to FERRASK_APT_WAIT seconds (default 600), instead of failing.
set -eu
set_name=${1:-test}
MAIN="g++ cmake ninja-build pkg-config libpcap-dev nlohmann-json3-dev libssl-dev \
libspdlog-dev libfmt-dev libeigen3-dev libplplot-dev plplot-driver-cairo \
libmsgpack-cxx-dev fonts-wqy-microhei xtensor-dev xtl-dev"
TEST="googletest libgtest-dev libgmock-dev libbenchmark-dev iproute2 ethtool clang libclang-rt-14-dev"
case "$set_name" in
  main) PKGS=$MAIN ;;
  test) PKGS="$MAIN $TEST" ;;
  *)
    echo "setup.sh: unknown package set '$set_name' (main or test)" >&2
    exit 2
    ;;
esac
wait_limit=${FERRASK_APT_WAIT:-600}

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup.sh: missing packages:$missing" >&2
  echo "setup.sh: run this script as root, or install them with: apt-get install$missing" >&2
  exit 1
fi

# apt_retry <what to do on failure> <apt-get args...>: runs apt-get; while
# it fails because another package manager holds the lock, waits and runs it
# again, up to wait_limit seconds in all.
apt_retry() {
  _advice=$1
  shift
  _start=$(date +%s)
  _said=0
  _out=$(mktemp)
  while :; do
    _rc=0
    apt-get "$@" >"$_out" 2>&1 || _rc=$?
    cat "$_out"
    [ "$_rc" != 0 ] || break
    if ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock|is another process using it' "$_out"; then
      rm -f "$_out"
      echo "setup.sh: apt-get $* failed (status $_rc). $_advice" >&2
      return "$_rc"
    fi
    _waited=$(( $(date +%s) - _start ))
    if [ "$_waited" -ge "$wait_limit" ]; then
      rm -f "$_out"
      echo "setup.sh: the package manager is still locked by another apt or dpkg after $_waited s." >&2
      echo "setup.sh: let it finish (see: ps -C apt,apt-get,dpkg,unattended-upgr -o pid,etime,args), then run this again;" >&2
      echo "setup.sh: FERRASK_APT_WAIT=<seconds> waits longer." >&2
      return 1
    fi
    if [ "$_said" = 0 ]; then
      echo "note: another apt or dpkg is running; waiting up to $wait_limit s for it to finish"
      _said=1
    fi
    sleep 2
  done
  rm -f "$_out"
}

export DEBIAN_FRONTEND=noninteractive
apt_retry "Check the network and the sources in /etc/apt/sources.list*, then run this again." \
  update -qq
# shellcheck disable=SC2086
apt_retry "Run 'apt-get install$missing' to see which package could not be installed, fix that, then run this again." \
  install -y -qq --no-install-recommends $missing
