#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders without a warning from man, and mandoc's lint finds
# nothing, style level included.
#   man_page_test.sh PAGE
set -euo pipefail
page=$1
mandoc -T lint -W style "$page"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
