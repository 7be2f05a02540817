#!/bin/sh
# Installs the Debian packages the project builds and tests with.
# Idempotent: does nothing (and says nothing) when all are present.
set -eu
PKGS="g++ cmake ninja-build pkg-config libpcap-dev nlohmann-json3-dev libssl-dev \
libspdlog-dev libfmt-dev libeigen3-dev libplplot-dev plplot-driver-cairo \
libmsgpack-cxx-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
iproute2 ethtool fonts-wqy-microhei xtensor-dev xtl-dev clang libclang-rt-14-dev"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
