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

// The extensions of the files checked in a folder, compared in any case. A
// file named on the command line is checked whatever its name. ".jxl" is
// left out: most JPEG XL files are bare codestreams, not boxes.
constexpr const char* kCheckedExtensions[] = {
    "mov",  "qt",   "mp4",  "m4v",  "m4a",   "m4b",  "m4p",   "m4r", "3gp", "3g2",  "mj2",  "mjp2", "jp2",
    "jpx",  "jpf",  "jpm",  "heic", "heif",  "hif",  "heics", "avif", "avifs", "cr3", "crm", "m4s",  "cmfv",
    "cmfa", "cmft", "mp4v", "f4v",  "f4a",   "f4p",  "ismv",  "isma", "mqv", "insv", "lrv"};

bool hasCheckedExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    return std::any_of(std::begin(kCheckedExtensions), std::end(kCheckedExtensions),
                       [dot](const char* known) { return strcasecmp(known, dot + 1) == 0; });
}

// Why other entries of a folder are skipped. macOS writes a file's resource
// fork and attributes beside it, on a disk that cannot keep them, as an
// AppleDouble file named "._" and the file's name: "._IMG_0042.MOV" is no
// movie.
constexpr char kNotNamedAsAMovie[] = "not named as a movie or photo";
constexpr char kNotARegularFile[] = "not a regular file";
constexpr char kAppleDouble[] = "a macOS AppleDouble file";

bool isAppleDouble(const char* name) { return name[0] == '.' && name[1] == '_'; }

// An entry of a folder that is not checked, and why. (No listing shows the
// reason yet: the summary counts the entry.)
void skipEntry(CheckRun& run, [[maybe_unused]] const char* reason) { ++run.skipped; }

// A folder, its path in `path`: its entries in byte order of their names,
// each folder below walked in its place. Only regular files with a checked
// extension are checked; a symbolic link is not followed. Every other entry
// is skipped, an AppleDouble file too. An entry whose kind the listing does
// not give is looked at. `path` is as it was on return.
void checkFolder(CheckRun& run, Buffer& path) {
    // Each entry: its kind's byte, its name and a NUL; and where each starts.
    Buffer names, starts;
    const char* unlisted = listFolder(path.data, [&names, &starts](const char* name, const EntryKind kind) {
        const std::size_t start = names.size;
        append(starts, reinterpret_cast<const char*>(&start), sizeof start);
        const char type = static_cast<char>(kind);
        append(names, &type, 1);
        append(names, name, std::strlen(name) + 1);
    });
    auto* const first = reinterpret_cast<std::size_t*>(starts.data);
    const std::size_t count = unlisted != nullptr ? 0 : starts.size / sizeof(std::size_t);
    if (unlisted != nullptr) {
        reportUnreadable(run, path.data, unlisted);
    } else {
        // strcmp compares as unsigned bytes: byte order.
        std::sort(first, first + count, [&names](const std::size_t a, const std::size_t b) {
            return std::strcmp(names.data + a + 1, names.data + b + 1) < 0;
        });
    }
    const std::size_t folderLength = path.size;
    const bool endsInSlash = folderLength != 0 && path.data[folderLength - 1] == '/';
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = names.data + first[i] + 1;
        auto kind = static_cast<EntryKind>(names.data[first[i]]);
        resize(path, folderLength);
        if (!endsInSlash) append(path, "/", 1);
        append(path, name);
        if (kind == EntryKind::unknown) {
            if (const char* reason = entryKindAt(path.data, kind)) {
                reportUnreadable(run, path.data, reason);
                continue;
            }
        }
        if (isAppleDouble(name)) {
            skipEntry(run, kAppleDouble);
        } else if (kind == EntryKind::folder) {
            checkFolder(run, path);
        } else if (kind == EntryKind::file && hasCheckedExtension(name)) {
            checkFile(run, path.data, true);
        } else {
            skipEntry(run, kind == EntryKind::file ? kNotNamedAsAMovie : kNotARegularFile);
        }
    }
    resize(path, folderLength);
    freeBuffer(names);
    freeBuffer(starts);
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
        const std::uint64_t foundBefore = run.found;
        Buffer folder;
        append(folder, path);
        checkFolder(run, folder);
        freeBuffer(folder);
        if (run.found == foundBefore) reportUnreadable(run, path, kNoFileInFolder);
        return;
    }
    checkFile(run, path);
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

// The paths of --files0-from, each ended by a NUL (the last one may end
// with the list), taken as they are read. While the list is quiet, the
// lines of the files already checked go out as their reports come. A name
// longer than any path the system takes ends the list: a stream with no
// NUL in it, such as `yes`, never grows the memory past one such name.
bool checkListedPaths(CheckRun& run, const char* list) {
    ListInput input{};
    const char* error = openList(list, input);
    if (error == nullptr && listIsStandardInput(input)) run.standardInputTaken = true;
    constexpr std::size_t kLongestName = kLongestPath - 1;
    bool nameTooLong = false;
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
    if (error == nullptr && !nameTooLong && pending.size != 0) checkOperand(run, pending.data);
    freeBuffer(pending);
    closeList(input);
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
