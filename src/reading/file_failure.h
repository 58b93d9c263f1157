// SPDX-License-Identifier: MIT
// What the two ways of getting the movie's bytes share, POSIX's
// (movie_bytes.h) and Windows' (movie_bytes_windows.h): the bytes handed to
// the walker, the reasons a read fails for, and the failure of a file
// itself rather than of an atom, handed to the sink the caller gives.
#pragma once

#include <climits>
#include <cstdint>

namespace {

struct MovieBytes {
    const unsigned char* bytes;
    std::uint64_t size;
};

// The length of a movie not yet known, for check mode's report.
constexpr std::uint64_t kSizeUnknown = UINT64_MAX;

// The two reasons for a failed read that the manual quotes, and scripts look
// for, in glibc's, macOS's and FreeBSD's words, whatever the system's own
// are (musl says "I/O error" and "Out of memory"). Any other reason is in
// the system's words.
constexpr char kIoErrorText[] = "Input/output error";
constexpr char kNoMemoryText[] = "Cannot allocate memory";
// A directory is not read, on any system.
constexpr char kDirectoryText[] = "Is a directory";

// Classic atom sizes and offsets are 32-bit counts: a larger movie would be
// walked only in part, and could wrongly end as a clean run. A stream is held
// in memory, and is refused at this size in either mode.
constexpr std::uint64_t kFirstSizeTooLarge = std::uint64_t{UINT_MAX} + 1;

// What the file's status says of it now, against its status at open.
enum class FileNow { asOpened, shrank, changed, unknown };

// What an entry of a folder is, as far as check mode's walk of folders
// cares: a regular file, a folder, a symbolic link (or on Windows any
// reparse point), anything else (a FIFO, a device), or not yet known.
enum class EntryKind : char { unknown, file, folder, link, other };

// A file that cannot be read whole and unchanged: the line that trace mode
// writes, `lead`, the path (escaped), `rest` and the reason; check mode
// reports the reason alone. A file that cannot be opened is the one whose
// reason classic mode's line leaves out, as it always has: its `rest` ends
// at the path's closing quote, and modern mode's line adds ": " and the
// reason.
struct FileFailure {
    const char* lead;
    const char* path;
    const char* rest;
    const char* reason;
    bool reasonInClassicTrace;
};

// Takes the failure of a file, and never returns: it ends the run, or jumps
// back to the loop that checks the next file. It is called from the handler
// of a bus error too, so it may call only async-signal-safe functions.
using FileFailureSink = void (*)(const FileFailure&);

}  // namespace
