// SPDX-License-Identifier: MIT
// Check mode: atomtrace --check walks many files, the movies and photos in
// folders among them, and writes one line for each (PATH: ok, PATH: KIND:
// MESSAGE or PATH: cannot read: REASON) in a fixed order, then a summary
// that counts the broken files of each kind.
//
// The files are walked by workers: processes of this same binary, started
// with posix_spawn, or CreateProcessW on Windows (no fork is needed), each
// fed paths over a pipe and answering with one report a file over another,
// both a batch of files at a time.
// The platform's calls are in system.h and system_windows.h. A worker walks
// file after file: the sinks that check mode gives the walk and the reading
// layer return to the worker's loop through a long jump (siglongjmp on
// POSIX systems) in place of ending the process, the bus-error handler's
// failure through the same road, and every piece of the walk's state is set
// afresh before each file. A worker that dies all the same (a fault of atomtrace's
// own) costs one line for the file it was walking, and another worker takes
// its place. This process walks the folders, hands the files out, and writes
// the reports in the order the files were found, whatever order they come
// back in; no more than a bounded window of files is ever out at once, so
// memory does not grow with the number of files.
//
// With --jobs 1, or where no worker can be started, this process walks the
// files itself, through the same loop.
#pragma once

#include "folders.h"
#include "reports.h"
#include "run_state.h"
#include "workers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int runCheck(const CheckOptions& options, const char* programName) {
    CheckRun run{};
    run.options = &options;
    run.started = monotonicSeconds();
    run.lastDrawn = -1;
    run.progress = isTerminal(STDERR_FILENO);
    run.outputOnTerminal = run.progress && isTerminal(STDOUT_FILENO);
    // Room for every worker's files, and as many more, so that a long file
    // holds up the lines, not the other workers.
    run.windowLimit = 2 * kFilesAWorkerHolds * std::size_t{options.jobs};
    run.window = static_cast<FoundFile*>(std::calloc(run.windowLimit, sizeof(FoundFile)));
    run.workers = static_cast<Worker*>(std::calloc(options.jobs, sizeof(Worker)));
    // One wait for each worker, and one for the list of --files0-from.
    run.ready = static_cast<WorkerWait*>(std::calloc(options.jobs + 1, sizeof(WorkerWait)));
    if (run.window == nullptr || run.workers == nullptr || run.ready == nullptr) failOutOfMemory();
    run.mayStartWorkers = options.jobs > 1;
    // Standard output's reader going away is handled where the lines are
    // written.
    ignoreBrokenPipes();
    findSelf(run.self, programName);
    enterCheckWalks();

    bool listRead = true;
    if (options.filesFrom != nullptr) {
        listRead = checkListedPaths(run, options.filesFrom);
    } else {
        for (int i = 0; i < options.pathCount; ++i) checkCommandLineOperand(run, options.paths[i]);
    }
    run.allFound = true;
    while (filesInWindow(run) != 0) collectReports(run);
    // Every worker learns that no more paths come before any is waited for,
    // so that they end side by side.
    for (const bool wait : {false, true}) {
        for (std::size_t i = 0; i < run.workerCount; ++i) {
            WorkerProcess& worker = run.workers[i].process;
            if (worker.pid < 0) continue;
            if (wait) {
                endWorkerProcess(worker);
            } else {
                closeWorkerPaths(worker);
            }
        }
    }
    if (options.json) writeSummaryObject(run);
    eraseProgress(run);
    for (std::size_t i = 0; i < run.windowLimit; ++i) {
        freeBuffer(run.window[i].path);
        freeBuffer(run.window[i].text);
    }
    std::free(run.window);
    std::free(run.workers);
    std::free(run.ready);
    freeBuffer(run.output);
    freeBuffer(run.progressLine);

    writeSummaryLine(run);

    if (run.unreadable != 0 || checkedFiles(run) == 0 || run.outputLost || !listRead) return 2;
    return brokenFiles(run) != 0 ? 1 : 0;
}
