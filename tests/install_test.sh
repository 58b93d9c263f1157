#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and runs the installed binary on
# the sample movie: exactly the binary, the manual page as it is, and
# README.md, LICENSE and CHANGELOG.md in the doc folder must land where a
# Unix user and a packager look for them (the Debian forms are the .deb's
# alone), and the installed tool must trace exactly as built. Then a build
# configured as a packager does, with absolute manual and doc folders,
# installs into a staging folder: each file must land in the folder named,
# not under the prefix once more. Both run under umask 002, which must not
# show in the modes: folders 0755, files 0644, the binary 0755.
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

# The files below a folder, one a line, their paths relative to it.
files_below() { (cd "$1" && find . -type f | sort); }
plain_files='./usr/bin/atomtrace
./usr/share/doc/atomtrace/CHANGELOG.md
./usr/share/doc/atomtrace/LICENSE
./usr/share/doc/atomtrace/README.md
./usr/share/man/man1/atomtrace.1'

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
diff <(echo "$plain_files") <(files_below "$prefix")
for file in README.md LICENSE CHANGELOG.md; do cmp "$source/$file" "$prefix/usr/share/doc/atomtrace/$file"; done
cmp "$source/doc/atomtrace.1" "$prefix/usr/share/man/man1/atomtrace.1"
"$prefix/usr/bin/atomtrace" "$source/samples/sample.mov" 2>"$prefix/trace"
cmp "$prefix/trace" "$source/samples/sample.mov.trace"
test -z "$(wrong_modes "$prefix/usr")"

cmake -S "$source" -B "$prefix/packager" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_MANDIR=/usr/share/man \
  -DCMAKE_INSTALL_DOCDIR=/usr/share/doc/atomtrace >/dev/null
cmake --build "$prefix/packager" >/dev/null
DESTDIR="$prefix/staged" cmake --install "$prefix/packager" >/dev/null
diff <(echo "$plain_files") <(files_below "$prefix/staged")
test -z "$(wrong_modes "$prefix/staged")"
