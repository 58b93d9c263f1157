#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The default configuration builds the tool alone, and asking for the tests
# where GoogleTest cannot be found stops with one message naming the package
# that brings it, and leaves the folder to build the tool alone, as
# `bash tests/run.sh` leaves build/ where GoogleTest is missing.
#   build_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d -t atomtrace-build-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/default" >/dev/null
grep -q '^BUILD_TESTING:BOOL=OFF$' "$work/default/CMakeCache.txt"
test ! -e "$work/default/tests"

if cmake -S "$source_dir" -B "$work/no-gtest" -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work/log" 2>&1; then
  echo "configuring the tests without GoogleTest succeeded" >&2
  exit 1
fi
grep -q 'The tests need GoogleTest: install the Debian package libgtest-dev' "$work/log" || {
  cat "$work/log" >&2
  exit 1
}
grep -q '^BUILD_TESTING:BOOL=OFF$' "$work/no-gtest/CMakeCache.txt" || {
  echo "a configure that failed for want of GoogleTest left BUILD_TESTING on" >&2
  exit 1
}
cmake -S "$source_dir" -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  exit 1
}
test ! -e "$work/no-gtest/tests"
