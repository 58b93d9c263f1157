#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the suite as an unprivileged user, as a packager's build does: the
# tree (less git's folder and build folders) is copied into a folder of that
# user's own, configured and built there by that user, and every test but
# those labelled root or memory must pass. The user's TMPDIR is in that
# folder too: a TMPDIR of root's would not be writable. Run as root.
#   unprivileged_ctest.sh [USER]     USER is nobody when left out
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
user=${1:-nobody}
work=$(mktemp -d -t atomtrace-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/source" "$work/tmp"
tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/source" -xf -
chown -R "$(id -u "$user"):$(id -g "$user")" "$work"
chmod 0755 "$work"

# Warnings are errors as in tests/run.sh.
werror=${ATOMTRACE_WERROR:-OFF}
if [ -z "${ATOMTRACE_WERROR:-}" ] && [ "${CI:-}" = true ]; then werror=ON; fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups \
  env HOME="$work" TMPDIR="$work/tmp" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$jobs}" bash -c '
    set -euo pipefail
    echo "== as $(id -un), uid $(id -u): ctest -LE \"root|memory\""
    cmake -S "$1/source" -B "$1/build" -DBUILD_TESTING=ON -DATOMTRACE_WERROR="$2" >/dev/null
    cmake --build "$1/build" >/dev/null
    cd "$1/build" && ctest -LE "root|memory" --output-on-failure' bash "$work" "$werror"
