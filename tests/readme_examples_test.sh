#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's examples, run as written:
#  - every indented block of "$ COMMAND" lines that names the sample movie
#    (samples/) runs in an empty folder, with atomtrace on PATH, and each
#    command must print exactly the lines shown under it, standard output
#    and standard error together;
#  - the lines that install a static tarball, run on a tarball of the same
#    name and layout made from this build, with the prefix /usr/local
#    replaced by a temporary one, must put the binary and the manual page
#    in place.
#   readme_examples_test.sh README ATOMTRACE_DIR SOURCE_DIR
set -euo pipefail
readme=$1
source=$(cd "$3" && pwd)
bin=$(cd "$2" && pwd)
work=$(mktemp -d -t atomtrace-readme-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The indented blocks, each as lines of "BLOCK-NUMBER<tab>LINE", the indent
# taken off.
awk '/^    / { if (!inside) block++; inside = 1; sub(/^    /, ""); print block "\t" $0; next }
     /^$/ { next }
     { inside = 0 }' "$readme" >"$work/blocks"

ran=0
for block in $(cut -f1 "$work/blocks" | uniq); do
  lines=$(awk -F '\t' -v block="$block" '$1 == block { sub(/^[^\t]*\t/, ""); print }' "$work/blocks")
  grep -q '^\$ .*samples/' <<<"$lines" || continue
  folder=$work/block-$block
  mkdir "$folder"
  ln -s "$source/samples" "$folder/samples"
  # Each command with the lines under it, up to the next command.
  command='' expected=''
  while IFS= read -r line || [ -n "$command" ]; do
    if [ -z "$line" ] || [[ $line == '$ '* ]]; then
      if [ -n "$command" ]; then
        actual=$(cd "$folder" && PATH="$bin:$PATH" bash -c "$command" 2>&1 || true)
        if [ "$actual" != "$expected" ]; then
          printf 'the README example\n  $ %s\nprinted:\n%s\ninstead of:\n%s\n' "$command" "$actual" "$expected" >&2
          exit 1
        fi
        ran=$((ran + 1))
      fi
      [ -n "$line" ] || break
      command=${line#'$ '} expected=''
    else
      expected+=${expected:+$'\n'}$line
    fi
  done < <(printf '%s\n\n' "$lines")
done
if [ "$ran" -lt 4 ]; then
  echo "only $ran README examples on the sample movie were found" >&2
  exit 1
fi

# The recipe for a movie on a web server, its download replaced by the
# first 4 KiB of the streamable sample: its "moov" line comes before any
# "mdat" line, and its last line is the message that the cut ends the walk
# with, deep in the "moov" as it is.
recipe=$(grep -m 1 '^    curl -s -r 0-65535 ' "$readme" | sed 's/^    //') || true
if [ -z "$recipe" ]; then
  echo "the README has no recipe for a movie on a web server" >&2
  exit 1
fi
recipe="head -c 4096 samples/faststart.mov |${recipe#*|}"
mkdir "$work/recipe"
ln -s "$source/samples" "$work/recipe/samples"
shown=$(cd "$work/recipe" && PATH="$bin:$PATH" bash -c "$recipe" 2>&1 || true)
first_moov=$(grep -n -m 1 '^moov (' <<<"$shown" | cut -d: -f1 || true)
first_mdat=$(grep -n -m 1 '^mdat (' <<<"$shown" | cut -d: -f1 || true)
last=$(tail -n 1 <<<"$shown")
if [ -z "$first_moov" ] || [ -n "$first_mdat" ] || [[ $last != *'lies past the end of the file (4096 bytes)!' ]]; then
  printf 'the README recipe\n  %s\non a streamable movie printed:\n%s\n' "$recipe" "$shown" >&2
  exit 1
fi

# The static tarball's lines, on a tarball of this build.
version=$(sed -n 's/^project(atomtrace VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
name=atomtrace-$version-x86_64-linux-musl
mkdir -p "$work/static/$name"
cp "$bin/atomtrace" "$source/doc/atomtrace.1" "$work/static/$name/"
tar -C "$work/static" -czf "$work/static/$name.tar.gz" "$name"
rm -r "${work:?}/static/$name"
install_lines=$(grep -E '^    (tar -xzf atomtrace-|install -Dm)' "$readme" | sed 's/^    //')
if [ "$(wc -l <<<"$install_lines")" -ne 3 ]; then
  echo "the README has not the three lines that install a static tarball" >&2
  exit 1
fi
(cd "$work/static" && bash -euc "${install_lines//\/usr\/local/$work/prefix}") || {
  printf 'these README lines failed on %s.tar.gz:\n%s\n' "$name" "$install_lines" >&2
  exit 1
}
"$work/prefix/bin/atomtrace" --version >/dev/null
cmp "$source/doc/atomtrace.1" "$work/prefix/share/man/man1/atomtrace.1"
