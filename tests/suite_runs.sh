# SPDX-License-Identifier: MIT
# Sourced by the scripts that run the whole end-to-end suite ($tests) against
# other builds of atomtrace. Each run is one string of words: a name, the
# binary, then the runner's words, if any (ATOMTRACE_RUN_UNDER). The suite
# runs one test at a time, so each run goes in shards (GoogleTest's own), one
# per core, and the shards of all the runs share the cores: as many at once
# as there are cores. Each shard's log is $logs/NAME, or $logs/NAME-K-of-N.

# Runs the suite once: NAME BINARY [RUNNER WORD...]. GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX, when set, choose a shard of it.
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

# Runs the suite for every run given, in shards that share the cores, and
# fails if any shard failed.
run_suites() {
  local jobs shards run shard words running=0 failed=$logs/failed-shards
  jobs=$(nproc)
  shards=$jobs
  rm -f "$failed"
  for run in "$@"; do
    read -ra words <<<"$run"
    for ((shard = 0; shard < shards; shard++)); do
      # A shard a core: the next starts when one ends.
      if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
      fi
      if ((shards == 1)); then
        { suite "${words[@]}" || touch "$failed"; } &
      else
        { GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
            suite "${words[0]}-$((shard + 1))-of-$shards" "${words[@]:1}" || touch "$failed"; } &
      fi
      running=$((running + 1))
    done
  done
  wait
  [ ! -e "$failed" ]
}
