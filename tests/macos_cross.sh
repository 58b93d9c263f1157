#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace for macOS on arm64 and x86_64 with CMake, warnings as
# errors, using Zig's C++ compiler (which bundles the macOS headers and
# links Mach-O) as the cross compiler, and checks that each result is a
# Mach-O executable of its processor that takes nothing from a C++ library.
# Nothing is run: this shows that the source and the build compile and link
# for macOS, not how it behaves there.
#   macos_cross.sh [ZIG_FOLDER]   (default: ATOMTRACE_ZIG_FOLDER, else
#                                  ~/.cache/atomtrace/zig)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/packaging/zig_toolchain.sh"
zig_folder=${1:-$zig_folder}

# macos TARGET PROCESSOR WHAT_FILE_SAYS
macos() {
  local target=$1 processor=$2 expected=$3 compiler build=$root/build-$1
  compiler=$(zig_cxx "$zig_folder" "$target")
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TRY_COMPILE_CONFIGURATION=Release \
    -DATOMTRACE_WERROR=ON >"$build/build.log" 2>&1 ||
    { cat "$build/build.log" >&2; return 1; }
  cmake --build "$build" -j "$(nproc)" >>"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; return 1; }
  local says
  says=$(file -b "$build/atomtrace")
  echo "$target: $says"
  case $says in
    "Mach-O 64-bit $expected executable"*) ;;
    *) echo "$target: not a Mach-O $expected executable" >&2; return 1 ;;
  esac
  no_cxx_library "$target" "$build/CMakeFiles/atomtrace.dir/src/main.cpp.o" "$build/atomtrace"
  # What the checks found beyond POSIX: macOS's names for the nanosecond
  # times and MAP_NORESERVE, none of Linux's calls.
  echo "$target: has $(sed -n 's/^#define ATOMTRACE_HAVE_\([A-Z_]*\) 1$/\1/p' "$build/atomtrace_config.h" | xargs)"
}

macos aarch64-macos arm64 arm64
macos x86_64-macos x86_64 x86_64
