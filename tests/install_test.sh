#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and runs the installed binary on
# the sample movie: the binary, the gzipped manual page, the copyright file
# and the changelog must land where a Unix user looks for them, and the
# installed tool must trace exactly as built. Then a build configured as a
# packager does, with absolute manual and doc folders, installs into a
# staging folder: each file must land in the folder named, not under the
# prefix once more. Both run under umask 002, which must not show in the
# modes: folders 0755, files 0644, the binary 0755.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d -t atomtrace-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
umask 002

# Every folder and file below the given one, with a mode other than its due.
wrong_modes() {
  find "$1" -mindepth 1 \( -type d ! -perm 0755 \) -o \
    \( -type f ! -name atomtrace ! -perm 0644 \) -o \( -type f -name atomtrace ! -perm 0755 \)
}

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
test -x "$prefix/usr/bin/atomtrace"
gzip -t "$prefix/usr/share/man/man1/atomtrace.1.gz"
grep -q '^Copyright: 2026 The atomtrace authors$' "$prefix/usr/share/doc/atomtrace/copyright"
zcat "$prefix/usr/share/doc/atomtrace/changelog.gz" | head -n 1 | grep -q '^atomtrace ([0-9.]*) unstable; urgency=medium$'
"$prefix/usr/bin/atomtrace" "$source/samples/sample.mov" 2>"$prefix/trace"
cmp "$prefix/trace" "$source/samples/sample.mov.trace"
test -z "$(wrong_modes "$prefix/usr")"

cmake -S "$source" -B "$prefix/packager" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_MANDIR=/usr/share/man \
  -DCMAKE_INSTALL_DOCDIR=/usr/share/doc/atomtrace >/dev/null
cmake --build "$prefix/packager" >/dev/null
DESTDIR="$prefix/staged" cmake --install "$prefix/packager" >/dev/null
(cd "$prefix/staged" && find . -type f | sort) >"$prefix/files"
diff - "$prefix/files" <<'FILES'
./usr/bin/atomtrace
./usr/share/doc/atomtrace/changelog.gz
./usr/share/doc/atomtrace/copyright
./usr/share/man/man1/atomtrace.1.gz
FILES
test -z "$(wrong_modes "$prefix/staged")"
