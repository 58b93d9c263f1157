// SPDX-License-Identifier: MIT
// The trace: every line atomtrace writes goes to standard error through the
// one static buffer below, so a file of a million atoms costs a few hundred
// write calls instead of millions of tiny ones. Nothing is allocated.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t kTraceBufferSize = 256 * 1024;

char traceBuffer[kTraceBufferSize];
std::size_t traceUsed = 0;
// Set when standard error refused bytes (a full disk, a closed descriptor):
// the trace is then incomplete, and a run that walks cleanly must still end
// with status 1 rather than pretend it printed everything.
bool traceLost = false;

// Writes out every line committed so far. It calls nothing but write(), so
// the handler for a file that shrinks under the walk may use it too.
void flushTrace() {
    const char* pending = traceBuffer;
    std::size_t left = traceUsed;
    traceUsed = 0;
    while (left != 0 && !traceLost) {
        const ssize_t written = write(STDERR_FILENO, pending, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            traceLost = true;
        } else {
            pending += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

// Room for at least `bytes` more bytes at the end of the trace. The caller
// writes there and hands the new end back to traceCommit.
char* traceSpace(std::size_t bytes) {
    if (kTraceBufferSize - traceUsed < bytes) flushTrace();
    return traceBuffer + traceUsed;
}

void traceCommit(const char* end) { traceUsed = static_cast<std::size_t>(end - traceBuffer); }

char* putText(char* out, const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// The longest decimal form of an unsigned 32-bit count: 4294967295.
constexpr std::size_t kMaxDecimalDigits = 10;

// "00" to "99": the decimal digits of every number below 100, two by two.
constexpr auto kDigitPairs = [] {
    struct { char pair[100][2]; } table{};
    for (unsigned int n = 0; n < 100; ++n) {
        table.pair[n][0] = static_cast<char>('0' + n / 10);
        table.pair[n][1] = static_cast<char>('0' + n % 10);
    }
    return table;
}();

char* putUnsigned(char* out, unsigned int value) {
    // Most atoms are small: their sizes take one or two digits.
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) return putText(out, kDigitPairs.pair[value], 2);
    unsigned int length = 3;
    for (unsigned int bound = 1000; length < kMaxDecimalDigits && value >= bound; bound *= 10) ++length;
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

// Writes one formatted message, flushes the whole trace and ends the run with
// status 1. It adds no depth prefix of its own: the caller writes one first
// where the message is about an atom at some depth.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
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
        const std::size_t room = kTraceBufferSize - traceUsed;
        std::vsnprintf(out, room, format, again);
        const std::size_t kept = static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room - 1;
        traceCommit(out + kept);
    }
    va_end(again);
    flushTrace();
    std::exit(1);
}

}  // namespace
