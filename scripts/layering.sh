#!/bin/sh
# Checks that the library's layers stay in order: a file in src/ includes
# only files of its own layer or of a lower one, and each folder library in
# src/CMakeLists.txt links only libraries and packages that its folder
# includes. Lowest first:
#
#   0 codecs and platform  platform/*, codecs/* (header-only codecs)
#   1 waveforms            wave/*
#   2 SRAM                 sram/*
#   3 jump table           skelvin/skelvin.*, skelvin/list.hpp, skelvin/common.hpp
#   4 compilers            the rest of skelvin/
#   5 transports           infrastructure/*
#   6 board base           infrastructure/corvath.*, endpoint.*,
#                          transport_factory.*, transparent.*
#   7 packet builders      awg/*, adc/*, yarro/*
#   8 boards               awg/belvane.*, adc/pellora.*, yarro/brondel*.*,
#                          filter/*
#   9 drivers              the files in src/ itself
#
# Within one layer, a folder includes no other folder (the codecs and the
# platform excepted). The library includes itself as <ferrask/...>; a quoted
# include of a library path is a fault too, so no include escapes the check.
# Prints one line per fault and fails when there is any.
#
#   sh scripts/layering.sh [source tree]   (default: this checkout)
#   sh scripts/layering.sh --self-test     plants faults in scratch copies of
#                                          src/ and fails unless each is found
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --self-test ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # plant <description> <file> <line to add at its top> [CMake text to replace] [replacement]
  plant() {
    rm -rf "$scratch/src"
    cp -R "$here/../src" "$scratch/src"
    if [ -n "$3" ]; then sed -i "1i $3" "$scratch/src/$2"; fi
    if [ $# -ge 5 ]; then sed -i "s|$4|$5|" "$scratch/src/CMakeLists.txt"; fi
    if out=$(sh "$here/layering.sh" "$scratch" 2>&1); then
      echo "layering self-test: not caught: $1"
      exit 1
    fi
    echo "  caught ($1): $out"
  }
  sh "$here/layering.sh" "$here/.."
  plant "a waveform including the SRAM builder" wave/waver.hpp '#include <ferrask/sram/sram.hpp>'
  plant "the platform including a transport" platform/config.cpp '#include <ferrask/infrastructure/krenwith.hpp>'
  plant "the platform including the transports' folder" platform/options.hpp '#include <ferrask/infrastructure/frame.hpp>'
  plant "a codec including a transport" codecs/mac.hpp '#include <ferrask/infrastructure/transport.hpp>'
  plant "a quoted include of the library" wave/waver.cpp '#include "sram/sram.hpp"'
  plant "a transport including the board base" infrastructure/stirra.cpp '#include <ferrask/infrastructure/corvath.hpp>'
  plant "a packet builder including a board" awg/dds.cpp '#include <ferrask/awg/belvane.hpp>'
  plant "one board family including another" adc/pellora.cpp '#include <ferrask/yarro/brondel.hpp>'
  plant "a library linking one it never includes" wave/waver.cpp "" \
    'ferrask_wave wave DEPS ferrask_platform' 'ferrask_wave wave DEPS ferrask_platform ferrask_skelvin'
  echo "layering self-test: every planted fault was caught"
  exit 0
fi

root=${1:-$here/..}
cd "$root/src"

faults=$(
  {
    # "file<TAB>included" for every include of the library; a quoted
    # include is marked so it can be reported.
    find . -name '*.hpp' -o -name '*.cpp' | sed 's|^\./||' | sort | while read -r f; do
      sed -n -e 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*<ferrask/\([^>]*\)>.*|\1|p' \
        -e 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*|"\1|p' "$f" | while read -r inc; do
        printf '%s\t%s\n' "$f" "$inc"
      done
    done
  } | awk -F '\t' '
    function rank(f) {
      if (f ~ /^(platform|codecs)\//) return 0
      if (f ~ /^wave\//) return 1
      if (f ~ /^sram\//) return 2
      if (f ~ /^skelvin\/(skelvin\.(hpp|cpp)|list\.hpp|common\.hpp)$/) return 3
      if (f ~ /^skelvin\//) return 4
      if (f ~ /^infrastructure\/(corvath|endpoint|transport_factory|transparent)\.(hpp|cpp)$/) return 6
      if (f ~ /^infrastructure\//) return 5
      if (f ~ /^(awg\/belvane|adc\/pellora|yarro\/brondel(_old)?)\.(hpp|cpp)$/ || f ~ /^filter\//) return 8
      if (f ~ /^(awg|adc|yarro)\//) return 7
      if (f !~ /\//) return 9
      return -1
    }
    function folder(f) { return f ~ /\// ? substr(f, 1, index(f, "/") - 1) : "." }
    BEGIN {
      split("codecs and platform,waveforms,SRAM,jump table,compilers,transports,board base,packet builders,boards,drivers", name, ",")
    }
    {
      from = $1; to = $2
      if (to ~ /^"/) { print from " includes " substr(to, 2) " in quotes: the library includes itself as <ferrask/...>"; next }
      rf = rank(from); rt = rank(to)
      if (rf < 0) { print from ": not in any layer"; next }
      if (rt < 0) { print from " includes " to ", which is in no layer"; next }
      if (rt > rf) {
        print from " (" name[rf + 1] ") includes " to " (" name[rt + 1] "), a higher layer"
      } else if (rt == rf && rf > 0 && folder(from) != folder(to)) {
        print from " includes " to " of another folder in its layer (" name[rf + 1] ")"
      }
    }'

  # Each folder library links only what its folder includes: a library of
  # ours by one of its headers, a package by its include prefix.
  awk '/^ferrask_folder_library\(/ { line = $0; while (line !~ /\)/ && (getline more) > 0) line = line " " more; print line }' \
    CMakeLists.txt | sed 's/^ferrask_folder_library(//; s/).*//' | while read -r target dir rest; do
    deps=$(printf '%s\n' "$rest" | sed -n 's/.*DEPS//p')
    if [ "$dir" = . ]; then files=$(ls ./*.hpp ./*.cpp); else files=$(ls "$dir"/*.hpp "$dir"/*.cpp); fi
    for dep in $deps; do
      case $dep in
        PRIVATE | PUBLIC) continue ;;
        ferrask_*) pattern="<ferrask/${dep#ferrask_}/" ;;
        fmt::fmt) pattern='<fmt/' ;;
        spdlog::spdlog) pattern='<spdlog/' ;;
        nlohmann_json::nlohmann_json) pattern='<nlohmann/' ;;
        OpenSSL::Crypto) pattern='<openssl/' ;;
        PkgConfig::PLPLOT) pattern='<plplot/' ;;
        PkgConfig::PCAP) pattern='<pcap' ;;
        Eigen3::Eigen) pattern='<(unsupported/)?Eigen/' ;;
        xtensor) pattern='<xtensor/' ;;
        Threads::Threads) pattern='<(thread|mutex|condition_variable|future|stop_token)>' ;;
        *) echo "$target: links $dep, which this check does not know"; continue ;;
      esac
      # shellcheck disable=SC2086
      grep -Eq "^[[:space:]]*#[[:space:]]*include[[:space:]]*$pattern" $files ||
        echo "$target: links $dep, which nothing in src/$dir includes"
    done
  done
)

if [ -n "$faults" ]; then
  printf '%s\n' "$faults"
  exit 1
fi
echo "layering: every include and every link follows the layer order"
