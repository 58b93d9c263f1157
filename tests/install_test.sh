#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed binary on
# the sample movie: the binary and the manual page must land where a Unix
# user looks for them, and the installed tool must trace exactly as built.
#   install_test.sh BUILD_DIR SAMPLES_DIR
set -euo pipefail
build=$1 samples=$2
prefix=$(mktemp -d /tmp/atomtrace-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/atomtrace"
test -f "$prefix/share/man/man1/atomtrace.1"
"$prefix/bin/atomtrace" "$samples/sample.mov" 2>"$prefix/trace"
cmp "$prefix/trace" "$samples/sample.mov.trace"
