#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes the walker and the catalogue in one process with AFL++'s persistent
# mode (fuzz/in_process/walk_fuzzer.cpp) for SECONDS seconds on JOBS cores,
# and exits non-zero if any input made the walk crash, abort under a
# sanitizer, or hang. An input's first byte chooses the mode (odd: modern,
# 3: strict), so that one campaign covers both; the seeds are fuzz/seeds
# with each mode's byte before them.
#
#   fuzz/in_process.sh SECONDS [JOBS]
set -euo pipefail

seconds=${1:?usage: fuzz/in_process.sh SECONDS [JOBS]}
jobs=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$(mktemp -d -t atomtrace-fuzz-walk-XXXXXX)
trap 'rm -rf "$work"' EXIT

export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_QUIET=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1

# The harness includes the walker and what it stands on alone: a build that
# links shows that nothing of the walk calls up into the layers above it.
sanitize=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
afl-clang-fast++ -std=c++20 -O1 -g -Wall -Wextra -Wno-unused-function -Werror "${sanitize[@]}" \
  "$here/in_process/walk_fuzzer.cpp" -o "$work/walk_fuzzer" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 2; }

mkdir "$work/seeds"
for seed in "$here"/seeds/*; do
  for mode in 00 01 03; do
    { printf "\\x$mode"; cat "$seed"; } >"$work/seeds/$mode-$(basename "$seed")"
  done
done
grep -oE '\("([^"\\]|\\x[0-9a-f]{2}){4}"' "$root/src/catalogue/catalogue.h" | cut -c2- | sort -u >"$work/types.dict"

common=(-i "$work/seeds" -o "$work/findings" -x "$work/types.dict" -m none -t 1000 -V "$seconds")
afl-fuzz -M main "${common[@]}" -- "$work/walk_fuzzer" >"$work/main.log" 2>&1 &
pids=($!)
for ((i = 1; i < jobs; i++)); do
  afl-fuzz -S "secondary$i" "${common[@]}" -- "$work/walk_fuzzer" >"$work/secondary$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" -ne 0 ]; then
  echo "afl-fuzz failed on the in-process walk:" >&2
  tail -n 20 "$work"/*.log >&2
  exit 2
fi

stat() { awk -F' *: *' -v key="$1" '$1 == key { sum += $2 } END { print sum + 0 }' "$work/findings"/*/fuzzer_stats; }
echo "fuzzed the walk in process ${seconds}s on ${jobs} core(s): $(stat execs_done) executions," \
  "$(stat corpus_count) inputs in the corpora, $(stat saved_crashes) crashes, $(stat saved_hangs) hangs"

shopt -s nullglob
found=("$work"/findings/*/crashes/id:* "$work"/findings/*/hangs/id:*)
if [ "${#found[@]}" -eq 0 ]; then
  echo "no findings"
  exit 0
fi
keep=$(mktemp -d -t atomtrace-findings-XXXXXX)
cp "${found[@]}" "$keep/"
echo "${#found[@]} finding(s) kept in $keep; each is a mode byte, then the movie's bytes:" >&2
echo "  tail -c +2 FINDING > movie.mov; build-sanitized/atomtrace [--modern [--strict]] movie.mov" >&2
exit 1
