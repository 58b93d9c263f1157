#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A new user's first minutes, on a bare system: in a fresh minimal Debian 12
# chroot (debootstrap's minbase, nothing else), with a copy of the tree,
# installs only what the README's table of prerequisites names for Debian
# (without Recommends, as minimal images have it) and runs the two commands
# at the top of the README as written, as root, in this order:
#   1. the packages to build; the first command passes;
#   2. the second command fails for want of GoogleTest, with the message
#      that names the package;
#   3. the first command passes again in the build folder the second left;
#   4. the packages for the tests; the second command passes;
#   5. the first command passes once more.
# Each step's log is in CHROOTS_DIR/logs; a failure shows its end. The
# mounts the tests need (/dev, /proc, /sys) are made in a mount namespace of
# this script's own. CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL and
# ATOMTRACE_WERROR (tests/run.sh) are handed on when set.
#   bare_debian.sh CHROOTS_DIR        CHROOTS_DIR is made if missing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/chroots.sh"
in_own_mount_namespace "$0" "$@"
mkdir -p "$1"
chroots=$(cd "$1" && pwd)
target=$chroots/bookworm
logs=$chroots/logs
mkdir -p "$logs"
readme=$root/README.md

build_packages=$(bash "$root/tests/readme_setup.sh" packages "$readme")
test_packages=$(bash "$root/tests/readme_setup.sh" test-packages "$readme")
mapfile -t commands < <(bash "$root/tests/readme_setup.sh" commands "$readme")
[ "${#commands[@]}" -eq 2 ] || exit 1
echo "the README's prerequisites: $build_packages; for the tests: $test_packages"
printf 'its commands: %s\n' "${commands[@]}"

find_debian_mirror
start=$SECONDS
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$logs/debootstrap" 2>&1 || {
  tail -n 40 "$logs/debootstrap" >&2
  exit 1
}
echo "debootstrap of bookworm (minbase): $((SECONDS - start)) s"
mount --bind /dev "$target/dev"
mount -t proc proc "$target/proc"
mount -t sysfs sysfs "$target/sys"
cp /etc/resolv.conf "$target/etc/resolv.conf"
copy_tree "$root" "$target/root/atomtrace"

# Runs a command line in the chroot, as a root login there would, in the
# copy of the tree; its output goes to the log named.
in_chroot() {
  local log=$1 handed_on=() name
  shift
  for name in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL ATOMTRACE_WERROR; do
    [ -z "${!name:-}" ] || handed_on+=("$name=${!name}")
  done
  chroot "$target" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 "${handed_on[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /root/atomtrace && eval "$1"' bash "$*" >"$logs/$log" 2>&1
}

# step NAME EXPECTED COMMAND: runs the command line in the chroot, which must
# pass (EXPECTED pass) or fail (fail).
step() {
  local name=$1 expected=$2 start=$SECONDS status=0
  shift 2
  in_chroot "$name" "$@" || status=$?
  if { [ "$expected" = pass ] && [ "$status" -ne 0 ]; } || { [ "$expected" = fail ] && [ "$status" -eq 0 ]; }; then
    echo "$name: status $status where it must $expected: $*" >&2
    tail -n 60 "$logs/$name" >&2
    exit 1
  fi
  echo "$name: status $status, as it must ($((SECONDS - start)) s)"
}

install='DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends'
step install-to-build pass "apt-get update -q && $install $build_packages"
step first-command pass "${commands[0]}"
step second-command-without-googletest fail "${commands[1]}"
grep -q 'The tests need GoogleTest: install the Debian package libgtest-dev' "$logs/second-command-without-googletest" || {
  echo "the second command failed without naming GoogleTest's package:" >&2
  tail -n 40 "$logs/second-command-without-googletest" >&2
  exit 1
}
step first-command-after-that-failure pass "${commands[0]}"
step install-for-the-tests pass "$install $test_packages"
step second-command pass "${commands[1]}"
sed -n '/^== build.*tests skipped$/,$p' "$logs/second-command"
step first-command-after-the-tests pass "${commands[0]}"
