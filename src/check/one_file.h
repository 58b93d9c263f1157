// SPDX-License-Identifier: MIT
// Check mode's walk of one file, and its report: the sinks that end a walk
// or a file's reading by jumping back here, the report a worker sends back
// over its pipe, and the worker's loop.
#pragma once

#include "../reading/platform.h"
#include "../trace/trace.h"
#include "../walker/walker.h"
#include "check_mode.h"
#include "platform.h"
#include "top_level.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A report as it crosses the pipe from a worker: this header, then `length`
// bytes of text, the message or the reason. A file `skipped` is a folder's
// entry found to be no regular file when it was opened: the summary counts
// it, and --verbose gives it a line.
struct ReportHeader {
    Outcome outcome;
    bool skipped;
    std::uint64_t size;    // kSizeUnknown when unknown
    std::uint64_t offset;  // of the atom a message names, or kNoAtomNamed
    std::uint32_t length;
    TopLevelOrder order;   // of a sound file's top-level atoms
    VerdictKind kind;      // of a broken verdict, or none
};

// The files sent to a worker and not yet reported: enough that it never
// waits for the next path while the reports of the files before go back.
constexpr std::size_t kFilesAWorkerHolds = 64;
// The bytes of the paths sent to a worker and not yet reported: no more than
// the smallest pipe holds (a page, where a user has many pipes open), so
// that a path's write never waits for the worker to read, though one longer
// path goes to a worker that holds no other.
constexpr std::size_t kPathBytesAWorkerHolds = 4096;
// Paths go to a worker, and its reports come back, in batches of up to this
// many files: a write and a wake-up for each batch, not for each file.
constexpr std::size_t kFilesABatch = 16;
// The longest report: its header, then a message (which the worker cuts
// short should it be longer) or a reason.
constexpr std::size_t kLongestReportText = kLongestVerdictText;
constexpr std::size_t kLongestReport = sizeof(ReportHeader) + kLongestReportText;

// The verdict of the file being walked, as the sinks below make it.
Verdict checkVerdict;

// The walk found a problem: the verdict, unless the file changed under the
// walk, which makes it unreadable instead.
[[noreturn]] void takeBrokenVerdict(const Verdict& verdict) {
    confirmMovieUnchanged();
    checkVerdict.outcome = Outcome::broken;
    checkVerdict.kind = verdict.kind;
    checkVerdict.offset = verdict.offset;
    checkVerdict.length = verdict.length;
    std::memcpy(checkVerdict.text, verdict.text, verdict.length);
    returnToCheckLoop(Outcome::broken);
}

// The file cannot be read whole and unchanged: its reason. A copy and a
// jump and no more, as the bus-error handler needs.
[[noreturn]] void takeUnreadableFile(const FileFailure& failure) {
    std::size_t length = 0;
    while (failure.reason[length] != '\0' && length + 1 < sizeof checkVerdict.text) {
        checkVerdict.text[length] = failure.reason[length];
        ++length;
    }
    checkVerdict.outcome = Outcome::unreadable;
    checkVerdict.length = length;
    returnToCheckLoop(Outcome::unreadable);
}

// Walks the file at `path` with the trace dropped, and returns how its walk
// ended, its verdict in checkVerdict. An entry a folder listed (`inFolder`)
// must still be a regular file when it is opened: one that is not is not
// walked, and is `skipped`. A sound file's top-level order is read while
// its bytes are still there.
[[gnu::noinline]] Outcome walkOneFile(const char* path, const WalkRules rules, const bool inFolder, bool& skipped,
                                      TopLevelOrder& order) {
    clearTrace();
    checkVerdict.outcome = Outcome::ok;
    checkVerdict.kind = VerdictKind::none;
    checkVerdict.offset = kNoAtomNamed;
    checkVerdict.length = 0;
    const int ended = ATOMTRACE_MARK_CHECK_LOOP();
    if (ended != 0) return static_cast<Outcome>(ended);
    OpenedMovie entry{};
    skipped = inFolder && !openFolderEntry(path, entry);
    if (skipped) return Outcome::ok;
    const MovieBytes movie = inFolder ? openMovie(path, rules.modern, entry, takeUnreadableFile)
                                      : openMovie(path, rules.modern, takeUnreadableFile);
    startWalk(movie.bytes, movie.size, {rules.strict, takeBrokenVerdict});
    if (rules.modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }
    order = topLevelOrder(movie.bytes, movie.size);
    confirmMovieUnchanged();
    return Outcome::ok;
}

// Checks the file at `path` and hands its report to `deliver`, then gives
// back what the walk held of the process.
template <typename Deliver>
void checkOneFile(const char* path, const WalkRules rules, const bool inFolder, Deliver&& deliver) {
    bool skipped = false;
    TopLevelOrder order = kNoOrder;
    const Outcome outcome = walkOneFile(path, rules, inFolder, skipped, order);
    if (outcome != Outcome::ok) order = kNoOrder;
    const ReportHeader header{outcome,
                              skipped,
                              reading.knownSize,
                              outcome == Outcome::broken ? checkVerdict.offset : kNoAtomNamed,
                              outcome == Outcome::ok ? 0 : static_cast<std::uint32_t>(checkVerdict.length),
                              order,
                              outcome == Outcome::broken ? checkVerdict.kind : VerdictKind::none};
    deliver(header, checkVerdict.text);
    releaseMovie();
}

// Check mode writes no trace, and reads its small files.
void enterCheckWalks() {
    trace.dropped = true;
    readSmallFiles();
}

// What leads each path sent to a worker: whether a folder listed it.
constexpr char kNamedPath = 'n';
constexpr char kFolderEntry = 'f';

}  // namespace

// A worker's loop: NUL-ended paths in, each led by kNamedPath or
// kFolderEntry, one report each out, until the pipe ends. The reports go
// back a batch at a time: once kFilesABatch of them are made, once the first
// of them has waited a tenth of a second (as often as the progress line is
// drawn: files on a slow medium still show as they are done), or when no
// path is left in hand, before the wait for more. Nothing is allocated.
int runCheckWorker(const WalkRules rules) {
    enterCheckWalks();
    static char pending[2 * kLongestPath + 4];
    static char reports[kFilesABatch * kLongestReport];
    std::size_t filled = 0;
    std::size_t reported = 0;  // bytes of `reports`
    std::size_t batched = 0;   // reports in them
    double batchStarted = 0;   // when the first was made
    const auto sendReports = [&] {
        const bool written = reported == 0 || writeWhole(STDOUT_FILENO, reports, reported);
        reported = 0;
        batched = 0;
        return written;
    };
    for (;;) {
        char* end = static_cast<char*>(std::memchr(pending, '\0', filled));
        if (end == nullptr) {
            if (!sendReports()) return 2;
            if (filled == sizeof pending) return 2;  // no path is this long
            const long got = readWorkerPaths(pending + filled, sizeof pending - filled);
            if (got <= 0) return got == 0 ? 0 : 2;
            filled += static_cast<std::size_t>(got);
            continue;
        }
        checkOneFile(pending + 1, rules, pending[0] == kFolderEntry, [&](const ReportHeader& header, const char* text) {
            // The header and the text, which is cut to the longest report.
            const std::size_t length = std::min<std::size_t>(header.length, kLongestReportText);
            ReportHeader sent = header;
            sent.length = static_cast<std::uint32_t>(length);
            std::memcpy(reports + reported, &sent, sizeof sent);
            std::memcpy(reports + reported + sizeof sent, text, length);
            reported += sizeof sent + length;
        });
        if (batched++ == 0) batchStarted = monotonicSeconds();
        if ((batched == kFilesABatch || monotonicSeconds() - batchStarted >= 0.1) && !sendReports()) return 2;
        const std::size_t used = static_cast<std::size_t>(end - pending) + 1;
        std::memmove(pending, pending + used, filled - used);
        filled -= used;
    }
}
