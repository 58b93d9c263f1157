# SPDX-License-Identifier: MIT
# Sourced by the scripts that make minimal Debian chroots with debootstrap
# (tests/distro_chroots.sh, tests/bare_debian.sh). Run as root.

# Runs the script again in a mount namespace of its own, so that the mounts
# it makes go when it ends, however it ends:
#   in_own_mount_namespace "$0" "$@"
in_own_mount_namespace() {
  if [ -z "${ATOMTRACE_IN_MOUNT_NAMESPACE:-}" ]; then
    ATOMTRACE_IN_MOUNT_NAMESPACE=1 exec unshare --mount --propagation private bash "$@"
  fi
}

# Debian's archive, as this machine's apt reaches it, in $mirror.
find_debian_mirror() {
  mirror=${ATOMTRACE_DEBIAN_MIRROR:-$(apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(ORIGIN)' |
    awk '$3 == "Debian" && $2 !~ /-/ { print $1; exit }')}
  if [ -z "$mirror" ]; then
    echo "no Debian archive in apt's sources: set ATOMTRACE_DEBIAN_MIRROR" >&2
    exit 1
  fi
}

# Copies the tracked files (or, outside a git checkout, the tree less its
# build folders) of the folder given into the folder given.
copy_tree() {
  local from=$1 to=$2
  mkdir -p "$to"
  if [ -d "$from/.git" ] || [ -f "$from/.git" ]; then
    git -C "$from" ls-files -z | tar -C "$from" --null -T - -cf - | tar -C "$to" -xf -
  else
    tar -C "$from" --exclude='./build*' -cf - . | tar -C "$to" -xf -
  fi
}
