// SPDX-License-Identifier: MIT
// The command line, read in one place for every mode: the trace of one
// movie, check mode (--check), a check mode worker (--check-worker), the
// help and the version. One table names every option, and one loop reads
// the options of each mode; a wrong command line ends with its message and
// the usage line, with status 1 in trace mode and 2 in check mode.
#pragma once

#include "check/check_mode.h"
#include "check/platform.h"
#include "trace/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

// The usage lines, around the program's name: on standard error after a
// wrong command line, and at the head of the help. The name is escaped as a
// path is: `exec -a` can make it any bytes, escape sequences and newlines
// among them.
constexpr char kUsageLead[] = "Usage: ";
constexpr char kUsageRest[] = " <quickTimeFileName>";
constexpr char kCheckUsageRest[] =
    " --check [--classic] [--strict] [--quiet] [--json] [--jobs N] [--files0-from FILE] [--] PATH...";
constexpr char kStrictNeedsModern[] = "Option \"--strict\" needs --modern\n";
constexpr char kPathsBesideList[] = "PATH operands cannot go with --files0-from\n";
constexpr char kJobsCount[] = "Option \"--jobs\" needs a count from 1 to %u\n";
constexpr char kWorkerOption[] =
    "Option \"--check-worker\" is atomtrace's own: check mode starts its workers with it\n";
// More workers than this gain nothing on any machine, and cost processes.
constexpr unsigned int kMostJobs = 1024;

// What the command line asks for.
enum class Mode : unsigned char { movieTrace, check, worker, help, version };

struct CommandLine {
    Mode mode = Mode::movieTrace;
    const char* programName = "atomtrace";
    bool modern = false;          // trace mode: --modern (the last of --modern and --classic counts)
    bool classic = false;         // check mode and its workers: --classic
    bool strict = false;
    CheckOptions check{};         // check mode's options and operands
    const char* path = nullptr;   // trace mode's one operand
};

// The options, each once: its name, whether a value follows it, and the
// modes that take it. Any other option, in any mode, is unknown.
enum class Option : unsigned char {
    check, modern, classic, strict, quiet, json, jobs, filesFrom, verbose, streamable, help, version, end
};
struct OptionRow {
    const char* name;
    Option option;
    bool takesValue;
};
constexpr OptionRow kOptions[] = {
    {"--check", Option::check, false},         {"--modern", Option::modern, false},
    {"--classic", Option::classic, false},     {"--strict", Option::strict, false},
    {"--quiet", Option::quiet, false},         {"--json", Option::json, false},
    {"--jobs", Option::jobs, true},            {"--files0-from", Option::filesFrom, true},
    {"--verbose", Option::verbose, false},     {"--streamable", Option::streamable, false},
    {"--help", Option::help, false},           {"--version", Option::version, false},
    {"--", Option::end, false},
};

const OptionRow* findOption(const char* argument) {
    for (const OptionRow& row : kOptions) {
        if (std::strcmp(argument, row.name) == 0) return &row;
    }
    return nullptr;
}

// An argument in option place: one that starts with "-" and is not "-"
// itself, which names standard input.
bool isOptionPlace(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

// The wrong command lines: a message, then the usage line of the mode, and
// the mode's status. A worker's are check mode's.
[[noreturn]] void failUsage(const CommandLine& line, const char* message = "") {
    const bool check = line.mode == Mode::check || line.mode == Mode::worker;
    const std::size_t length = std::strlen(message);
    traceCommit(putText(traceSpace(length), message, length));
    dropUnfinishedLine();
    traceCommit(makeLineNamingPath(kUsageLead, line.programName, check ? kCheckUsageRest : kUsageRest).end);
    flushTrace();
    _exit(check ? 2 : 1);
}

// An argument in option place that is no option: a line naming it, escaped
// as a path is, then the usage line.
[[noreturn]] void failUnknownOption(const CommandLine& line, const char* option) {
    traceCommit(makeLineNamingPath("Unknown option \"", option, "\"").end);
    failUsage(line);
}

// Whether the options, before the operands, hold `wanted`, wherever it
// stands among them; the values of options are no options.
bool optionsHold(const int argc, char** argv, const Option wanted) {
    for (int argument = 1; argument < argc && isOptionPlace(argv[argument]); ++argument) {
        const OptionRow* row = findOption(argv[argument]);
        if (row == nullptr) continue;
        if (row->option == Option::end) break;
        if (row->option == wanted) return true;
        if (row->takesValue) ++argument;
    }
    return false;
}

// --jobs' value: a count from 1 to kMostJobs.
unsigned int jobsCount(const CommandLine& line, const char* count) {
    char* end = nullptr;
    errno = 0;
    const unsigned long jobs = std::strtoul(count, &end, 10);
    if (*count < '0' || *count > '9' || *end != '\0' || errno != 0 || jobs < 1 || jobs > kMostJobs) {
        char message[sizeof kJobsCount + kMaxDecimalDigits];
        std::snprintf(message, sizeof message, kJobsCount, kMostJobs);
        failUsage(line, message);
    }
    return static_cast<unsigned int>(jobs);
}

// Reads the options of `line`'s mode from argv[1] on, and returns the index
// of the first operand. Trace mode takes --modern, --classic and --strict;
// check mode takes every option but --help and --version, which stand alone
// or not at all.
int readOptions(CommandLine& line, const int argc, char** argv) {
    const bool check = line.mode == Mode::check;
    int argument = 1;
    for (; argument < argc && isOptionPlace(argv[argument]); ++argument) {
        const char* name = argv[argument];
        const OptionRow* row = findOption(name);
        if (row == nullptr) failUnknownOption(line, name);
        if (row->option == Option::end) return argument + 1;
        if (row->takesValue && argument + 1 == argc && check) failUsage(line);
        switch (row->option) {
            case Option::modern:
                if (!check) line.modern = true;  // check mode's own way, which changes nothing
                break;
            case Option::classic:
                line.modern = false;
                line.classic = true;
                break;
            case Option::strict: line.strict = true; break;
            case Option::help:
            case Option::version: failUsage(line);
            case Option::check:
                if (!check) failUnknownOption(line, name);
                break;
            case Option::quiet:
            case Option::json:
            case Option::jobs:
            case Option::filesFrom:
            case Option::verbose:
            case Option::streamable:
                if (!check) failUnknownOption(line, name);
                if (row->option == Option::verbose) line.check.verbose = true;
                if (row->option == Option::streamable) line.check.streamable = true;
                if (row->option == Option::quiet) line.check.quiet = true;
                if (row->option == Option::json) line.check.json = true;
                if (row->option == Option::jobs) line.check.jobs = jobsCount(line, argv[++argument]);
                if (row->option == Option::filesFrom) line.check.filesFrom = argv[++argument];
                break;
            case Option::end: break;
        }
    }
    return argument;
}

// The command line of this run, checked; a wrong one ends the run here.
// `onlineProcessors` is check mode's default --jobs.
CommandLine readCommandLine(const int argc, char** argv, const long onlineProcessors) {
    CommandLine line;
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    if (argc > 0 && argv[0][0] != '\0') line.programName = argv[0];
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        line.mode = Mode::help;
        return line;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        line.mode = Mode::version;
        return line;
    }
    // A worker's options are check mode's own, and not checked again. A
    // worker is given options and its pipe of paths, and never a path: a
    // user who types --check-worker is told whose option it is.
    if (argc >= 2 && std::strcmp(argv[1], "--check-worker") == 0) {
        line.mode = Mode::worker;
        const bool pathGiven = std::any_of(argv + 2, argv + argc, [](const char* word) { return !isOptionPlace(word); });
        if (pathGiven || !startedAsWorker()) failUsage(line, kWorkerOption);
        line.classic = optionsHold(argc, argv, Option::classic);
        line.strict = optionsHold(argc, argv, Option::strict);
        line.check.rules = {!line.classic, line.strict};
        return line;
    }
    if (optionsHold(argc, argv, Option::check)) {
        line.mode = Mode::check;
        line.check.jobs = static_cast<unsigned int>(std::clamp(onlineProcessors, 1L, long{kMostJobs}));
    }
    const int operands = readOptions(line, argc, argv);
    if (line.mode == Mode::check) {
        if (line.classic && line.strict) failUsage(line, kStrictNeedsModern);
        line.check.rules = {!line.classic, line.strict};
        line.check.paths = argv + operands;
        line.check.pathCount = argc - operands;
        if (line.check.filesFrom != nullptr && line.check.pathCount != 0) failUsage(line, kPathsBesideList);
        if (line.check.filesFrom == nullptr && line.check.pathCount == 0) failUsage(line);
        return line;
    }
    // Classic mode knows no other rule: every code it does not know ends its walk.
    if (line.strict && !line.modern) failUsage(line, kStrictNeedsModern);
    if (argc - operands != 1) failUsage(line);
    line.path = argv[operands];
    return line;
}

}  // namespace
