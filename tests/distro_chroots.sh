#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds atomtrace with the oldest and the newest toolchain it supports, each
# in a minimal Debian chroot made with debootstrap, its warnings as errors:
#   bullseye  Debian 11: g++ 10, CMake 3.18, glibc 2.31 (the floor)
#   trixie    Debian 13: g++ 14, CMake 3.31, where new warnings appear first
# and runs the whole end-to-end suite of the native test build against each
# binary, inside its chroot, with in_chroot.sh as the runner. The bullseye
# binary runs on this machine's newer C library as it is, so the suite runs
# against it once more outside the chroot, where no test needs to skip.
#
# Everything lives in CHROOTS_DIR, which the caller makes and removes. The
# mounts the suites need (/dev, /proc and their temporary folder) are made in
# a mount namespace of this script's own, so that they go when it ends,
# however it ends.
#   distro_chroots.sh CHROOTS_DIR NATIVE_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
chroots=$(cd "$1" && pwd)
tests=$(cd "$2" && pwd)/tests/atomtrace_tests
source "$root/tests/chroots.sh"
in_own_mount_namespace "$0" "$@"
releases=(bullseye trixie)
logs=$chroots/logs
mkdir -p "$logs"
source "$root/tests/suite_runs.sh"
jobs=$(nproc)

find_debian_mirror

# Runs a step for every release side by side, each with its log; a failure
# shows its log's end.
each_release() {
  local step=$1 pids=() failed=0 release
  for release in "${releases[@]}"; do
    "$step" "$release" >"$logs/$release-$step" 2>&1 &
    pids+=($!)
  done
  for index in "${!releases[@]}"; do
    if ! wait "${pids[$index]}"; then
      echo "${releases[$index]}: $step failed" >&2
      tail -n 40 "$logs/${releases[$index]}-$step" >&2
      failed=1
    fi
  done
  return "$failed"
}

make_chroot() {
  debootstrap --variant=minbase --include=g++,cmake,make "$1" "$chroots/$1" "$mirror"
}

# The tree is copied into the chroot at the same path as here, so that the
# samples the suite names are where it looks for them.
build_in_chroot() {
  local target=$chroots/$1
  copy_tree "$root" "$target$root"
  chroot "$target" g++ --version | head -n 1
  chroot "$target" cmake --version | head -n 1
  chroot "$target" cmake -S "$root" -B /build -DCMAKE_BUILD_TYPE=Release -DATOMTRACE_WERROR=ON >"$target/configure.log" 2>&1 || {
    cat "$target/configure.log"
    return 1
  }
  # A warning from CMake fails too: the newest CMake warns first.
  if grep -q 'CMake .*Warning' "$target/configure.log"; then
    cat "$target/configure.log"
    return 1
  fi
  chroot "$target" cmake --build /build -j "$jobs"
}

# The suites' temporary folder, and the devices, processes and /sys files
# they use, seen at the same paths inside each chroot.
export TMPDIR=$chroots/tmp
mount_for_suites() {
  local target=$chroots/$1
  mkdir -p "$target$TMPDIR"
  mount --bind /dev "$target/dev"
  mount -t proc proc "$target/proc"
  mount -t sysfs sysfs "$target/sys"
  mount --bind "$TMPDIR" "$target$TMPDIR"
}

start=$SECONDS
each_release make_chroot
echo "debootstrap of ${releases[*]}: $((SECONDS - start)) s"
start=$SECONDS
each_release build_in_chroot
for release in "${releases[@]}"; do
  echo "$release: $(head -n 2 "$logs/$release-build_in_chroot" | paste -sd ' ')"
done
echo "builds with warnings as errors: $((SECONDS - start)) s"

mkdir -p "$TMPDIR"
runs=()
for release in "${releases[@]}"; do
  mount_for_suites "$release"
  runs+=("$release $chroots/$release/build/atomtrace bash $root/tests/in_chroot.sh $chroots/$release {argv0}")
done
runs+=("bullseye-on-this-machine $chroots/bullseye/build/atomtrace")
run_suites "${runs[@]}"
