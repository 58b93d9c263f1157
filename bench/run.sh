#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace in Release and runs the benchmark on generated inputs in a
# temporary folder, which it removes afterwards, then check mode's on copies
# of real movies. Needs python3 and strace.
#
#   bench/run.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -t atomtrace-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" >/dev/null
python3 "$root/bench/bench.py" "$work/build/atomtrace" "$work" "${1:-7}"
python3 "$root/bench/check_bench.py" "$work/build/atomtrace" "$work" "${1:-7}"
