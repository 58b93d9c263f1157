#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a packager or a distribution takes from this tree:
#  - the Debian package, built twice in two different folders, under umask
#    022 and 002, in two time zones and locales, has the same bytes both
#    times, and lintian reports no error and no warning in it;
#  - the packaged binary is hardened, as hardening-check sees it;
#  - the aarch64 cross build makes a package for arm64, lintian-clean too;
#  - the package holds the Debian forms of the documents, where `cmake
#    --install` into an empty prefix gives the plain files alone (the test
#    install_into_prefix, tests/install_test.sh, which the README's second
#    command runs in the unpacked tarball below);
#  - the source tarball atomtrace-VERSION.tar.gz, made by both builds, has
#    the same bytes both times, holds one top folder atomtrace-VERSION/ with
#    the files git tracks and the date file that stands in for git's
#    history; unpacked into an empty folder, the README's two commands to
#    build and test work in it, and two packages built in it without git
#    and without SOURCE_DATE_EPOCH (one in the build folder of the README's
#    first command, one in a folder of its own) have the same bytes as the
#    one built from git.
# Without dpkg the Debian package is skipped, and without GNU tar the source
# tarball's bytes are not compared; each says so. Every build has its
# warnings as errors with ATOMTRACE_WERROR=ON (as CI sets it).
#   release_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -t atomtrace-release-XXXXXX)
trap 'rm -rf "$work"' EXIT

werror=-DATOMTRACE_WERROR=${ATOMTRACE_WERROR:-OFF}

# Configures, builds and packages in the folder given, with the umask, time
# zone and locale given; the rest are extra configure options.
package_in() {
  local folder=$1 mask=$2 zone=$3 locale=$4
  shift 4
  (
    umask "$mask"
    export TZ=$zone LC_ALL=$locale
    cmake -S "$root" -B "$folder/build" "$werror" "$@" >/dev/null
    cmake --build "$folder/build" >/dev/null
    cd "$folder/build"
    if [ -n "$dpkg" ]; then
      cpack -G DEB -B "$folder/deb" >"$folder/cpack.log" 2>&1 || { cat "$folder/cpack.log" >&2; exit 1; }
    fi
    if [ $# -eq 0 ]; then cmake --build . --target package_source >/dev/null; fi
  )
}

# lintian also says that it would rather not run as root; that is no verdict.
lintian_clean() {
  lintian "$1" 2>&1 | grep -v '^running with root privileges' >"$work/lintian" || true
  if grep -qE '^[EW]: ' "$work/lintian"; then
    echo "lintian on $(basename "$1"): errors or warnings:" >&2
    cat "$work/lintian" >&2
    exit 1
  fi
  echo "lintian on $(basename "$1"): no errors and no warnings"
  cat "$work/lintian"
}

# The Debian package is made and checked only where dpkg is, and the source
# tarball's bytes compared only where GNU tar sorts its entries.
dpkg=$(command -v dpkg || true)
[ -n "$dpkg" ] || echo "no dpkg here: the Debian package is neither made nor checked"
gnu_tar=$(tar --version 2>/dev/null | grep 'GNU tar' || true)
[ -n "$gnu_tar" ] || echo "no GNU tar here: the source tarball's bytes are not compared"

# The builds go side by side: much of each is one compiler at a time
# (CMake's checks, the larger of the two sources). The aarch64 cross build
# is packaged for arm64.
package_in "$work/first" 022 UTC C &
builds=($!)
package_in "$work/second/elsewhere" 002 Asia/Tokyo C.UTF-8 &
builds+=($!)
if [ -n "$dpkg" ]; then
  package_in "$work/arm64" 022 UTC C -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ &
  builds+=($!)
fi
for build in "${builds[@]}"; do wait "$build"; done
if [ -n "$dpkg" ]; then
  package=$(ls "$work"/second/elsewhere/deb/atomtrace_*.deb)
  cmp "$package" "$work/first/deb/$(basename "$package")"
  echo "$(basename "$package"), built under umask 022 and 002 in two folders, time zones and locales:" \
    "the same bytes ($(sha256sum <"$package" | cut -c1-16))"
  lintian_clean "$package"
  diff - <(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $NF }') <<'FILES'
./usr/bin/atomtrace
./usr/share/doc/atomtrace/README.md
./usr/share/doc/atomtrace/changelog.gz
./usr/share/doc/atomtrace/copyright
./usr/share/man/man1/atomtrace.1.gz
FILES
  echo "$(basename "$package"): the binary, the manual page gzipped, README.md, copyright and changelog.gz"

  # Every line yes, but for control-flow integrity, which needs the C
  # library's start files built with -fcf-protection (Debian 12's are not).
  # Stack clash protection may read "unknown": it probes only stack frames
  # larger than a page, and atomtrace may have none.
  dpkg-deb -x "$package" "$work/installed"
  hardening-check --nocfprotection "$work/installed/usr/bin/atomtrace"

  version=$(dpkg-deb -f "$package" Version)
  cross=$work/arm64/deb/atomtrace_${version}_arm64.deb
  test -f "$cross" || { echo "the aarch64 cross build made no $(basename "$cross")" >&2; exit 1; }
  echo "$(basename "$cross"): $(dpkg-deb -f "$cross" Depends)"
  lintian_clean "$cross"
fi
version=$(sed -n 's/^project(atomtrace VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
top=atomtrace-$version
tarball=$work/first/build/$top.tar.gz
if [ -n "$gnu_tar" ]; then
  cmp "$tarball" "$work/second/elsewhere/build/$top.tar.gz"
  echo "$(basename "$tarball"), made twice: the same bytes ($(sha256sum <"$tarball" | cut -c1-16))"
fi
tar -tzf "$tarball" | grep -v "^$top/" && { echo "entries outside $top/ in $(basename "$tarball")" >&2; exit 1; }
date_file=packaging/source_date_epoch
if [ -e "$root/.git" ]; then
  diff <({ git -C "$root" ls-files; echo "$date_file"; } | sort) \
    <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" | sort)
  test "$(tar -xzOf "$tarball" "$top/$date_file")" = "$(git -C "$root" log -1 --format=%ct)"
fi
echo "$(basename "$tarball"): $(tar -tzf "$tarball" | grep -vc '/$') files under $top/," \
  "the tracked files and $date_file"

mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
cd "$work/unpacked/$top"
unset SOURCE_DATE_EPOCH
mapfile -t commands < <(bash "$root/tests/readme_setup.sh" commands README.md)
# readme_command INDEX: runs the README's command, as a user would.
readme_command() {
  echo "== in the unpacked tarball: ${commands[$1]}"
  bash -c "${commands[$1]}" >"$work/command.log" 2>&1 || {
    tail -n 40 "$work/command.log" >&2
    exit 1
  }
}
readme_command 0
# Packages built in the unpacked tarball take their time stamps from the
# date file: one from the build folder of the README's first command, one
# from a build a few seconds later in a folder of its own.
if [ -n "$dpkg" ]; then
  cmake -S . -B "$work/tarball-second" "$werror" >/dev/null
  cmake --build "$work/tarball-second" -j "$(nproc)" >/dev/null
  for build in build "$work/tarball-second"; do
    (cd "$build" && cpack -G DEB -B "$work/tarball-deb/$(basename "$build")") >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log" >&2; exit 1; }
  done
  cmp "$work/tarball-deb/build/$(basename "$package")" "$work/tarball-deb/tarball-second/$(basename "$package")"
  cmp "$package" "$work/tarball-deb/build/$(basename "$package")"
  echo "$(basename "$package"), built twice in the unpacked tarball without git or SOURCE_DATE_EPOCH:" \
    "the same bytes as the one built from git"
fi
readme_command 1
echo "both README commands work in the unpacked tarball"
