# SPDX-License-Identifier: MIT
# Sourced by the scripts that run the whole end-to-end suite ($tests) against
# other builds of atomtrace. Each run is one string of words: a name, the
# binary, then the runner's words, if any (ATOMTRACE_RUN_UNDER). The runs go
# side by side when there are cores enough; each one's log is $logs/NAME.

# Runs the suite once: NAME BINARY [RUNNER WORD...].
suite() {
  local name=$1 binary=$2 start=$SECONDS
  shift 2
  if ATOMTRACE_BINARY="$binary" ATOMTRACE_RUN_UNDER="$*" "$tests" --gtest_brief=1 >"$logs/$name" 2>&1; then
    local skipped
    skipped=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?\.$/\1/p' "$logs/$name")
    echo "$name: $(grep -E '^\[  PASSED  \]' "$logs/$name") (${skipped:-0} skipped, $((SECONDS - start)) s)"
  else
    echo "$name: FAILED" >&2
    tail -n 60 "$logs/$name" >&2
    return 1
  fi
}

# Runs the suite for every run given, and fails if any run failed.
run_suites() {
  local failed=0 run pids=() pid
  if [ "$(nproc)" -ge 4 ]; then
    for run in "$@"; do
      # shellcheck disable=SC2086
      suite $run &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  else
    for run in "$@"; do
      # shellcheck disable=SC2086
      suite $run || failed=1
    done
  fi
  return "$failed"
}
