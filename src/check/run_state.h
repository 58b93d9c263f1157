// SPDX-License-Identifier: MIT
// What check mode's run keeps: the window of files found and not yet
// written, the workers, the counts, and what the terminal shows.
#pragma once

#include "buffer.h"
#include "one_file.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

namespace {

// A file found, waiting for its report.
struct FoundFile {
    Buffer path;
    bool inFolder;  // listed by a folder, not named
    bool done;
    bool skipped;
    Outcome outcome;
    VerdictKind kind;  // of a broken verdict
    std::uint64_t size;
    std::uint64_t offset;
    TopLevelOrder order;
    Buffer text;  // the message, the reason, or why it was skipped
};


struct Worker {
    WorkerProcess process;  // its pid is -1 once it has ended
    std::uint64_t walking[kFilesAWorkerHolds];  // the numbers of the files it holds, in the order given
    std::size_t firstWalking;
    std::size_t walkingCount;
    std::size_t sentCount;  // of those, the first ones, whose paths are sent
    std::size_t pathBytes;  // the bytes of their paths
    // After a worker died holding several files, which one it died on is
    // not known: its files go to the next one at a time, each path sent once
    // the file before is reported.
    bool oneAtATime;
    char unsent[kPathBytesAWorkerHolds];  // paths sent, not yet written to its pipe
    std::size_t unsentLength;
    std::size_t unsentCount;
    char received[kFilesABatch * kLongestReport];  // bytes of reports not yet whole
    std::size_t receivedLength;
    bool reported;  // a report has come
};

double secondsSince(const double start) { return monotonicSeconds() - start; }

struct CheckRun {
    const CheckOptions* options;
    char self[kLongestPath + 1];  // this binary, for the workers
    Worker* workers;              // room for --jobs of them, started as needed
    WorkerWait* ready;            // and for what the wait for reports watches of them
    std::size_t workerCount;
    bool mayStartWorkers;
    // The files found and not yet written, numbered from 0 in the order of
    // the lines: file N is in slot N % windowLimit.
    FoundFile* window;
    std::size_t windowLimit;
    std::uint64_t firstInWindow;
    std::uint64_t found;
    std::uint64_t skipLines;  // of `found`, the entries skipped that take a line
    std::uint64_t ok, unreadable, skipped;
    std::uint64_t broken[kVerdictKinds];  // the broken files of each kind
    bool standardInputTaken;  // by a "-" or by the list of --files0-from
    bool allFound;
    bool outputLost;
    Buffer output;
    // The progress line, on a terminal only.
    bool progress;
    bool progressShown;
    bool outputOnTerminal;
    double started;
    double lastDrawn;
    Buffer progressLine;
};

FoundFile& slotOf(CheckRun& run, const std::uint64_t number) { return run.window[number % run.windowLimit]; }
std::size_t filesInWindow(const CheckRun& run) { return static_cast<std::size_t>(run.found - run.firstInWindow); }

std::uint64_t brokenFiles(const CheckRun& run) {
    std::uint64_t files = 0;
    for (const std::uint64_t ofKind : run.broken) files += ofKind;
    return files;
}

std::uint64_t checkedFiles(const CheckRun& run) { return run.ok + brokenFiles(run) + run.unreadable; }

}  // namespace
