// SPDX-License-Identifier: MIT
// The trace: every line atomtrace writes goes to standard error through the
// one static buffer below, so a file of a million atoms costs a few hundred
// write calls instead of millions of tiny ones. Nothing is allocated.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

// What the platform has beyond POSIX, as the build's checks found it
// (CMakeLists.txt). Without the header, as in a compile by hand, every
// ATOMTRACE_HAVE_ is 0 and the POSIX roads are taken.
#if __has_include("atomtrace_config.h")
#include "atomtrace_config.h"
#endif

namespace {

constexpr std::size_t kTraceBufferSize = 256 * 1024;

char traceBuffer[kTraceBufferSize];
// The end of the lines committed so far. The bus-error handler reads it and
// the lines before it, so it is a lock-free atomic, and every commit is
// fenced after the bytes it covers: no compiler may keep it in a register or
// move a line's bytes past it.
std::atomic<std::size_t> traceUsed{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);
// Set when standard error refused bytes (a full disk, a closed descriptor):
// the trace is then incomplete, and a run that walks cleanly must still end
// with status 1 rather than pretend it printed everything.
std::atomic<bool> traceLost{false};
// Set in check mode, which walks file after file and writes no trace: a
// flush then drops the lines instead of writing them.
bool traceDropped = false;

// Writes all `length` bytes to standard output (1) or error (2), waiting
// whenever it is full; false when it refuses them. The platform's layer has
// it (movie_bytes.h, movie_bytes_windows.h); it is safe to call from the
// handler for a file that fails under the walk.
bool writeWhole(int descriptor, const char* bytes, std::size_t length);

// Writes out every line committed so far; async-signal-safe, as writeWhole.
// It stays out of line: the walk reserves room for every atom and flushes
// rarely, and inlined there it costs the walk an instruction an atom.
[[gnu::noinline]] void flushTrace() {
    std::atomic_signal_fence(std::memory_order_acquire);
    const std::size_t pending = traceUsed.load(std::memory_order_relaxed);
    traceUsed.store(0, std::memory_order_relaxed);
    if (traceLost.load(std::memory_order_relaxed) || traceDropped) return;
    if (!writeWhole(STDERR_FILENO, traceBuffer, pending)) traceLost.store(true, std::memory_order_relaxed);
}

// Room for at least `bytes` more bytes at the end of the trace. The caller
// writes there and hands the new end back to traceCommit.
char* traceSpace(std::size_t bytes) {
    const std::size_t used = traceUsed.load(std::memory_order_relaxed);
    if (kTraceBufferSize - used >= bytes) return traceBuffer + used;
    flushTrace();
    return traceBuffer;
}

void traceCommit(const char* end) {
    std::atomic_signal_fence(std::memory_order_release);
    traceUsed.store(static_cast<std::size_t>(end - traceBuffer), std::memory_order_relaxed);
}

// The last newline in the first `length` bytes of the trace, or nullptr.
const char* lastNewline(const std::size_t length) {
#if ATOMTRACE_HAVE_MEMRCHR
    return static_cast<const char*>(memrchr(traceBuffer, '\n', length));
#else
    for (std::size_t at = length; at != 0; --at) {
        if (traceBuffer[at - 1] == '\n') return traceBuffer + at - 1;
    }
    return nullptr;
#endif
}

// Drops a line begun but not finished, such as the depth prefix of a message
// that another line replaces. Every finished line ends in a newline, and the
// unfinished one never holds one.
void dropUnfinishedLine() {
    const std::size_t used = traceUsed.load(std::memory_order_relaxed);
    const char* newline = lastNewline(used);
    const char* lineStart = newline == nullptr ? traceBuffer : newline + 1;
    traceCommit(lineStart);
}

char* putText(char* out, const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// The longest decimal form of an unsigned 64-bit count: 18446744073709551615.
constexpr std::size_t kMaxDecimalDigits = 20;

// "00" to "99": the decimal digits of every number below 100, two by two.
constexpr auto kDigitPairs = [] {
    struct { char pair[100][2]; } table{};
    for (unsigned int n = 0; n < 100; ++n) {
        table.pair[n][0] = static_cast<char>('0' + n / 10);
        table.pair[n][1] = static_cast<char>('0' + n % 10);
    }
    return table;
}();

char* putUnsigned(char* out, std::uint64_t value) {
    // Most atoms are small: their sizes take one or two digits.
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) return putText(out, kDigitPairs.pair[value], 2);
    unsigned int length = 3;
    for (std::uint64_t bound = 1000; length < kMaxDecimalDigits && value >= bound; bound *= 10) ++length;
    char* const end = out + length;
    char* digits = end;
    for (; value >= 100; value /= 100) {
        digits -= 2;
        std::memcpy(digits, kDigitPairs.pair[value % 100], 2);
    }
    if (value >= 10) {
        std::memcpy(digits - 2, kDigitPairs.pair[value], 2);
    } else {
        digits[-1] = static_cast<char>('0' + value);
    }
    return end;
}

// Bytes from the file, and control bytes of a path, are never written raw:
// a newline would split a message in two for `tail -n 1`, and an escape
// sequence could clear the terminal, set its title or fill the clipboard.
// Such a byte is written as \xNN, two lowercase hex digits.
char* putEscapedByte(char* out, const unsigned char byte) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHexDigits[byte >> 4];
    out[3] = kHexDigits[byte & 15];
    return out + 4;
}

// A type byte stands as it is when it is printable ASCII, but for the
// backslash, which would make "\x0a" in a type look like an escaped newline.
constexpr bool typeByteStandsAsIs(const unsigned char byte) { return byte >= 0x20 && byte <= 0x7e && byte != '\\'; }

// The longest a type can be written: four escaped bytes.
constexpr std::size_t kLongestShownType = 4 * 4;

// The four type bytes at `typeBytes`, each as it stands or escaped.
char* putTypeBytes(char* out, const unsigned char* typeBytes) {
    for (int i = 0; i < 4; ++i) {
        if (typeByteStandsAsIs(typeBytes[i])) {
            *out++ = static_cast<char>(typeBytes[i]);
        } else {
            out = putEscapedByte(out, typeBytes[i]);
        }
    }
    return out;
}

// A path from the command line is the user's own text, UTF-8 names and all.
// What is escaped is what a terminal could take for a command: control
// bytes; the C1 controls U+0080 to U+009F, whose UTF-8 forms (0xc2 0x80 to
// 0xc2 0x9f) many terminals obey as they obey ESC [; and every byte that is
// not part of valid UTF-8, which a terminal reading Latin-1 or one of its
// kind takes for a C1 control itself.
constexpr bool isControlByte(const unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The length of the valid UTF-8 form of one character at `bytes`, of two to
// four bytes, or 0 when none starts there: no overlong form, no surrogate,
// nothing past U+10FFFF. A NUL ends the path before any byte after it is read.
std::size_t utf8CharacterLength(const unsigned char* bytes) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    unsigned char secondLow = 0x80;  // the bounds of the second byte
    unsigned char secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) secondLow = 0xa0;   // below: overlong
        if (lead == 0xed) secondHigh = 0x9f;  // above: a surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) secondLow = 0x90;   // below: overlong
        if (lead == 0xf4) secondHigh = 0x8f;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (bytes[1] < secondLow || bytes[1] > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
    }
    return length;
}

// The next bytes of a path, shown together: a character as it stands, or
// bytes that are each escaped.
struct PathPiece {
    std::size_t bytes;
    bool escaped;
};

PathPiece nextPathPiece(const unsigned char* path) {
    if (*path < 0x80) return {1, isControlByte(*path)};
    const std::size_t length = utf8CharacterLength(path);
    if (length == 0) return {1, true};
    return {length, path[0] == 0xc2 && path[1] < 0xa0};
}

std::size_t shownPieceLength(const PathPiece piece) { return piece.escaped ? 4 * piece.bytes : piece.bytes; }

std::size_t shownPathLength(const char* path) {
    std::size_t length = 0;
    for (const auto* at = reinterpret_cast<const unsigned char*>(path); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        length += shownPieceLength(piece);
        at += piece.bytes;
    }
    return length;
}

// Writes the path at `out`, in at most `room` bytes; a character that no
// longer fits whole is left out, with the rest of the path.
char* putPath(char* out, const char* path, std::size_t room) {
    for (const auto* at = reinterpret_cast<const unsigned char*>(path); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        const std::size_t needed = shownPieceLength(piece);
        if (needed > room) break;
        room -= needed;
        if (piece.escaped) {
            for (std::size_t i = 0; i < piece.bytes; ++i) out = putEscapedByte(out, at[i]);
        } else {
            out = putText(out, reinterpret_cast<const char*>(at), piece.bytes);
        }
        at += piece.bytes;
    }
    return out;
}

// Ends the run with a line about the file itself, when the mapped file no
// longer holds the bytes a verdict would be about (see movie_bytes.h).
void confirmMovieUnchanged();

// The status a failure ends the run with: 1, or 2 for a wrong command line
// in check mode.
int failureStatus = 1;

// In check mode a failure does not end the run: it returns to the loop that
// walks the files (returnToCheckLoop), with a value that says how the file
// ended, and the message's text here.
enum FileEnd : int { fileBroken = 1, fileUnreadable = 2 };
struct FailureReturn {
    const char* message;  // the walker's message, in the trace buffer, up to its newline
    std::size_t messageLength;
    char reason[256];  // why the file cannot be read, copied: the text may live on a stack being left
};
FailureReturn* failureReturn = nullptr;

// Goes back to where the check loop marked its return (markCheckLoop), with
// `end`. The platform's layer has it, since how a jump restores the state
// a fault handler leaves is the platform's (movie_bytes.h,
// movie_bytes_windows.h).
[[noreturn]] void returnToCheckLoop(FileEnd end);

// Returns to the check loop with the reason the file cannot be read. A
// system call and no more, as the bus-error handler needs.
[[noreturn]] void returnUnreadable(const char* reason) {
    std::size_t length = 0;
    while (reason[length] != '\0' && length + 1 < sizeof failureReturn->reason) {
        failureReturn->reason[length] = reason[length];
        ++length;
    }
    failureReturn->reason[length] = '\0';
    returnToCheckLoop(fileUnreadable);
}

// A line made at the end of the trace but not committed: from `start` to
// `end`.
struct PendingLine {
    const char* start;
    char* end;
};

// Makes the line `lead`, the path, `rest`, `reason` and a newline after the
// trace's finished lines, the path escaped. It calls only async-signal-safe
// functions, for the bus-error handler.
PendingLine makeLineNamingPath(const char* lead, const char* path, const char* rest, const char* reason = "") {
    const char* const parts[] = {lead, path, rest, reason, "\n"};
    constexpr std::size_t kPath = 1;
    std::size_t length = 0;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        length += i == kPath ? shownPathLength(path) : std::strlen(parts[i]);
    }
    // A path from the command line is at most 128 KiB, so the line fits once
    // the buffer has been flushed unless most of a long path is escaped;
    // should it not fit, its tail is cut.
    char* const start = traceSpace(std::min(length, kTraceBufferSize));
    char* out = start;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        const std::size_t room = static_cast<std::size_t>(traceBuffer + kTraceBufferSize - out);
        out = i == kPath ? putPath(out, path, room) : putText(out, parts[i], std::min(std::strlen(parts[i]), room));
    }
    return {start, out};
}

// Writes the line of makeLineNamingPath after every finished line, and ends
// the run with status 1; in check mode it returns to the check loop with
// `reason` alone. A bus error ends the run through here too.
[[noreturn]] void failNamingFile(const char* lead, const char* path, const char* rest, const char* reason = "") {
    if (failureReturn != nullptr) returnUnreadable(reason);
    dropUnfinishedLine();
    traceCommit(makeLineNamingPath(lead, path, rest, reason).end);
    flushTrace();
    _exit(failureStatus);
}

// Writes one formatted message, flushes the whole trace and ends the run with
// status 1; in check mode it returns to the check loop with the message. It
// adds no depth prefix of its own: the caller writes one first where the
// message is about an atom at some depth. A message about the movie's bytes
// gives way to one saying that the file changed under the walk.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
    confirmMovieUnchanged();
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        // A message holds at most one path from the command line, and the
        // kernel caps one argument at 128 KiB, so it always fits the buffer
        // once that is empty; should it not, its tail is cut, never overrun.
        const std::size_t wanted = static_cast<std::size_t>(length) + 1;
        char* out = traceSpace(wanted < kTraceBufferSize ? wanted : kTraceBufferSize);
        const std::size_t room = kTraceBufferSize - traceUsed.load(std::memory_order_relaxed);
        std::vsnprintf(out, room, format, again);
        const std::size_t kept = static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room - 1;
        traceCommit(out + kept);
        if (failureReturn != nullptr) {
            failureReturn->message = out;
            failureReturn->messageLength = kept != 0 && out[kept - 1] == '\n' ? kept - 1 : kept;
        }
    }
    va_end(again);
    if (failureReturn != nullptr) returnToCheckLoop(fileBroken);
    flushTrace();
    std::exit(failureStatus);
}

}  // namespace
