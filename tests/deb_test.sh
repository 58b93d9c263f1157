#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from a build folder, installs it with dpkg, runs
# atomtrace from PATH on the sample movie, and removes the package again.
# It changes the machine it runs on: CI runs it, the test suite does not.
#   deb_test.sh BUILD_DIR
set -euo pipefail
command -v dpkg >/dev/null || { echo "no dpkg here: the Debian package is not built or installed"; exit 0; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$(mktemp -d -t atomtrace-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
package=$(ls "$work"/atomtrace_*.deb)
dpkg-deb --info "$package" | grep -E '^ (Package|Version|Maintainer|Description):'
dpkg -i "$package" >/dev/null
trap 'dpkg -r atomtrace >/dev/null; rm -rf "$work"' EXIT
test "$(command -v atomtrace)" = /usr/bin/atomtrace
test -f /usr/share/man/man1/atomtrace.1.gz
cmp "$root/README.md" /usr/share/doc/atomtrace/README.md
(cd "$root/samples" && atomtrace sample.mov 2>"$work/trace")
cmp "$work/trace" "$root/samples/sample.mov.trace"
echo "installed $(basename "$package"), traced the sample from PATH, removed it again"
