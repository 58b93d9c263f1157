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
    worker.receivedLength = 0;
    worker.reported = false;
    return true;
}

void sendPath(CheckRun& run, Worker& worker, const std::uint64_t number) {
    worker.walking[(worker.firstWalking + worker.walkingCount++) % kFilesAWorkerHolds] = number;
    // Whether a folder listed it, the path's bytes and a NUL.
    const FoundFile& file = slotOf(run, number);
    static char sent[kLongestPath + 2];  // checkFile takes no longer path
    sent[0] = file.inFolder ? kFolderEntry : kNamedPath;
    std::memcpy(sent + 1, file.path.data, file.path.size + 1);
    sendToWorker(worker.process, sent, file.path.size + 2);
}

std::uint64_t takeFirstWalking(Worker& worker) {
    const std::uint64_t number = worker.walking[worker.firstWalking];
    worker.firstWalking = (worker.firstWalking + 1) % kFilesAWorkerHolds;
    --worker.walkingCount;
    return number;
}

// A worker that ended: the file it was walking gets a line saying so, and a
// new worker takes the files that were waiting; where none can be started,
// they are walked here. A worker that ended with status 127 before its
// first report never ran (where the start of a process cannot report that
// the binary failed to run, as under an emulator): no more are started, and
// its files are walked here too.
void replaceWorker(CheckRun& run, Worker& worker) {
    const WorkerEnd end = endWorkerProcess(worker.process);
    const bool neverRan = !worker.reported && end.exited && end.number == 127;
    if (neverRan) run.mayStartWorkers = false;
    if (worker.walkingCount != 0 && !neverRan) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "the check of this file ended with %s %d",
                      end.signalled ? "signal" : "status", end.number);
        takeUnreadable(slotOf(run, takeFirstWalking(worker)), reason);
    }
    std::uint64_t waiting[kFilesAWorkerHolds];
    std::size_t count = 0;
    while (worker.walkingCount != 0) waiting[count++] = takeFirstWalking(worker);
    const bool started = !neverRan && startWorker(run, worker);
    for (std::size_t i = 0; i < count; ++i) {
        if (started) {
            sendPath(run, worker, waiting[i]);
        } else {
            checkHere(slotOf(run, waiting[i]), run.options->rules);
        }
    }
}

// Reads what the workers have sent, waiting until one has sent something,
// and writes the lines that are then done. Given the wait for the list of
// --files0-from, it waits for that list's bytes too, and says whether they
// have come (or the list ended).
bool collectReports(CheckRun& run, const WorkerWait* list = nullptr) {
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
            takeReport(slotOf(run, takeFirstWalking(worker)), header, worker.received + used + sizeof header);
            worker.reported = true;
            used += sizeof header + header.length;
        }
        std::memmove(worker.received, worker.received + used, worker.receivedLength - used);
        worker.receivedLength -= used;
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
            if (worker.process.pid >= 0 && worker.walkingCount < kFilesAWorkerHolds &&
                (chosen == nullptr || worker.walkingCount < chosen->walkingCount)) {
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
        sendPath(run, *chosen, number);
    } else {
        // The progress line shows the path while the file is walked.
        drawProgress(run);
        checkHere(file, run.options->rules);
        writeDoneLines(run);
    }
    drawProgress(run);
}

}  // namespace
