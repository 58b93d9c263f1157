#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's example at its top, checking many files, run as written: its
# command, on a folder of the files its output names, must write exactly
# the lines the README shows (the summary last) and end with status 1, for the broken
# file among them. The manual page must show the same example.
#   many_files_test.sh README MAN_PAGE ATOMTRACE_DIR SAMPLES_DIR
set -euo pipefail
readme=$1 page=$2 samples=$4
bin=$(cd "$3" && pwd)
work=$(mktemp -d -t atomtrace-many-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The README's first indented block, its example at the top: the command
# after its prompt, then what it writes.
block=$(awk '/^    / { sub(/^    /, ""); print; block = 1; next }
             block { exit }' "$readme")
command=$(head -n 1 <<<"$block")
expected=$(tail -n +2 <<<"$block")
if [ "$command" != '$ atomtrace --check ~/Videos' ] || [ -z "$expected" ]; then
  echo "no example of atomtrace --check ~/Videos at the top of $readme" >&2
  exit 1
fi
# In the page's source a backslash is written \e. The page is read once,
# into a file: grep -q would leave a pipe from it early.
sed 's/\\e/\\/g; s/^ *//' "$page" >"$work/page"
while IFS= read -r line; do
  if ! grep -qxF -- "$(sed 's/^ *//' <<<"$line")" "$work/page"; then
    echo "the manual page lacks this line of the README's example: $line" >&2
    exit 1
  fi
done <<<"$block"

# The folder the example shows, in a home of its own: a movie, a broken
# movie and a photo, and a note that is skipped.
home=$work/home/ana
videos=$home/Videos
mkdir -p "$videos/2026 trip"
cp "$samples/sample.mov" "$videos/2026 trip/beach.mov"
# A "moov" that claims 100 bytes in a file of 16.
printf '\0\0\0\144moov\0\0\0\010free' >"$videos/2026 trip/cut short.mp4"
# A photo: an "ftyp" of 16 bytes, the major brand heic, and its "meta" of
# handler pict, with a primary item, item locations and item information.
printf '\0\0\0\020ftypheic\0\0\0\0\0\0\0\131meta\0\0\0\0\0\0\0\041hdlr\0\0\0\0\0\0\0\0pict\0\0\0\0\0\0\0\0\0\0\0\0\0'\
'\0\0\0\016pitm\0\0\0\0\0\001\0\0\0\020iloc\0\0\0\0\104\0\0\0\0\0\0\016iinf\0\0\0\0\0\0' >"$videos/IMG_0042.HEIC"
echo 'the towels' >"$videos/notes.txt"

status=0
actual=$(cd "$work" && HOME=$home PATH="$bin:$PATH" bash -c "${command#\$ }" 2>&1) || status=$?
actual=${actual//"$home"//home/ana}
if [ "$actual" != "$expected" ]; then
  printf 'the example wrote:\n%s\ninstead of:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
if [ "$status" -ne 1 ]; then
  echo "the example ended with status $status, not 1 for its broken movie" >&2
  exit 1
fi
