#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A runner for the end-to-end suite (ATOMTRACE_RUN_UNDER): starts a binary
# built in a chroot inside that chroot, with the argument zero given, in the
# same working folder where the chroot has it. The binary is named by its
# path outside the chroot; the caller has mounted the folders the suite uses
# at the same paths inside.
#   in_chroot.sh CHROOT ARGV0 BINARY [ARGUMENT...]
set -euo pipefail
chroot=$1 argv0=$2 binary=$3
shift 3
# shellcheck disable=SC2016
exec chroot "$chroot" /bin/bash -c 'cd "$1" 2>/dev/null || cd /; shift; exec -a "$@"' \
  in_chroot "$PWD" "$argv0" "${binary#"$chroot"}" "$@"
