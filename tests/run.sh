#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace and its tests twice, plainly and with AddressSanitizer and
# UBSan, and runs every test with CTest in both builds, but for those
# labelled build (of the build, the packages and the documents), which run
# in the plain build only. The compiler warnings are errors with
# ATOMTRACE_WERROR=ON, or with CI=true where that is unset.
# CMAKE_BUILD_PARALLEL_LEVEL sets how many jobs build, CTEST_PARALLEL_LEVEL
# how many tests run at once; each is every core when unset, and the tests
# follow the build's level when only that is set. At the end, each test that
# was skipped is listed with its reason, build by build.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}

# The warnings are errors as ATOMTRACE_WERROR says (.ci/run sets it ON), and
# in CI (CI=true) where it is unset.
werror=${ATOMTRACE_WERROR:-OFF}
if [ -z "${ATOMTRACE_WERROR:-}" ] && [ "${CI:-}" = true ]; then werror=ON; fi

ran=()
for variant in plain sanitized; do
  dir=build
  flags=(-DBUILD_TESTING=ON -DATOMTRACE_WERROR=$werror -DATOMTRACE_SANITIZE=OFF)
  only=()
  if [ "$variant" = sanitized ]; then
    dir=build-sanitized
    flags=(-DBUILD_TESTING=ON -DATOMTRACE_WERROR=$werror -DATOMTRACE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    only=(-LE '^build$')
  fi
  echo "== $variant tests in $dir"
  cmake -S . -B "$dir" "${flags[@]}"
  cmake --build "$dir"
  status=0
  (cd "$dir" && ctest --output-on-failure "${only[@]}" | tee ctest-console.log) || status=$?
  awk -f tests/skipped_tests.awk "$dir/ctest-console.log" "$dir/Testing/Temporary/LastTest.log" \
    >"$dir/skipped-tests.txt"
  ran+=("$dir")
  if [ "$status" -ne 0 ]; then break; fi
done

# Each skipped test with its reason.
for dir in "${ran[@]}"; do
  echo "== $dir: $(wc -l <"$dir/skipped-tests.txt") tests skipped"
  sed 's/^/  /' "$dir/skipped-tests.txt"
done
exit "$status"
