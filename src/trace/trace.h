// SPDX-License-Identifier: MIT
// The trace: every line atomtrace writes goes to standard error through the
// one buffer of `trace`, so that a file of a million atoms costs a few
// hundred write calls instead of millions of tiny ones. Nothing is
// allocated. Check mode, which walks file after file and writes no trace,
// drops the lines instead.
#pragma once

#include "../build_config.h"
#include "escape.h"
#include "numbers.h"
#ifdef _WIN32
#include "write_windows.h"
#else
#include "write.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unistd.h>


namespace {

constexpr std::size_t kTraceBufferSize = 256 * 1024;

// The trace's state, one for the run.
struct Trace {
    // The lines, in an object of their own: bytes written there are then
    // known never to touch any other state, which the compiler would
    // otherwise read again after every line.
    static inline char buffer[kTraceBufferSize];
    // The end of the lines committed so far. The bus-error handler reads it
    // and the lines before it, so it is a lock-free atomic, and every commit
    // is fenced after the bytes it covers: no compiler may keep it in a
    // register or move a line's bytes past it.
    std::atomic<std::size_t> used{0};
    // Set when standard error refused bytes (a full disk, a closed
    // descriptor): the trace is then incomplete, and a run that walks
    // cleanly must still end with status 1 rather than pretend it printed
    // everything.
    std::atomic<bool> lost{false};
    // Set in check mode: a flush drops the lines instead of writing them.
    bool dropped = false;
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);
Trace trace;

// Drops every line made so far, for the next file of check mode.
void clearTrace() { trace.used.store(0, std::memory_order_relaxed); }

// Writes out every line committed so far; async-signal-safe, as writeWhole.
// It stays out of line: the walk reserves room for every atom and flushes
// rarely, and inlined there it costs the walk an instruction an atom.
[[gnu::noinline]] void flushTrace() {
    std::atomic_signal_fence(std::memory_order_acquire);
    const std::size_t pending = trace.used.load(std::memory_order_relaxed);
    trace.used.store(0, std::memory_order_relaxed);
    if (trace.lost.load(std::memory_order_relaxed) || trace.dropped) return;
    if (!writeWhole(STDERR_FILENO, trace.buffer, pending)) trace.lost.store(true, std::memory_order_relaxed);
}

// Room for at least `bytes` more bytes at the end of the trace. The caller
// writes there and hands the new end back to traceCommit.
char* traceSpace(std::size_t bytes) {
    const std::size_t used = trace.used.load(std::memory_order_relaxed);
    if (kTraceBufferSize - used >= bytes) return trace.buffer + used;
    flushTrace();
    return trace.buffer;
}

void traceCommit(const char* end) {
    std::atomic_signal_fence(std::memory_order_release);
    trace.used.store(static_cast<std::size_t>(end - trace.buffer), std::memory_order_relaxed);
}

// The last newline in the first `length` bytes of the trace, or nullptr.
const char* lastNewline(const std::size_t length) {
#if ATOMTRACE_HAVE_MEMRCHR
    return static_cast<const char*>(memrchr(trace.buffer, '\n', length));
#else
    for (std::size_t at = length; at != 0; --at) {
        if (trace.buffer[at - 1] == '\n') return trace.buffer + at - 1;
    }
    return nullptr;
#endif
}

// Drops a line begun but not finished, such as the depth prefix of a message
// that another line replaces. Every finished line ends in a newline, and the
// unfinished one never holds one.
void dropUnfinishedLine() {
    const std::size_t used = trace.used.load(std::memory_order_relaxed);
    const char* newline = lastNewline(used);
    traceCommit(newline == nullptr ? trace.buffer : newline + 1);
}

// Writes `length` bytes of text and a newline after the trace's lines, the
// text cut should it not fit the buffer once that is empty.
void traceLine(const char* text, std::size_t length) {
    length = std::min(length, kTraceBufferSize - 1);
    char* out = putText(traceSpace(length + 1), text, length);
    *out++ = '\n';
    traceCommit(out);
}

// A line made at the end of the trace but not committed: from `start` to
// `end`.
struct PendingLine {
    const char* start;
    char* end;
};

// Makes the line `lead`, the path, the texts `after` it and a newline after
// the trace's finished lines, the path escaped. It calls only
// async-signal-safe functions, for the bus-error handler.
template <typename... Texts>
PendingLine makeLineNamingPath(const char* lead, const char* path, const Texts*... after) {
    const char* const parts[] = {lead, path, after..., "\n"};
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
        const std::size_t room = static_cast<std::size_t>(trace.buffer + kTraceBufferSize - out);
        out = i == kPath ? putPath(out, path, room) : putText(out, parts[i], std::min(std::strlen(parts[i]), room));
    }
    return {start, out};
}

}  // namespace
