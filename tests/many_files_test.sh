#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's recipe for checking many files, run as written on a folder of
# three movies, two clean and one broken: it must print the broken one's name
# and message, and nothing for the others. The manual page must show the same
# recipe.
#   many_files_test.sh README MAN_PAGE ATOMTRACE_DIR SAMPLES_DIR
set -euo pipefail
readme=$1 page=$2 samples=$4
bin=$(cd "$3" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/atomtrace-many-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The first indented block under the heading.
recipe=$(awk '/^## Checking many files$/ { section = 1; next }
              /^## / { section = 0 }
              section && /^    / { sub(/^    /, ""); print; block = 1; next }
              block { exit }' "$readme")
if [ -z "$recipe" ]; then
  echo "no recipe under '## Checking many files' in $readme" >&2
  exit 1
fi
# In the page's source a backslash is written \e.
while IFS= read -r line; do
  if ! sed 's/\\e/\\/g; s/^ *//' "$page" | grep -qxF -- "$(sed 's/^ *//' <<<"$line")"; then
    echo "the manual page lacks this line of the README's recipe: $line" >&2
    exit 1
  fi
done <<<"$recipe"

# Names with blanks, and a folder below the first, as real collections have.
mkdir -p "$work/movies/2026 trip"
cp "$samples/sample.mov" "$work/movies/sample.mov"
printf '\0\0\0\010free' >"$work/movies/2026 trip/empty free atom.mp4"
# A "moov" that claims 100 bytes in a file of 16.
printf '\0\0\0\144moov\0\0\0\010free' >"$work/movies/2026 trip/cut short.MOV"

output=$(cd "$work" && PATH="$bin:$PATH" sh -c "$recipe")
expected='movies/2026 trip/cut short.MOV: Saw bad atom size 100 (expected >= 8 and <= 16)!'
if [ "$output" != "$expected" ]; then
  printf 'the recipe printed:\n%s\ninstead of:\n%s\n' "$output" "$expected" >&2
  exit 1
fi
