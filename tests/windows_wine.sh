#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace.exe for 64-bit Windows, x86_64 and aarch64, with CMake,
# warnings as errors, using Zig's C++ compiler (MinGW's headers and
# libraries) as the cross compiler; checks that each is a PE32+ console
# program of its processor that takes nothing from a C++ library and needs
# no DLL but the system's; and runs the whole end-to-end suite of the native
# test build against the x86_64 one under Wine (Debian's wine64). The tests
# that need what only a POSIX system has (/dev and /proc files, loop
# devices, preloading, a closed standard input, a chosen argument zero)
# skip, each naming why. One Wine prefix serves the stage, made at its first
# start; its server stays up between the runs.
#   windows_wine.sh NATIVE_BUILD_DIR [ZIG_FOLDER]   (default: ATOMTRACE_ZIG_FOLDER,
#                                                    else ~/.cache/atomtrace/zig)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=$(cd "$1" && pwd)/tests/atomtrace_tests
source "$root/packaging/zig_toolchain.sh"
zig_folder=${2:-$zig_folder}
command -v wine >/dev/null || { echo "Wine is not installed (Debian packages wine and wine64)" >&2; exit 1; }

# windows PROCESSOR WHAT_FILE_SAYS: builds build-windows-PROCESSOR/atomtrace.exe
# and checks it.
windows() {
  local processor=$1 expected=$2 build=$root/build-windows-$1 compiler says imports dll
  mkdir -p "$build"
  compiler=$(zig_cxx "$zig_folder" "$processor-windows-gnu")
  cmake -S "$root" -B "$build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TRY_COMPILE_CONFIGURATION=Release \
    -DATOMTRACE_WERROR=ON >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; return 1; }
  cmake --build "$build" -j "$(nproc)" >>"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; return 1; }
  says=$(file -b "$build/atomtrace.exe")
  echo "$processor atomtrace.exe: $says"
  case $says in
    "PE32+ executable (console) $expected"*) ;;
    *) echo "$processor atomtrace.exe is not a 64-bit Windows console program for $expected" >&2; return 1 ;;
  esac
  no_cxx_library "$processor-windows-gnu" "$build/CMakeFiles/atomtrace.dir/src/main.cpp.obj"
  # Every DLL it imports comes with Windows: no C++ runtime travels with it.
  # (llvm-objdump, from the package llvm beside llvm-nm, reads aarch64 PE too.)
  imports=$(llvm-objdump -p "$build/atomtrace.exe" | sed -n 's/^ *DLL Name: //p' | sort | xargs)
  echo "$processor atomtrace.exe imports: $imports"
  for dll in $imports; do
    case ${dll,,} in
      kernel32.dll | shell32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
      *) echo "$processor atomtrace.exe needs $dll, which Windows does not have" >&2; return 1 ;;
    esac
  done
}

# aarch64 is built and checked only: nothing here runs it.
windows aarch64 Aarch64
windows x86_64 x86-64
build=$root/build-windows-x86_64
exe=$build/atomtrace.exe

# Wine's own messages stay out of the traces the suite compares, and its
# host code page is UTF-8, so that names on the command line reach the
# program as the test wrote them.
export WINEPREFIX=$build/wine WINEDEBUG=-all LC_ALL=C.UTF-8
start=$SECONDS
wineboot --init >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log" >&2; exit 1; }
wineserver --wait
echo "Wine prefix made in $((SECONDS - start)) s"
wineserver --persistent
trap 'wineserver --kill || true' EXIT

# A Wine run is mostly waiting on the Wine server, so the suite goes in
# shards side by side: one per core, at most four (ATOMTRACE_WINE_SHARDS).
logs=$build/logs
rm -rf "$logs"
mkdir -p "$logs"
source "$root/tests/suite_runs.sh"
shards=${ATOMTRACE_WINE_SHARDS:-$(($(nproc) < 4 ? $(nproc) : 4))}
pids=() failed=0
for ((shard = 0; shard < shards; shard++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard suite "windows-$((shard + 1))-of-$shards" "$exe" wine &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
# What the suite skipped under Wine, and why.
cat "$logs"/windows-* | sed -n '/: Skipped$/{n;p}' | sort | uniq -c
exit "$failed"
