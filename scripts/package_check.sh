#!/bin/sh
# Checks the installed package of a shared build: installs build folder $1
# into a temporary prefix, builds and runs examples/consumer against it with
# find_package(Ferrask), checks the pkg-config file, and checks that each
# library exports only symbols of namespace ferrask.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix"
cmake -S examples/consumer -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$prefix/consumer-build"
mkdir -p "$prefix/out"
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$prefix/consumer-build/consumer" "$prefix/out"
test -s "$prefix/out/consumer.jt"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ferrask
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
echo "package ok: consumer built and ran, pkg-config answers, only ferrask symbols exported"
