// SPDX-License-Identifier: MIT
// What check mode asks of Windows: the return to its loop from a failing
// file, its folders (FindFirstFileW, names in UTF-8), the list of
// --files0-from, and the console its progress is drawn on. It has the same
// functions as the POSIX layer beside it (check_system.h). Windows starts
// no workers: every file is walked in this process, whatever --jobs says,
// and the worker functions say that none can be started.
#pragma once

#include "movie_bytes_windows.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <setjmp.h>

namespace {

// Where a failing file's walk returns to, in the check loop. On x86_64 the
// jump is marked with no frame, so that longjmp restores the registers and
// unwinds nothing: it may come from failAfterPageFault, which an in-page
// error's handler resumes the thread in, with no caller to unwind into.
jmp_buf checkLoop;
#if defined(__x86_64__)
#define ATOMTRACE_MARK_CHECK_LOOP() _setjmp(checkLoop, nullptr)
#else
#define ATOMTRACE_MARK_CHECK_LOOP() setjmp(checkLoop)
#endif

[[noreturn]] void returnToCheckLoop(const FileEnd end) { longjmp(checkLoop, end); }

// The longest path check mode takes, in UTF-8 bytes: longer than any name
// Windows opens.
constexpr std::size_t kLongestPath = 3 * kLongestWideName;
[[maybe_unused]] const char* pathTooLongText() { return systemReason(ERROR_FILENAME_EXCED_RANGE); }

// The processors online: --jobs' default, though no workers are started.
[[maybe_unused]] long onlineProcessors() { return static_cast<long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

[[maybe_unused]] double monotonicSeconds() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Whether standard output (1) or error (2) is a console.
[[maybe_unused]] bool isTerminal(const int descriptor) {
    DWORD mode = 0;
    return GetConsoleMode(standardHandle(descriptor), &mode) != 0;
}

// The width of the console on standard error, or 80 where it does not say.
[[maybe_unused]] std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO console{};
    if (!GetConsoleScreenBufferInfo(standardHandle(2), &console)) return 80;
    const int columns = console.srWindow.Right - console.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails, and
// the run goes on to its end, its lines lost (status 2).
[[maybe_unused]] void ignoreBrokenPipes() {}
[[maybe_unused]] void endIfReaderGone() {}

// No workers are started: the binary's own path is not needed.
[[maybe_unused]] void findSelf(char (&self)[kLongestPath + 1], const char* programName) {
    std::snprintf(self, sizeof self, "%s", programName);
}

// ---------------------------------------------------------------------------
// Folders.

// Each entry of the folder at `path` but "." and "..", to `take(name,
// kind)`, its name in UTF-8, in the order of the listing. A reparse point (a
// symbolic link, a junction) is neither file nor folder, and is not
// followed. Returns nullptr, or the reason the folder could not be listed
// whole.
template <typename Take>
const char* listFolder(const char* path, Take&& take) {
    static wchar_t pattern[kLongestWideName + 2];
    if (!toUtf16(path, pattern, kLongestWideName)) return systemReason(ERROR_FILENAME_EXCED_RANGE);
    const std::size_t length = std::wcslen(pattern);
    const bool endsInSeparator = length != 0 && (pattern[length - 1] == L'/' || pattern[length - 1] == L'\\');
    std::wcscpy(pattern + length, endsInSeparator ? L"*" : L"\\*");
    WIN32_FIND_DATAW found{};
    const HANDLE listing = FindFirstFileW(pattern, &found);
    if (listing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? nullptr : systemReason(error);
    }
    // A name of up to MAX_PATH UTF-16 units, each up to three bytes.
    static char name[3 * MAX_PATH + 1];
    DWORD error = ERROR_NO_MORE_FILES;
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        name[toUtf8(found.cFileName, name)] = '\0';
        const DWORD attributes = found.dwFileAttributes;
        const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::other
                               : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::folder
                                                                                : EntryKind::file;
        take(static_cast<const char*>(name), kind);
    } while (FindNextFileW(listing, &found) || (error = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(listing);
    return error == ERROR_NO_MORE_FILES ? nullptr : systemReason(error);
}

// The attributes of the entry at `path`, a link not followed, or
// INVALID_FILE_ATTRIBUTES with the error set.
DWORD attributesAt(const char* path) {
    const wchar_t* wide = wideNameOf(path);
    return wide == nullptr ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide);
}

// The kind of the entry at `path`, a link not followed; nullptr, or the
// reason it cannot be told. (The listing gives every kind, so check mode
// rarely asks.)
[[maybe_unused]] const char* entryKindAt(const char* path, EntryKind& kind) {
    const DWORD attributes = attributesAt(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemReason(GetLastError());
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::other
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::folder
                                                            : EntryKind::file;
    return nullptr;
}

// Whether `path` is a folder, or a link to one.
[[maybe_unused]] bool isFolder(const char* path) {
    const DWORD attributes = attributesAt(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---------------------------------------------------------------------------
// The list of --files0-from: a file, or standard input for "-".

struct ListInput {
    HANDLE handle;
    bool standardInput;
};

[[maybe_unused]] const char* openList(const char* list, ListInput& input) {
    input.standardInput = std::strcmp(list, "-") == 0;
    input.handle = INVALID_HANDLE_VALUE;
    if (input.standardInput) {
        input.handle = GetStdHandle(STD_INPUT_HANDLE);
    } else if (const wchar_t* name = wideNameOf(list)) {
        input.handle = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    }
    if (input.handle == nullptr || input.handle == INVALID_HANDLE_VALUE) return systemReason(GetLastError());
    return nullptr;
}

// Reads up to `room` bytes of the list: their count, 0 at its end, or -1
// with `reason` set.
[[maybe_unused]] long readList(const ListInput& input, char* into, const std::size_t room, const char*& reason) {
    DWORD got = 0;
    if (ReadFile(input.handle, into, static_cast<DWORD>(room), &got, nullptr)) return static_cast<long>(got);
    const DWORD error = GetLastError();
    // The writer of a pipe has closed its end: the list is whole.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    reason = systemReason(error);
    return -1;
}

[[maybe_unused]] void closeList(const ListInput& input) {
    if (!input.standardInput && input.handle != INVALID_HANDLE_VALUE) CloseHandle(input.handle);
}

// ---------------------------------------------------------------------------
// Worker processes: none on Windows.

// A worker started by hand has no paths to read, and ends at once.
[[maybe_unused]] long readWorkerPaths(char*, std::size_t) { return -1; }

struct WorkerProcess {
    long pid;
};

[[maybe_unused]] bool startWorkerProcess(const char*, char*, WorkerProcess&) { return false; }
[[maybe_unused]] bool sendToWorker(const WorkerProcess&, const char*, std::size_t) { return false; }
[[maybe_unused]] long readFromWorker(const WorkerProcess&, char*, std::size_t) { return -1; }

struct WorkerEnd {
    bool exited;
    bool signalled;
    int number;
};

[[maybe_unused]] WorkerEnd endWorkerProcess(WorkerProcess& worker) {
    worker.pid = -1;
    return {true, false, 0};
}

struct WorkerWait {
    long pid;
};

[[maybe_unused]] WorkerWait waitFor(const WorkerProcess& worker) { return {worker.pid}; }
[[maybe_unused]] bool awaitWorkers(WorkerWait*, std::size_t, int) { return false; }
[[maybe_unused]] bool workerReady(const WorkerWait&) { return false; }

}  // namespace
