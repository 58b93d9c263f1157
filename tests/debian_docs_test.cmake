# SPDX-License-Identifier: MIT
# The Debian changelog and copyright file made from a CHANGELOG.md and a
# LICENSE, compared line for line with what they must read: a bullet with
# semicolons wraps at the same column as any other (each ";" one character),
# and the copyright file ends with the licence's last line.
#   cmake -DSOURCE_DIR=DIR -DWORK_DIR=DIR -P debian_docs_test.cmake
include("${SOURCE_DIR}/packaging/debian_docs.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(expect_file path expected)
  file(READ "${path}" actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${path} reads:\n${actual}\ninstead of:\n${expected}")
  endif()
endfunction()

file(WRITE "${WORK_DIR}/CHANGELOG.md" "\
# Changelog

Some words that are no entry.

## 2.0.0 (2026-12-24 09:05 UTC)

- Streams take only the address space they use; files that cannot be mapped,
  or that say their size is 0 while they hold bytes (`/proc`, `/sys`; some
  FUSE mounts), are read like streams; a non-blocking standard error is
  waited on.
- One line.

## 1.0.0 (2026-01-01)

- First release.
")
debian_changelog("${WORK_DIR}/CHANGELOG.md" "${WORK_DIR}/changelog" "A Maintainer <a@example.invalid>" 2.0.0)
expect_file("${WORK_DIR}/changelog" "\
atomtrace (2.0.0) unstable; urgency=medium

  * Streams take only the address space they use; files that cannot be mapped,
    or that say their size is 0 while they hold bytes (`/proc`, `/sys`; some
    FUSE mounts), are read like streams; a non-blocking standard error is
    waited on.
  * One line.

 -- A Maintainer <a@example.invalid>  Thu, 24 Dec 2026 09:05:00 +0000

atomtrace (1.0.0) unstable; urgency=medium

  * First release.

 -- A Maintainer <a@example.invalid>  Thu, 1 Jan 2026 00:00:00 +0000
")

file(WRITE "${WORK_DIR}/LICENSE" "\
MIT License

Copyright (c) 2026 The atomtrace authors

First paragraph; its second line.

Last paragraph.
")
debian_copyright("${WORK_DIR}/LICENSE" "${WORK_DIR}/copyright")
expect_file("${WORK_DIR}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: atomtrace

Files: *
Copyright: 2026 The atomtrace authors
License: Expat
 First paragraph; its second line.
 .
 Last paragraph.
")
