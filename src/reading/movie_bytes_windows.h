// SPDX-License-Identifier: MIT
// The bytes of the movie on Windows: how atomtrace gets them, and how it
// makes sure the file still holds them when a verdict is given; and the
// command line's names as UTF-16, by which files are opened. It has the same
// functions as the POSIX layer beside it (movie_bytes.h).
//
// A regular file is walked in place through a read-only view of it; nothing
// is copied. A pipe, a console, or a file that cannot be mapped or says it
// is empty, is read to its end with ReadFile into memory reserved once and
// committed as it fills.
//
// The file is opened with sharing for reading, writing and deletion, so that
// a recording still being written can be traced. Its size and times are
// taken at open and once more before any verdict; a file that shrank or
// changed gets the line saying so in place of the verdict. Windows refuses
// to cut a file short while a view of it is mapped, so a mapped file rarely
// shrinks, but its bytes may still change. A page of the view that the
// medium cannot deliver (a network share gone, a card pulled out) raises an
// in-page error, which ends the run as a read error does, every finished
// line kept.
#pragma once

#include "../trace/write_windows.h"
#include "file_failure.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
// windows.h comes with the trace's writes, with the macros set that keep it
// lean and free of min and max.
#include <shellapi.h>

namespace {

// ---------------------------------------------------------------------------
// The command line, as UTF-16.

// The arguments as Windows has them, and the same in UTF-8 for the walk's
// messages. A name is opened by its UTF-16 form, so that one whose UTF-16 is
// not valid (an unpaired surrogate) opens all the same; its UTF-8 form then
// holds that surrogate's three bytes, which are no valid UTF-8.
struct CommandLineNames {
    wchar_t** wide = nullptr;
    char** utf8 = nullptr;
    int count = 0;
};
CommandLineNames commandLineNames;

// The UTF-8 form of one UTF-16 argument at `out` (when not null); returns its
// length in bytes, without the terminating zero.
std::size_t toUtf8(const wchar_t* wide, char* out) {
    std::size_t length = 0;
    const auto put = [&](const unsigned int byte) {
        if (out != nullptr) out[length] = static_cast<char>(byte);
        ++length;
    };
    for (; *wide != 0; ++wide) {
        unsigned int code = static_cast<unsigned int>(*wide);
        if (code >= 0xd800 && code < 0xdc00 && wide[1] >= 0xdc00 && wide[1] < 0xe000) {
            code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<unsigned int>(wide[1]) - 0xdc00);
            ++wide;
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xc0 | code >> 6);
            put(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            put(0xe0 | code >> 12);
            put(0x80 | (code >> 6 & 0x3f));
            put(0x80 | (code & 0x3f));
        } else {
            put(0xf0 | code >> 18);
            put(0x80 | (code >> 12 & 0x3f));
            put(0x80 | (code >> 6 & 0x3f));
            put(0x80 | (code & 0x3f));
        }
    }
    return length;
}

// Replaces argv, which the C runtime made in the system's code page, with
// the command line's own arguments in UTF-8. Should Windows not give them,
// argv stays as it is. The names keep a list of the UTF-8 arguments of
// their own, in the order of the wide ones: the command line's reader
// gathers the operands at the front of argv.
[[maybe_unused]] void startProcess(int& argc, char**& argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count < 0) return;
    const std::size_t pointerCount = static_cast<std::size_t>(count) + 1;
    std::size_t bytes = 2 * pointerCount * sizeof(char*);
    for (int i = 0; i < count; ++i) bytes += toUtf8(wide[i], nullptr) + 1;
    void* room = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (room == nullptr) return;
    auto** pointers = static_cast<char**>(room);
    char** const names = pointers + pointerCount;
    char* text = reinterpret_cast<char*>(names + pointerCount);
    for (int i = 0; i < count; ++i) {
        pointers[i] = names[i] = text;
        text += toUtf8(wide[i], text);
        *text++ = '\0';
    }
    pointers[count] = names[count] = nullptr;
    commandLineNames = {wide, names, count};
    argc = count;
    argv = pointers;
}

// The longest name Windows opens, in UTF-16 units with its terminating zero.
constexpr std::size_t kLongestWideName = 32768;

// The UTF-16 form of a name in UTF-8 at `name`, into `wide` of `room`
// units; false when it does not fit. It undoes toUtf8: the three bytes of
// an unpaired surrogate become that surrogate again, so that a name found
// in a folder opens by the same UTF-16 it was listed with. A byte that
// starts no sequence becomes U+FFFD, which no name of that folder holds.
bool toUtf16(const char* name, wchar_t* wide, const std::size_t room) {
    std::size_t length = 0;
    const auto put = [&](const unsigned int unit) {
        if (length + 1 < room) wide[length] = static_cast<wchar_t>(unit);
        ++length;
    };
    for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0;) {
        const unsigned char lead = *at;
        const std::size_t more = lead >= 0xf0 && lead < 0xf8 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
        unsigned int code = more == 3 ? lead & 0x07u : more == 2 ? lead & 0x0fu : lead & 0x1fu;
        std::size_t taken = 1;
        while (taken <= more && continuesCharacter(at[taken])) code = code << 6 | (at[taken++] & 0x3fu);
        if (lead < 0x80) {
            code = lead;
        } else if ((lead >= 0x80 && lead < 0xc0) || lead >= 0xf8 || taken <= more) {
            code = 0xfffd;
            taken = 1;
        }
        at += taken;
        if (code >= 0x10000) {
            put(0xd800 + ((code - 0x10000) >> 10));
            put(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            put(code);
        }
    }
    if (length + 1 > room) return false;
    wide[length] = 0;
    return true;
}

// The UTF-16 name behind a path in UTF-8: an argument's own, or, for a path
// made from a folder's listing or read from a list, its conversion, kept
// until the next; nullptr when it is too long for Windows.
const wchar_t* wideNameOf(const char* path) {
    for (int i = 0; i < commandLineNames.count; ++i) {
        if (commandLineNames.utf8[i] == path) return commandLineNames.wide[i];
    }
    static wchar_t converted[kLongestWideName];
    if (toUtf16(path, converted, kLongestWideName)) return converted;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Why a read failed.

// The reading layer's state: what it holds of the process for the movie,
// what the movie's file looked like when it was opened, and where a failure
// of the file goes. releaseMovie gives it back and sets it afresh.
struct MovieReading {
    // Where the failure of the file goes: given by the caller of openMovie.
    FileFailureSink fileFailed = nullptr;
    // The length walked, once it is known, for check mode's report.
    std::uint64_t knownSize = kSizeUnknown;
    // What the file looked like when it was opened. The handler for in-page
    // errors reads these too; they are written before it is installed.
    HANDLE watchedFile = INVALID_HANDLE_VALUE;
    const char* watchedPath = nullptr;
    std::uint64_t sizeAtOpen = 0;
    LARGE_INTEGER modifiedAtOpen{};
    LARGE_INTEGER changedAtOpen{};
    const unsigned char* mappedView = nullptr;
    std::uint64_t mappedViewLength = 0;
    // What the movie holds of the process: its handle (not standard
    // input's), and a stream's reserved memory. The trace mode keeps them to
    // its end; check mode gives them back after each file (releaseMovie).
    HANDLE movieFile = INVALID_HANDLE_VALUE;
    void* streamRoom = nullptr;
};
MovieReading reading;
// The handler of in-page errors, installed once for the process.
bool pageFaultsHandled = false;

}  // namespace

#include "file_messages.h"

namespace {

// The system's words for `error`, in UTF-8 and without the full stop and line
// break that end them; kept in a static buffer.
const char* systemReason(const DWORD error) {
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_COMMITMENT_LIMIT) {
        return kNoMemoryText;
    }
    static char reason[512];
    wchar_t wide[256];
    const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                       wide, sizeof wide / sizeof wide[0], nullptr);
    int length = units == 0 ? 0
                            : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), reason,
                                                  static_cast<int>(sizeof reason - 1), nullptr, nullptr);
    if (length <= 0) {
        std::snprintf(reason, sizeof reason, "Windows error %lu", static_cast<unsigned long>(error));
        return reason;
    }
    while (length > 0 && (reason[length - 1] == '\n' || reason[length - 1] == '\r' || reason[length - 1] == ' ' ||
                          reason[length - 1] == '.')) {
        --length;
    }
    reason[length] = '\0';
    return reason;
}

[[noreturn]] void failToRead(const char* path, const DWORD error) { failToRead(path, systemReason(error)); }

// ---------------------------------------------------------------------------
// A regular file, watched from its open to the verdict.

// The file's size and its last write and change times, as its file system
// has them now; false when it cannot say.
bool takeStatus(const HANDLE file, std::uint64_t& size, LARGE_INTEGER& modified, LARGE_INTEGER& changed) {
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    modified = basic.LastWriteTime;
    changed = basic.ChangeTime;
    return true;
}

// Compares the file with what it was at open: a smaller size is a shrink;
// another size, last write time or change time is a change.
FileNow fileNow() {
    std::uint64_t size = 0;
    LARGE_INTEGER modified{};
    LARGE_INTEGER changed{};
    if (!takeStatus(reading.watchedFile, size, modified, changed)) return FileNow::unknown;
    if (size < reading.sizeAtOpen) return FileNow::shrank;
    if (size != reading.sizeAtOpen || modified.QuadPart != reading.modifiedAtOpen.QuadPart || changed.QuadPart != reading.changedAtOpen.QuadPart) {
        return FileNow::changed;
    }
    return FileNow::asOpened;
}

// Ends the run in place of a verdict when the regular file is no longer the
// one that was opened, whether it was mapped or read. Nothing is checked for
// a pipe or a console: its bytes are atomtrace's own copy.
void confirmMovieUnchanged() {
    if (reading.watchedPath == nullptr) return;
    confirmAsOpened(fileNow(), reading.watchedPath, [] { return systemReason(GetLastError()); });
}

// A page of the view that cannot be had, an in-page error, fails the file as
// one that cannot be read, named by the cause that the file's status shows
// and handed to the reading's sink: in a trace, every line already whole,
// then that one line, and status 1. Wine raises an access
// violation instead, for a page its host cannot read or one past the end of
// a file that its host cut short: inside the view, that is taken the same
// way. Any fault elsewhere is atomtrace's own, and goes on to the next
// handler.
[[noreturn]] void failAfterPageFault() {
    failIfChanged(fileNow(), reading.watchedPath);
    failToRead(reading.watchedPath, kIoErrorText);
}

LONG WINAPI onPageFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if ((record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR && record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
        record.NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
    const auto view = reinterpret_cast<std::uintptr_t>(reading.mappedView);
    if (address < view || address - view >= reading.mappedViewLength) return EXCEPTION_CONTINUE_SEARCH;
    // The file's sink may end the run or jump back to check mode's loop,
    // which goes on with the next file. A jump out of the handler itself
    // would leave Windows' dispatch of the exception half done, so the
    // thread resumes instead in failAfterPageFault, on the stack below the
    // fault, and that hands the failure to the sink as any failure does.
    CONTEXT& context = *exception->ContextRecord;
#if defined(__x86_64__)
    context.Rsp = ((context.Rsp - 1024) & ~DWORD64{15}) - 8;  // as a call leaves it
    context.Rip = reinterpret_cast<DWORD64>(&failAfterPageFault);
#elif defined(__aarch64__)
    context.Sp = (context.Sp - 1024) & ~DWORD64{15};
    context.Lr = context.Pc;
    context.Pc = reinterpret_cast<DWORD64>(&failAfterPageFault);
#else
#error "check mode's return from an in-page error knows x86_64 and aarch64"
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

void watchFile(const HANDLE file, const std::uint64_t size, const LARGE_INTEGER modified, const LARGE_INTEGER changed,
               const char* path) {
    reading.watchedFile = file;
    reading.sizeAtOpen = size;
    reading.modifiedAtOpen = modified;
    reading.changedAtOpen = changed;
    reading.watchedPath = path;
}

// A read-only view of `length` bytes (at least one) of the file from
// `offset`, a multiple of the allocation granularity, or nullptr with the
// error set. A fault in its pages ends the run.
const unsigned char* mapFile(const HANDLE file, const std::uint64_t offset, const std::uint64_t length) {
    if (length > SIZE_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                                     static_cast<DWORD>(offset), static_cast<SIZE_T>(length));
    const DWORD error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping alive
    if (view == nullptr) {
        SetLastError(error);
        return nullptr;
    }
    reading.mappedView = static_cast<const unsigned char*>(view);
    reading.mappedViewLength = length;
    // Once: check mode maps file after file.
    if (!pageFaultsHandled) pageFaultsHandled = AddVectoredExceptionHandler(1, onPageFault) != nullptr;
    return reading.mappedView;
}

// ---------------------------------------------------------------------------
// A stream, read to its end.

// Memory for a stream is reserved once, as much as the largest stream that
// is walked and a step more, and committed a step at a time as it fills; so
// a short stream costs a page or two, and the bytes never move. The pages
// past the bytes stay reserved only, and a read of them faults.
constexpr std::size_t kStreamStep = std::size_t{1} << 20;

MovieBytes readStream(const HANDLE input, const char* path) {
    const auto reserved = static_cast<std::size_t>(kFirstSizeTooLarge + kStreamStep);
    auto* bytes = static_cast<unsigned char*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
    if (bytes == nullptr) failToRead(path, GetLastError());
    reading.streamRoom = bytes;
    std::size_t committed = 0;
    std::size_t filled = 0;
    for (;;) {
        if (filled == kFirstSizeTooLarge) {
            confirmMovieUnchanged();
            failTooLarge(path, "at least ", kFirstSizeTooLarge);
        }
        if (filled == committed) {
            if (VirtualAlloc(bytes + committed, kStreamStep, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
                failToRead(path, GetLastError());
            }
            committed += kStreamStep;
        }
        const auto room = static_cast<DWORD>(std::min<std::uint64_t>(committed, kFirstSizeTooLarge) - filled);
        DWORD got = 0;
        if (!ReadFile(input, bytes + filled, room, &got, nullptr)) {
            const DWORD error = GetLastError();
            // The writer of a pipe has closed its end: the stream is whole.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            failToRead(path, error);
        }
        if (got == 0) break;
        filled += got;
    }
    // From here on the bytes are read-only, like a mapped file's, and the
    // pages committed past them are given back.
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t filledPages = (filled + page - 1) / page * page;
    DWORD previous = 0;
    if (filledPages != 0) VirtualProtect(bytes, filledPages, PAGE_READONLY, &previous);
    if (committed > filledPages) VirtualFree(bytes + filledPages, committed - filledPages, MEM_DECOMMIT);
    return {bytes, filled};
}

// ---------------------------------------------------------------------------

// Moves the file pointer of `file` to `offset` from the start, or, for
// a negative one, reads where it stands; false when the handle has none.
bool filePointer(const HANDLE file, std::int64_t& offset) {
    LARGE_INTEGER distance{};
    LARGE_INTEGER now{};
    distance.QuadPart = offset < 0 ? 0 : offset;
    if (!SetFilePointerEx(file, distance, &now, offset < 0 ? FILE_CURRENT : FILE_BEGIN)) return false;
    offset = now.QuadPart;
    return true;
}

// What a movie is opened as, by its path or by the caller: a handle, or
// INVALID_HANDLE_VALUE (or nullptr, a missing standard input) with the error
// set where it could not be opened.
using OpenedMovie = HANDLE;

// The movie's handle. "-" is standard input; any other argument is the name
// of a file, opened by its UTF-16 form.
OpenedMovie openHandle(const char* path) {
    if (std::strcmp(path, "-") == 0) return GetStdHandle(STD_INPUT_HANDLE);
    const wchar_t* name = wideNameOf(path);
    if (name == nullptr) return INVALID_HANDLE_VALUE;
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, which is then
    // refused in the same words as on other systems.
    return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the movie at `path`, writes the size line, and returns its bytes.
// "-" is standard input, read as bytes, whatever the console's mode: a file
// there is walked from where its pointer stands, and the pointer is left
// there; a file is walked from its first byte. A movie of 4 GiB or more is
// refused unless `anySize` (modern mode, whose counts are 64-bit). `file` is
// the handle opened for `path`.
MovieBytes openMovie(const char* path, const bool anySize, const OpenedMovie file, const FileFailureSink fileFailed) {
    reading.fileFailed = fileFailed;
    const bool standardInput = std::strcmp(path, "-") == 0;
    if (file == nullptr || file == INVALID_HANDLE_VALUE) failToOpen(path, systemReason(GetLastError()));
    if (!standardInput) reading.movieFile = file;

    const DWORD type = GetFileType(file);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) failToOpen(path, systemReason(GetLastError()));
    std::int64_t start = 0;  // where a regular file is walked from
    const bool isFile = type == FILE_TYPE_DISK;
    if (isFile) {
        FILE_STANDARD_INFO standard{};
        if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
            failToRead(path, GetLastError());
        }
        if (standard.Directory) failToRead(path, kDirectoryText);
        std::uint64_t size = 0;
        LARGE_INTEGER modified{};
        LARGE_INTEGER changed{};
        if (!takeStatus(file, size, modified, changed)) failToRead(path, GetLastError());
        start = -1;
        if (standardInput && !filePointer(file, start)) failToRead(path, GetLastError());
        if (!standardInput) start = 0;
        const std::uint64_t length = static_cast<std::uint64_t>(start) < size ? size - static_cast<std::uint64_t>(start) : 0;
        reading.knownSize = length;
        if (!anySize && length >= kFirstSizeTooLarge) {
            confirmMovieUnchanged();
            failTooLarge(path, "", length);
        }
        watchFile(file, size, modified, changed, path);
        // A file that says it is empty is read rather than mapped, as it is
        // elsewhere; an empty one reads as no bytes.
        if (length != 0) {
            // A view starts at a multiple of the allocation granularity: the
            // one at or below the start.
            SYSTEM_INFO system{};
            GetSystemInfo(&system);
            const std::uint64_t granularity = system.dwAllocationGranularity;
            const std::uint64_t viewStart = static_cast<std::uint64_t>(start) / granularity * granularity;
            const std::uint64_t skipped = static_cast<std::uint64_t>(start) - viewStart;
            if (const unsigned char* view = mapFile(file, viewStart, skipped + length)) {
                printSizeLine(length);
                return {view + skipped, length};
            }
            // A file larger than the address space left has its size, but
            // cannot be walked.
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_COMMITMENT_LIMIT) {
                printSizeLine(length);
                failToRead(path, kNoMemoryText);
            }
        }
        // Any other refusal comes from the file system: the file is read
        // instead, from the start.
        std::int64_t from = start;
        filePointer(file, from);
    }
    const MovieBytes movie = readStream(file, path);
    reading.knownSize = movie.size;
    if (isFile) filePointer(file, start);  // "-"'s pointer is left where it stood
    printSizeLine(movie.size);
    return movie;
}

MovieBytes openMovie(const char* path, const bool anySize, const FileFailureSink fileFailed) {
    return openMovie(path, anySize, openHandle(path), fileFailed);
}

// Gives back what the movie held: its view or its stream's memory, and its
// handle (standard input stays open), and forgets the watched file, so that
// check mode starts the next file afresh.
// Windows maps every file, in check mode too.
[[maybe_unused]] void readSmallFiles() {}

[[maybe_unused]] void releaseMovie() {
    if (reading.mappedView != nullptr) UnmapViewOfFile(reading.mappedView);
    if (reading.streamRoom != nullptr) VirtualFree(reading.streamRoom, 0, MEM_RELEASE);
    if (reading.movieFile != INVALID_HANDLE_VALUE) CloseHandle(reading.movieFile);
    reading = MovieReading();
}

}  // namespace
