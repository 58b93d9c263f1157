#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the static musl release tarballs twice, in two folders under
# different umasks and time zones, and checks that both runs give the same
# bytes; that each tarball holds its one folder with the binary, the manual
# page, LICENSE and README.md; and that each binary is a static PIE of its
# processor with full RELRO; and the same of the Windows zip's bytes and
# files. Then the whole end-to-end suite of the native
# test build runs against both binaries (aarch64 under qemu-aarch64).
#   static_musl.sh NATIVE_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=$(cd "$1" && pwd)/tests/atomtrace_tests
work=$(mktemp -d -t atomtrace-static-check-XXXXXX)
logs=$work/logs
mkdir "$logs"
trap 'rm -rf "$work"' EXIT

(umask 022 && TZ=UTC bash "$root/packaging/static_release.sh" "$work/first")
(umask 077 && TZ=Asia/Tokyo bash "$root/packaging/static_release.sh" "$work/second/elsewhere") >/dev/null

runs=()
for arch in x86_64 aarch64; do
  tarball=$(cd "$work/first" && ls atomtrace-*-"$arch"-linux-musl.tar.gz)
  cmp "$work/first/$tarball" "$work/second/elsewhere/$tarball"
  echo "$tarball, made twice: the same bytes"
  top=${tarball%.tar.gz}
  diff <(printf '%s\n' "$top/" "$top/LICENSE" "$top/README.md" "$top/atomtrace" "$top/atomtrace.1") \
    <(tar -tzf "$work/first/$tarball")
  tar -xzf "$work/first/$tarball" -C "$work"
  binary=$work/$top/atomtrace
  says=$(file -b "$binary")
  echo "$top/atomtrace: $says"
  machine=x86-64
  [ "$arch" = aarch64 ] && machine="ARM aarch64"
  case $says in
    "ELF 64-bit LSB pie executable, $machine,"*"static-pie linked"*) ;;
    *) echo "$top/atomtrace is not a static PIE for $arch" >&2; exit 1 ;;
  esac
  readelf -lW "$binary" | grep -q GNU_RELRO && readelf -dW "$binary" | grep -q BIND_NOW ||
    { echo "$top/atomtrace has no full RELRO" >&2; exit 1; }
  if [ "$arch" = x86_64 ]; then runs+=("musl-$arch $binary"); else runs+=("musl-$arch $binary qemu-aarch64 -0 {argv0}"); fi
done

# The Windows zip: the same bytes twice, and its one folder's files in order.
zip=$(cd "$work/first" && ls atomtrace-*-x86_64-windows.zip)
cmp "$work/first/$zip" "$work/second/elsewhere/$zip"
echo "$zip, made twice: the same bytes"
top=${zip%.zip}
diff <(printf '%s\n' "$top/" "$top/atomtrace.exe" "$top/atomtrace.1.html" "$top/LICENSE" "$top/README.md") \
  <(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/first/$zip")

source "$root/tests/suite_runs.sh"
run_suites "${runs[@]}"
