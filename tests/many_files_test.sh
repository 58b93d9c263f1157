#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's recipe for checking many files, run as written: on a folder of
# movies of every usual extension, clean and broken, it must print each
# broken movie once, as "PATH: MESSAGE" without the depth prefix, leave out
# the clean ones and the files that are no movies, and end with a non-zero
# status; on clean movies alone it must print nothing and end with status 0.
# The manual page must show the same recipe.
#   many_files_test.sh README MAN_PAGE ATOMTRACE_DIR SAMPLES_DIR
set -euo pipefail
readme=$1 page=$2 samples=$4
bin=$(cd "$3" && pwd)
work=$(mktemp -d -t atomtrace-many-XXXXXX)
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

# Runs the recipe in the folder given; its lines, sorted (the movies are
# checked side by side), go to the file given, and its status is returned.
run_recipe() {
  local status=0
  (cd "$1" && PATH="$bin:$PATH" sh -c "$recipe") >"$2.unsorted" || status=$?
  sort "$2.unsorted" >"$2"
  return "$status"
}

# Names with blanks, and a folder below the first, as real collections have.
mkdir -p "$work/clean/movies/2026 trip"
for name in sample.mov "2026 trip/sample.QT" sample.m4v sample.3gp sample.mj2; do
  cp "$samples/sample.mov" "$work/clean/movies/$name"
done
printf '\0\0\0\010free' >"$work/clean/movies/2026 trip/empty free atom.mp4"
if ! run_recipe "$work/clean" "$work/clean.out" || [ -s "$work/clean.out" ]; then
  echo "on clean movies alone the recipe printed this, or failed:" >&2
  cat "$work/clean.out" >&2
  exit 1
fi

# Broken movies of each extension, a message at the top level and one at
# depth 1 among them; a broken file that is no movie by its name is left
# out.
cp -r "$work/clean" "$work/mixed"
movies=$work/mixed/movies
# A "moov" that claims 100 bytes in a file of 16.
printf '\0\0\0\144moov\0\0\0\010free' >"$movies/2026 trip/cut short.MOV"
# A "moov" of 16 bytes whose child claims 100: the message has a depth prefix.
printf '\0\0\0\020moov\0\0\0\144free' >"$movies/child too long.mp4"
for extension in m4a 3g2 heic avif; do
  printf '\0\0\0\144moov\0\0\0\010free' >"$movies/cut.$extension"
done
printf '\0\0\0\144moov\0\0\0\010free' >"$movies/notes.txt"
status=0
run_recipe "$work/mixed" "$work/mixed.out" || status=$?
expected="movies/2026 trip/cut short.MOV: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!
movies/child too long.mp4: Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!
movies/cut.3g2: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!
movies/cut.avif: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!
movies/cut.heic: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!
movies/cut.m4a: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!"
if [ "$(cat "$work/mixed.out")" != "$expected" ]; then
  printf 'the recipe printed:\n%s\ninstead of:\n%s\n' "$(cat "$work/mixed.out")" "$expected" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "the recipe listed broken movies and ended with status 0" >&2
  exit 1
fi
