#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and runs the installed binary on
# the sample movie: the binary, the gzipped manual page, the copyright file
# and the changelog must land where a Unix user looks for them, and the
# installed tool must trace exactly as built.
#   install_test.sh BUILD_DIR SAMPLES_DIR
set -euo pipefail
build=$1 samples=$2
prefix=$(mktemp -d /tmp/atomtrace-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/atomtrace"
gzip -t "$prefix/share/man/man1/atomtrace.1.gz"
grep -q '^Copyright: 2026 The atomtrace authors$' "$prefix/share/doc/atomtrace/copyright"
zcat "$prefix/share/doc/atomtrace/changelog.gz" | head -n 1 | grep -q '^atomtrace ([0-9.]*) unstable; urgency=medium$'
"$prefix/bin/atomtrace" "$samples/sample.mov" 2>"$prefix/trace"
cmp "$prefix/trace" "$samples/sample.mov.trace"
