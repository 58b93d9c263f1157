#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace as one static binary for any Linux, against musl, for
# x86_64 and aarch64, with Zig's C++ compiler (from the npm registry, into
# ~/.cache/atomtrace/zig or ATOMTRACE_ZIG_FOLDER), and links no C++ library
# into it (llvm-nm shows that it takes nothing from one). Each is hardened
# as far as a static binary can be: a static PIE, full RELRO with immediate
# binding, stack protector and stack clash protection (musl has no
# fortified libc calls).
# It writes, into OUTDIR:
#   atomtrace-VERSION-x86_64-linux-musl.tar.gz
#   atomtrace-VERSION-aarch64-linux-musl.tar.gz
#   atomtrace-VERSION-x86_64-windows.zip (atomtrace.exe, the manual page as
#     HTML, LICENSE and README.md; made by packaging/windows_zip.py, with
#     Python's zipfile; the manual page by mandoc)
# each one folder atomtrace-VERSION-ARCH-linux-musl/ holding the binary, the
# manual page, LICENSE and README.md. Their bytes are the same on every run
# of one commit: every time stamp is the commit's (or SOURCE_DATE_EPOCH),
# and owners, modes and the order of entries are fixed. The tools it needs
# are checked first, and named with their Debian packages where missing.
#   static_release.sh OUTDIR
set -euo pipefail
# The source folder, found with the shell alone: the tools are checked next.
case $0 in */*) root=${0%/*}/.. ;; *) root=.. ;; esac
root=$(cd "$root" && pwd)
out=${1:?usage: packaging/static_release.sh OUTDIR}
source "$root/packaging/zig_toolchain.sh"

# Every tool the release needs, each with the Debian package that brings
# it, checked before anything is built: the missing ones are named together
# in one message, rather than one at a time after minutes of building.
missing=() packages=()
need() {
  local tool=$1 package=$2
  command -v "$tool" >/dev/null && return
  missing+=("$tool (Debian package $package)")
  [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
}
if [[ $(tar --version 2>/dev/null) != *"GNU tar"* ]]; then
  missing+=("GNU tar (Debian package tar)") packages+=(tar)
fi
for tool in mkdir mktemp rm cat chmod mv sort wc cut stat nproc sha256sum; do need "$tool" coreutils; done
need sed sed
need grep grep
need gzip gzip
need cmake cmake
need make make           # CMake's generator
need flock util-linux    # one install of Zig at a time
zig_installed "$zig_folder" || need npm npm
need llvm-nm llvm        # no C++ library is linked in
need mandoc mandoc       # the manual page as HTML, for Windows
need python3 python3     # the Windows zip
# The commit's time, unless SOURCE_DATE_EPOCH gives one.
[ -n "${SOURCE_DATE_EPOCH:-}" ] || [ ! -e "$root/.git" ] || need git git
if [ ${#missing[@]} -ne 0 ]; then
  printf -v list '%s, ' "${missing[@]}"
  echo "static_release.sh: the release needs ${list%, }, which are not installed (apt-get install ${packages[*]})" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d -t atomtrace-static-XXXXXX)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(atomtrace VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "static_release.sh: CMakeLists.txt has no line project(atomtrace VERSION ...)" >&2; exit 1; }
# The commit's time, as for the Debian package; outside a git checkout (an
# unpacked source tarball), the time its files carry.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ -e "$root/.git" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(stat -c %Y "$root/CMakeLists.txt")
  fi
fi

for arch in x86_64 aarch64; do
  name=atomtrace-$version-$arch-linux-musl
  compiler=$(zig_cxx "$zig_folder" "$arch-linux-musl")
  cmake -S "$root" -B "$work/build-$arch" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TRY_COMPILE_CONFIGURATION=Release \
    -DATOMTRACE_WERROR=ON "-DCMAKE_EXE_LINKER_FLAGS=-static -s" >"$work/$arch.log" 2>&1 || { cat "$work/$arch.log" >&2; exit 1; }
  cmake --build "$work/build-$arch" -j "$(nproc)" >>"$work/$arch.log" 2>&1 || { cat "$work/$arch.log" >&2; exit 1; }
  # The binary is stripped: its object shows what the link took.
  no_cxx_library "$name" "$work/build-$arch/CMakeFiles/atomtrace.dir/src/main.cpp.o"
  mkdir "$work/$name"
  cp "$work/build-$arch/atomtrace" "$root/doc/atomtrace.1" "$root/LICENSE" "$root/README.md" "$work/$name/"
  # Sorted entries owned by root, folders 0755, files 0644 or 0755, every
  # time stamp the commit's, and no name or time in the gzip header.
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$work" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
  echo "$name.tar.gz: $(sha256sum <"$out/$name.tar.gz" | cut -c1-16)"
done

# Windows: one zip, its entries in a fixed order and at the commit's time.
name=atomtrace-$version-x86_64-windows
compiler=$(zig_cxx "$zig_folder" x86_64-windows-gnu)
cmake -S "$root" -B "$work/build-windows" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TRY_COMPILE_CONFIGURATION=Release \
  -DATOMTRACE_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-s >"$work/windows.log" 2>&1 || { cat "$work/windows.log" >&2; exit 1; }
cmake --build "$work/build-windows" -j "$(nproc)" >>"$work/windows.log" 2>&1 || { cat "$work/windows.log" >&2; exit 1; }
no_cxx_library "$name" "$work/build-windows/CMakeFiles/atomtrace.dir/src/main.cpp.obj"
mandoc -T html "$root/doc/atomtrace.1" >"$work/atomtrace.1.html"
SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH python3 "$root/packaging/windows_zip.py" "$out/$name.zip" "$name" \
  "$work/build-windows/atomtrace.exe" "$work/atomtrace.1.html" "$root/LICENSE" "$root/README.md"
echo "$name.zip: $(sha256sum <"$out/$name.zip" | cut -c1-16)"
