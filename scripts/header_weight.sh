#!/bin/sh
# How much a program pays for including each public header: the lines of
# its preprocessed text (what the compiler parses), heaviest first. A figure
# to compare before and after a change, not a test; nothing fails on it.
#
#   sh scripts/header_weight.sh [--time] [header ...]
#
# Headers are named as a program includes them without the ferrask/ prefix
# (tessmor.hpp, awg/belvane.hpp); default: every public header. --time also
# compiles, for each header named (default: tessmor.hpp and quorlin.hpp), a
# one-file program that includes it, and prints the compiler's CPU time
# (user + system, steadier than wall time on a loaded machine).
# CXX picks the compiler (default c++).
set -eu
cd "$(dirname "$0")/.."
timing=0
if [ "${1:-}" = "--time" ]; then timing=1; shift; fi
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tree as installed: <ferrask/...> resolves into src/.
mkdir -p "$work/include"
ln -s "$PWD/src" "$work/include/ferrask"
# The flags a consumer gets from the package (pkg-config's Requires).
flags="-std=c++20 -I$work/include $(pkg-config --cflags fmt spdlog nlohmann_json xtensor)"

if [ $# -gt 0 ]; then
  headers="$*"
else
  headers=$(cd src && find . -name '*.hpp' | sed 's|^\./||' | sort)
fi

echo "preprocessed lines  header"
for h in $headers; do
  # shellcheck disable=SC2086
  n=$(printf '#include <ferrask/%s>\n' "$h" | $cxx $flags -E -x c++ - | wc -l)
  printf '%20d  %s\n' "$n" "$h"
done | sort -rn

if [ "$timing" = 1 ]; then
  [ $# -gt 0 ] || set -- tessmor.hpp quorlin.hpp
  echo "compile of a one-file program (-O0, CPU seconds)"
  for h in "$@"; do
    printf '#include <ferrask/%s>\nint main() { return 0; }\n' "$h" >"$work/one.cpp"
    # shellcheck disable=SC2086
    /usr/bin/time -f '%U %S' -o "$work/time" $cxx $flags -O0 -c -o "$work/one.o" "$work/one.cpp"
    printf '%20s  %s\n' "$(awk '{ printf "%.2f", $1 + $2 }' "$work/time")" "$h"
  done
fi
