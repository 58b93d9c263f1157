// SPDX-License-Identifier: MIT
// Check mode, atomtrace --check, as the command line starts it: its options
// and its two entry points. It is built in run.h.
#pragma once

// How the files are walked: the mode, and --strict's rule in modern mode.
struct WalkRules {
    bool modern;
    bool strict;
};

struct CheckOptions {
    WalkRules rules;
    bool quiet;
    bool json;
    bool verbose;     // a line for each entry skipped, and why
    bool streamable;  // lines for the sound files whose "mdat" comes first, and no others
    unsigned int jobs;
    const char* filesFrom;  // --files0-from, or nullptr
    char** paths;
    int pathCount;
};

// Checks the files and folders of `options`, writes their lines and the
// summary, and returns the exit status. `programName` is argv[0], where the
// system cannot say where this binary is, for the workers.
int runCheck(const CheckOptions& options, const char* programName);

// A worker's loop, started by runCheck as this same binary with the
// argument --check-worker: it walks the paths it is fed by `rules`.
int runCheckWorker(WalkRules rules);
