#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a packager or a distribution takes from this tree:
#  - the Debian package, built twice in fresh build folders, has the same
#    bytes both times, and lintian reports no error and no warning in it;
#  - the source tarball holds one top folder with the files git tracks, and
#    both commands at the top of the README work in it, unpacked into an
#    empty folder.
#   release_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/atomtrace-release-XXXXXX)
trap 'rm -rf "$work"' EXIT

for build in 1 2; do
  cmake -S "$root" -B "$work/build$build" >/dev/null
  cmake --build "$work/build$build" >/dev/null
  (cd "$work/build$build" && cpack -G DEB -B "$work/deb$build" >/dev/null)
done
package=$(ls "$work"/deb1/atomtrace_*.deb)
cmp "$package" "$work/deb2/$(basename "$package")"
echo "$(basename "$package"), built twice: the same bytes ($(sha256sum <"$package" | cut -c1-16))"

# lintian also says that it would rather not run as root; that is no verdict.
lintian "$package" 2>&1 | grep -v '^running with root privileges' >"$work/lintian" || true
if grep -qE '^[EW]: ' "$work/lintian"; then
  echo "lintian: errors or warnings:" >&2
  cat "$work/lintian" >&2
  exit 1
fi
echo "lintian: no errors and no warnings"
cat "$work/lintian"

cmake --build "$work/build1" --target package_source >/dev/null
tarball=$(ls "$work"/build1/atomtrace-*-Source.tar.gz)
top=$(basename "$tarball" .tar.gz)
tar -tzf "$tarball" | grep -v "^$top/" && { echo "entries outside $top/ in $(basename "$tarball")" >&2; exit 1; }
if [ -d "$root/.git" ]; then
  diff <(git -C "$root" ls-files | sort) <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" | sort)
fi
echo "$(basename "$tarball"): $(tar -tzf "$tarball" | grep -vc '/$') files under $top/, the tracked files"

mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
cd "$work/unpacked/$top"
# The README opens with its two commands, each indented by four blanks.
mapfile -t commands < <(grep -m 2 '^    ' README.md | sed 's/^    //')
for command in "${commands[@]}"; do
  echo "== in the unpacked tarball: $command"
  bash -c "$command" >"$work/command.log" 2>&1 || {
    tail -n 40 "$work/command.log" >&2
    exit 1
  }
done
echo "both README commands work in the unpacked tarball"
