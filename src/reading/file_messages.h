// SPDX-License-Identifier: MIT
// The lines about the movie's file itself rather than an atom, the same on
// every system: the size line, and the failures of a file that cannot be
// opened, read whole, or kept unchanged. Each platform's reading layer
// includes it once its state, `reading`, with its sink, is declared.
#pragma once

#include "../trace/trace.h"
#include "file_failure.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Hands the failure of the file to the reading's sink, which never returns.
[[noreturn]] void failFile(const FileFailure& failure) {
    reading.fileFailed(failure);
    std::abort();  // a sink never returns
}

// Classic mode's trace names no reason for a file that cannot be opened;
// modern mode's, and check mode, give the system's.
[[noreturn]] void failToOpen(const char* path, const char* reason) {
    failFile({"Failed to open \"", path, "\"", reason, false});
}

[[noreturn]] void failToRead(const char* path, const char* reason) {
    failFile({"Failed to read \"", path, "\": ", reason, true});
}

// The caller first makes sure that the file is as it was opened.
[[noreturn]] void failTooLarge(const char* path, const char* bound, const std::uint64_t size) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "too large (%s%llu bytes; the limit is %u)", bound,
                  static_cast<unsigned long long>(size), UINT_MAX);
    failFile({"File \"", path, "\" is ", reason, true});
}

void printSizeLine(const std::uint64_t fileSize) {
    static constexpr char kLabel[] = "File size: ";
    char* out = traceSpace(sizeof kLabel + kMaxDecimalDigits + 1);
    out = putUnsigned(putText(out, kLabel, sizeof kLabel - 1), fileSize);
    *out++ = '\n';
    traceCommit(out);
}

// Ends the run with the line that says so when the file shrank or changed
// since it was opened; returns otherwise.
void failIfChanged(const FileNow now, const char* path) {
    if (now != FileNow::shrank && now != FileNow::changed) return;
    failFile({"File \"", path, "\" ",
              now == FileNow::shrank ? "shrank while it was being read" : "changed while it was being read", true});
}

// Ends the run in place of a verdict when the file at `path` is no longer
// the one that was opened, or its status cannot be had, for the reason
// `unknownReason()` gives; returns when it is as it was.
template <typename Reason>
void confirmAsOpened(const FileNow now, const char* path, Reason&& unknownReason) {
    failIfChanged(now, path);
    if (now == FileNow::unknown) failToRead(path, unknownReason());
}

}  // namespace
