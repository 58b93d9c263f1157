// SPDX-License-Identifier: MIT
// What check mode asks of Windows: the return to its loop from a failing
// file, its folders (FindFirstFileW, names in UTF-8), the workers that walk
// its files (this same binary, started with CreateProcessW, over pipes), the
// list of --files0-from, and the console its progress is drawn on. It has
// the same functions as the POSIX layer beside it (system.h).
#pragma once

#include "../reading/movie_bytes_windows.h"
#include "../walker/verdict.h"

#include <cstdint>
#include <cstring>
#include <cstdlib>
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

[[noreturn]] void returnToCheckLoop(const Outcome end) { longjmp(checkLoop, static_cast<int>(end)); }

// The longest path check mode takes, in UTF-8 bytes: longer than any name
// Windows opens.
constexpr std::size_t kLongestPath = 3 * kLongestWideName;
[[maybe_unused]] const char* pathTooLongText() { return systemReason(ERROR_FILENAME_EXCED_RANGE); }

// The processors this process may run on, as its affinity mask says: --jobs'
// default. The mask covers one processor group; where it names none, or
// cannot be had, the processors online in every group.
[[maybe_unused]] long usableProcessors() {
    DWORD_PTR process = 0, system = 0;
    long usable = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (; process != 0; process &= process - 1) ++usable;
    }
    return usable > 0 ? usable : static_cast<long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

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

// A worker is started by the module's own path (startWorkerProcess).
[[maybe_unused]] void findSelf(char (&self)[kLongestPath + 1], const char* programName) {
    std::snprintf(self, sizeof self, "%s", programName);
}

// ---------------------------------------------------------------------------
// Folders.

// The kind of an entry from its attributes: a reparse point (a symbolic
// link, a junction) is neither file nor folder, and is not followed.
EntryKind kindOf(const DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::folder
                                                            : EntryKind::file;
}

// Each entry that the pattern `pattern` finds but "." and "..", to
// `take(name, kind)`, its name in UTF-8, in the order of the listing.
// Returns nullptr, or the reason the listing could not be made whole; none
// found is no failure.
template <typename Take>
const char* listPattern(const wchar_t* pattern, Take&& take) {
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
        take(static_cast<const char*>(name), kindOf(found.dwFileAttributes));
    } while (FindNextFileW(listing, &found) || (error = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(listing);
    return error == ERROR_NO_MORE_FILES ? nullptr : systemReason(error);
}

// Each entry of the folder at `path` but "." and "..", to `take(name,
// kind)`, as listPattern gives them.
template <typename Take>
const char* listFolder(const char* path, Take&& take) {
    static wchar_t pattern[kLongestWideName + 2];
    if (!toUtf16(path, pattern, kLongestWideName)) return systemReason(ERROR_FILENAME_EXCED_RANGE);
    const std::size_t length = std::wcslen(pattern);
    const bool endsInSeparator = length != 0 && (pattern[length - 1] == L'/' || pattern[length - 1] == L'\\');
    std::wcscpy(pattern + length, endsInSeparator ? L"*" : L"\\*");
    return listPattern(pattern, take);
}

[[maybe_unused]] bool isSeparator(const char byte) { return byte == '\\' || byte == '/'; }

// The separator that joins a folder named and the entries below it: the
// one the folder was written with, "\\" unless its last is "/".
[[maybe_unused]] char separatorOf(const char* folder) {
    const char* last = std::strrchr(folder, '/');
    const char* backslash = std::strrchr(folder, '\\');
    return last != nullptr && (backslash == nullptr || backslash < last) ? '/' : '\\';
}

// A Windows program expands its own wildcards: an operand that holds "*"
// or "?" is a pattern for the names of one folder.
[[maybe_unused]] bool isPattern(const char* operand) { return std::strpbrk(operand, "*?") != nullptr; }

// The length of the folder a pattern names, as written: up to its last
// separator, or its drive's colon ("D:*.MP4").
[[maybe_unused]] std::size_t patternFolderLength(const char* pattern) {
    std::size_t length = 0;
    for (std::size_t i = 0; pattern[i] != '\0'; ++i) {
        if (isSeparator(pattern[i]) || (i == 1 && pattern[i] == ':')) length = i + 1;
    }
    return length;
}

// The entries a pattern finds, to `take(name, kind)`.
template <typename Take>
const char* listMatches(const char* pattern, Take&& take) {
    static wchar_t wide[kLongestWideName + 1];
    if (!toUtf16(pattern, wide, kLongestWideName)) return systemReason(ERROR_FILENAME_EXCED_RANGE);
    return listPattern(wide, take);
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
    kind = kindOf(attributes);
    return nullptr;
}

// Whether `path` is a folder, or a link to one.
[[maybe_unused]] bool isFolder(const char* path) {
    const DWORD attributes = attributesAt(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens the entry at `path`, which a folder listed as a regular file, for
// openMovie. The entry may have been replaced since the listing, by a link
// or a junction: the open follows no reparse point, and the file must still
// be a regular one on a disk. Returns false, with nothing left open, where
// it is no longer one, so that it is skipped as the listing would have
// skipped it; true otherwise, `file` being INVALID_HANDLE_VALUE with the
// error set where it cannot be opened.
[[maybe_unused]] bool openFolderEntry(const char* path, OpenedMovie& file) {
    file = INVALID_HANDLE_VALUE;
    const wchar_t* name = wideNameOf(path);
    if (name == nullptr) return true;
    file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    FILE_BASIC_INFO basic{};
    const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                         GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                         (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (regular) return true;
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    return false;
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

// Whether the list is standard input: Windows names it "-" alone.
[[maybe_unused]] bool listIsStandardInput(const ListInput& input) { return input.standardInput; }

// ---------------------------------------------------------------------------
// Worker processes: this same binary, started with CreateProcessW, its
// paths fed over a pipe whose handle it is given on its command line, its
// reports read from its standard output.

// The argument that names the handle a worker reads its paths from.
constexpr char kPathsHandleOption[] = "--paths-handle=";

// The handle a worker reads its paths from, found on the command line as
// Windows has it, or INVALID_HANDLE_VALUE.
HANDLE workerPaths() {
    static HANDLE paths = INVALID_HANDLE_VALUE;
    if (paths == INVALID_HANDLE_VALUE) {
        int count = 0;
        wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
        static char argument[64];
        for (int i = 0; arguments != nullptr && i < count; ++i) {
            if (std::wcslen(arguments[i]) >= sizeof argument / 3) continue;
            argument[toUtf8(arguments[i], argument)] = '\0';
            if (std::strncmp(argument, kPathsHandleOption, sizeof kPathsHandleOption - 1) == 0) {
                paths = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(
                    std::strtoull(argument + sizeof kPathsHandleOption - 1, nullptr, 10)));
            }
        }
        if (arguments != nullptr) LocalFree(arguments);
    }
    return paths;
}

// Whether this process was started by check mode as a worker: check mode
// gives it a pipe, and names its handle. A user who types --check-worker
// gives it none.
[[maybe_unused]] bool startedAsWorker() {
    const HANDLE paths = workerPaths();
    return paths != INVALID_HANDLE_VALUE && GetFileType(paths) == FILE_TYPE_PIPE;
}

// A worker reads its paths: their bytes' count, 0 at the end, or -1.
[[maybe_unused]] long readWorkerPaths(char* into, const std::size_t room) {
    const HANDLE paths = workerPaths();
    if (paths == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    if (ReadFile(paths, into, static_cast<DWORD>(room), &got, nullptr)) return static_cast<long>(got);
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

struct WorkerProcess {
    long pid;
    HANDLE process;
    HANDLE paths;    // write end
    HANDLE reports;  // read end
};

// Starts this binary as a worker, given `option` (--classic, --strict or
// nullptr) after --check-worker; false where none can be started. Only the
// pipes' ends for the worker are inherited, and standard input and error
// are the run's own.
[[maybe_unused]] bool startWorkerProcess(const char*, char* option, WorkerProcess& worker) {
    static wchar_t self[kLongestWideName];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, kLongestWideName);
    if (selfLength == 0 || selfLength >= kLongestWideName) return false;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE pathsRead = nullptr, pathsWrite = nullptr, reportsRead = nullptr, reportsWrite = nullptr;
    if (!CreatePipe(&pathsRead, &pathsWrite, &inherited, 0)) return false;
    if (!CreatePipe(&reportsRead, &reportsWrite, &inherited, 0)) {
        CloseHandle(pathsRead);
        CloseHandle(pathsWrite);
        return false;
    }
    SetHandleInformation(pathsWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reportsRead, HANDLE_FLAG_INHERIT, 0);
    // The command line, ASCII throughout: the words and the handle's number.
    char ascii[128];
    std::snprintf(ascii, sizeof ascii, "atomtrace --check-worker %s%llu%s%s", kPathsHandleOption,
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pathsRead)),
                  option != nullptr ? " " : "", option != nullptr ? option : "");
    static wchar_t commandLine[sizeof ascii];
    for (std::size_t i = 0; i < sizeof ascii; ++i) commandLine[i] = static_cast<wchar_t>(ascii[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = reportsWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    const BOOL created =
        CreateProcessW(self, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
    CloseHandle(pathsRead);
    CloseHandle(reportsWrite);
    if (!created) {
        CloseHandle(pathsWrite);
        CloseHandle(reportsRead);
        return false;
    }
    CloseHandle(started.hThread);
    worker = {static_cast<long>(started.dwProcessId), started.hProcess, pathsWrite, reportsRead};
    return true;
}

[[maybe_unused]] bool sendToWorker(const WorkerProcess& worker, const char* bytes, std::size_t length) {
    while (length != 0) {
        DWORD written = 0;
        if (!WriteFile(worker.paths, bytes, static_cast<DWORD>(length), &written, nullptr)) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

// Reads what the worker has sent: the bytes' count, 0 when it has ended,
// or -1.
[[maybe_unused]] long readFromWorker(const WorkerProcess& worker, char* into, const std::size_t room) {
    DWORD got = 0;
    if (ReadFile(worker.reports, into, static_cast<DWORD>(room), &got, nullptr)) return static_cast<long>(got);
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

struct WorkerEnd {
    bool exited;
    bool signalled;
    int number;
};

// Closes the pipe of the worker's paths: it ends once it has walked those
// sent, and endWorkerProcess waits for that.
[[maybe_unused]] void closeWorkerPaths(WorkerProcess& worker) {
    if (worker.paths != nullptr) CloseHandle(worker.paths);
    worker.paths = nullptr;
}

// Closes the worker's pipes and waits for it to end.
[[maybe_unused]] WorkerEnd endWorkerProcess(WorkerProcess& worker) {
    closeWorkerPaths(worker);
    CloseHandle(worker.reports);
    WaitForSingleObject(worker.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(worker.process, &code);
    CloseHandle(worker.process);
    worker.pid = -1;
    return {true, false, static_cast<int>(code)};
}

// What the wait for reports watches of one worker: its pipe, and whether
// it holds bytes or has ended.
struct WorkerWait {
    HANDLE reports;
    bool ready;
};

[[maybe_unused]] WorkerWait waitFor(const WorkerProcess& worker) { return {worker.reports, false}; }

// An anonymous pipe cannot be waited on: each is looked at, a millisecond
// apart, until one holds bytes or has ended, or `timeout` milliseconds (-1:
// no end) have passed.
[[maybe_unused]] bool awaitWorkers(WorkerWait* waits, const std::size_t count, const int timeout) {
    for (int waited = 0;; ++waited) {
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            DWORD available = 0;
            waits[i].ready = !PeekNamedPipe(waits[i].reports, nullptr, 0, nullptr, &available, nullptr) || available != 0;
            any = any || waits[i].ready;
        }
        if (any || (timeout >= 0 && waited >= timeout)) return true;
        Sleep(1);
    }
}

[[maybe_unused]] bool workerReady(const WorkerWait& wait) { return wait.ready; }

// The wait for the list of --files0-from to hold bytes, beside the workers'.
// A list that is no pipe is taken as ready: a file always is.
[[maybe_unused]] WorkerWait waitForList(const ListInput& input) { return {input.handle, false}; }

// ---------------------------------------------------------------------------
// The console.

// The bytes that erase the progress line while it is shown, else none: a
// Ctrl-C or Ctrl-Break erases it before the run ends. The handler runs on a
// thread of its own, and then lets the run end as it would.
const char* volatile progressEraser = nullptr;
volatile DWORD progressEraserLength = 0;

BOOL WINAPI eraseProgressOnInterrupt(DWORD) {
    const char* eraser = progressEraser;
    if (eraser != nullptr) {
        DWORD written = 0;
        WriteFile(standardHandle(2), eraser, progressEraserLength, &written, nullptr);
    }
    return FALSE;
}

[[maybe_unused]] void setProgressEraser(const char* eraser, const std::size_t length) {
    static bool handled = false;
    if (!handled) handled = SetConsoleCtrlHandler(eraseProgressOnInterrupt, TRUE) != 0;
    progressEraserLength = static_cast<DWORD>(length);
    progressEraser = eraser;
}

}  // namespace
