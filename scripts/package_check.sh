#!/bin/sh
# Checks the installed package of a shared build as a user meets it.
# Installs build folder $1 into a temporary prefix, then:
#  - every installed library finds the libraries it needs with no loader
#    variable;
#  - the headers sit under include/ferrask/<folder>/ and include each other
#    as <ferrask/...>, so -I<prefix>/include is all a consumer needs;
#  - a small project written here (not one shipped in the tree) that includes
#    <ferrask/tessmor.hpp> and <ferrask/awg/belvane.hpp> is built once with
#    find_package(Ferrask) and once from pkg-config's flags, both linked with
#    --as-needed (as Debian's toolchain may link), and both run with no
#    loader variable; so does examples/consumer;
#  - pkg-config's compile flags name no include folder but the prefix's, and
#    the CMake targets (Ferrask::ferrask, Ferrask::drivers) none but the
#    prefix's and those of the packages the public headers include;
#  - each library exports only symbols of namespace ferrask.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# What a user's shell might carry must not help the programs start.
unset LD_LIBRARY_PATH LD_PRELOAD LD_RUN_PATH LIBRARY_PATH CPATH CPLUS_INCLUDE_PATH
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"

fail() {
  echo "package_check: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix"
[ -e "$prefix/lib/libferrask_drivers.so" ] || fail "no libferrask_drivers.so in $prefix/lib: $build is not a shared build"

echo "== libraries find what they need"
for lib in "$prefix"/lib/libferrask_*.so; do
  missing=$(ldd "$lib" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$(basename "$lib") cannot find, with no loader variable: $missing"
done

echo "== headers"
for h in tessmor.hpp awg/belvane.hpp sram/sram.hpp platform/errors.hpp codecs/mac.hpp; do
  [ -f "$prefix/include/ferrask/$h" ] || fail "header include/ferrask/$h is not installed"
done
# An include without the package's name in front only works with
# -I<prefix>/include/ferrask, which would put folders named platform/,
# filter/, wave/ on the consumer's own include path.
folders=$(cd "$prefix/include/ferrask" && find . -mindepth 1 -maxdepth 1 -type d | sed 's|^\./||' | paste -sd'|')
bare=$(grep -rnE "#[[:space:]]*include[[:space:]]*[<\"]($folders)/" "$prefix/include/ferrask" || true)
[ -z "$bare" ] || fail "installed headers include without the ferrask/ prefix:
$bare"

echo "== consumer project"
mkdir -p "$work/consumer"
cat >"$work/consumer/main.cpp" <<'EOF'
#include <ferrask/awg/belvane.hpp>
#include <ferrask/tessmor.hpp>

#include <iostream>
#include <vector>

int main() {
    // 2400 samples of signal, 4000 zeros, 800 of signal: three pieces.
    std::vector<double> wave(7200, 0.0);
    for (std::size_t i = 0; i < 2400; ++i) wave[i] = 0.25;
    for (std::size_t i = 6400; i < wave.size(); ++i) wave[i] = -0.25;
    const auto pieces = ferrask::drivers::Tessmor::split(wave, 800);
    ferrask::awg::FairMutex mutex;
    mutex.lock();
    mutex.unlock();
    std::cout << "consumer: " << pieces.size() << " pieces, first ends at " << pieces.front().end << "\n";
    return pieces.size() == 3 && pieces.front().flag == 1 ? 0 : 1;
}
EOF
# No language standard set here: the package's targets carry what they need.
# The include folders the public headers need besides the prefix's are those
# of the packages they include (fmt, spdlog, nlohmann_json, xtensor and its
# xtl); the project writes them down for the check below.
cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(package_check_consumer LANGUAGES CXX)
find_package(Ferrask 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Ferrask::drivers)
add_executable(consumer_all main.cpp)
target_link_libraries(consumer_all PRIVATE Ferrask::ferrask)
set(_needed "")
foreach(_t fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json xtensor xtl)
  if(TARGET ${_t})
    get_target_property(_dirs ${_t} INTERFACE_INCLUDE_DIRECTORIES)
    if(_dirs)
      list(APPEND _needed ${_dirs})
    endif()
  endif()
endforeach()
list(JOIN _needed "\n" _needed)
file(WRITE ${CMAKE_BINARY_DIR}/needed_includes.txt "${_needed}\n")
EOF
cmake -S "$work/consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--as-needed" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$work/consumer-cmake"
"$work/consumer-cmake/consumer" || fail "the consumer built with find_package(Ferrask) does not run"
"$work/consumer-cmake/consumer_all" || fail "the consumer linked with Ferrask::ferrask does not run"

# Ferrask::ferrask and Ferrask::drivers put on a consumer's include path the
# prefix's include folder and those the public headers need, nothing else
# (no PLplot, dbus or Eigen folder, which only the libraries' own sources
# include).
allowed=$(realpath -m "$prefix/include")
while IFS= read -r dir; do
  if [ -n "$dir" ]; then
    allowed="$allowed
$(realpath -m "$dir")"
  fi
done <"$work/consumer-cmake/needed_includes.txt"
extra=$(grep -oE '(-I|-isystem )[^ "]+' "$work/consumer-cmake/compile_commands.json" | sed 's/^-I//; s/^-isystem //' |
  sort -u | while IFS= read -r dir; do
    printf '%s\n' "$allowed" | grep -qxF "$(realpath -m "$dir")" || echo "$dir"
  done)
[ -z "$extra" ] || fail "the CMake targets give a consumer include folders its public headers do not need:
$extra"

cflags=$(pkg-config --cflags ferrask)
libs=$(pkg-config --libs ferrask)
echo "pkg-config --cflags: $cflags"
echo "pkg-config --libs: $libs"
# shellcheck disable=SC2086
${CXX:-c++} -o "$work/consumer-pc" "$work/consumer/main.cpp" -Wl,--as-needed $cflags $libs
"$work/consumer-pc" || fail "the consumer built from pkg-config's flags does not run"

for word in $cflags; do
  case "$word" in
    -I*)
      dir=$(realpath -m "${word#-I}")
      [ "$dir" = "$(realpath "$prefix/include")" ] || fail "pkg-config's cflags name an include folder other than the prefix's: $word"
      ;;
  esac
done

cmake -S examples/consumer -B "$work/example-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--as-needed"
cmake --build "$work/example-consumer"
mkdir -p "$work/out"
"$work/example-consumer/consumer" "$work/out" || fail "examples/consumer does not run"
[ -s "$work/out/consumer.jt" ] || fail "examples/consumer wrote no consumer.jt"

echo "== exported symbols"
bad=0
for lib in "$prefix"/lib/libferrask_*.so; do
  # Every defined dynamic symbol, demangled; those outside namespace ferrask
  # (and its vtables, type information and thunks) are a leak.
  leaks=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt \
    | grep -vE '^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?ferrask::' \
    | grep -vE '^FERRASK_' || true)
  if [ -n "$leaks" ]; then
    echo "$lib exports symbols outside namespace ferrask:"
    echo "$leaks" | head -n 20
    bad=1
  fi
done
[ "$bad" = 0 ]
echo "package ok: libraries resolve, headers namespaced, consumer built with CMake and pkg-config runs with no loader variable, only ferrask symbols exported"
