#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace for the platforms its users have besides this one, with
# warnings as errors, and runs the whole end-to-end suite of the native test
# build against each build's binary:
#   aarch64  cross g++, run under qemu-aarch64 (the portable hex path)
#   s390x    cross g++, big-endian, run under qemu-s390x
#   armhf    cross g++, 32-bit, run under qemu-arm (large files on a 32-bit system)
#   libc++   clang++ with -stdlib=libc++, run natively
# The suites run in shards that share the cores (tests/suite_runs.sh).
#   platform_matrix.sh NATIVE_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=$(cd "$1" && pwd)/tests/atomtrace_tests
jobs=$(nproc)
logs=$(mktemp -d -t atomtrace-platforms-XXXXXX)
trap 'rm -rf "$logs"' EXIT

configure() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build-$name" -DCMAKE_BUILD_TYPE=Release -DATOMTRACE_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build-$name" -j "$jobs" >/dev/null
}

# cross NAME PROCESSOR TRIPLE
cross() {
  local name=$1 processor=$2 triple=$3
  configure "$name" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_CXX_COMPILER="$triple-g++"
}

source "$root/tests/suite_runs.sh"

cross aarch64 aarch64 aarch64-linux-gnu
cross s390x s390x s390x-linux-gnu
cross armhf arm arm-linux-gnueabihf
configure libcxx -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
if command -v file >/dev/null; then
  file "$root/build-aarch64/atomtrace" "$root/build-s390x/atomtrace" "$root/build-armhf/atomtrace" | sed "s|$root/||; s|, BuildID[^,]*||"
fi

runs=(
  "aarch64 $root/build-aarch64/atomtrace qemu-aarch64 -L /usr/aarch64-linux-gnu -0 {argv0}"
  "s390x $root/build-s390x/atomtrace qemu-s390x -L /usr/s390x-linux-gnu -0 {argv0}"
  "armhf $root/build-armhf/atomtrace qemu-arm -L /usr/arm-linux-gnueabihf -0 {argv0}"
  "libcxx $root/build-libcxx/atomtrace"
)
run_suites "${runs[@]}"
