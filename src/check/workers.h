// SPDX-License-Identifier: MIT
// How check mode hands its files out: to workers, this same binary started
// as many times as --jobs says and fed paths over pipes, or to this process
// itself; and how their reports come back.
#pragma once

#include "reports.h"
#include "run_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Walks the file here, in this process.
void checkHere(FoundFile& file, const WalkRules rules) {
    checkOneFile(file.path.data, rules, file.inFolder,
                 [&file](const ReportHeader& header, const char* text) { takeReport(file, header, text); });
}

// Starts a worker; false where none can be started.
bool startWorker(CheckRun& run, Worker& worker) {
    static char classic[] = "--classic", strict[] = "--strict";
    char* option = nullptr;
    if (!run.options->rules.modern) option = classic;
    if (run.options->rules.strict) option = strict;
    if (!startWorkerProcess(run.self, option, worker.process)) return false;
    worker.sentCount = 0;
    worker.pathBytes = 0;
    worker.oneAtATime = false;
    worker.unsentLength = 0;
    worker.unsentCount = 0;
    worker.receivedLength = 0;
    worker.reported = false;
    return true;
}

// Writes the batch of paths waiting to the worker's pipe.
void flushPaths(Worker& worker) {
    if (worker.unsentLength == 0) return;
    sendToWorker(worker.process, worker.unsent, worker.unsentLength);
    worker.unsentLength = 0;
    worker.unsentCount = 0;
}

// Sends the paths of the files the worker holds whose paths are not sent
// (one at a time, the one before reported, after a worker's death): for
// each, whether a folder listed it, the path's bytes and a NUL. They go in a
// batch, written once it is full, or at once to a worker that held none.
void sendPaths(CheckRun& run, Worker& worker) {
    while (worker.sentCount < worker.walkingCount && !(worker.oneAtATime && worker.sentCount != 0)) {
        const bool held = worker.sentCount != 0;
        const std::size_t at = (worker.firstWalking + worker.sentCount++) % kFilesAWorkerHolds;
        const FoundFile& file = slotOf(run, worker.walking[at]);
        const std::size_t length = file.path.size + 2;  // checkFile takes no longer path than kLongestPath
        worker.pathBytes += length;
        if (worker.unsentLength + length > sizeof worker.unsent) flushPaths(worker);
        const auto put = [&file](char* into) {
            into[0] = file.inFolder ? kFolderEntry : kNamedPath;
            std::memcpy(into + 1, file.path.data, file.path.size + 1);
        };
        if (length > sizeof worker.unsent) {  // a path longer than a batch holds goes alone
            static char alone[kLongestPath + 2];
            put(alone);
            sendToWorker(worker.process, alone, length);
            continue;
        }
        put(worker.unsent + worker.unsentLength);
        worker.unsentLength += length;
        if (++worker.unsentCount == kFilesABatch || !held) flushPaths(worker);
    }
}

// Gives the worker file `number` to walk.
void giveToWorker(CheckRun& run, Worker& worker, const std::uint64_t number) {
    worker.walking[(worker.firstWalking + worker.walkingCount++) % kFilesAWorkerHolds] = number;
    sendPaths(run, worker);
}

// Takes the first of the files the worker holds, reported or lost.
std::uint64_t takeFirstWalking(CheckRun& run, Worker& worker) {
    const std::uint64_t number = worker.walking[worker.firstWalking];
    worker.firstWalking = (worker.firstWalking + 1) % kFilesAWorkerHolds;
    --worker.walkingCount;
    if (worker.sentCount != 0) {
        --worker.sentCount;
        worker.pathBytes -= slotOf(run, number).path.size + 2;
    }
    if (worker.walkingCount == 0) worker.oneAtATime = false;
    return number;
}

// A worker that ended: the file it was walking gets a line saying so, and a
// new worker takes the files that were waiting; where none can be started,
// they are walked here. The file it was walking is known where it held one
// file sent; of several, any may have ended it, and the new worker takes
// them all, one at a time, so that the one that ends a worker again is
// known. A worker that ended with status 127 before its first report never
// ran (where the start of a process cannot report that the binary failed to
// run, as under an emulator): no more are started, and its files are walked
// here too.
void replaceWorker(CheckRun& run, Worker& worker) {
    const WorkerEnd end = endWorkerProcess(worker.process);
    const bool neverRan = !worker.reported && end.exited && end.number == 127;
    if (neverRan) run.mayStartWorkers = false;
    const bool known = worker.sentCount == 1;
    if (worker.walkingCount != 0 && known && !neverRan) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "the check of this file ended with %s %d",
                      end.signalled ? "signal" : "status", end.number);
        takeUnreadable(slotOf(run, takeFirstWalking(run, worker)), reason);
    }
    std::uint64_t waiting[kFilesAWorkerHolds];
    std::size_t count = 0;
    while (worker.walkingCount != 0) waiting[count++] = takeFirstWalking(run, worker);
    const bool started = !neverRan && startWorker(run, worker);
    worker.oneAtATime = started && !known;
    for (std::size_t i = 0; i < count; ++i) {
        if (started) {
            giveToWorker(run, worker, waiting[i]);
        } else {
            checkHere(slotOf(run, waiting[i]), run.options->rules);
        }
    }
    if (count == 0) worker.oneAtATime = false;
}

// Reads what the workers have sent, waiting until one has sent something,
// and writes the lines that are then done. Given the wait for the list of
// --files0-from, it waits for that list's bytes too, and says whether they
// have come (or the list ended).
bool collectReports(CheckRun& run, const WorkerWait* list = nullptr) {
    // The batches not yet full go now: nothing more is sent until the wait ends.
    for (std::size_t i = 0; i < run.workerCount; ++i) flushPaths(run.workers[i]);
    WorkerWait* const ready = run.ready;
    std::size_t polled = 0;
    for (std::size_t i = 0; i < run.workerCount; ++i) {
        if (run.workers[i].walkingCount != 0) ready[polled++] = waitFor(run.workers[i].process);
    }
    if (polled == 0) return true;
    const std::size_t listAt = polled;
    if (list != nullptr) ready[polled++] = *list;
    // A terminal's progress is redrawn while a long file is walked.
    if (!awaitWorkers(ready, polled, run.progress ? 100 : -1)) return true;
    std::size_t next = 0;
    for (std::size_t i = 0; i < run.workerCount; ++i) {
        Worker& worker = run.workers[i];
        if (worker.walkingCount == 0) continue;
        if (!workerReady(ready[next++])) continue;
        const long got = readFromWorker(worker.process, worker.received + worker.receivedLength,
                                        sizeof worker.received - worker.receivedLength);
        if (got <= 0) {
            replaceWorker(run, worker);
            continue;
        }
        worker.receivedLength += static_cast<std::size_t>(got);
        std::size_t used = 0;
        while (worker.receivedLength - used >= sizeof(ReportHeader) && worker.walkingCount != 0) {
            ReportHeader header{};
            std::memcpy(&header, worker.received + used, sizeof header);
            if (worker.receivedLength - used - sizeof header < header.length) break;
            takeReport(slotOf(run, takeFirstWalking(run, worker)), header, worker.received + used + sizeof header);
            worker.reported = true;
            used += sizeof header + header.length;
        }
        std::memmove(worker.received, worker.received + used, worker.receivedLength - used);
        worker.receivedLength -= used;
        sendPaths(run, worker);  // the next of those taken one at a time
    }
    writeDoneLines(run);
    drawProgress(run);
    return list != nullptr && workerReady(ready[listAt]);
}

// Room in the window for one more file: the next slot, emptied.
FoundFile& nextSlot(CheckRun& run) {
    while (filesInWindow(run) >= run.windowLimit) collectReports(run);
    FoundFile& file = slotOf(run, run.found++);
    file.done = false;
    return file;
}

// A path that cannot be read, in its place among the lines.
void reportUnreadable(CheckRun& run, const char* path, const char* reason) {
    FoundFile& file = nextSlot(run);
    resize(file.path, 0);
    append(file.path, path);
    file.inFolder = false;
    takeUnreadable(file, reason);
    writeDoneLines(run);
}

bool anyWorker(const CheckRun& run) {
    return std::any_of(run.workers, run.workers + run.workerCount, [](const Worker& worker) { return worker.process.pid >= 0; });
}

// Whether the worker may take the file: it runs, takes files in batches, and
// holds room for it and its path.
bool mayTake(const Worker& worker, const FoundFile& file) {
    return worker.process.pid >= 0 && !worker.oneAtATime && worker.walkingCount < kFilesAWorkerHolds &&
           (worker.pathBytes == 0 || worker.pathBytes + file.path.size + 2 <= kPathBytesAWorkerHolds);
}

// A file to check, in the order of the lines: walked by the worker with the
// fewest files, or here when there is none. `inFolder`: a folder listed it.
void checkFile(CheckRun& run, const char* path, const bool inFolder = false) {
    // The system refuses so long a path; it would not fit a worker's room.
    if (std::strlen(path) >= kLongestPath) return reportUnreadable(run, path, pathTooLongText());
    const std::uint64_t number = run.found;
    FoundFile& file = nextSlot(run);
    resize(file.path, 0);
    append(file.path, path);
    file.inFolder = inFolder;
    Worker* chosen = nullptr;
    for (;;) {
        for (std::size_t i = 0; i < run.workerCount; ++i) {
            Worker& worker = run.workers[i];
            if (mayTake(worker, file) && (chosen == nullptr || worker.walkingCount < chosen->walkingCount)) {
                chosen = &worker;
            }
        }
        // Workers are started as they are needed, up to --jobs: a run of a
        // few files starts a few. Where none can be started, the files are
        // walked here.
        if ((chosen == nullptr || chosen->walkingCount != 0) && run.mayStartWorkers &&
            run.workerCount < run.options->jobs) {
            Worker& added = run.workers[run.workerCount];
            added = {};
            if (startWorker(run, added)) {
                ++run.workerCount;
                chosen = &added;
                break;
            }
            run.mayStartWorkers = false;
        }
        if (chosen != nullptr || !anyWorker(run)) break;
        collectReports(run);
    }
    if (chosen != nullptr) {
        giveToWorker(run, *chosen, number);
    } else {
        // The progress line shows the path while the file is walked.
        drawProgress(run);
        checkHere(file, run.options->rules);
        writeDoneLines(run);
    }
    drawProgress(run);
}

}  // namespace
