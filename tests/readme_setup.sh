#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints what the README's section "## Build and test" tells a new user to
# run, as written there:
#   readme_setup.sh commands README        its two commands, one a line: the
#                                          first two indented lines
#   readme_setup.sh packages README        the Debian packages to build, from
#                                          the table's Debian row
#   readme_setup.sh test-packages README   the Debian packages for the tests
set -euo pipefail
what=$1 readme=$2
section=$(awk '/^## Build and test$/ { on = 1; next } /^## / { on = 0 } on' "$readme")
# The words after "apt-get install" in the Debian row's cell given.
cell() {
  grep -m 1 '^| Debian' <<<"$section" | awk -F '|' -v cell="$1" '{ print $cell }' |
    sed -n 's/^ *`apt-get install \([^`]*\)` *$/\1/p'
}
case $what in
  commands) output=$(grep '^    [^ ]' <<<"$section" | head -n 2 | sed 's/^    //') ;;
  packages) output=$(cell 3) ;;
  test-packages) output=$(cell 4) ;;
  *) echo "usage: readme_setup.sh commands|packages|test-packages README" >&2; exit 2 ;;
esac
if [ -z "$output" ] || { [ "$what" = commands ] && [ "$(wc -l <<<"$output")" -ne 2 ]; }; then
  echo "readme_setup.sh: no $what under '## Build and test' in $readme" >&2
  exit 1
fi
echo "$output"
