#!/usr/bin/env bash
# Builds wev into build/ (installing missing Debian packages when run as root)
# and, with "test", runs the whole test suite.
#   ./build.sh          build
#   ./build.sh test     build and run all tests
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libre2-dev libgtest-dev liburing-dev)
# Intel's Hyperscan, for the prefilter, is packaged for amd64 only; elsewhere
# wev builds without it (Debian's Vectorscan drops matches, so it is no
# substitute).
if [[ $(dpkg --print-architecture) == amd64 ]]; then packages+=(libhyperscan-dev); fi
# The tests' FUSE file system, whose reads come back short.
if [[ ${1:-} == test ]]; then packages+=(libfuse3-dev fuse3); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
if [[ ${1:-} == test ]]; then
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
fi
