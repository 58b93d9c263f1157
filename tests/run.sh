#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace and its tests twice, plainly and with AddressSanitizer and
# UBSan, and runs every test with CTest in both builds. With CI=true the
# tool's compiler warnings are errors. CMAKE_BUILD_PARALLEL_LEVEL sets how
# many jobs build, CTEST_PARALLEL_LEVEL how many tests run at once; each is
# every core when unset, and the tests follow the build's level when only
# that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}

# In CI, the tool's warnings are errors.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

for variant in plain sanitized; do
  dir=build
  flags=(-DBUILD_TESTING=ON -DATOMTRACE_WERROR=$werror -DATOMTRACE_SANITIZE=OFF)
  if [ "$variant" = sanitized ]; then
    dir=build-sanitized
    flags=(-DBUILD_TESTING=ON -DATOMTRACE_WERROR=$werror -DATOMTRACE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  fi
  echo "== $variant tests in $dir"
  cmake -S . -B "$dir" "${flags[@]}"
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure)
done
