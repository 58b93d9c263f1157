// SPDX-License-Identifier: MIT
// What check mode checks: the files named, the movies and photos in the
// folders named and below them, and the paths of a --files0-from list.
#pragma once

#include "workers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The extensions of the files checked in a folder, compared in any case:
// those that the formats' own documents and the registered brands give to
// files of boxes. A file named on the command line is checked whatever its
// name. ".jxl" is left out: most JPEG XL files are bare codestreams, not
// boxes; so are ".j2k", ".j2c" and ".jhc".
constexpr const char* kCheckedExtensions[] = {
    // QuickTime, and the MP4 family with the names Apple and Adobe give it
    "mov", "qt", "mp4", "m4v", "m4a", "m4b", "m4p", "m4r", "mp4v", "f4v", "f4a", "f4p", "f4b",
    // 3GPP and 3GPP2
    "3gp", "3g2",
    // fragments: DASH and CMAF segments, Smooth Streaming
    "m4s", "m4i", "dash", "cmfv", "cmfa", "cmft", "cmfm", "ismv", "isma", "ismt",
    // MPEG-21
    "m21", "mp21",
    // JPEG 2000: images, Motion JPEG 2000, High Throughput
    "jp2", "jpx", "jpf", "jpm", "jph", "mj2", "mjp2",
    // HEIF and AVIF, their image sequences, and JPEG 2000 in HEIF
    "heic", "heics", "heif", "heifs", "hif", "avci", "avcs", "avif", "avifs", "hej2",
    // cameras: Canon raw photos and movies, Sony, Insta360, GoPro
    "cr3", "crm", "mqv", "insv", "lrv"};

bool hasCheckedExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    return std::any_of(std::begin(kCheckedExtensions), std::end(kCheckedExtensions),
                       [dot](const char* known) { return strcasecmp(known, dot + 1) == 0; });
}

bool isAppleDouble(const char* name) { return name[0] == '.' && name[1] == '_'; }

// An entry of a folder that is not checked, and why: the summary counts
// it, and --verbose gives it a line in its place.
void skipEntry(CheckRun& run, const char* path, const char* reason) {
    if (!run.options->verbose) {
        ++run.skipped;
        return;
    }
    FoundFile& file = nextSlot(run);
    ++run.skipLines;
    resize(file.path, 0);
    append(file.path, path);
    file.inFolder = true;
    takeSkipped(file, reason);
    writeDoneLines(run);
}

// The names a listing gives, with their kinds, sorted in byte order.
struct SortedNames {
    Buffer names;   // each entry: its kind's byte, its name and a NUL
    Buffer starts;  // where each starts
    std::size_t count;

    const char* name(const std::size_t i) const { return names.data + first()[i] + 1; }
    EntryKind kind(const std::size_t i) const { return static_cast<EntryKind>(names.data[first()[i]]); }
    std::size_t* first() const { return reinterpret_cast<std::size_t*>(starts.data); }
};

// Lists with `list(take)` into `sorted`; nullptr, or the reason the listing
// failed, and then no names.
template <typename List>
const char* listSorted(SortedNames& sorted, List&& list) {
    const char* failed = list([&sorted](const char* name, const EntryKind kind) {
        const std::size_t start = sorted.names.size;
        append(sorted.starts, reinterpret_cast<const char*>(&start), sizeof start);
        const char type = static_cast<char>(kind);
        append(sorted.names, &type, 1);
        append(sorted.names, name, std::strlen(name) + 1);
    });
    sorted.count = failed != nullptr ? 0 : sorted.starts.size / sizeof(std::size_t);
    // strcmp compares as unsigned bytes: byte order.
    std::sort(sorted.first(), sorted.first() + sorted.count, [&sorted](const std::size_t a, const std::size_t b) {
        return std::strcmp(sorted.names.data + a + 1, sorted.names.data + b + 1) < 0;
    });
    return failed;
}

void freeNames(SortedNames& sorted) {
    freeBuffer(sorted.names);
    freeBuffer(sorted.starts);
}

// A folder, its path in `path`: its entries in byte order of their names,
// each folder below walked in its place, joined to it by `separator`. Only
// regular files with a checked extension are checked; a symbolic link is
// not followed. Every other entry is skipped, an AppleDouble file too. An
// entry whose kind the listing does not give is looked at. `path` is as it
// was on return.
void checkFolder(CheckRun& run, Buffer& path, const char separator) {
    SortedNames entries{};
    const char* folder = path.data;
    if (const char* unlisted = listSorted(entries, [folder](auto&& take) { return listFolder(folder, take); })) {
        reportUnreadable(run, path.data, unlisted);
    }
    const std::size_t folderLength = path.size;
    const bool endsInSeparator = folderLength != 0 && isSeparator(path.data[folderLength - 1]);
    for (std::size_t i = 0; i < entries.count; ++i) {
        const char* name = entries.name(i);
        EntryKind kind = entries.kind(i);
        resize(path, folderLength);
        if (!endsInSeparator) append(path, &separator, 1);
        append(path, name);
        if (kind == EntryKind::unknown) {
            if (const char* reason = entryKindAt(path.data, kind)) {
                reportUnreadable(run, path.data, reason);
                continue;
            }
        }
        if (isAppleDouble(name)) {
            skipEntry(run, path.data, kAppleDouble);
        } else if (kind == EntryKind::folder) {
            checkFolder(run, path, separator);
        } else if (kind == EntryKind::file && hasCheckedExtension(name)) {
            checkFile(run, path.data, true);
        } else {
            skipEntry(run, path.data,
                      kind == EntryKind::file   ? kNotNamedAsAMovie
                      : kind == EntryKind::link ? kLinkInAFolder
                                                : kNotARegularFile);
        }
    }
    resize(path, folderLength);
    freeNames(entries);
}

constexpr char kStandardInputTaken[] = "standard input is already read";
constexpr char kNoFileInFolder[] = "no movie or photo in this folder";

// A PATH: "-" is standard input, which only one "-" can read, and none while
// the list of files is read from it; a folder is walked, and one that gives
// no file to check has a line saying so; anything else, a symbolic link
// followed, is checked.
void checkOperand(CheckRun& run, const char* path) {
    if (std::strcmp(path, "-") == 0) {
        if (run.standardInputTaken) return reportUnreadable(run, path, kStandardInputTaken);
        run.standardInputTaken = true;
    } else if (isFolder(path)) {
        const std::uint64_t foundBefore = run.found - run.skipLines;
        Buffer folder;
        append(folder, path);
        checkFolder(run, folder, separatorOf(path));
        freeBuffer(folder);
        if (run.found - run.skipLines == foundBefore) reportUnreadable(run, path, kNoFileInFolder);
        return;
    }
    checkFile(run, path);
}

// A PATH of the command line. Where the program expands its own wildcards
// (Windows), an operand that holds "*" or "?" stands for the entries it
// finds in the folder it names, in byte order of their names, each an
// operand of its own; one that finds none is taken as it is.
void checkCommandLineOperand(CheckRun& run, const char* operand) {
    if (!isPattern(operand)) return checkOperand(run, operand);
    SortedNames matches{};
    listSorted(matches, [operand](auto&& take) { return listMatches(operand, take); });
    if (matches.count == 0) checkOperand(run, operand);
    Buffer path;
    for (std::size_t i = 0; i < matches.count; ++i) {
        resize(path, 0);
        append(path, operand, patternFolderLength(operand));
        append(path, matches.name(i));
        checkOperand(run, path.data);
    }
    freeBuffer(path);
    freeNames(matches);
}

// Ends the list of --files0-from with a line on standard error: `lead`, the
// list's path, `rest`.
bool failList(const char* lead, const char* list, const char* rest) {
    Buffer line;
    append(line, lead);
    appendShownPath(line, list);
    append(line, rest);
    append(line, "\n");
    writeWhole(STDERR_FILENO, line.data, line.size);
    freeBuffer(line);
    return false;
}

// Whether the list's first bytes, with no NUL among them, hold a newline:
// a list of lines, as `find` writes without -print0, and no list of names.
constexpr std::size_t kListHead = 1 << 16;

bool holdsLinesOnly(const Buffer& head) {
    return std::memchr(head.data, '\n', std::min<std::size_t>(head.size, kListHead)) != nullptr;
}

// The paths of --files0-from, each ended by a NUL (the last one may end
// with the list), taken as they are read. While the list is quiet, the
// lines of the files already checked go out as their reports come. A list
// whose first 64 KiB hold newlines and no NUL is refused before any name
// of it is checked. A name longer than any path the system takes ends the
// list: a stream with no NUL in it never grows the memory past one such
// name.
bool checkListedPaths(CheckRun& run, const char* list) {
    ListInput input{};
    const char* error = openList(list, input);
    if (error == nullptr && listIsStandardInput(input)) run.standardInputTaken = true;
    constexpr std::size_t kLongestName = kLongestPath - 1;
    bool nameTooLong = false;
    bool sawNul = false;
    bool linesOnly = false;
    Buffer pending;
    while (error == nullptr && !nameTooLong) {
        const WorkerWait listWait = waitForList(input);
        bool listReady = false;
        while (filesInWindow(run) != 0 && !(listReady = collectReports(run, &listWait))) {
        }
        // The list is quiet: the progress line shows the files done until it
        // speaks again.
        if (!listReady) drawProgress(run, true);
        reserve(pending, pending.size + (1 << 16));
        const long got = readList(input, pending.data + pending.size, 1 << 16, error);
        if (got <= 0) break;
        resize(pending, pending.size + static_cast<std::size_t>(got));
        if (!sawNul) {
            sawNul = std::memchr(pending.data, '\0', pending.size) != nullptr;
            if (!sawNul && pending.size < kListHead) continue;  // its first 64 KiB decide
            linesOnly = !sawNul && holdsLinesOnly(pending);
            if (linesOnly) break;
        }
        std::size_t start = 0;
        for (const char* end; (end = static_cast<const char*>(
                                   std::memchr(pending.data + start, '\0', pending.size - start))) != nullptr;) {
            const char* path = pending.data + start;
            nameTooLong = static_cast<std::size_t>(end - path) > kLongestName;
            if (nameTooLong) break;
            checkOperand(run, path);
            start = static_cast<std::size_t>(end - pending.data) + 1;
        }
        std::memmove(pending.data, pending.data + start, pending.size - start);
        resize(pending, pending.size - start);
        nameTooLong = nameTooLong || pending.size > kLongestName;
    }
    linesOnly = linesOnly || (error == nullptr && !sawNul && holdsLinesOnly(pending));
    if (error == nullptr && !nameTooLong && !linesOnly && pending.size != 0) checkOperand(run, pending.data);
    freeBuffer(pending);
    closeList(input);
    if (linesOnly) return failList("atomtrace: ", list, " holds no NUL byte but newlines: make it with find -print0");
    if (nameTooLong) {
        char rest[64];
        std::snprintf(rest, sizeof rest, " is longer than %llu bytes", static_cast<unsigned long long>(kLongestName));
        return failList("atomtrace: a name in ", list, rest);
    }
    if (error == nullptr) return true;
    Buffer rest;
    append(rest, "\": ");
    append(rest, error);
    const bool read = failList("atomtrace: cannot read the list of files \"", list, rest.data);
    freeBuffer(rest);
    return read;
}


}  // namespace
