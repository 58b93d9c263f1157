#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes the real atomtrace binary with AFL++ for SECONDS seconds on JOBS
# cores (one main fuzzer, the rest secondaries), and exits non-zero if any
# input made it crash, abort under a sanitizer, or hang. Status 1 is one of
# atomtrace's normal answers and is not a finding.
#
#   fuzz/run.sh SECONDS [JOBS]
#
# The seconds are split between the two modes: first the classic mode, from
# the seeds in fuzz/seeds, then modern mode (--modern), from small copies of
# the real movies that tests/real_movies.sh makes with ffmpeg and GStreamer
# (fuzz/seeds again where ffmpeg is missing).
#
# Everything is built and fuzzed in a temporary folder; findings are copied
# to a folder of their own outside the tree, and the script says how to
# reproduce each one.
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$(mktemp -d -t atomtrace-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_QUIET=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1

# The version that CMake compiles in, read from the line of CMakeLists.txt
# that names it.
version=$(sed -n 's/^project(atomtrace VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "fuzz/run.sh: CMakeLists.txt has no line project(atomtrace VERSION ...)" >&2
  exit 2
fi
# The build's checks of what the platform has beyond POSIX, made by CMake
# with the fuzzing compiler, so that the fuzzed binary takes the roads that
# a CMake build takes (without them it would take the POSIX ones).
cmake -S "$root" -B "$work/config" -DCMAKE_CXX_COMPILER=afl-clang-fast++ >"$work/config.log" 2>&1 ||
  { cat "$work/config.log" >&2; exit 2; }
build=(-std=c++20 -DATOMTRACE_VERSION="\"$version\"" -I "$work/config")
# With ATOMTRACE_WERROR=ON (as CI sets it), the tool's warnings, read from
# the line of CMakeLists.txt that sets them, as errors.
if [ "${ATOMTRACE_WERROR:-OFF}" = ON ]; then
  read -ra warnings < <(sed -n 's/^set(atomtrace_warnings \(.*\))$/\1/p' "$root/CMakeLists.txt") || true
  [ "${#warnings[@]}" -ne 0 ] || { echo "fuzz/run.sh: CMakeLists.txt has no line set(atomtrace_warnings ...)" >&2; exit 2; }
  build+=("${warnings[@]}" -Werror)
fi

# The instrumented tool with AddressSanitizer and UBSan; a build without
# them, twice as fast, for every second secondary (what it finds is synced to
# the sanitized fuzzers, which run it again); and a build that records
# comparisons (CmpLog), which lets the main fuzzer find type values.
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
afl-clang-fast++ "${build[@]}" -O1 -g "${sanitize[@]}" "$root/src/main.cpp" -o "$work/atomtrace"
afl-clang-fast++ "${build[@]}" -O2 -g "$root/src/main.cpp" -o "$work/atomtrace-fast"
AFL_LLVM_CMPLOG=1 afl-clang-fast++ "${build[@]}" -O1 -g "${sanitize[@]}" "$root/src/main.cpp" -o "$work/atomtrace-cmplog"

# The dictionary: every four-character type in the catalogue, classic and
# modern rows alike, each written as the string literal of its row.
grep -oE '\("([^"\\]|\\x[0-9a-f]{2}){4}"' "$root/src/catalogue/catalogue.h" | cut -c2- | sort -u >"$work/types.dict"

# The real movies as seeds for modern mode, shrunk to a few KiB each, then
# the fewest of them that reach all the paths they reach together. afl-cmin
# refuses folders under /tmp, where others could swap files under it; this
# one is private (mktemp's mode 700).
modern_seeds=$here/seeds
if ! command -v ffmpeg >/dev/null; then
  echo "modern mode is fuzzed from fuzz/seeds: no ffmpeg to make real movies"
elif ! bash "$root/tests/real_movies.sh" seeds "$work/movies" >"$work/movies.log" 2>&1 ||
  ! compgen -G "$work/movies/*" >/dev/null; then
  echo "modern mode is fuzzed from fuzz/seeds: no real movie could be made:"
  grep -E '^(skip|FAILED)' "$work/movies.log" | head -n 20
elif ! AFL_ALLOW_TMP=1 afl-cmin -i "$work/movies" -o "$work/modern-seeds" -m none -t 1000 -- \
  "$work/atomtrace-fast" --modern @@ >"$work/cmin.log" 2>&1; then
  echo "modern mode is fuzzed from fuzz/seeds: afl-cmin failed on the real movies:"
  tail -n 5 "$work/cmin.log"
else
  modern_seeds=$work/modern-seeds
  echo "modern mode is fuzzed from $(find "$modern_seeds" -type f | wc -l) of the" \
    "$(find "$work/movies" -type f | wc -l) real movies, the fewest that reach all their paths"
  grep -E '^skip' "$work/movies.log" || true
fi

# campaign MODE SEEDS SECONDS [OPTION]: one run of the fuzzers on the mode,
# its findings in $work/findings-MODE.
campaign() {
  local mode=$1 seeds=$2 time=$3 option=("${@:4}")
  local common=(-i "$seeds" -o "$work/findings-$mode" -x "$work/types.dict" -m none -t 1000 -V "$time")
  afl-fuzz -M main -c "$work/atomtrace-cmplog" "${common[@]}" -- "$work/atomtrace" "${option[@]}" @@ >"$work/$mode-main.log" 2>&1 &
  local pids=($!) i binary
  for ((i = 1; i < jobs; i++)); do
    binary=$work/atomtrace
    if ((i % 2 == 0)); then binary=$work/atomtrace-fast; fi
    afl-fuzz -S "secondary$i" "${common[@]}" -- "$binary" "${option[@]}" @@ >"$work/$mode-secondary$i.log" 2>&1 &
    pids+=($!)
  done
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ "$failed" -ne 0 ]; then
    echo "afl-fuzz failed in $mode mode:" >&2
    tail -n 20 "$work/$mode"-*.log >&2
    exit 2
  fi

  # Totals over all fuzzers.
  stat() { awk -F' *: *' -v key="$1" '$1 == key { sum += $2 } END { print sum + 0 }' "$work/findings-$mode"/*/fuzzer_stats; }
  echo "fuzzed $mode mode ${time}s on ${jobs} core(s): $(stat execs_done) executions," \
    "$(stat corpus_count) inputs in the corpora, $(stat saved_crashes) crashes, $(stat saved_hangs) hangs"
}

classic_time=$((seconds / 2))
campaign classic "$here/seeds" "$classic_time"
campaign modern "$modern_seeds" $((seconds - classic_time)) --modern

shopt -s nullglob
found=("$work"/findings-*/*/crashes/id:* "$work"/findings-*/*/hangs/id:*)
if [ "${#found[@]}" -eq 0 ]; then
  echo "no findings"
  exit 0
fi
keep=$(mktemp -d -t atomtrace-findings-XXXXXX)
for finding in "${found[@]}"; do
  kind=$(basename "$(dirname "$finding")")
  fuzzer=$(basename "$(dirname "$(dirname "$finding")")")
  mode=$(basename "$(dirname "$(dirname "$(dirname "$finding")")")")
  cp "$finding" "$keep/${mode#findings-}-$fuzzer-$kind-$(basename "$finding" | cut -d, -f1 | tr : -)"
done
echo "${#found[@]} finding(s) kept in $keep; reproduce each with a sanitized build:" >&2
echo "  cmake -S . -B build-sanitized -DATOMTRACE_SANITIZE=ON && cmake --build build-sanitized" >&2
for kept in "$keep"/classic-*; do echo "  build-sanitized/atomtrace $kept" >&2; done
for kept in "$keep"/modern-*; do echo "  build-sanitized/atomtrace --modern $kept" >&2; done
exit 1
