#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace with -DATOMTRACE_POSIX_ONLY=ON (warnings as errors), the
# roads it takes on a system without Linux's and glibc's extras, and checks
# that it uses none of them: no memrchr, mremap, statx or sched_getaffinity
# among its imports (nm), and no mremap, MADV_POPULATE_WRITE, F_SETPIPE_SZ or MAP_NORESERVE
# when it reads a long stream (strace). The native build, which has them
# them, is checked the same way, to show that the check sees them. Then the
# whole end-to-end suite of the native test build runs against the
# POSIX-only binary.
#   posix_only.sh NATIVE_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "$1" && pwd)
tests=$native/tests/atomtrace_tests
logs=$(mktemp -d -t atomtrace-posix-only-XXXXXX)
trap 'rm -rf "$logs"' EXIT

build=$root/build-posix-only
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DATOMTRACE_WERROR=ON -DATOMTRACE_POSIX_ONLY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

linux_only=(memrchr mremap statx sched_getaffinity MADV_POPULATE_WRITE F_SETPIPE_SZ MAP_NORESERVE)
# The calls and flags beyond POSIX that BINARY imports or uses to read 3 MB
# from a pipe (its answer about them, a size-0 atom, does not matter here).
beyond_posix() {
  local binary=$1
  {
    nm -D --undefined-only "$binary" | awk '{ sub(/@.*/, "", $2); print $2 }'
    head -c 3000000 /dev/zero | strace -qq -o "$logs/strace" -e trace=mmap,mremap,madvise,fcntl,statx "$binary" - 2>/dev/null || true
    grep -oE '[A-Za-z_]+' "$logs/strace"
  } | { grep -xF "${linux_only[@]/#/-e}" || true; } | sort -u | xargs
}

found=$(beyond_posix "$native/atomtrace")
echo "native build uses: $found"
[ -n "$found" ] || { echo "the native build shows none of: ${linux_only[*]}: the check sees nothing" >&2; exit 1; }
found=$(beyond_posix "$build/atomtrace")
echo "POSIX-only build uses: ${found:-none of them}"
[ -z "$found" ]

source "$root/tests/suite_runs.sh"
run_suites "posix-only $build/atomtrace"
