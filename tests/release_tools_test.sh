#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The static release stops before it builds anything where a tool it needs
# is missing, and names every missing one with its Debian package in one
# message: run with a PATH that holds only some of the tools (those of this
# machine, less the ones taken away), no Zig installed yet and no
# SOURCE_DATE_EPOCH, it must name exactly the ones absent, and make no
# output folder.
#   release_tools_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d -t atomtrace-release-tools-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Each tool the release needs, and its Debian package.
tools=(mkdir:coreutils mktemp:coreutils rm:coreutils cat:coreutils chmod:coreutils mv:coreutils sort:coreutils
  wc:coreutils cut:coreutils stat:coreutils nproc:coreutils sha256sum:coreutils sed:sed grep:grep gzip:gzip
  cmake:cmake make:make flock:util-linux npm:npm llvm-nm:llvm mandoc:mandoc python3:python3 tar:tar)
# git dates the release only in a git checkout; a copy of the tree without
# one (a packager's, the unprivileged test's) needs no git.
[ ! -e "$source/.git" ] || tools+=(git:git)
tool_name() { [ "$1" = tar ] && echo "GNU tar" || echo "$1"; }

# release_without TOOL...: runs the release with a PATH of this machine's
# tools less those named, and checks its message and that nothing was made.
release_without() {
  local bin=$work/bin-$# entry tool package found named
  mkdir "$bin"
  local absent=" $* "
  for entry in "${tools[@]}"; do
    tool=${entry%%:*}
    [[ $absent == *" $tool "* ]] && continue
    found=$(command -v "$tool") || { absent+="$tool "; continue; }
    ln -s "$found" "$bin/$tool"
  done
  if (unset SOURCE_DATE_EPOCH; ATOMTRACE_ZIG_FOLDER=$work/no-zig PATH=$bin \
      "$BASH" "$source/packaging/static_release.sh" "$work/out") >"$work/log" 2>&1; then
    echo "the release went on without $*" >&2
    exit 1
  fi
  [ ! -e "$work/out" ] || { echo "the release made $work/out before it stopped" >&2; exit 1; }
  [ "$(wc -l <"$work/log")" -eq 1 ] || { echo "the release stopped with more than one line:" >&2; cat "$work/log" >&2; exit 1; }
  for entry in "${tools[@]}"; do
    tool=${entry%%:*} package=${entry#*:}
    # Each is named after "needs " or ", ".
    named=$(<"$work/log")
    if [[ $absent == *" $tool "* ]]; then
      [[ $named == *[s,]" $(tool_name "$tool") (Debian package $package)"* ]] ||
        { echo "the message does not name $tool:" >&2; cat "$work/log" >&2; exit 1; }
    elif [[ $named == *[s,]" $(tool_name "$tool") (Debian package"* ]]; then
      echo "the message names $tool, which is there:" >&2
      cat "$work/log" >&2
      exit 1
    fi
  done
  echo "without $*: $(cat "$work/log")"
}

release_without llvm-nm mandoc python3
release_without tar npm
# No tool at all but bash.
release_without "${tools[@]%%:*}"
