// SPDX-License-Identifier: MIT
// The command line, read in one place for every mode: the trace of one
// movie, check mode (--check), a check mode worker (--check-worker), the
// help and the version. One table names every option, one reader splits the
// arguments into options and operands, and one loop reads the options of
// each mode; a wrong command line ends with its message and the usage line,
// with status 1 in trace mode and 2 in check mode.
//
// Options are read as GNU tools and ripgrep read them: anywhere among the
// operands until "--", a long one's value after "=" or as the next
// argument, a short one's joined to it or as the next argument.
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
// After the usage line of a trace given no movie or more than one, where a
// person reads it: on a terminal, or in modern mode, which no script of the
// classic trace runs.
constexpr char kTryHelp[] = "Try 'atomtrace --help'; atomtrace --check FILE... checks many files.";
constexpr char kStrictNeedsModern[] = "Option \"--strict\" needs --modern\n";
constexpr char kPathsBesideList[] = "PATH operands cannot go with --files0-from\n";
constexpr char kJobsCount[] = "Option \"--jobs\" needs a count from 1 to %u\n";
constexpr char kWorkerOption[] =
    "Option \"--check-worker\" is atomtrace's own: check mode starts its workers with it\n";
constexpr char kTakesNoValue[] = "Option \"%s\" takes no value\n";
// More workers than this gain nothing on any machine, and cost processes.
constexpr unsigned int kMostJobs = 1024;

// What the command line asks for.
enum class Mode : unsigned char { movieTrace, check, worker, help, version };

struct CommandLine {
    Mode mode = Mode::movieTrace;
    const char* programName = "atomtrace";
    bool modern = false;          // trace mode: --modern or --strict (the last of --modern and --classic counts)
    bool classic = false;         // --classic: in trace mode, given after any --modern
    bool strict = false;
    CheckOptions check{};         // check mode's options and operands
    const char* path = nullptr;   // trace mode's one operand
};

// The modes that take an option.
constexpr unsigned char kInTrace = 1, kInCheck = 2, kInWorker = 4;

// The options, each once: its long name, its short one, whether a value
// follows it, and the modes that take it. Any other option, in any mode, is
// unknown. --help and --version stand alone, before any mode is read; the
// worker's options are the command line a check run gives its workers, and
// no one else's.
enum class Option : unsigned char {
    check, modern, classic, strict, quiet, json, jobs, filesFrom, verbose, streamable, help, version, worker, pathsHandle, end
};
struct OptionRow {
    const char* name;
    char shortName;  // '\0' where there is none
    Option option;
    bool takesValue;
    unsigned char modes;
};
constexpr OptionRow kOptions[] = {
    {"--check", '\0', Option::check, false, kInTrace | kInCheck},  // in trace mode, to name it in place of a slip
    {"--modern", '\0', Option::modern, false, kInTrace | kInCheck},
    {"--classic", '\0', Option::classic, false, kInTrace | kInCheck | kInWorker},
    {"--strict", '\0', Option::strict, false, kInTrace | kInCheck | kInWorker},
    {"--quiet", 'q', Option::quiet, false, kInCheck},
    {"--json", '\0', Option::json, false, kInCheck},
    {"--jobs", 'j', Option::jobs, true, kInCheck},
    {"--files0-from", '\0', Option::filesFrom, true, kInCheck},
    {"--verbose", '\0', Option::verbose, false, kInCheck},
    {"--streamable", '\0', Option::streamable, false, kInCheck},
    {"--help", 'h', Option::help, false, kInTrace | kInCheck},
    {"--version", 'V', Option::version, false, kInTrace | kInCheck},
    {"--check-worker", '\0', Option::worker, false, kInWorker},
#ifdef _WIN32
    // The handle a worker reads its paths from; the worker finds it on
    // Windows' own command line (readWorkerPaths).
    {"--paths-handle", '\0', Option::pathsHandle, true, kInWorker},
#endif
    {"--", '\0', Option::end, false, kInTrace | kInCheck | kInWorker},
};

// An argument in option place: one that starts with "-" and is not "-"
// itself, which names standard input.
bool isOptionPlace(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

// One argument, or an option and its value, as the reader splits them.
enum class Piece : unsigned char {
    option,        // a row of the table, with its value where it takes one
    operand,       // a path
    unknown,       // in option place, and no option
    missingValue,  // an option that takes a value, last on the line
    unwantedValue, // --name=VALUE for an option that takes none
    end,           // no argument left
};
struct Argument {
    Piece piece;
    const OptionRow* row;  // for the options, and a value unwanted
    const char* value;
    const char* text;      // the argument as given
};

// The arguments from argv[1] on, read one at a time; "--" ends the options,
// and every argument after it is an operand.
struct Arguments {
    int count;
    char** values;
    int next = 1;
    bool optionsEnded = false;
};

Argument readArgument(Arguments& arguments) {
    if (arguments.next >= arguments.count) return {Piece::end, nullptr, nullptr, nullptr};
    const char* text = arguments.values[arguments.next++];
    if (arguments.optionsEnded || !isOptionPlace(text)) return {Piece::operand, nullptr, nullptr, text};
    const bool isLong = text[1] == '-';
    const char* const equals = isLong ? std::strchr(text, '=') : nullptr;
    const std::size_t nameLength = equals != nullptr ? static_cast<std::size_t>(equals - text) : std::strlen(text);
    for (const OptionRow& row : kOptions) {
        const char* value = nullptr;
        if (isLong) {
            if (std::strlen(row.name) != nameLength || std::strncmp(text, row.name, nameLength) != 0) continue;
            if (equals != nullptr) value = equals + 1;
        } else {
            if (row.shortName == '\0' || text[1] != row.shortName) continue;
            if (text[2] != '\0' && !row.takesValue) continue;  // "-qx" is no option
            if (text[2] != '\0') value = text + 2;             // "-j4"
        }
        if (row.option == Option::end && value == nullptr) arguments.optionsEnded = true;
        if (value != nullptr && !row.takesValue) return {Piece::unwantedValue, &row, nullptr, text};
        if (row.takesValue && value == nullptr) {
            if (arguments.next >= arguments.count) return {Piece::missingValue, &row, nullptr, text};
            value = arguments.values[arguments.next++];
        }
        return {Piece::option, &row, value, text};
    }
    return {Piece::unknown, nullptr, nullptr, text};
}

// The wrong command lines: a message, then the usage line of the mode, and
// the mode's status. A worker's are check mode's.
[[noreturn]] void failUsage(const CommandLine& line, const char* message = "", const bool offerHelp = false) {
    const bool check = line.mode != Mode::movieTrace;
    const std::size_t length = std::strlen(message);
    traceCommit(putText(traceSpace(length), message, length));
    dropUnfinishedLine();
    traceCommit(makeLineNamingPath(kUsageLead, line.programName, check ? kCheckUsageRest : kUsageRest).end);
    if (offerHelp) traceLine(kTryHelp, sizeof kTryHelp - 1);
    flushTrace();
    _exit(check ? 2 : 1);
}

// The optimal string alignment distance between the first `typedLength`
// bytes of `typed` and `name`: each byte put in, left out, changed, or two
// neighbours swapped ("--modren") counts 1. Longer than any option, a typed
// name is far from all of them.
constexpr std::size_t kLongestOptionName = 24;
std::size_t editDistance(const char* typed, const std::size_t typedLength, const char* name) {
    const std::size_t nameLength = std::strlen(name);
    if (typedLength > kLongestOptionName || nameLength > kLongestOptionName) return SIZE_MAX;
    // Three rows of the table, row i at rows[i % 3]: the one before last,
    // the last, and this one.
    std::size_t rows[3][kLongestOptionName + 1];
    for (std::size_t j = 0; j <= nameLength; ++j) rows[0][j] = j;
    for (std::size_t i = 1; i <= typedLength; ++i) {
        const std::size_t* const twoBack = rows[(i + 1) % 3];
        const std::size_t* const last = rows[(i + 2) % 3];
        std::size_t* const now = rows[i % 3];
        now[0] = i;
        for (std::size_t j = 1; j <= nameLength; ++j) {
            const std::size_t changed = last[j - 1] + (typed[i - 1] == name[j - 1] ? 0 : 1);
            now[j] = std::min({last[j] + 1, now[j - 1] + 1, changed});
            if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1]) {
                now[j] = std::min(now[j], twoBack[j - 2] + 1);
            }
        }
    }
    return rows[typedLength % 3][nameLength];
}

// The option of `line`'s mode that `typed` most likely meant: one within a
// slip of a key or two of its long name (a third of its letters, at most
// two), or none.
const OptionRow* closestOption(const CommandLine& line, const char* typed) {
    const unsigned char mode = line.mode == Mode::movieTrace ? kInTrace : kInCheck;
    const char* const equals = std::strchr(typed, '=');
    const std::size_t typedLength = equals != nullptr ? static_cast<std::size_t>(equals - typed) : std::strlen(typed);
    const OptionRow* closest = nullptr;
    std::size_t closestDistance = SIZE_MAX;
    for (const OptionRow& row : kOptions) {
        if ((row.modes & mode) == 0 || row.option == Option::end) continue;
        const std::size_t allowed = std::min<std::size_t>(2, (std::strlen(row.name) - 2) / 3);
        const std::size_t distance = editDistance(typed, typedLength, row.name);
        if (distance <= allowed && distance < closestDistance) {
            closest = &row;
            closestDistance = distance;
        }
    }
    return closest;
}

// An argument in option place that is no option of the mode: a line naming
// it, escaped as a path is, and the option it most likely meant; then the
// usage line.
[[noreturn]] void failUnknownOption(const CommandLine& line, const char* option) {
    const OptionRow* closest = closestOption(line, option);
    if (closest == nullptr) {
        traceCommit(makeLineNamingPath("Unknown option \"", option, "\"").end);
    } else {
        traceCommit(makeLineNamingPath("Unknown option \"", option, "\"; did you mean \"", closest->name, "\"?").end);
    }
    failUsage(line);
}

// Whether the options hold `wanted`, wherever it stands among the operands
// before "--"; the values of options are no options.
bool optionsHold(const int argc, char** argv, const Option wanted) {
    Arguments arguments{argc, argv};
    for (Argument argument; (argument = readArgument(arguments)).piece != Piece::end;) {
        if (argument.piece == Piece::option && argument.row->option == wanted) return true;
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

// Reads the options of `line`'s mode from argv[1] on, and gathers the
// operands at the front of argv, from argv[1], in their order, as GNU's
// getopt does; returns their count. A mode takes the options of its rows;
// --help and --version, which stand alone, are a wrong command line here.
int readOptions(CommandLine& line, const int argc, char** argv) {
    const unsigned char mode = line.mode == Mode::movieTrace ? kInTrace
                               : line.mode == Mode::check    ? kInCheck
                                                             : kInWorker;
    const bool inTraceMode = line.mode == Mode::movieTrace;
    Arguments arguments{argc, argv};
    int operands = 0;
    for (Argument argument; (argument = readArgument(arguments)).piece != Piece::end;) {
        if (argument.piece == Piece::operand) {
            argv[1 + operands++] = const_cast<char*>(argument.text);
            continue;
        }
        if (argument.piece == Piece::unknown || (argument.row->modes & mode) == 0) {
            failUnknownOption(line, argument.text);
        }
        if (argument.piece == Piece::missingValue) failUsage(line);
        if (argument.piece == Piece::unwantedValue) {
            char message[sizeof kTakesNoValue + kLongestOptionName];
            std::snprintf(message, sizeof message, kTakesNoValue, argument.row->name);
            failUsage(line, message);
        }
        switch (argument.row->option) {
            case Option::modern:
                // Check mode's own way, which changes nothing.
                if (inTraceMode) {
                    line.modern = true;
                    line.classic = false;
                }
                break;
            case Option::classic:
                line.modern = false;
                line.classic = true;
                break;
            case Option::strict: line.strict = true; break;
            case Option::help:
            case Option::version: failUsage(line);
            case Option::quiet: line.check.quiet = true; break;
            case Option::json: line.check.json = true; break;
            case Option::jobs: line.check.jobs = jobsCount(line, argument.value); break;
            case Option::filesFrom: line.check.filesFrom = argument.value; break;
            case Option::verbose: line.check.verbose = true; break;
            case Option::streamable: line.check.streamable = true; break;
            case Option::check:
            case Option::worker:
            case Option::pathsHandle:
            case Option::end: break;
        }
    }
    return operands;
}

// Whether `argument` is, whole, the long or short name of `option`.
bool namesOption(const char* argument, const Option option) {
    for (const OptionRow& row : kOptions) {
        if (row.option != option) continue;
        return std::strcmp(argument, row.name) == 0 || (argument[0] == '-' && argument[1] == row.shortName &&
                                                        row.shortName != '\0' && argument[2] == '\0');
    }
    return false;
}

// The command line of this run, checked; a wrong one ends the run here.
// `processors`, those the process may use, is check mode's default --jobs.
CommandLine readCommandLine(const int argc, char** argv, const long processors) {
    CommandLine line;
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    if (argc > 0 && argv[0][0] != '\0') line.programName = argv[0];
    if (argc == 2 && namesOption(argv[1], Option::help)) {
        line.mode = Mode::help;
        return line;
    }
    if (argc == 2 && namesOption(argv[1], Option::version)) {
        line.mode = Mode::version;
        return line;
    }
    // A worker's command line is the one its check run gives it, first word
    // first: options and its pipe of paths, never a path. A user who types
    // --check-worker is told whose option it is.
    if (argc >= 2 && namesOption(argv[1], Option::worker)) {
        line.mode = Mode::worker;
        const bool pathGiven = std::any_of(argv + 2, argv + argc, [](const char* word) { return !isOptionPlace(word); });
        if (pathGiven || !startedAsWorker()) failUsage(line, kWorkerOption);
        readOptions(line, argc, argv);
        line.check.rules = {!line.classic, line.strict};
        return line;
    }
    if (optionsHold(argc, argv, Option::check)) {
        line.mode = Mode::check;
        line.check.jobs = static_cast<unsigned int>(std::clamp(processors, 1L, long{kMostJobs}));
    }
    const int operands = readOptions(line, argc, argv);
    if (line.mode == Mode::check) {
        if (line.classic && line.strict) failUsage(line, kStrictNeedsModern);
        line.check.rules = {!line.classic, line.strict};
        line.check.paths = argv + 1;
        line.check.pathCount = operands;
        if (line.check.filesFrom != nullptr && line.check.pathCount != 0) failUsage(line, kPathsBesideList);
        if (line.check.filesFrom == nullptr && line.check.pathCount == 0) failUsage(line);
        return line;
    }
    // --strict is a rule of modern mode, and asks for it; classic mode knows
    // no other rule: every code it does not know ends its walk.
    if (line.strict && line.classic) failUsage(line, kStrictNeedsModern);
    if (line.strict) line.modern = true;
    if (operands != 1) failUsage(line, "", line.modern || isTerminal(STDERR_FILENO));
    line.path = argv[1];
    return line;
}

}  // namespace
