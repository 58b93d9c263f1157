// SPDX-License-Identifier: MIT
// The bytes check mode's run keeps of its files: buffers on the C library's
// heap, which grow to the longest path and message and are used again.
#pragma once

#include "../trace/escape.h"
#include "../trace/numbers.h"
#include "../trace/trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The run's bookkeeping lives in buffers on the C library's heap, not in
// C++ containers: the tool links no C++ runtime library, and starts as fast
// as it did before check mode.

[[noreturn]] void failOutOfMemory() {
    static constexpr char kMessage[] = "atomtrace: out of memory\n";
    writeWhole(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(2);
}

// Bytes that grow, always followed by a NUL.
struct Buffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

void reserve(Buffer& buffer, const std::size_t wanted) {
    if (wanted + 1 <= buffer.capacity) return;
    const std::size_t capacity = std::max({wanted + 1, buffer.capacity * 2, std::size_t{256}});
    char* grown = static_cast<char*>(std::realloc(buffer.data, capacity));
    if (grown == nullptr) failOutOfMemory();
    buffer.data = grown;
    buffer.capacity = capacity;
}

void resize(Buffer& buffer, const std::size_t size) {
    reserve(buffer, size);
    buffer.size = size;
    buffer.data[size] = '\0';
}

void append(Buffer& buffer, const char* bytes, const std::size_t length) {
    reserve(buffer, buffer.size + length);
    std::memcpy(buffer.data + buffer.size, bytes, length);
    resize(buffer, buffer.size + length);
}

void append(Buffer& buffer, const char* text) { append(buffer, text, std::strlen(text)); }

void appendNumber(Buffer& buffer, const std::uint64_t number) {
    char digits[kMaxDecimalDigits];
    append(buffer, digits, static_cast<std::size_t>(putUnsigned(digits, number) - digits));
}

// The path as a line shows it, escaped as the trace's messages escape paths.
void appendShownPath(Buffer& buffer, const char* path) {
    const std::size_t length = shownPathLength(path);
    reserve(buffer, buffer.size + length);
    putPath(buffer.data + buffer.size, path, length);
    resize(buffer, buffer.size + length);
}

void freeBuffer(Buffer& buffer) {
    std::free(buffer.data);
    buffer = {};
}

}  // namespace
