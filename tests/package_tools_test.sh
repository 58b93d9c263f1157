#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packages made where a tool they need is missing stop with a message that
# names it, rather than come out wrong:
#  - the source tarball of a git checkout where git is not installed, in
#    which a build folder not named build* and another folder holding a
#    CMakeCache.txt stand: with no time to stamp it with, none is made; with
#    SOURCE_DATE_EPOCH, it holds the tree without those folders and without
#    git's;
#  - the Debian package where dpkg-shlibdeps or file is missing, which
#    would otherwise depend on nothing (where dpkg is).
# A missing tool is given to cpack as an empty ATOMTRACE_GIT,
# ATOMTRACE_SHLIBDEPS or ATOMTRACE_FILE.
#   package_tools_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d -t atomtrace-package-tools-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/atomtrace

mkdir "$tree"
if command -v git >/dev/null && [ -e "$source/.git" ]; then
  git -C "$source" ls-files -z | tar -C "$source" --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -
fi
# A worktree's .git is a file. A source tarball's date file, and a time
# given by the caller, are taken away.
echo "gitdir: $work/elsewhere" >"$tree/.git"
rm -f "$tree/packaging/source_date_epoch"
unset SOURCE_DATE_EPOCH
cmake -S "$tree" -B "$tree/out" >/dev/null
mkdir "$tree/old-build"
touch "$tree/old-build/CMakeCache.txt" "$tree/old-build/atomtrace"

# Runs cpack in the build folder with the arguments given; its output goes to
# the log, and a failure must name the words given first.
must_fail_naming() {
  local words=$1
  shift
  if (cd "$tree/out" && cpack "$@") >"$work/log" 2>&1; then
    echo "cpack $* succeeded where it must stop" >&2
    exit 1
  fi
  # CMake wraps its messages: the words are looked for in the log's lines joined.
  tr -s ' \n' '  ' <"$work/log" | grep -qF "$words" || {
    echo "cpack $* failed without saying: $words" >&2
    cat "$work/log" >&2
    exit 1
  }
}

must_fail_naming "there is neither here: install git, or set SOURCE_DATE_EPOCH" \
  --config CPackSourceConfig.cmake -D ATOMTRACE_GIT=
(cd "$tree/out" && SOURCE_DATE_EPOCH=1766361600 cpack --config CPackSourceConfig.cmake -D ATOMTRACE_GIT=) \
  >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
entries=$(tar -tzf "$tree"/out/atomtrace-*.tar.gz | sed 's|^[^/]*/||')
grep -qx CMakeLists.txt <<<"$entries" || { echo "the tarball holds no CMakeLists.txt" >&2; exit 1; }
if grep -E '^(out|old-build)(/|$)|^\.git$' <<<"$entries"; then
  echo "the source tarball made without git holds the entries above" >&2
  exit 1
fi

# The configure turned dpkg-shlibdeps on where dpkg is.
if grep -q '^set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS "ON")$' "$tree/out/CPackConfig.cmake"; then
  export SOURCE_DATE_EPOCH=1766361600
  for tool in SHLIBDEPS FILE; do
    must_fail_naming "install both (apt-get install dpkg-dev file)" -G DEB -D ATOMTRACE_GIT= -D "ATOMTRACE_$tool="
  done
fi
