#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace in Release and runs both benchmarks in a temporary
# folder, which it removes afterwards: the trace in both modes against its
# limit (bench/bench.py, RUNS rounds), then check mode with --jobs 1 and
# with its default jobs on copies of real movies and on tiny files
# (bench/check_bench.py, MOVIES and TINY files; a million tiny files take
# about a minute to write and a minute to check). Needs python3 and GNU
# time; ffmpeg makes the real movies.
#
#   bench/run.sh [RUNS [MOVIES [TINY]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -t atomtrace-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" >/dev/null
python3 "$root/bench/bench.py" "$work/build/atomtrace" "$work" "${1:-15}"
python3 "$root/bench/check_bench.py" "$work/build/atomtrace" "$work" "${1:-15}" "${2:-10000}" "${3:-1000000}"
