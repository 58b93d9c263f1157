// SPDX-License-Identifier: MIT
// The writes of the trace, the help and check mode's lines on Windows:
// whole, to a file or a pipe as bytes, to a console as UTF-16. The POSIX
// system has the same beside it (write.h).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>

namespace {


HANDLE standardHandle(const int descriptor) {
    return GetStdHandle(descriptor == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Whether `byte` continues a UTF-8 sequence rather than starting one.
constexpr bool continuesCharacter(const unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Writes UTF-8 to a console as UTF-16, so that names show right whatever
// the console's code page. A piece at a time through a static buffer, each
// ending at a whole character; bytes that are not UTF-8 show as U+FFFD.
bool writeConsole(const HANDLE console, const char* bytes, std::size_t length) {
    static wchar_t wide[8192];
    while (length != 0) {
        std::size_t piece = std::min(length, sizeof wide / sizeof wide[0]);
        // A character cut at the piece's end goes whole into the next piece.
        for (std::size_t back = 0; piece < length && back < 3 && continuesCharacter(static_cast<unsigned char>(bytes[piece])); ++back) {
            --piece;
        }
        if (piece == 0) piece = std::min<std::size_t>(length, 4);
        const int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(piece), wide,
                                              static_cast<int>(sizeof wide / sizeof wide[0]));
        if (units <= 0) return false;
        for (DWORD done = 0; done < static_cast<DWORD>(units);) {
            DWORD written = 0;
            if (!WriteConsoleW(console, wide + done, static_cast<DWORD>(units) - done, &written, nullptr)) return false;
            done += written;
        }
        bytes += piece;
        length -= piece;
    }
    return true;
}

// Writes all `length` bytes to standard output (1) or error (2), false when
// they are refused: a closed or missing handle, a full disk, a reader that
// has gone. The bytes go as they are, so a "\n" stays one byte. A pipe left
// in no-wait mode takes nothing while it is full, and is waited for.
bool writeWhole(const int descriptor, const char* bytes, std::size_t length) {
    const HANDLE output = standardHandle(descriptor);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return length == 0;
    DWORD consoleMode = 0;
    if (GetConsoleMode(output, &consoleMode)) return writeConsole(output, bytes, length);
    while (length != 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, std::size_t{1} << 30));
        DWORD written = 0;
        if (!WriteFile(output, bytes, piece, &written, nullptr)) return false;
        if (written == 0) Sleep(1);
        bytes += written;
        length -= written;
    }
    return true;
}

}  // namespace
