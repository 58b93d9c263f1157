// SPDX-License-Identifier: MIT
// What the two ways of getting the movie's bytes share: POSIX's
// (movie_bytes.h) and Windows' (movie_bytes_windows.h). The bytes handed to
// the walker, the size line, and the lines that end a run over the file
// itself rather than an atom, so that each reads the same on every system.
#pragma once

#include "trace.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

struct MovieBytes {
    const unsigned char* bytes;
    std::uint64_t size;
};

// The length walked, once it is known, for check mode's report.
constexpr std::uint64_t kSizeUnknown = UINT64_MAX;
std::uint64_t knownMovieSize = kSizeUnknown;

// The two reasons for a failed read that the manual quotes, and scripts look
// for, in glibc's, macOS's and FreeBSD's words, whatever the system's own
// are (musl says "I/O error" and "Out of memory"). Any other reason is in
// the system's words.
constexpr char kIoErrorText[] = "Input/output error";
constexpr char kNoMemoryText[] = "Cannot allocate memory";
// A directory is not read, on any system.
constexpr char kDirectoryText[] = "Is a directory";

// The trace names no reason for a file that cannot be opened; check mode
// gives the system's.
[[noreturn]] void failToOpen(const char* path, const char* reason) {
    if (failureReturn != nullptr) returnUnreadable(reason);
    failNamingFile("Failed to open \"", path, "\"");
}

[[noreturn]] void failToRead(const char* path, const char* reason) {
    failNamingFile("Failed to read \"", path, "\": ", reason);
}

// Classic atom sizes and offsets are 32-bit counts: a larger movie would be
// walked only in part, and could wrongly end as a clean run. A stream is held
// in memory, and is refused at this size in either mode.
constexpr std::uint64_t kFirstSizeTooLarge = std::uint64_t{UINT_MAX} + 1;

[[noreturn]] void failTooLarge(const char* path, const char* bound, const std::uint64_t size) {
    confirmMovieUnchanged();
    char reason[96];
    std::snprintf(reason, sizeof reason, "too large (%s%llu bytes; the limit is %u)", bound,
                  static_cast<unsigned long long>(size), UINT_MAX);
    failNamingFile("File \"", path, "\" is ", reason);
}

void printSizeLine(const std::uint64_t fileSize) {
    static constexpr char kLabel[] = "File size: ";
    char* out = traceSpace(sizeof kLabel + kMaxDecimalDigits + 1);
    out = putUnsigned(putText(out, kLabel, sizeof kLabel - 1), fileSize);
    *out++ = '\n';
    traceCommit(out);
}

// What the file's status says of it now, against its status at open.
enum class FileNow { asOpened, shrank, changed, unknown };

// Ends the run with the line that says so when the file shrank or changed
// since it was opened; returns otherwise.
void failIfChanged(const FileNow now, const char* path) {
    if (now != FileNow::shrank && now != FileNow::changed) return;
    failNamingFile("File \"", path, "\" ",
                   now == FileNow::shrank ? "shrank while it was being read" : "changed while it was being read");
}

// Ends the run in place of a verdict when the file at `path` is no longer
// the one that was opened, or its status cannot be had, for the reason
// `unknownReason()` gives; returns when it is as it was.
template <typename Reason>
void confirmAsOpened(const FileNow now, const char* path, Reason&& unknownReason) {
    failIfChanged(now, path);
    if (now == FileNow::unknown) failToRead(path, unknownReason());
}

// What an entry of a folder is, as far as check mode's walk of folders
// cares: a regular file, a folder, anything else (a link, a FIFO, a
// device), or not yet known.
enum class EntryKind : char { unknown, file, folder, other };

}  // namespace
